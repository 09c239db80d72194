// One disk copied through the copy tasks, the binding and the simulated disk library, flat
// file to flat file, against `cp --sparse=always` of the same data file in the same run.
//
// The disk: 4 GiB capacity, every other 1 MiB piece filled with random data (2 GiB of data),
// planned from its allocated blocks as a base backup plans it, copied in chunks of 256 sectors.
// Each is timed 7 times, the repetitions of the three taking turns. Prints the median
// throughputs (data bytes per second) of the copy and of cp and their ratio, the copy's
// throughput with the MD5 digest on against `openssl speed -evp md5 -bytes 131072` on this
// machine (divided by CPU time, and by wall-clock time as the copy is), and the process's peak
// resident memory.
//
//   build/plain/backup/disk_copy_bench            (data under /dev/shm, or $BENCH_DIR)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "backup/disk_copy.h"
#include "backup/planning.h"
#include "vddk/testing.h"

namespace zelvane {
namespace {

constexpr uint64_t kCapacity = uint64_t{4} << 30;
constexpr uint64_t kPiece = 1 << 20;
constexpr uint64_t kBufferSectors = 256;

// Where the disks go: $BENCH_DIR, else /dev/shm when it has room for three data files (the
// source, the copy and cp's copy), else $TMPDIR or /tmp.
std::string benchBase() {
  if (const char* d = std::getenv("BENCH_DIR"); d && *d) return d;
  struct statvfs st;
  if (statvfs("/dev/shm", &st) == 0 && uint64_t(st.f_bavail) * st.f_frsize > 7 * (kCapacity / 2)) return "/dev/shm";
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Random bytes quickly: the data only has to defeat zero detection and compression.
void fillRandom(std::string& buf, uint64_t& state) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    memcpy(&buf[i], &state, 8);
  }
}

struct Fixture {
  std::string dir;
  std::string srcDesc, srcFlat, dstDesc, dstFlat, cpTarget;
  std::unique_ptr<vddk::testing::SimLibrary> sim;
  vddk::ConnPtr conn;
  AreaList allocated;
  uint64_t dataBytes = 0;
  bool ok = false;

  Fixture() {
    dir = benchBase() + "/zelvane-copy-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    srcDesc = vddk::testing::makeFlatDisk(dir, "src", kCapacity);
    dstDesc = vddk::testing::makeFlatDisk(dir, "dst", kCapacity);
    srcFlat = dir + "/src-flat.vmdk";
    dstFlat = dir + "/dst-flat.vmdk";
    cpTarget = dir + "/cp-flat.vmdk";
    int fd = ::open(srcFlat.c_str(), O_WRONLY | O_CLOEXEC);
    std::string piece(kPiece, '\0');
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (uint64_t off = 0; off < kCapacity; off += 2 * kPiece) {
      fillRandom(piece, state);
      if (::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(piece.size())) {
        std::fprintf(stderr, "cannot write the source disk under %s\n", dir.c_str());
        ::close(fd);
        return;
      }
      dataBytes += kPiece;
    }
    ::close(fd);

    sim = std::make_unique<vddk::testing::SimLibrary>();
    Logger.SetLevel(LevelInformational);  // as a job runs: no per-chunk debug lines
    if (Err e = sim->Start()) {
      std::fprintf(stderr, "cannot start the disk library: %s\n", e.Error().c_str());
      return;
    }
    auto [c, err] = vddk::NewHostedConn(nullptr);
    if (err) return;
    conn = c;
    // Plan as a base backup does: the allocated blocks, in chunks of the copy's size.
    auto [src, oerr] = conn->Open(srcDesc, vddk::FLAG_OPEN_READ_ONLY);
    if (oerr) return;
    std::vector<vddk::Block> blocks;
    Err qerr = src->QueryAllocatedBlocks(kBufferSectors, &blocks);
    src->Close();
    if (qerr) return;
    for (const auto& b : blocks) {
      allocated.push_back({static_cast<int64_t>(b.Offset * 512), static_cast<int64_t>(b.Length * 512)});
    }
    ok = getChangedBytes(allocated) == dataBytes;
    if (!ok) std::fprintf(stderr, "allocated blocks cover %lu bytes, not the %lu written\n",
                          static_cast<unsigned long>(getChangedBytes(allocated)), static_cast<unsigned long>(dataBytes));
  }
  ~Fixture() {
    if (conn) conn->Close();
    sim.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A fresh, empty destination data file, as a new backup copy starts.
  void resetDestination() {
    (void)!::truncate(dstFlat.c_str(), 0);
    (void)!::truncate(dstFlat.c_str(), static_cast<off_t>(kCapacity));
  }
};

Fixture* fx;

void BM_CopyDisk(benchmark::State& state) {
  if (!fx->ok) {
    state.SkipWithError("fixture");
    return;
  }
  const bool md5 = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    fx->resetDestination();
    ::sync();  // no run pays for the write-back of the one before
    auto [src, e1] = fx->conn->Open(fx->srcDesc, vddk::FLAG_OPEN_READ_ONLY);
    auto [dst, e2] = fx->conn->Open(fx->dstDesc, 0);
    if (e1 || e2) {
      state.SkipWithError("open");
      return;
    }
    BackupSpec spec;
    spec.ComputeDataMD5 = md5;
    DiskSpec disk;
    disk.SourcePath = "[bench] vm/src.vmdk";
    disk.TotalBytes = kCapacity;
    disk.ChangedAreas = fx->allocated;
    disk.ChangedBytes = fx->dataBytes;
    spec.Disks = {disk};
    auto status = newBackupStatus(spec, true);
    Channel<bool> stop(1);
    Channel<diskBackupResult> done(1);
    state.ResumeTiming();

    std::thread task(
        [&] { backupDisk(status.get(), &spec, src.get(), dst.get(), kBufferSectors, &spec.Disks[0], 0, &stop, &done); });
    std::optional<diskBackupResult> r = done.Recv();
    task.join();

    state.PauseTiming();
    src->Close();
    dst->Close();
    if (!r || r->err) {
      state.SkipWithError(r ? r->err.Error().c_str() : "no result");
      return;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fx->dataBytes));
}
BENCHMARK(BM_CopyDisk)
    ->ArgName("md5")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CpSparse(benchmark::State& state) {
  if (!fx->ok) {
    state.SkipWithError("fixture");
    return;
  }
  const std::string cmd = "cp --sparse=always '" + fx->srcFlat + "' '" + fx->cpTarget + "'";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(fx->cpTarget.c_str());
    ::sync();
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fx->dataBytes));
}
BENCHMARK(BM_CpSparse)->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// Keeps the median data rate of each benchmark for the summary: "copy", "copyMd5", "cp".
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      const char* key = name.find("md5:0") != std::string::npos   ? "copy"
                        : name.find("md5:1") != std::string::npos ? "copyMd5"
                                                                   : "cp";
      rates[key] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// `openssl speed -evp md5 -bytes 131072`: MD5 bytes per second on this machine, 0 if unknown.
