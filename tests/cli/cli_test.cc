// The built program, run as a user would run it: command line, exit statuses, and the fixed
// default paths (log root, configuration file) inside a sandbox of its own.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelvane
