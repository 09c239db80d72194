// A copy's per-disk metadata file at its largest: 2^20 areas in each list, as a 15 TiB disk
// fragmented into a million runs of data holds them (every start 14 digits: 10^13 + i * 4 MiB;
// lengths of 4 KiB to 2 MiB). It is written (storeBackupMetadataDisk) and read back
// (readDiskBackupMetadata) in a folder that plays the volume, each 5 times. Reports each
// operation's time and, as counters (medians), the process's peak resident memory while it ran
// (peak_MiB), how far that peak lies above what was resident when it started (growth_MiB: what
// the operation itself took), and the file's size (file_MiB).
//
//   build/plain/backup/metadata_bench            (the file under /dev/shm, or $BENCH_DIR)
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "backup/bounds.h"
#include "backup/changed_areas.h"
#include "backup/metadata.h"
#include "log/logger.h"

namespace zelvane {
namespace {

constexpr uint64_t kDiskBytes = uint64_t{15} << 40;
constexpr int64_t kFirstStart = 10'000'000'000'000;
constexpr int64_t kSpacing = int64_t{4} << 20;

// The disk as a run plans it, with both lists full.
DiskSpec largestDisk() {
  DiskSpec d;
  d.Label = "Hard disk 1";
  d.SourceDeviceKey = 2000;
  d.ChangeId = "52 3c 1f 9a 0b 77 4e 21-8d 6e 3a 90 c4 12 5f 08/4096";
  d.PrevChangeId = "52 3c 1f 9a 0b 77 4e 21-8d 6e 3a 90 c4 12 5f 08/4095";
  d.SourceUuid = "6000C29a-1b2c-3d4e-5f60-718293a4b5c6";
  d.SourcePath = "[datastore1] bench/bench.vmdk";
  d.SnapshotPath = "[datastore1] bench/bench-000001.vmdk";
  d.TotalBytes = kDiskBytes;
  d.ChangedAreas.emplace();
  d.ChangedAreasAll.emplace();
  d.ChangedAreas->reserve(kMaxAreas);
  d.ChangedAreasAll->reserve(kMaxAreas);
  for (size_t i = 0; i < kMaxAreas; ++i) {
    const int64_t start = kFirstStart + static_cast<int64_t>(i) * kSpacing;
    d.ChangedAreas->push_back({start, int64_t{4096} * static_cast<int64_t>(1 + i % 16)});
    d.ChangedAreasAll->push_back({start, int64_t{65536} * static_cast<int64_t>(1 + i % 32)});
  }
  d.ChangedBytes = getChangedBytes(d.ChangedAreas);
  return d;
}

// Where the file goes: $BENCH_DIR, else /dev/shm (the figures are the program's, not a disk's).
std::string benchBase() {
  if (const char* d = std::getenv("BENCH_DIR"); d && *d) return d;
  return "/dev/shm";
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 if unknown.
uint64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

// The peak of resident memory of one operation. start() hands back to the system what earlier
// ones freed and sets the process's peak to what is resident now; the peak is read once the
// operation is done.
struct PeakMemory {
  uint64_t before = 0;
  bool start() {
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    before = statusKiB("VmRSS");
    return clear.good() && before > 0;
  }
  void report(benchmark::State& state) const {
    const uint64_t peak = statusKiB("VmHWM");
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
    state.counters["growth_MiB"] = static_cast<double>(peak - std::min(peak, before)) / 1024;
  }
};

struct Fixture {
  std::string dir;
  VolumePath descriptor;
  VolumePath file;
  DiskSpec disk = largestDisk();
  bool ok = false;

  Fixture() {
    dir = benchBase() + "/zelvane-metadata-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/bench");
    descriptor = VolumePath{dir, dir + "/bench/bench.vmdk"};
    file = VolumePath{dir, diskMetadataPath(descriptor.path)};
    // The file the reads read, whichever benchmarks run.
    ok = !storeBackupMetadataDisk(disk, descriptor) && std::filesystem::exists(file.path);
    if (!ok) std::fprintf(stderr, "cannot store the disk's file under %s\n", dir.c_str());
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  double fileMiB() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file.path, ec);
    return ec ? 0 : static_cast<double>(size) / (1 << 20);
  }
};

Fixture* fx;

// Times `op` once in each iteration, with its peak memory and the file's size as counters. The
// first failure ends the benchmark: the error `op` returns, or the text `check` gives once the
// time has stopped ("" when all is well).
void measureEach(benchmark::State& state, const std::function<error()>& op, const std::function<std::string()>& check) {
  if (!fx->ok) {
    state.SkipWithError("fixture");
    return;
  }
  PeakMemory mem;
  for (auto _ : state) {
    state.PauseTiming();
    if (!mem.start()) {
      state.SkipWithError("cannot reset the peak of resident memory (/proc/self/clear_refs)");
      return;
    }
    state.ResumeTiming();
    error e = op();
    state.PauseTiming();
    mem.report(state);
    const std::string failure = e ? e.Error() : check();
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.counters["file_MiB"] = fx->fileMiB();
}

void BM_StoreDiskMetadata(benchmark::State& state) {
  measureEach(state, [] { return storeBackupMetadataDisk(fx->disk, fx->descriptor); }, [] { return std::string(); });
}

void BM_ReadDiskMetadata(benchmark::State& state) {
  std::optional<DiskSpecExtended> read;
  measureEach(
      state, [&] { return readDiskBackupMetadata(fx->file, read); },
      [&] {
        const bool same = read && read->ChangedAreas == fx->disk.ChangedAreas &&
                          read->ChangedAreasAll == fx->disk.ChangedAreasAll;
        read.reset();  // not part of the time
        return std::string(same ? "" : "the file read back differs from the disk stored");
      });
}

BENCHMARK(BM_StoreDiskMetadata)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDiskMetadata)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvane

int main(int argc, char** argv) {
  using namespace zelvane;
  benchmark::Initialize(&argc, argv);
  Logger.SetLevel(LevelWarning);  // no line per file stored
  Fixture fixture;
  fx = &fixture;
  std::printf("per-disk file: %zu areas in each list, %.1f MiB, under %s\n", kMaxAreas, fixture.fileMiB(),
              fixture.dir.c_str());
  malloc_trim(0);
  std::printf("resident before the runs: %.1f MiB (the disk's two lists: %.1f MiB)\n",
              static_cast<double>(statusKiB("VmRSS")) / 1024,
              2.0 * kMaxAreas * sizeof(DiskChangeExtent) / (1 << 20));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
