#include "zelvane/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "backup/config.h"
#include "backup/fsutil.h"
#include "log/blockprof.h"
#include "log/logger.h"
#include "zelvane/jobfile.h"
#include "zelvane/options.h"
#include "zelvane/version.h"

namespace zelvane {

namespace {

// Standard output is written directly, not through stdio, so lines keep their order with the
// console log output, which writes the same descriptor.
void println(const std::string& line) { (void)writeAll(STDOUT_FILENO, line + "\n"); }

// Actions run on the way out, last registered first.
class exitActions {
 public:
  ~exitActions() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> f) { actions_.push_back(std::move(f)); }

 private:
  std::vector<std::function<void()>> actions_;
};

constexpr uint64_t kLogFileMaxSize = 50ull << 20;  // 50 MiB

struct options {
  bool restore = false;
  bool console = false;
  bool verbose = false;
  bool autodelete = false;
  bool standalone = false;
  bool getvmfiles = false;
};

// The rest of the run once the command line is accepted and the job file decoded: from here
// on the logger is closed on every way out (the caller's exitActions).
int runJob(const std::vector<std::string>& argv, const options& opt, BackupSpec& spec, const Dispatcher& dispatch,
           exitActions& atExit) {
  if (opt.console) {
    if (error e = Logger.SetLogger("console", {""})) {
      println(e.Error());
      return 1;
    }
  }
  if (opt.verbose) Logger.SetLevel(LevelDebug);

  // A run refused because another run works on the machine leaves everything of that run alone:
  // its log file, its copy of the job and its status document. Its refusal is the one line it
  // prints, as for every failure.
  auto machine = std::make_shared<vmRunLock>();
  if (dispatch.claimMachine) {
    if (Err e = dispatch.claimMachine(spec, *machine)) {
      println(e.Error());
      return 1;
    }
    atExit.add([machine] { machine->release(); });
  }

  JobPaths paths = jobPaths(spec, jobLogRoot());
  if (error e = mkdirAll(paths.folder, 0777)) {
    println(e.Error());
    return 1;
  }
  ojson fileSettings = ojson::object();
  fileSettings["filename"] = paths.logFile;
  fileSettings["perm"] = "0644";
  fileSettings["MaxSize"] = kLogFileMaxSize;
  fileSettings["Daily"] = false;
  if (error e = Logger.SetLogger("file", {jsonDump(fileSettings)})) {
    println(e.Error());
    return 1;
  }

  Logger.Informational("zelvane version: %v, built at: %v, compiler version: %v", releaseVersion, buildTime,
                       compilerVersion);
  Logger.Informational("cmdline: %v, pid: %v", argv, static_cast<int64_t>(::getpid()));
  if (error e = machine->unlocked())
    Logger.Warn("Could not lock virtual machine %v, going on without the lock: %v", spec.Source.VmMoId, e);

  writeSpecToFile(spec, paths.specCopy);

  std::string confPath = getConfigFilePath();
  Config conf;
  if (Err e = parseConfig(confPath, conf)) {
    println(e.Error());
    Logger.Error("Failed to parse configuration file %v.", confPath);
    return 1;
  }
  if (conf.Debug != 0) {
    Logger.SetLevel(LevelDebug);
  } else if (opt.verbose) {
    conf.Debug = 7;
  }

  struct stat st;
  if (::stat(paths.profilingSwitch.c_str(), &st) == 0) {
    int fd = ::open(paths.profile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      println(pathError("open", paths.profile, errno).Error());
      Logger.Error("Problem in enabling profiling.");
      return 1;
    }
    ::close(fd);
    EnableBlockProfile(true);
    std::string profile = paths.profile;
    atExit.add([profile] {
      if (error e = WriteBlockProfile(profile)) Logger.Error("Error writing block profile: %v", e);
    });
  }

  Err result = spec.Type == "restore" ? dispatch.restore(spec, conf, opt.standalone)
                                      : dispatch.backup(spec, conf, opt.standalone);
  if (result) {
    println(result.Error());
    return 1;
  }
  return 0;
}

}  // namespace

std::string usageText() {
  return Sprintf("Virtual Disk Backup Program (%v, %v)\n", releaseVersion, buildTime) +
         "Usage:\n"
         "    zelvane [-r|--restore] [-c|--console] [-v|--verbose] [-a|--autodelete] [-s|--standalone] <json-file>\n"
         "Options and Arguments:\n"
         "    -r|--restore:  Restore mode.\n"
         "    -c|--console:  Print logs to console (stdout) as well.\n"
         "    -v|--verbose:  Debug mode.\n"
         "    -a|--autodelete:  Delete <json-file> automatically after parsing it.\n"
         "    -s|--standalone:  Standalone mode, no MQ required. For testing only.\n"
         "    <json-file>: Backup specification json file\n";
}

int driverMain(const std::vector<std::string>& argv, const Dispatcher& dispatch) {
  // The count is taken before the options are parsed: at most three options with the file.
  if (argv.size() < 2 || argv.size() > 5) {
    (void)writeAll(STDOUT_FILENO, usageText());
    return 1;
  }

  options opt;
  OptionSet set("zelvane");
  set.Flag(&opt.restore, "restore", "r", "Restore mode.");
  set.Flag(&opt.console, "console", "c", "Print logs to console (stdout) as well.");
  set.Flag(&opt.verbose, "verbose", "v", "Debug mode.");
  set.Flag(&opt.autodelete, "autodelete", "a", "Delete <json-file> automatically after parsing it.");
  set.Flag(&opt.standalone, "standalone", "s", "Standalone mode, no MQ required. For testing only.");
  set.Flag(&opt.getvmfiles, "getvmfiles", "g", "Get VM configuration files.");
  std::string parserOutput;
  OptionSet::Outcome outcome = set.Parse(std::vector<std::string>(argv.begin() + 1, argv.end()), parserOutput);
  // The parser's messages and its list of options go to standard error, also when asked for:
  // standard output holds only the usage text, a failure line and console log lines.
  if (outcome != OptionSet::Outcome::Parsed) {
    (void)writeAll(STDERR_FILENO, parserOutput);
    return outcome == OptionSet::Outcome::Help ? 0 : 2;
  }
  if (set.Args().size() != 1) {
    (void)writeAll(STDOUT_FILENO, usageText());
    return 1;
  }
  const std::string& file = set.Args()[0];

  // The configuration-file job logs through the initial console output only; none of the
  // other options applies to it.
  if (opt.getvmfiles) return getVmFiles(file, dispatch.getVmFiles);

  BackupSpec spec;
  if (Err e = parseBackupArgs(file, spec)) {
    println(e.Error());
    return 1;
  }
  if (opt.autodelete) (void)::unlink(file.c_str());

  int status;
  {
    exitActions atExit;
    atExit.add([] { Logger.Close(); });
    status = runJob(argv, opt, spec, dispatch, atExit);
  }
  return status;
}

}  // namespace zelvane
