// The driver run in a child process (it changes the process-wide logger), with jobs that
// report what they were handed into a file the test reads back.
#include "zelvane/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "log/logger.h"
#include "tests/support/sandbox.h"

namespace zelvane {
namespace {

// Each test gets a fresh temporary folder holding etc/zelvane.conf, and the child's environment
// points the job log root at dir_/log, so every file a run makes lands inside the folder. kJob
// therefore logs to dir_/log/77/db01-vm-42.*.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "etc").c_str(), 0755);
    // The driver reads this configuration in each run. VerboseAndDebugKey rewrites it per case,
    // and MissingConfigurationAfterTheLogFileIsOpen deletes it.
    writeFile(dir_ / "etc/zelvane.conf", "transportModes = nbd\n");
    // These variables are set only in the child, so the test process keeps its own environment.
    iso_.env = {"QOR_ZELVANE_LOG_FOLDER=" + (dir_ / "log"), "VDDK_CONFIG_FILE=" + (dir_ / "etc/vixdisklib.conf")};
  }

  // A dispatcher whose jobs write "<job> standalone=<flag> debug=<Debug> level=<level>" to
  // the file "ran" and end with `result`.
  Dispatcher recording(Err result = nullptr) {
    // Every job writes to the same file. Tests delete it or read it right after a run to tell
    // which job ran.
    std::string ran = dir_ / "ran";
    // The outer lambda fixes the job's name. The inner one is the job itself, with the signature
    // the dispatcher's backup and restore slots take.
    auto job = [ran, result](const char* name) {
      return [ran, result, name](BackupSpec& spec, Config& conf, bool standalone) {
        // This line reaches the log file only at debug level, which VerboseAndDebugKey checks.
        Logger.Debug("a debug line from the job");
        // conf.Debug and Logger.GetLevel() are read while the job runs, so the file records what
        // the driver set up before dispatching. For example, "-v" with no debug key gives "debug=7
        // level=7".
        writeFile(ran, Sprintf("%s standalone=%v debug=%d level=%d", name, standalone, conf.Debug, Logger.GetLevel()));
        return result;
      };
    };
    Dispatcher d;
    d.backup = job("backup");
    d.restore = job("restore");
    // The request job logs an informational line, which ConfigurationFileRequest expects on
    // stdout. It also records the request's fields. at("ds") needs a share named "ds", which only
    // the request in ConfigurationFileRequest provides.
    d.getVmFiles = [ran](const GetVMConfigFiles& r) {
      Logger.Debug("a debug line from the request");
      Logger.Info("request for %s", r.VmId);
      writeFile(ran, Sprintf("getvmfiles %s %d %s", r.VmId, r.JobSessionId, r.NfsInfo.at("ds").Host));
      return 0;
    };
    return d;
  }

  // driverMain expects the program name first, so "zelvane" is put in front of the options and the
  // job file.
  ChildResult run(std::vector<std::string> args, const Dispatcher& d) {
    args.insert(args.begin(), "zelvane");
    return runIsolated(iso_, [&] { return driverMain(args, d); });
  }

  // Every call overwrites dir_/job.json and returns its path. A test can make the job file inline
  // as an argument this way.
  std::string job(const std::string& text) {
    std::string path = dir_ / "job.json";
    writeFile(path, text);
    return path;
  }

  TempDir dir_;
  Isolation iso_;
};

// kJob is a job text with "%s" for its type. Its secret fields carry distinct values, so
// LogFolderLogFileAndMaskedCopy can search the copy for each one. Its jobSessionId 77, vmName db01
// and vmMoId vm-42 make the log path 77/db01-vm-42.
const char kJob[] = R"({"jobSessionId": 77, "type": "%s", "userSessionId": "c2Vzc2lvbg==",
  "source": {"vmName": "db01", "vmMoId": "vm-42", "password": "c2VjcmV0", "ssl": false},
  "destination": {"password": "ZGVzdA=="},
  "nfsInfo": {"ds1": {"host": "10.1.1.1", "sharePath": "/x",
                      "credentials": {"url": "https://taz/creds", "sessionId": "sid", "token": "tok",
                                      "user": "u", "password": "pw"}}},
  "disks": [{"label": "Hard disk 1", "sourcePath": "[ds1] a/b.vmdk"}]})";

// Only the exact type "restore" runs the restore job. "-r" does not turn a backup job into a
// restore, a differently cased "Restore" falls to backup, and an empty type also runs backup. The
// standalone flag reaches the job as given, including "-s=false".
TEST_F(Driver, TypeChoosesTheJob) {
  struct Case {
    const char* type;
    std::vector<std::string> opts;
    const char* ran;
  } cases[] = {
      {"restore", {}, "restore standalone=false"},
      {"backup", {"-r"}, "backup standalone=false"},
      {"Restore", {"--standalone"}, "backup standalone=true"},
      {"", {"-s=false"}, "backup standalone=false"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.opts;
    args.push_back(job(Sprintf(kJob, c.type)));
    ChildResult r = run(args, recording());
    EXPECT_EQ(r.status, 0) << c.type << r.out << r.err;
    EXPECT_EQ(r.out, "") << "a successful run prints nothing";
    // rfind(prefix, 0) == 0 tests that the recorded line starts with the expected text. The debug
    // and level fields that follow are not compared here.
    EXPECT_EQ(readFile(dir_ / "ran").rfind(c.ran, 0), 0u) << c.type << ": " << readFile(dir_ / "ran");
  }
}

// A failing job ends the run with status 1 and prints the error's text followed by its code in
// parentheses. The angle brackets and ampersand come out unescaped.
TEST_F(Driver, JobFailurePrintsItsTextAndEndsWithOne) {
  Err failed = NewErr("ebackup-open-file", "Disk <a> & <b> could not be opened");
  ChildResult r = run({job(Sprintf(kJob, "backup"))}, recording(failed));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Disk <a> & <b> could not be opened (ebackup-open-file)\n");
}

// A run kept off its machine (another run works on it) writes nothing of the job: no log folder,
// log file or copy of the job, which the other run owns; it prints its refusal and ends as a
// failed job.
TEST_F(Driver, RunKeptOffItsMachineWritesNothing) {
  // The claim hook refuses any run that finds dir_/claimed, so the first run takes the machine and
  // the second is refused.
  Dispatcher d = recording();
  std::string claimed = dir_ / "claimed";
  d.claimMachine = [claimed](const BackupSpec& spec, vmRunLock&) {
    if (fileExists(claimed)) return NewErr("ebackup-vm-in-use", "Another run for " + spec.Source.VmMoId);
    writeFile(claimed, spec.Source.VmMoId);
    return Err();
  };
  // The first run must succeed and leave the claim behind for the second run to meet.
  ChildResult r = run({job(Sprintf(kJob, "restore"))}, d);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(claimed), "vm-42");
  // The first run's log folder and record are removed, so whatever exists after the second run was
  // made by it.
  std::filesystem::remove_all(dir_ / "log");
  std::filesystem::remove(dir_ / "ran");

  r = run({job(Sprintf(kJob, "backup"))}, d);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Another run for vm-42 (ebackup-vm-in-use)\n");
  // The claim is settled before the log folder is made. The refused run leaves no trace in the
  // folder the other run writes to.
  EXPECT_FALSE(fileExists(dir_ / "log")) << "no log folder";
  EXPECT_FALSE(fileExists(dir_ / "ran")) << "the job did not run";
}

