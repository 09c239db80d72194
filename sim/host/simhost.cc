/*
 * Builds and edits a simulated host on disk: a host file naming datastores and VMs, and for each
 * disk a descriptor, a sparse flat file and a change log. CreateHost makes the datastore folders
 * and the host file; CreateVm makes each disk at full size, fills it with random data and starts
 * its log with epoch 1; ChangeVm resizes, writes and releases areas and appends an epoch;
 * TakeSnapshot copies each disk's data sparsely under a new name along with its log. Every random
 * id and byte comes from a generator seeded by seed, disk key and epoch count, so equal inputs
 * give equal disks.
 */
#include "sim/host/simhost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "sim/vixdisklib/descriptor.h"
#include "sim/vixdisklib/flatdisk.h"

namespace zelvane::sim {
namespace {

// errno is read at call time, so this must follow the failing call before anything else can change
// errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// "/a/b/c.vmdk" -> "/a/b/c-flat.vmdk"
std::string flatPathOf(const std::string& descPath) {
  size_t slash = descPath.rfind('/');
  size_t dot = descPath.rfind('.');
  // Without a dot in the last path part, "-flat" is appended: "/a.b/c" gives "/a.b/c-flat".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return descPath + "-flat";
  return descPath.substr(0, dot) + "-flat" + descPath.substr(dot);
}

std::string baseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string hexBytes(std::mt19937_64& rng, int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    unsigned b = static_cast<unsigned>(rng() & 0xff);
    // Each byte takes the low 8 bits of one draw; bytes are separated by blanks except a dash
    // before the ninth, so 16 bytes make 47 characters.
    if (i > 0) out += i == 8 ? '-' : ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::mt19937_64 rngFor(uint64_t seed, int64_t key, uint64_t epoch) {
  // The seed's two halves plus the low 32 bits of key and epoch feed the seed sequence, so one
  // disk's epochs get separate, repeatable streams.
  std::seed_seq s{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(key),
                  static_cast<uint32_t>(epoch)};
  return std::mt19937_64(s);
}

bool writeAll(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin forever.
    if (w <= 0) return false;
    p += w;
    at += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes random data where `data` says (within capacity) and returns the merged areas.
// Releases `areas` of the flat file as a guest's unmap does: afterwards they hold no data and
// read as zeros. They are added to `changed`.
bool releaseAreas(const std::string& flat, uint64_t capacity, const std::vector<Area>& areas,
                  std::vector<Area>* changed, std::string* why) {
  if (areas.empty()) return true;
  int fd = ::open(flat.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = errnoText(flat);
    return false;
  }
  bool ok = true;
  for (const auto& a : areas) {
    // Checked as length against capacity minus start so start plus length cannot overflow; unlike
    // writeRandomData, zero lengths are refused.
    if (a.start < 0 || a.length <= 0 || static_cast<uint64_t>(a.start) > capacity ||
        static_cast<uint64_t>(a.length) > capacity - static_cast<uint64_t>(a.start)) {
      *why = "released area " + std::to_string(a.start) + "+" + std::to_string(a.length) + " lies outside the disk";
      ok = false;
      break;
    }
    // Punching a hole requires KEEP_SIZE, so the file size stays the capacity and the range reads
    // back as zeros.
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, a.start, a.length) != 0) {
      *why = errnoText(flat);
      ok = false;
      break;
    }
    changed->push_back(a);
  }
  ::close(fd);
  return ok;
}

bool writeRandomData(const std::string& flat, uint64_t capacity, const DataSpec& data, std::mt19937_64& rng,
                     std::vector<Area>* written, std::string* why) {
  std::vector<Area> areas = data.areas;
  if (data.pieces > 0) {
    if (data.pieceSize == 0 || data.pieceSize > capacity) {
      *why = "piece size must be between 1 byte and the disk's capacity";
      return false;
    }
    // Pieces sit on whole slots: 10 MiB with 4 MiB pieces gives 2 slots, and the last 2 MiB is
    // never chosen.
    uint64_t slots = capacity / data.pieceSize;
    if (data.pieces > slots) {
      *why = "more pieces than fit on the disk";
      return false;
    }
    std::set<uint64_t> chosen;
    // With at most half the slots wanted, each draw hits a free slot with probability at least one
    // half, so rejection sampling ends quickly.
    if (data.pieces * 2 <= slots) {
      while (chosen.size() < data.pieces) chosen.insert(rng() % slots);
    } else if (slots <= (uint64_t{1} << 24)) {
      std::vector<uint64_t> all(slots);
      for (uint64_t i = 0; i < slots; ++i) all[i] = i;
      std::shuffle(all.begin(), all.end(), rng);
      chosen.insert(all.begin(), all.begin() + static_cast<long>(data.pieces));
    } else {
      *why = "too many pieces for random places: use a larger piece size";
      return false;
    }
    for (uint64_t s : chosen) {
      areas.push_back({static_cast<int64_t>(s * data.pieceSize), static_cast<int64_t>(data.pieceSize)});
    }
  }
  for (const auto& a : areas) {
    // Every area is checked before the file is opened, so one bad area leaves the disk untouched.
    if (a.start < 0 || a.length < 0 || static_cast<uint64_t>(a.start) > capacity ||
        static_cast<uint64_t>(a.length) > capacity - static_cast<uint64_t>(a.start)) {
      *why = "area " + std::to_string(a.start) + "+" + std::to_string(a.length) + " lies outside the disk";
      return false;
    }
  }
  int fd = ::open(flat.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = errnoText(flat);
    return false;
  }
  std::vector<uint64_t> buf(1 << 17);  // 1 MiB of random words at a time
  for (const auto& a : areas) {
    int64_t done = 0;
    while (done < a.length) {
      size_t n = static_cast<size_t>(std::min<int64_t>(a.length - done, static_cast<int64_t>(buf.size() * 8)));
      // Whole words are drawn even for a short tail: n = 10 fills 2 words and writes their first
      // 10 bytes.
      for (size_t i = 0; i < (n + 7) / 8; ++i) buf[i] = rng();
      if (!writeAll(fd, reinterpret_cast<const char*>(buf.data()), n, static_cast<off_t>(a.start + done))) {
        *why = errnoText(flat);
        ::close(fd);
        return false;
      }
      done += static_cast<int64_t>(n);
    }
  }
  ::close(fd);
  *written = MergeAreas(std::move(areas));
  return true;
}

bool loadDescriptor(const std::string& path, Descriptor* d, std::string* why) {
  std::string text;
  if (!ReadSmallFile(path, 1 << 20, &text)) {
    *why = errnoText(path);
    return false;
  }
  if (!d->Parse(text, why)) {
    *why = path + ": " + *why;
    return false;
  }
  return true;
}

unsigned cylindersFor(uint64_t capacity, const Descriptor& d) {
  std::string h, s;
  d.Get("geometry.heads", &h);
  d.Get("geometry.sectors", &s);
  uint64_t heads = std::strtoull(h.c_str(), nullptr, 10), spt = std::strtoull(s.c_str(), nullptr, 10);
  if (heads == 0 || spt == 0) return 0;
  // E.g. 10 GiB is 20971520 sectors; with 255 heads and 63 sectors that is 20971520 / 16065 = 1305
  // cylinders. Missing or non-numeric geometry gives 0.
  return static_cast<unsigned>(capacity / 512 / (heads * spt));
}

}  // namespace

bool ParseSize(std::string_view text, uint64_t* out) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // The bound keeps v * 10 + 9 within 64 bits.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(text[i++] - '0');
  }
  // A string without leading digits, such as "" or "K", is refused; "1.5G" is refused too because
  // ".5g" is no unit.
  if (i == 0) return false;
  std::string unit(text.substr(i));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int shift = 0;
  if (unit.empty() || unit == "b") {
    shift = 0;
  } else if (unit == "k" || unit == "kb" || unit == "kib") {
    shift = 10;
  } else if (unit == "m" || unit == "mb" || unit == "mib") {
    shift = 20;
  } else if (unit == "g" || unit == "gb" || unit == "gib") {
    shift = 30;
  } else if (unit == "t" || unit == "tb" || unit == "tib") {
    shift = 40;
  } else {
    return false;
  }
  // E.g. "4M" gives 4 << 20 = 4194304; a value whose shifted bits would fall off is refused.
  if (shift > 0 && v > (UINT64_MAX >> shift)) return false;
  *out = v << shift;
  return true;
}

