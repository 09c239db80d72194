// The built program, run as a user would run it: command line, exit statuses, and the fixed
// default paths (log root, configuration file) inside a sandbox of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/sandbox.h"

namespace zelvane {
namespace {

std::string program() { return buildPath("zelvane/zelvane"); }

const char kUsageTail[] =
    "Usage:\n"
    "    zelvane [-r|--restore] [-c|--console] [-v|--verbose] [-a|--autodelete] [-s|--standalone] <json-file>\n"
    "Options and Arguments:\n"
    "    -r|--restore:  Restore mode.\n"
    "    -c|--console:  Print logs to console (stdout) as well.\n"
    "    -v|--verbose:  Debug mode.\n"
    "    -a|--autodelete:  Delete <json-file> automatically after parsing it.\n"
    "    -s|--standalone:  Standalone mode, no MQ required. For testing only.\n"
    "    <json-file>: Backup specification json file\n";

TEST(Cli, ArgumentCountsPrintTheUsage) {
  TempDir dir;
  std::string job = dir / "job.json";
  writeFile(job, "{}");
  std::vector<std::vector<std::string>> cases = {
      {},
      {"-c", "-v", "-a", "-s", job},  // more than four arguments: counted before parsing
      {job, "-c"},                    // options after the file are arguments
      {"-c", "--", job, "x"},
      {"-a"},
  };
  for (auto args : cases) {
    args.insert(args.begin(), program());
    ChildResult r = runProgram({}, args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
    ASSERT_EQ(r.out.rfind("Virtual Disk Backup Program (", 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), kUsageTail);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(job), "{}") << "the job file stays untouched";
  }
}

TEST(Cli, OptionParserStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;  // start of standard error
  } cases[] = {
      {{"-x", "job.json"}, 2, "option provided but not defined: -x\nUsage of zelvane:\n"},
      {{"--console=perhaps", "job.json"}, 2, "invalid truth value \"perhaps\" for option -console\n"},
      {{"-h"}, 0, "Usage of zelvane:\n"},
      {{"-help"}, 0, "Usage of zelvane:\n"},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.begin(), program());
    ChildResult r = runProgram({}, c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("  -c, --console     Print logs to console (stdout) as well.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "the parser writes nothing on standard output";
  }
}

TEST(Cli, DefaultLogRootAndConfigurationPath) {
  TempDir dir(buildPath("tmp"));
  std::string job = dir / "job.json";
  writeFile(job, R"({"jobSessionId": 901, "source": {"vmName": "web", "vmMoId": "vm-9", "password": "enc"}})");
  Isolation iso;
  iso.sandbox = sim::MountSandboxOptions{};
  iso.sandbox->tmpfsDirs = {"/data/log/zelvane", "/opt/QOR/etc"};
  iso.sandbox->privateNetwork = false;
  iso.env = {"QOR_ZELVANE_LOG_FOLDER", "VDDK_CONFIG_FILE", "VDDK_HOME"};
  // The program runs inside the sandbox; what it left there is reported back on stdout.
  ChildResult r = runIsolated(iso, [&] {
    writeFile("/opt/QOR/etc/zelvane.conf", "transportModes = nbd:hotadd\n");
    ChildResult run = runProgram({}, {program(), "-s", job});
    std::string base = "/data/log/zelvane/901/web-vm-9";
    std::printf("status=%d\nout:%s\nerr:%s\n", run.status, run.out.c_str(), run.err.c_str());
    std::printf("log:%s\n", readFile(base + ".log").c_str());
    std::printf("copy:%s\n", readFile(base + ".json").c_str());
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  // No disk library in this environment: the job fails, after the files are in place.
  EXPECT_NE(r.out.find("status=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[I] Parsed configuration file to {TransportModes:nbd:hotadd "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"password\": \"...\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("enc"), std::string::npos) << r.out;
}

TEST(Cli, ConfigurationFileRequestErrorsOnTheConsole) {
  TempDir dir;
  writeFile(dir / "bad.json", R"({"vmId": 17})");
  ChildResult r = runProgram({}, {program(), "-g", dir / "bad.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[E] Input file has bad JSON content: vmId: "), std::string::npos) << r.out;
  r = runProgram({}, {program(), "--getvmfiles=true", dir / "absent.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[E] Unable to read input file!"), std::string::npos) << r.out;
}

// What a file holds from byte `offset` on.
std::string readFrom(const std::string& path, uint64_t offset) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The job's log file as the program leaves it when it starts on an existing one: kept at mode
// 0644, and rotated once it holds 50 MiB (52,428,800 bytes, not 50,000,000).
TEST(Cli, LogFileModeAndRotationSize) {
  struct Case {
    uint64_t existing;  // bytes of the log file before the run
    bool rotated;
    bool firstLineInOld;  // the line that brought the old file to the limit stayed in it
  } cases[] = {
      {50000000, false, false},
      {52428799, true, true},
      {52428800, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    TempDir dir;
    writeFile(dir / "etc/zelvane.conf", "transportModes = nbd\n");
    writeFile(dir / "job.json", R"({"jobSessionId": 902, "source": {"vmName": "web", "vmMoId": "vm-9"}})");
    const std::string folder = dir / "log/902";
    std::filesystem::create_directories(folder);
    const std::string log = folder + "/web-vm-9.log";
    writeFile(log, "");
    ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(c.existing)), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
    Isolation iso;
    iso.env = {"QOR_ZELVANE_LOG_FOLDER=" + (dir / "log"), "VDDK_CONFIG_FILE=" + (dir / "etc/vixdisklib.conf"),
               "VDDK_HOME"};
    ChildResult r = runProgram(iso, {program(), "-s", dir / "job.json"});
    EXPECT_EQ(r.status, 1) << "no disk library here: " << r.out << r.err;

    std::vector<std::string> rotated;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      std::string name = e.path().filename();
      if (name.starts_with("web-vm-9.") && name.ends_with(".001.log")) rotated.push_back(e.path());
    }
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    if (!c.rotated) {
      EXPECT_TRUE(rotated.empty());
      EXPECT_EQ(readFrom(log, c.existing).find(" [I] zelvane version: "), 24u) << "appended after what was there";
      continue;
    }
    const std::string active = readFile(log);
    ASSERT_EQ(rotated.size(), 1u);
    // web-vm-9.<local date as YYYY-MM-DD>.001.log
    EXPECT_EQ(std::filesystem::path(rotated[0]).filename().string().size(), std::string("web-vm-9.2026-12-14.001.log").size());
    ASSERT_EQ(::stat(rotated[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0440u);
    const std::string added = readFrom(rotated[0], c.existing);
    if (c.firstLineInOld) {
      // The line that brought the file to the limit is its last; the next one starts the new file.
      EXPECT_EQ(added.find(" [I] zelvane version: "), 24u) << added;
      EXPECT_EQ(added.find('\n'), added.size() - 1) << added;
      EXPECT_EQ(active.find(" [I] cmdline: "), 24u) << active;
    } else {
      EXPECT_EQ(added, "");
      EXPECT_EQ(active.find(" [I] zelvane version: "), 24u) << active;
    }
  }
}

}  // namespace
}  // namespace zelvane