TEST_F(Driver, LogFolderLogFileAndMaskedCopy) {
  // "-c" copies log lines to stdout as well as to the log file.
  ChildResult r = run({"-c", job(Sprintf(kJob, "backup"))}, recording());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string base = dir_ / "log/77/db01-vm-42";
  std::string log = readFile(base + ".log");
  EXPECT_NE(log.find("[I] zelvane version: "), std::string::npos) << log;
  EXPECT_NE(log.find(Sprintf("[I] cmdline: [zelvane -c %s], pid: ", dir_ / "job.json")), std::string::npos) << log;
  // With a configuration holding only transportModes, the parsed configuration logs CompressMethod
  // 0.
  EXPECT_NE(log.find("[I] Parsed configuration file to {TransportModes:nbd CompressMethod:0 "), std::string::npos);
  // The configuration has no debug key and no "-v" is given, so the job's debug line stays out of
  // the log.
  EXPECT_EQ(log.find("a debug line"), std::string::npos) << "informational level without verbose";
  EXPECT_NE(r.out.find("cmdline: "), std::string::npos) << "the console option copies log lines to stdout";

  std::string copy = readFile(base + ".json");
  // The copy starts with the timestamp field, empty because kJob has none, followed by
  // jobSessionId. It is indented by four blanks.
  EXPECT_EQ(copy.rfind("{\n    \"timestamp\": \"\",\n    \"jobSessionId\": 77,\n", 0), 0u) << copy;
  EXPECT_EQ(copy.back(), '}') << "no final line break";
  // Each secret value in kJob must be gone from the copy: both passwords, the user session id, and
  // the share's password, token and session id.
  for (const char* secret : {"c2VjcmV0", "ZGVzdA==", "c2Vzc2lvbg==", "\"pw\"", "\"tok\"", "\"sid\""})
    EXPECT_EQ(copy.find(secret), std::string::npos) << secret;
  EXPECT_NE(copy.find("\"userSessionId\": \"...\""), std::string::npos);
  // Inside the share's credentials, only the session id, token and password are masked, while url
  // and user stay. The 16 blanks are the block's depth of four levels at four blanks each.
  EXPECT_NE(copy.find("\"url\": \"https://taz/creds\",\n"
                      "                \"sessionId\": \"...\",\n"
                      "                \"token\": \"...\",\n"
                      "                \"user\": \"u\",\n"
                      "                \"password\": \"...\"\n"),
            std::string::npos)
      << copy;
  // A false boolean is still written out in the copy.
  EXPECT_NE(copy.find("\"ssl\": false"), std::string::npos);
  // Profiling is off unless the switch file exists.
  EXPECT_FALSE(fileExists(base + ".prof")) << "no profile without the switch file";
}

// "-v" with no debug key sets Debug to 7. Any nonzero debug key gives level 7, and "--verbose"
// then leaves that key's value as it is. "debug = 0" keeps level 6, the informational level.
TEST_F(Driver, VerboseAndDebugKey) {
  struct Case {
    const char* conf;
    std::vector<std::string> opts;
    const char* ran;
  } cases[] = {
      {"", {"-v"}, "backup standalone=false debug=7 level=7"},
      {"debug = 2", {}, "backup standalone=false debug=2 level=7"},
      {"debug = 2", {"--verbose"}, "backup standalone=false debug=2 level=7"},
      {"debug = 0", {}, "backup standalone=false debug=0 level=6"},
  };
  for (const auto& c : cases) {
    writeFile(dir_ / "etc/zelvane.conf", c.conf);
    ::unlink((dir_ / "log/77/db01-vm-42.log").c_str());
    std::vector<std::string> args = c.opts;
    args.push_back(job(Sprintf(kJob, "backup")));
    ChildResult r = run(args, recording());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(dir_ / "ran"), c.ran) << c.conf;
    bool debugLogged = readFile(dir_ / "log/77/db01-vm-42.log").find("[D] a debug line from the job") != std::string::npos;
    // The debug line must be logged exactly when the recorded level is 7.
    EXPECT_EQ(debugLogged, std::string(c.ran).find("level=7") != std::string::npos) << c.conf;
  }
}

// A missing configuration ends the run with status 1 after the log folder, log file and masked
// copy are made, and before any job runs. The failure is logged in the log file.
TEST_F(Driver, MissingConfigurationAfterTheLogFileIsOpen) {
  ::unlink((dir_ / "etc/zelvane.conf").c_str());
  ChildResult r = run({job(Sprintf(kJob, "backup"))}, recording());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The file can not be opened or read. (ebackup-read-file)\n");
  EXPECT_FALSE(fileExists(dir_ / "ran"));
  EXPECT_TRUE(fileExists(dir_ / "log/77/db01-vm-42.json"));
  EXPECT_NE(readFile(dir_ / "log/77/db01-vm-42.log")
                .find(Sprintf("[E] Failed to parse configuration file %s.", dir_ / "etc/zelvane.conf")),
            std::string::npos);
}