bool CreateHost(const std::string& hostFile, const std::string& user, const std::string& password,
                const std::string& thumbprint, const std::vector<std::pair<std::string, std::string>>& datastores,
                std::string* why) {
  struct stat st;
  if (::stat(hostFile.c_str(), &st) == 0) {
    *why = hostFile + " exists already";
    return false;
  }
  Host h;
  h.user = user;
  h.password = password;
  h.thumbprint = thumbprint;
  for (const auto& [name, folder] : datastores) {
    std::error_code ec;
    // Datastore folders are stored absolute and normalized so later runs from another working
    // folder find them.
    std::string abs = std::filesystem::absolute(folder, ec).lexically_normal().string();
    std::filesystem::create_directories(abs, ec);
    if (ec) {
      *why = "cannot make " + abs + ": " + ec.message();
      return false;
    }
    h.datastores.emplace_back(name, abs);
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::absolute(hostFile).parent_path(), ec);
  return SaveHost(hostFile, h, why);
}

bool CreateVm(const std::string& hostFile, const std::string& moRef, const std::string& name,
              const std::vector<NewDisk>& disks, uint64_t seed, std::string* why) {
  Host h;
  if (!LoadHost(hostFile, &h, why)) return false;
  if (h.FindVm(moRef) != nullptr) {
    *why = "VM " + moRef + " exists already";
    return false;
  }
  HostVm vm;
  vm.moRef = moRef;
  vm.name = name;
  for (size_t i = 0; i < disks.size(); ++i) {
    const NewDisk& nd = disks[i];
    // Key 0 means none given: the third disk without --key gets 2002.
    int64_t key = nd.key ? nd.key : 2000 + static_cast<int64_t>(i);
    if (nd.capacity % 512 != 0) {
      *why = "the capacity of " + nd.path + " is not a multiple of 512";
      return false;
    }
    std::string desc;
    if (!ResolveDatastorePath(h, nd.path, &desc, why)) return false;
    std::string flat = flatPathOf(desc);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(desc).parent_path(), ec);
    // O_EXCL keeps an existing flat file from being overwritten; ftruncate then makes it sparse at
    // full capacity.
    int fd = ::open(flat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      *why = errnoText(flat);
      return false;
    }
    bool sized = ::ftruncate(fd, static_cast<off_t>(nd.capacity)) == 0;
    ::close(fd);
    if (!sized) {
      *why = errnoText(flat);
      return false;
    }
    // Draw order is uuid, long content id, descriptor value, data, then change id; reordering
    // these changes every output for a given seed.
    std::mt19937_64 rng = rngFor(seed, key, 0);
    DiskIdentity id;
    // substr(10) drops the first three and a half bytes, which the fixed "60 00 c2 9" prefix
    // replaces.
    id.uuid = "60 00 c2 9" + hexBytes(rng, 16).substr(10);
    id.extra = {{"longContentID", hexBytes(rng, 16)},
                {"thinProvisioned", "1"},
                {"toolsInstallType", "4"},
                {"toolsVersion", "12352"}};
    // The long content id is 32 hex digits without blanks.
    std::string& lcid = id.extra[0].second;
    lcid.erase(std::remove_if(lcid.begin(), lcid.end(), [](char c) { return c == ' ' || c == '-'; }), lcid.end());
    if (!WriteFileAtomic(desc, FormatDescriptor(id, nd.capacity, baseName(flat), static_cast<uint32_t>(rng())), 0644,
                         why)) {
      return false;
    }
    std::vector<Area> written;
    if (!writeRandomData(flat, nd.capacity, nd.data, rng, &written, why)) return false;
    ChangeLog log;
    // The first byte is replaced by a fixed "52"; the first epoch holds everything written at
    // creation.
    log.epochs.push_back({"52 " + hexBytes(rng, 16).substr(3) + "/1", written});
    if (!SaveChangeLog(ChangeLogPath(desc), log, why)) return false;
    vm.disks.push_back({key, nd.path});
  }
  // The VM enters the host file only after all its disks are made.
  h.vms.push_back(vm);
  return SaveHost(hostFile, h, why);
}

