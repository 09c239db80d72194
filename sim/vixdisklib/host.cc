/*
 * Loads and saves the simulated host's JSON description and maps bracketed datastore paths to
 * files under local folders. LoadHost reads at most 64 MiB through ReadSmallFile, parses without
 * exceptions and fills a fresh Host, skipping entries of the wrong JSON type. SaveHost builds the
 * same shape and writes it through WriteFileAtomic, so a concurrent LoadHost sees either the old
 * or the new file. ResolveDatastorePath and FindVm only read a loaded Host and search its vectors
 * in order.
 */
#include "sim/vixdisklib/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace zelvane::sim {
namespace {

using json = nlohmann::ordered_json;

// A missing member or one that is not a string reads as empty rather than throwing, so a malformed
// host.json loads with blank fields.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shared by a VM's own disks and each snapshot's. Entries that are not objects are skipped; a
// missing or non-integer key leaves key 0.
std::vector<HostDisk> readDisks(const json& j) {
  std::vector<HostDisk> out;
  auto it = j.find("disks");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& d : *it) {
    if (!d.is_object()) continue;
    HostDisk disk;
    auto k = d.find("key");
    if (k != d.end() && k->is_number_integer()) disk.key = k->get<int64_t>();
    disk.path = str(d, "path");
    out.push_back(std::move(disk));
  }
  return out;
}

json writeDisks(const std::vector<HostDisk>& disks) {
  json a = json::array();
  for (const auto& d : disks) a.push_back(json{{"key", d.key}, {"path", d.path}});
  return a;
}

}  // namespace

// Linear scan, so with duplicate moRefs the first wins. The pointer points into vms and is
// invalidated when vms reallocates.
const HostVm* Host::FindVm(std::string_view moRef) const {
  for (const auto& vm : vms) {
    if (vm.moRef == moRef) return &vm;
  }
  return nullptr;
}

HostVm* Host::FindVm(std::string_view moRef) {
  for (auto& vm : vms) {
    if (vm.moRef == moRef) return &vm;
  }
  return nullptr;
}

// Reads in 64 KiB chunks until end of file. If the content would exceed maxBytes, it fails with
// errno EFBIG. For example, maxBytes 100 and a 150-byte file: the first read returns 150, and 0 +
// 150 > 100 fails it.
bool ReadSmallFile(const std::string& file, size_t maxBytes, std::string* out) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out->size() + static_cast<size_t>(n) > maxBytes) {
      // The error is captured before close, which may change errno; on end of file (n == 0) it is
      // unused.
      int saved = n < 0 ? errno : EFBIG;
      ::close(fd);
      if (n == 0) return true;
      errno = saved;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// The temporary name carries the process id and a process-wide counter, for example
// "host.json.tmp.1234.0". Concurrent writers in other threads or processes therefore never share a
// temporary file.
bool WriteFileAtomic(const std::string& file, std::string_view data, unsigned mode, std::string* why) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = file + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    *why = "create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, mode);  // whatever the creation mask says
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop advances by what was written until
    // nothing is left.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = "write " + tmp + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The rename happens only after close succeeds. On any failure the temporary file is removed and
  // the target keeps its old content.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    *why = "replace " + file + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool LoadHost(const std::string& file, Host* out, std::string* why) {
  std::string text;
  // 64 << 20 is a 64 MiB cap on host.json.
  if (!ReadSmallFile(file, 64 << 20, &text)) {
    *why = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  // With a null callback and exceptions off, invalid JSON yields a discarded value instead of
  // throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *why = file + " is not a JSON object";
    return false;
  }
  *out = Host{};
  out->user = str(j, "user");
  out->password = str(j, "password");
  out->thumbprint = str(j, "thumbprint");
  if (auto it = j.find("datastores"); it != j.end() && it->is_object()) {
    for (const auto& [name, folder] : it->items()) {
      if (!folder.is_string()) continue;
      // Datastores keep their order in the file, since ordered_json iterates in insertion order;
      // non-string folders are skipped.
      out->datastores.emplace_back(name, folder.get<std::string>());
    }
  }
  if (auto it = j.find("vms"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_object()) continue;
      HostVm vm;
      vm.moRef = str(v, "moRef");
      vm.name = str(v, "name");
      vm.disks = readDisks(v);
      if (auto s = v.find("snapshots"); s != v.end() && s->is_array()) {
        for (const auto& sj : *s) {
          if (!sj.is_object()) continue;
          vm.snapshots.push_back({str(sj, "moRef"), str(sj, "name"), readDisks(sj)});
        }
      }
      out->vms.push_back(std::move(vm));
    }
  }
  return true;
}

bool SaveHost(const std::string& file, const Host& host, std::string* why) {
  json j;
  j["user"] = host.user;
  j["password"] = host.password;
  j["thumbprint"] = host.thumbprint;
  json ds = json::object();
  for (const auto& [name, folder] : host.datastores) ds[name] = folder;
  j["datastores"] = ds;
  json vms = json::array();
  for (const auto& vm : host.vms) {
    json v;
    v["moRef"] = vm.moRef;
    v["name"] = vm.name;
    v["disks"] = writeDisks(vm.disks);
    json snaps = json::array();
    for (const auto& s : vm.snapshots) {
      json sj;
      sj["moRef"] = s.moRef;
      // An empty snapshot name is omitted; LoadHost reads the missing member back as empty, so the
      // round trip is unchanged.
      if (!s.name.empty()) sj["name"] = s.name;
      sj["disks"] = writeDisks(s.disks);
      snaps.push_back(sj);
    }
    v["snapshots"] = snaps;
    vms.push_back(v);
  }
  j["vms"] = vms;
  return WriteFileAtomic(file, j.dump(2) + "\n", 0644, why);
}

// Uses the first '[' and the first ']'. For example, "[ds1]  vm/a.vmdk " gives name "ds1" and rel
// "vm/a.vmdk", and resolves to the folder of ds1 + "/vm/a.vmdk".
bool ResolveDatastorePath(const Host& host, std::string_view dsPath, std::string* out, std::string* why) {
  size_t open = dsPath.find('['), close = dsPath.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    *why = "datastore path " + std::string(dsPath) + " has no datastore";
    return false;
  }
  std::string_view name = dsPath.substr(open + 1, close - open - 1);
  std::string_view rel = dsPath.substr(close + 1);
  while (!rel.empty() && rel.front() == ' ') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == ' ') rel.remove_suffix(1);
  // No way out of the datastore folder.
  for (size_t i = 0; i <= rel.size();) {
    // Each pass checks one slash-separated component, so "a/../b" fails at its second one. The
    // `<=` bound also lets a component after a final slash be checked.
    size_t slash = rel.find('/', i);
    std::string_view part = rel.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part == "..") {
      *why = "datastore path " + std::string(dsPath) + " leaves its datastore";
      return false;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  // "[ds1]" alone or "[ds1] /x" names no relative file and is refused.
  if (rel.empty() || rel.front() == '/') {
    *why = "datastore path " + std::string(dsPath) + " names no file";
    return false;
  }
  // The first datastore whose name matches exactly, case-sensitively, wins.
  for (const auto& [n, folder] : host.datastores) {
    if (n == name) {
      *out = folder + "/" + std::string(rel);
      return true;
    }
  }
  *why = "datastore " + std::string(name) + " is not on this host";
  return false;
}

}  // namespace zelvane::sim