// Each case fails before anything is made under dir_/log. With "-a", a job file that exists but
// does not decode is kept, and a missing one stays missing. Only the successful run at the end
// deletes its job file.
TEST_F(Driver, JobFileFailuresAndAutodelete) {
  struct Case {
    const char* text;  // nullptr: no job file at all
    const char* out;
    bool kept;
  } cases[] = {
      {nullptr, "The file can not be opened or read. (ebackup-read-file)\n", false},
      {"", "The backup specification is empty or invalid. (ebackup-invalid-spec)\n", true},
      {R"({"jobSessionId": "77"})", "The backup specification is empty or invalid. (ebackup-invalid-spec)\n", true},
      {R"({"timestamp": 5})", "The backup specification is empty or invalid. (ebackup-invalid-spec)\n", true},
  };
  for (const auto& c : cases) {
    std::string path = dir_ / "job.json";
    ::unlink(path.c_str());
    // A null text means no job file is written, which leaves the path missing because of the
    // unlink above.
    if (c.text) writeFile(path, c.text);
    ChildResult r = run({"-a", path}, recording());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(fileExists(path), c.kept);
    EXPECT_FALSE(fileExists(dir_ / "log")) << "nothing made before the job file decodes";
  }
  // A job file past any real size (sparse: it costs its maker nothing) is not read.
  std::string path = dir_ / "job.json";
  writeFile(path, "{");
  // A sparse file of 2^40 bytes exceeds the job-file limit without using disk space.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
  ChildResult big = run({path}, recording());
  EXPECT_EQ(big.status, 1);
  // No log file is open yet, so the logged size error reaches stdout even without "-c". The limit
  // reads 134217728 bytes, which is 128 MiB.
  EXPECT_NE(big.out.find(Sprintf("[E] The job file %s is longer than 134217728 bytes.", path)), std::string::npos)
      << big.out;
  // The run's printed failure comes last, after the logged line.
  EXPECT_TRUE(big.out.ends_with("\nThe file can not be opened or read. (ebackup-read-file)\n")) << big.out;
  ChildResult ok = run({"--autodelete", job(Sprintf(kJob, "backup"))}, recording());
  EXPECT_EQ(ok.status, 0);
  EXPECT_FALSE(fileExists(dir_ / "job.json"));
}

// The text before the zero byte would be a valid job on its own. Reading stops at the zero byte,
// and the run still ends with ebackup-invalid-spec.
TEST_F(Driver, ZeroByteEndsTheJobFile) {
  std::string text = R"({"jobSessionId": 1})";
  text.push_back('\0');
  text += "anything after it";
  ChildResult r = run({job(text)}, recording());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "The backup specification is empty or invalid. (ebackup-invalid-spec)\n");
}

// A slash becomes "_", and a value that is exactly "." or ".." is replaced by underscores. For
// example, timestamp ".." and vmMoId "." give "__/…-_.log". The timestamp names the folder only
// because these jobs have no jobSessionId.
TEST_F(Driver, JobValuesBecomeSinglePathElements) {
  struct Case {
    const char* job;
    const char* logFile;  // below the log root
  } cases[] = {
      {R"({"timestamp": "a b 1700000000000", "source": {"vmName": "db01", "vmMoId": "vm-1"}})",
       "a b 1700000000000/db01-vm-1.log"},
      {R"({"timestamp": "..", "source": {"vmName": "../../../x", "vmMoId": "."}})", "__/.._.._.._x-_.log"},
      {R"({"timestamp": "../up", "source": {"vmName": "..", "vmMoId": "a/b"}})", ".._up/__-a_b.log"},
      {R"({"source": {"vmName": "v", "vmMoId": "m"}})", "v-m.log"},  // the log root itself, plus "/"
  };
  for (const auto& c : cases) {
    ChildResult r = run({job(c.job)}, recording());
    EXPECT_EQ(r.status, 0) << c.job << r.out;
    EXPECT_TRUE(fileExists(dir_ / "log/" + c.logFile)) << c.job;
  }
  // Neither ".." values nor slashes let a file land above the log root.
  EXPECT_FALSE(fileExists(dir_ / "x-..log"));
  EXPECT_FALSE(fileExists(dir_ / "up"));
}