bool ChangeVm(const std::string& hostFile, const std::string& moRef, const std::vector<std::string>& which,
              uint64_t newCapacity, const DataSpec& data, uint64_t seed, std::vector<DiskChange>* out,
              std::string* why) {
  Host h;
  if (!LoadHost(hostFile, &h, why)) return false;
  const HostVm* vm = h.FindVm(moRef);
  if (vm == nullptr) {
    *why = "no VM " + moRef;
    return false;
  }
  if (newCapacity % 512 != 0) {
    *why = "the new capacity is not a multiple of 512";
    return false;
  }
  std::vector<const HostDisk*> disks;
  for (const auto& d : vm->disks) {
    // No --disk selects every disk; otherwise a disk matches by datastore path or decimal key.
    bool chosen = which.empty();
    for (const auto& w : which) chosen = chosen || w == d.path || w == std::to_string(d.key);
    if (chosen) disks.push_back(&d);
  }
  if (disks.empty()) {
    *why = "no such disk on VM " + moRef;
    return false;
  }
  for (const HostDisk* d : disks) {
    std::string desc;
    if (!ResolveDatastorePath(h, d->path, &desc, why)) return false;
    Descriptor dd;
    if (!loadDescriptor(desc, &dd, why)) return false;
    std::string logFile = ChangeLogPath(desc);
    ChangeLog log;
    if (!LoadChangeLog(logFile, &log, why)) return false;
    std::string flat = flatPathOf(desc);
    uint64_t capacity = dd.CapacitySectors() * 512;
    if (newCapacity != 0 && newCapacity != capacity) {
      // A capacity of 0 keeps the size; growing adds zeros, and the descriptor's extent and
      // cylinders follow.
      if (::truncate(flat.c_str(), static_cast<off_t>(newCapacity)) != 0) {
        *why = errnoText(flat);
        return false;
      }
      capacity = newCapacity;
      dd.SetExtentSectors(capacity / 512);
      dd.Set("geometry.cylinders", std::to_string(cylindersFor(capacity, dd)));
      if (!WriteFileAtomic(desc, dd.Text(), 0644, why)) return false;
    }
    // Seeding with the epoch count gives each change fresh data and the same data for the same
    // seed.
    std::mt19937_64 rng = rngFor(seed, d->key, log.epochs.size());
    DiskChange change;
    change.key = d->key;
    change.path = d->path;
    if (!writeRandomData(flat, capacity, data, rng, &change.areas, why)) return false;
    // Releases run after writes, so a range both written and released ends as a hole.
    if (!releaseAreas(flat, capacity, data.released, &change.areas, why)) return false;
    // Only the "/N" suffix is renumbered: with three epochs, "52 ... 9c/3" becomes "52 ... 9c/4".
    // Without a slash, rfind gives npos and the whole id is kept.
    std::string base = log.epochs.empty() ? "52 " + hexBytes(rng, 16).substr(3) : log.epochs.back().changeId;
    base = base.substr(0, base.rfind('/'));
    change.changeId = base + "/" + std::to_string(log.epochs.size() + 1);
    log.epochs.push_back({change.changeId, change.areas});
    // Each disk's log is saved as it is done; ChangeVm never rewrites the host file.
    if (!SaveChangeLog(logFile, log, why)) return false;
    out->push_back(std::move(change));
  }
  return true;
}

