// Reading SOAP answers at the size bound: the largest real changed-area answer (2^20 areas,
// every value 14 digits) and two crafted ones that fill the bound with as many elements as it
// holds (empty elements side by side, and elements nested in one another). Each is timed as
// the client reads it (parseSoapAnswer, then parseDiskChangeInfo), and read once more in a
// child process whose peak resident memory is reported: in all, and above what the process
// held before it began (the benchmark and its copy of the answer), which takes in the text the
// client receives.
//
//   build/plain/vilib/soap_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vilib/soap.h"

namespace zelvane::vilib {
namespace {

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
    "<QueryChangedDiskAreasResponse xmlns=\"urn:vim25\"><returnval>"
    "<startOffset>0</startOffset><length>68169720922112</length>";
const std::string kTail = "</returnval></QueryChangedDiskAreasResponse></soapenv:Body></soapenv:Envelope>";

// 2^20 areas of 14-digit starts and lengths: the longest real answer.
std::string manyAreas() {
  std::string s = kHead;
  s.reserve(kMaxSoapAnswerBytes);
  char area[160];
  for (int64_t i = 0; i < (int64_t{1} << 20); ++i) {
    int n = std::snprintf(area, sizeof area,
                          "<changedArea xsi:type=\"DiskChangeExtent\"><start>%014lld</start>"
                          "<length>%014lld</length></changedArea>",
                          static_cast<long long>(10000000000000 + i * 65011712), static_cast<long long>(65536));
    s.append(area, n);
  }
  return s + kTail;
}

// The bound filled with `unit` inside the answer's returnval, blanks making up the rest.
std::string padded(const std::string& unit) {
  std::string s = kHead;
  const size_t room = kMaxSoapAnswerBytes - kHead.size() - kTail.size();
  s.reserve(kMaxSoapAnswerBytes);
  for (size_t n = room / unit.size(); n > 0; --n) s += unit;
  s.append(room % unit.size(), ' ');
  return s + kTail;
}

// The bound filled with elements nested in one another inside the returnval.
std::string nested() {
  const size_t levels = (kMaxSoapAnswerBytes - kHead.size() - kTail.size()) / 7;  // "<a>" and "</a>"
  std::string s = kHead;
  s.reserve(kMaxSoapAnswerBytes);
  for (size_t i = 0; i < levels; ++i) s += "<a>";
  for (size_t i = 0; i < levels; ++i) s += "</a>";
  return s + kTail;
}

// Reads the answer as the client does, which hands over the body it received; true when it
// gave areas without an error.
bool readAnswer(std::string body, size_t* areas) {
  SoapAnswer a;
  if (parseSoapAnswer(200, std::move(body), "QueryChangedDiskAreas", &a)) return false;
  DiskChangeInfo info;
  if (parseDiskChangeInfo(a.returnval, &info)) return false;
  *areas = info.ChangedArea.size();
  return true;
}

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Reads the answer once in a child, from a copy of its text as the client receives it; the
// child's peak resident memory in KiB (it starts with what this process holds), or -1.
long childPeakKiB(const std::string& text) {
  pid_t pid = fork();
  if (pid == 0) {
    size_t areas = 0;
    _exit(readAnswer(text, &areas) ? 0 : 1);
  }
  int status = 0;
  struct rusage ru;
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
  return ru.ru_maxrss;
}

void readAtTheBound(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  size_t areas = 0;
  bool ok = false;
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = text;
    state.ResumeTiming();
    ok = readAnswer(std::move(body), &areas);
    benchmark::DoNotOptimize(areas);
  }
  const long before = residentKiB();
  const long peak = childPeakKiB(text);
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["areas"] = static_cast<double>(areas);
  state.counters["read"] = ok ? 1 : 0;
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["over_before_MiB"] = static_cast<double>(peak - before) / 1024;
}

BENCHMARK_CAPTURE(readAtTheBound, areas_2to20, manyAreas)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(readAtTheBound, empty_elements, [] { return padded("<a/>"); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(readAtTheBound, nested_elements, nested)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zelvane::vilib

BENCHMARK_MAIN();