// By default openssl divides by its user CPU time; with `elapsed` by wall-clock time, as the
// copies here are measured. On an idle machine the two agree; on a busy one only the second
// compares like with like, so the summary shows the copy against both.
double opensslMd5Rate(bool elapsed) {
  std::string cmd = std::string("openssl speed ") + (elapsed ? "-elapsed " : "") +
                    "-evp md5 -bytes 131072 -seconds 2 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof line, p)) {
    double k;
    if (std::sscanf(line, "md5 %lfk", &k) == 1) rate = k * 1000;
  }
  pclose(p);
  return rate;
}

// The mean of two rates, 0 when either is unknown.
double mean(double a, double b) { return a > 0 && b > 0 ? (a + b) / 2 : 0; }

}  // namespace
}  // namespace zelvane

int main(int argc, char** argv) {
  using namespace zelvane;
  // The simulated library lies in the build tree: <build>/sim/vixdisklib.
  if (!std::getenv("ZELVANE_BUILD_DIR")) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    setenv("ZELVANE_BUILD_DIR", std::filesystem::path(exe).parent_path().parent_path().c_str(), 1);
  }
  // Repetitions of the three benchmarks take turns, so that a change of the machine's load
  // during the run touches all of them alike; the summary compares their medians.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // The MD5 reference is taken before and after the copies, so that a machine whose load
  // changes during the run is compared with its average.
  const double md5Before = opensslMd5Rate(false), md5WallBefore = opensslMd5Rate(true);
  Fixture fixture;
  fx = &fixture;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const double mib = 1 << 20;
  double copy = collector.rates["copy"];
  double copyMd5 = collector.rates["copyMd5"];
  double cp = collector.rates["cp"];
  const double md5 = mean(md5Before, opensslMd5Rate(false));
  const double md5Wall = mean(md5WallBefore, opensslMd5Rate(true));
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("\ndisk: %.0f MiB capacity, %.0f MiB data in 1 MiB pieces, chunk %lu sectors, queue %zu blocks, under %s\n",
              kCapacity / mib, fixture.dataBytes / mib, static_cast<unsigned long>(kBufferSectors),
              dataChannelLen(kBufferSectors), fixture.dir.c_str());
  if (copy > 0 && cp > 0) {
    std::printf("copy:                %8.0f MiB/s\ncp --sparse=always:  %8.0f MiB/s\nratio copy/cp:       %8.2f\n",
                copy / mib, cp / mib, copy / cp);
  }
  if (copyMd5 > 0 && md5 > 0 && md5Wall > 0) {
    std::printf("copy with MD5:       %8.0f MiB/s\n", copyMd5 / mib);
    std::printf("openssl md5 (CPU):   %8.0f MiB/s   ratio copy/md5: %.2f\n", md5 / mib, copyMd5 / md5);
    std::printf("openssl md5 (wall):  %8.0f MiB/s   ratio copy/md5: %.2f   (-elapsed: timed as the copy is)\n",
                md5Wall / mib, copyMd5 / md5Wall);
  }
  std::printf("peak resident memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
  double load[3];
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f on %u CPUs\n", load[0], std::thread::hardware_concurrency());
  return 0;
}