bool TakeSnapshot(const std::string& hostFile, const std::string& vmMoRef, const std::string& snapshotMoRef,
                  const std::string& name, std::vector<HostDisk>* out, std::string* why) {
  Host h;
  if (!LoadHost(hostFile, &h, why)) return false;
  HostVm* vm = h.FindVm(vmMoRef);
  if (vm == nullptr) {
    *why = "no VM " + vmMoRef;
    return false;
  }
  for (const auto& s : vm->snapshots) {
    if (s.moRef == snapshotMoRef) {
      *why = "snapshot " + snapshotMoRef + " exists already";
      return false;
    }
  }
  HostSnapshot snap;
  snap.moRef = snapshotMoRef;
  snap.name = name;
  for (const auto& d : vm->disks) {
    std::string desc;
    if (!ResolveDatastorePath(h, d.path, &desc, why)) return false;
    size_t dot = d.path.rfind('.');
    // E.g. "[ds] dir/file.vmdk" with snapshot-7 becomes "[ds] dir/file-snapshot-7.vmdk".
    std::string snapPath = dot == std::string::npos || dot < d.path.rfind('/')
                               ? d.path + "-" + snapshotMoRef
                               : d.path.substr(0, dot) + "-" + snapshotMoRef + d.path.substr(dot);
    std::string snapDesc;
    if (!ResolveDatastorePath(h, snapPath, &snapDesc, why)) return false;
    Descriptor dd;
    if (!loadDescriptor(desc, &dd, why)) return false;
    std::string flat = flatPathOf(desc), snapFlat = flatPathOf(snapDesc);

    // Copy only the data: the copy is as sparse as the original.
    int in = ::open(flat.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      *why = errnoText(flat);
      return false;
    }
    int outFd = ::open(snapFlat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (outFd < 0) {
      *why = errnoText(snapFlat);
      ::close(in);
      return false;
    }
    struct stat st;
    // The copy gets the full size first; only the data ranges are written, so the rest stays
    // holes.
    bool ok = ::fstat(in, &st) == 0 && ::ftruncate(outFd, st.st_size) == 0;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    ok = ok && DataRanges(in, 0, st.st_size, &ranges) == 0;
    std::vector<char> buf(1 << 20);
    for (const auto& [from, to] : ranges) {
      for (int64_t pos = from; ok && pos < to;) {
        ssize_t n = ::pread(in, buf.data(), static_cast<size_t>(std::min<int64_t>(to - pos, 1 << 20)), pos);
        ok = n > 0 && writeAll(outFd, buf.data(), static_cast<size_t>(n), pos);
        pos += n;
      }
    }
    ::close(in);
    ::close(outFd);
    if (!ok) {
      *why = errnoText("copy of " + flat);
      return false;
    }
    // The snapshot descriptor keeps the original's identity and points only to the new flat file.
    dd.SetExtentFile(baseName(snapFlat));
    if (!WriteFileAtomic(snapDesc, dd.Text(), 0644, why)) return false;
    ChangeLog log;
    if (!LoadChangeLog(ChangeLogPath(desc), &log, why) || !SaveChangeLog(ChangeLogPath(snapDesc), log, why)) {
      return false;
    }
    snap.disks.push_back({d.key, snapPath});
  }
  // *out is filled before SaveHost, so it holds the disks even when saving fails.
  vm->snapshots.push_back(snap);
  *out = snap.disks;
  return SaveHost(hostFile, h, why);
}

}  // namespace zelvane::sim