TEST_F(Driver, LogFolderThatCannotBeMade) {
  // A plain file in the log root's place makes creating the log folder fail.
  writeFile(dir_ / "log", "a file where the log root should be");
  ChildResult r = run({job(Sprintf(kJob, "backup"))}, recording());
  EXPECT_EQ(r.status, 1);
  // The failure prints the operation, the path and the system's reason, then ends with status 1
  // before any job runs.
  EXPECT_EQ(r.out, Sprintf("mkdir %s: Not a directory\n", dir_ / "log"));
  EXPECT_FALSE(fileExists(dir_ / "ran"));
}

TEST_F(Driver, ProfilingSwitch) {
  // The switch sits two levels above the job log folder: <root>/77/../../etc.
  writeFile(dir_ / "etc/enable_profiling", "");
  // The profile is written to the job's .prof file and contains a blocking profile.
  ChildResult r = run({job(Sprintf(kJob, "backup"))}, recording());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(readFile(dir_ / "log/77/db01-vm-42.prof").find("blocking profile"), std::string::npos);

  // A profile path that cannot be created stops the run before the job.
  ::unlink((dir_ / "ran").c_str());
  std::string prof = dir_ / "log/77/db01-vm-42.prof";
  ::unlink(prof.c_str());
  ::mkdir(prof.c_str(), 0755);
  r = run({job(Sprintf(kJob, "backup"))}, recording());
  EXPECT_EQ(r.status, 1);
  // The open error is printed, and its cause is logged in the log file, which already exists at
  // that point.
  EXPECT_EQ(r.out, Sprintf("open %s: Is a directory\n", prof));
  EXPECT_NE(readFile(dir_ / "log/77/db01-vm-42.log").find("[E] Problem in enabling profiling."), std::string::npos);
  EXPECT_FALSE(fileExists(dir_ / "ran"));
}

TEST_F(Driver, ConfigurationFileRequest) {
  std::string req = dir_ / "req.json";
  writeFile(req, R"({"vmId": "vm-17", "jobSessionId": 42, "nfsInfo": {"ds": {"host": "10.0.0.9"}}})");
  // The request job takes its file after "-g". It makes no log folder and logs to stdout, and "-v"
  // does not enable debug lines for it.
  ChildResult r = run({"-g", "-v", req}, recording());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(dir_ / "ran"), "getvmfiles vm-17 42 10.0.0.9");
  EXPECT_NE(r.out.find("[I] request for vm-17"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("debug line"), std::string::npos) << "verbose has no effect here";
  EXPECT_FALSE(fileExists(dir_ / "log"));

  struct Case {
    const char* text;  // nullptr: no file
    const char* logged;
  } cases[] = {
      {nullptr, "[E] Unable to read input file!"},
      {"{\"jobSessionId\": -1}", "[E] Input file has bad JSON content: "},
      {"not json", "[E] Input file has bad JSON content: "},
  };
  for (const auto& c : cases) {
    ::unlink(req.c_str());
    if (c.text) writeFile(req, c.text);
    r = run({"--getvmfiles", req}, recording());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.logged), std::string::npos) << r.out;
  }
  writeFile(req, "{");
  ASSERT_EQ(::truncate(req.c_str(), off_t{1} << 40), 0);
  r = run({"--getvmfiles", req}, recording());
  EXPECT_EQ(r.status, 1);
  // The request file has its own limit of 33554432 bytes, 32 MiB, which is below the job file's
  // limit.
  EXPECT_NE(r.out.find("[E] Input file is longer than 33554432 bytes!"), std::string::npos) << r.out;
  ::unlink(req.c_str());
  ::mkdir(req.c_str(), 0755);  // opens, but cannot be read
  r = run({"--getvmfiles", req}, recording());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[E] Input file is not readable!"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zelvane
