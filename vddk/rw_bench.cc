// Sector reads and writes through the binding and the simulated library, against plain
// pread/pwrite of the same data file in the same run, 128 KiB at a time. Prints the binding's
// throughput as a share of the plain one.
//
//   build/plain/vddk/rw_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "vddk/testing.h"

namespace zelvane::vddk {
namespace {

constexpr uint64_t kChunkBytes = 128 * 1024;
constexpr uint64_t kChunkSectors = kChunkBytes / SECTOR_SIZE;
constexpr uint64_t kDiskBytes = uint64_t{256} << 20;  // stays in the page cache

struct Fixture {
  testing::SimLibrary sim;
  testing::TempDir dir;
  std::string desc, flat;
  ConnPtr conn;
  ConnDiskPtr disk;
  int fd = -1;
  bool ok = false;

  Fixture() {
    desc = testing::makeFlatDisk(dir.path(), "bench", kDiskBytes);
    flat = dir / "bench-flat.vmdk";
    // Real data everywhere, so reads copy bytes rather than zero-fill holes.
    std::string block = testing::randomBytes(1 << 20, 42);
    for (uint64_t off = 0; off < kDiskBytes; off += block.size()) testing::pwriteFile(flat, off, block);
    if (Err e = sim.Start()) {
      std::fprintf(stderr, "cannot start the disk library: %s\n", e.Error().c_str());
      return;
    }
    auto [c, err] = NewHostedConn(nullptr);
    if (err) return;
    conn = c;
    auto [d, derr] = conn->Open(desc, 0);
    if (derr) return;
    disk = d;
    fd = ::open(flat.c_str(), O_RDWR | O_CLOEXEC);
    ok = fd >= 0;
  }
  ~Fixture() {
    if (fd >= 0) ::close(fd);
    if (disk) disk->Close();
    if (conn) conn->Close();
  }
};

Fixture* fx;

// The offset of the i-th chunk, going round the disk.
uint64_t chunkAt(uint64_t i) { return (i % (kDiskBytes / kChunkBytes)) * kChunkBytes; }

void BM_PlainPread(benchmark::State& state) {
  std::vector<uint8_t> buf(kChunkBytes);
  uint64_t i = 0;
  for (auto _ : state) {
    if (::pread(fx->fd, buf.data(), kChunkBytes, static_cast<off_t>(chunkAt(i++))) != kChunkBytes) {
      state.SkipWithError("pread");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

void BM_BindingRead(benchmark::State& state) {
  std::vector<uint8_t> buf(kChunkBytes);
  uint64_t i = 0;
  for (auto _ : state) {
    if (fx->disk->ReadSector(chunkAt(i++) / SECTOR_SIZE, kChunkSectors, buf, 0, 0)) state.SkipWithError("read");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

void BM_PlainPwrite(benchmark::State& state) {
  std::vector<uint8_t> buf(kChunkBytes, 0x5a);
  uint64_t i = 0;
  for (auto _ : state) {
    if (::pwrite(fx->fd, buf.data(), kChunkBytes, static_cast<off_t>(chunkAt(i++))) != kChunkBytes) {
      state.SkipWithError("pwrite");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

void BM_BindingWrite(benchmark::State& state) {
  std::vector<uint8_t> buf(kChunkBytes, 0x5a);
  uint64_t i = 0;
  for (auto _ : state) {
    if (fx->disk->WriteSector(chunkAt(i++) / SECTOR_SIZE, kChunkSectors, buf, 0, 0)) state.SkipWithError("write");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}

// One plain call and one binding call per iteration, each timed on its own, the order
// switching every time: both sides share every moment of the machine, which keeps the ratio
// steady on a busy host.
template <bool kWrite>
void BM_Paired(benchmark::State& state) {
  std::vector<uint8_t> buf(kChunkBytes, 0x5a);
  using Clock = std::chrono::steady_clock;
  Clock::duration plain{}, binding{};
  uint64_t i = 0;
  auto plainCall = [&] {
    auto t = Clock::now();
    ssize_t n = kWrite ? ::pwrite(fx->fd, buf.data(), kChunkBytes, static_cast<off_t>(chunkAt(i)))
                       : ::pread(fx->fd, buf.data(), kChunkBytes, static_cast<off_t>(chunkAt(i)));
    plain += Clock::now() - t;
    return n == static_cast<ssize_t>(kChunkBytes);
  };
  // The two sides work on different halves of the disk: neither finds the other's chunk warm.
  auto bindingCall = [&] {
    uint64_t sector = chunkAt(i + kDiskBytes / kChunkBytes / 2) / SECTOR_SIZE;
    auto t = Clock::now();
    Err e = kWrite ? fx->disk->WriteSector(sector, kChunkSectors, buf, 0, 0)
                   : fx->disk->ReadSector(sector, kChunkSectors, buf, 0, 0);
    binding += Clock::now() - t;
    return e.ok();
  };
  for (auto _ : state) {
    bool ok = (i % 2 == 0) ? (plainCall() && bindingCall()) : (bindingCall() && plainCall());
    if (!ok) state.SkipWithError("I/O failed");
    benchmark::DoNotOptimize(buf.data());
    ++i;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes * 2));
  state.counters["binding/plain"] = binding.count() > 0 ? static_cast<double>(plain.count()) / binding.count() : 0;
}
BENCHMARK(BM_Paired<false>)->Name("BM_PairedRead")->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_Paired<true>)->Name("BM_PairedWrite")->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

// Wall-clock time: the data path waits on the kernel as much as it computes. The repetitions
// of all four run interleaved (see main), so a slow moment of the machine hits both sides.
BENCHMARK(BM_PlainPread)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_BindingRead)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_PlainPwrite)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_BindingWrite)->Repetitions(9)->ReportAggregatesOnly(true)->UseRealTime();

// Keeps the median throughput of every benchmark while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name != "median") continue;
      for (const char* c : {"bytes_per_second", "binding/plain"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) medians[r.run_name.function_name + " " + c] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace
}  // namespace zelvane::vddk

int main(int argc, char** argv) {
  using namespace zelvane::vddk;
  if (std::getenv("ZELVANE_BUILD_DIR") == nullptr) {
    // <build>/vddk/rw_bench
    char self[4096];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string exe(self, len > 0 ? static_cast<size_t>(len) : 0);
    std::string build = exe.substr(0, exe.rfind('/'));
    build = build.substr(0, build.rfind('/'));
    ::setenv("ZELVANE_BUILD_DIR", build.c_str(), 1);
  }
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Fixture f;
  if (!f.ok) {
    std::fprintf(stderr, "setup failed\n%s", testing::LogCapture::Get().Dump().c_str());
    return 1;
  }
  fx = &f;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& binding, const std::string& plain) {
    double b = reporter.medians[binding + " bytes_per_second"], p = reporter.medians[plain + " bytes_per_second"];
    if (b > 0 && p > 0) std::printf("%s / %s throughput (separate runs): %.3f\n", binding.c_str(), plain.c_str(), b / p);
  };
  ratio("BM_BindingRead", "BM_PlainPread");
  ratio("BM_BindingWrite", "BM_PlainPwrite");
  for (const char* paired : {"BM_PairedRead", "BM_PairedWrite"}) {
    double r = reporter.medians[std::string(paired) + " binding/plain"];
    if (r > 0) std::printf("%s: binding throughput / plain throughput (same iterations): %.3f\n", paired, r);
  }
  fx = nullptr;
  return 0;
}
