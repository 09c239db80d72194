/*
 * Opens a flat disk from its descriptor and serves sector reads, writes, allocation queries and
 * metadata. Open parses the descriptor, finds and opens the data file, and records the capacity
 * and the byte offset where the extent starts. Read, Write and Allocated then use positioned I/O
 * and SEEK_DATA on that descriptor without taking the lock. Keys, Get, Set and Info go through
 * desc_ under mu_, and Set writes the changed descriptor to disk before replacing the in-memory
 * copy.
 */
#include "sim/vixdisklib/flatdisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/vixdisklib/errors.h"
#include "sim/vixdisklib/host.h"
#include "sim/vixdisklib/text.h"

namespace zelvane::sim {
namespace {

constexpr size_t kMaxDescriptorBytes = 1 << 20;

// A geometry value; 0 when it is not a number that fits.
uint32_t parseU32(const std::string& s) {
  // A value above UINT32_MAX, such as 4294967296, gives 0 instead of wrapping.
  uint64_t v = 0;
  return ParseDecimal(s, &v) && v <= UINT32_MAX ? static_cast<uint32_t>(v) : 0;
}

bool validKey(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k) {
    // Rejects characters that would change how Descriptor::Parse splits the line: blanks, control
    // characters, '=' and '"'. Where char is signed, bytes above 0x7f are negative and fail the c
    // <= ' ' test as well.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return false;
  }
  return true;
}

// A line break would split the ddb line that Descriptor::Set writes into two lines.
bool validValue(const std::string& v) { return v.find_first_of("\n\r\"") == std::string::npos; }

}  // namespace

int DataRanges(int fd, int64_t begin, int64_t end, std::vector<std::pair<int64_t, int64_t>>* out) {
  // Alternates SEEK_DATA and SEEK_HOLE, following each data start to the next hole and clipping at
  // end. For example, data at [0, 4096) and [8192, 12288) with begin 0 and end 10000 gives {0,
  // 4096} and {8192, 10000}. Ranges are appended to *out, which is not cleared, and they remain
  // when a later seek fails.
  int64_t pos = begin;
  while (pos < end) {
    off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) return errno == ENXIO ? 0 : errno;  // ENXIO: no data after pos
    if (data >= end) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return errno;
    int64_t to = std::min<int64_t>(hole, end);
    out->emplace_back(data, to);
    pos = to;
  }
  return 0;
}

FlatDisk::~FlatDisk() {
  if (fd_ >= 0) ::close(fd_);
}

VixError FlatDisk::Open(const std::string& descriptorPath, bool readOnly, std::string* why) {
  descPath_ = descriptorPath;
  readOnly_ = readOnly;
  std::string text;
  // errno is saved at once because building *why may change it. A missing descriptor gives
  // SIM_E_FILE_NOT_FOUND, EFBIG or EISDIR counts as not a disk, and anything else keeps its errno.
  if (!ReadSmallFile(descriptorPath, kMaxDescriptorBytes, &text)) {
    int err = errno;
    *why = descriptorPath + ": " + std::strerror(err);
    if (err == ENOENT) return SIM_E_FILE_NOT_FOUND;
    if (err == EFBIG || err == EISDIR) return VIX_E_DISK_INVALIDDISK;
    return withErrno(SIM_E_IO, err);
  }
  struct stat st;
  // Keeps the permission bits so that Set's rewrite gives the new file the same mode; if stat
  // fails, the default 0644 stays.
  if (::stat(descriptorPath.c_str(), &st) == 0) descMode_ = st.st_mode & 07777;
  std::string reason;
  if (!desc_.Parse(text, &reason)) {
    *why = descriptorPath + ": " + reason;
    return VIX_E_DISK_INVALIDDISK;
  }
  const Extent& e = desc_.extent();
  // An extent that is not RW forces read-only even when the caller asked for writing, so Write and
  // Set will refuse later.
  if (!readOnly && e.access != "RW") readOnly_ = true;
  // front() is safe because parseExtent refuses an empty name. A relative name is resolved against
  // the descriptor's folder, so dir/vm1.vmdk with vm1-flat.vmdk gives dir/vm1-flat.vmdk, while a
  // descriptor path without a slash leaves the name unchanged.
  if (e.file.front() == '/') {
    dataPath_ = e.file;
  } else {
    size_t slash = descriptorPath.rfind('/');
    dataPath_ = slash == std::string::npos ? e.file : descriptorPath.substr(0, slash + 1) + e.file;
  }
  fd_ = ::open(dataPath_.c_str(), (readOnly_ ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd_ < 0) {
    int err = errno;
    *why = dataPath_ + ": " + std::strerror(err);
    return err == ENOENT ? VIX_E_DISK_INVALIDDISK : withErrno(SIM_E_IO, err);
  }
  // A directory or device used as the data file is turned away; this path closes fd_ and resets
  // it, so the destructor does not close it again.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = dataPath_ + ": not a regular file";
    ::close(fd_);
    fd_ = -1;
    return VIX_E_DISK_INVALIDDISK;
  }
  capacity_ = e.sectors;
  // parseExtent capped offset + sectors, so this product and every in-range byte position fit in
  // 64 bits.
  dataOffset_ = e.offset * 512;
  return VIX_OK;
}

VixError FlatDisk::Read(uint64_t startSector, uint64_t numSectors, uint8_t* buf) const {
  // pread takes its own position, so concurrent reads share no file offset; the loop continues
  // after short reads and EINTR.
  size_t left = numSectors * 512;
  off_t pos = static_cast<off_t>(dataOffset_ + startSector * 512);
  while (left > 0) {
    ssize_t n = ::pread(fd_, buf, left, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return withErrno(SIM_E_READ, errno);
    }
    // A data file shorter than its extent lost its end (it is made whole-length): what it
    // held there is gone, and reading it as zeros would pass damage off as data.
    if (n == 0) return SIM_E_READ;
    buf += n;
    pos += n;
    left -= static_cast<size_t>(n);
  }
  return VIX_OK;
}

VixError FlatDisk::Write(uint64_t startSector, uint64_t numSectors, const uint8_t* buf) const {
  // Refused on a read-only disk, including one forced read-only by a non-RW extent.
  if (readOnly_) return SIM_E_READ_ONLY;
  size_t left = numSectors * 512;
  off_t pos = static_cast<off_t>(dataOffset_ + startSector * 512);
  while (left > 0) {
    ssize_t n = ::pwrite(fd_, buf, left, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return withErrno(SIM_E_WRITE, errno);
    }
    buf += n;
    pos += n;
    left -= static_cast<size_t>(n);
  }
  return VIX_OK;
}

VixError FlatDisk::Allocated(uint64_t startSector, uint64_t numSectors, uint64_t chunkSize,
                             std::vector<VixDiskLibBlock>* out) const {
  // Positions are bytes in the data file, shifted by dataOffset_, while chunk numbers count from
  // begin so that blocks come out in disk sectors.
  const int64_t begin = static_cast<int64_t>(dataOffset_ + startSector * 512);
  const int64_t end = begin + static_cast<int64_t>(numSectors * 512);
  const int64_t chunkBytes = static_cast<int64_t>(chunkSize * 512);
  // One look for data per allocated chunk: a chunk that holds data is taken whole without
  // finding where its data ends, which on tmpfs would walk every page of it.
  bool inRun = false;
  uint64_t runFirst = 0, runLast = 0;
  for (int64_t pos = begin; pos < end;) {
    off_t data = ::lseek(fd_, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // no data after pos
      return withErrno(SIM_E_IO, errno);
    }
    if (data >= end) break;
    // For example, take chunkSize 128 (65536 bytes), startSector 0, and data at bytes 70000 and
    // 140000. The first seek gives chunk 1 and pos jumps to 131072, and the second gives chunk 2,
    // which extends the run. ENXIO then ends the loop and one block {128, 256} is emitted.
    const uint64_t chunk = static_cast<uint64_t>((data - begin) / chunkBytes);
    if (inRun && chunk == runLast + 1) {
      runLast = chunk;
    } else {
      if (inRun) out->push_back({startSector + runFirst * chunkSize, (runLast - runFirst + 1) * chunkSize});
      inRun = true;
      runFirst = runLast = chunk;
    }
    // Jumping to the next chunk boundary means the rest of the current chunk is never searched
    // again.
    pos = begin + static_cast<int64_t>(chunk + 1) * chunkBytes;
  }
  if (inRun) out->push_back({startSector + runFirst * chunkSize, (runLast - runFirst + 1) * chunkSize});
  return VIX_OK;
}

std::vector<std::string> FlatDisk::Keys() const {
  std::lock_guard<std::mutex> l(mu_);
  return desc_.Keys();
}

bool FlatDisk::Get(const std::string& key, std::string* value) const {
  std::lock_guard<std::mutex> l(mu_);
  return desc_.Get(key, value);
}

VixError FlatDisk::Set(const std::string& key, const std::string& value) {
  // Both checks run before the lock, and validation keeps the line that Descriptor::Set writes
  // readable by Parse.
  if (readOnly_) return SIM_E_READ_ONLY;
  if (!validKey(key) || !validValue(value)) return SIM_E_INVALID_ARG;
  std::lock_guard<std::mutex> l(mu_);
  // The change goes into a copy first, and desc_ is replaced only after WriteFileAtomic succeeds,
  // so after a failure the in-memory copy still matches the file.
  Descriptor next = desc_;
  next.Set(key, value);
  std::string why;
  if (!WriteFileAtomic(descPath_, next.Text(), descMode_, &why)) return withErrno(SIM_E_IO, errno);
  desc_ = std::move(next);
  return VIX_OK;
}

void FlatDisk::Info(VixDiskLibInfo* info) const {
  std::lock_guard<std::mutex> l(mu_);
  // An absent key leaves v empty.
  auto get = [&](const char* key) {
    std::string v;
    desc_.Get(key, &v);
    return v;
  };
  info->physGeo = {parseU32(get("geometry.cylinders")), parseU32(get("geometry.heads")),
                   parseU32(get("geometry.sectors"))};
  std::string bc, bh, bs;
  // BIOS geometry is used only when all three bios keys exist; otherwise it repeats the physical
  // geometry.
  if (desc_.Get("geometry.biosCylinders", &bc) && desc_.Get("geometry.biosHeads", &bh) &&
      desc_.Get("geometry.biosSectors", &bs)) {
    info->biosGeo = {parseU32(bc), parseU32(bh), parseU32(bs)};
  } else {
    info->biosGeo = info->physGeo;
  }
  info->capacity = capacity_;
  std::string adapter = get("adapterType");
  // Only these three names map to adapter types; any other value, such as pvscsi, reports
  // VIXDISKLIB_ADAPTER_UNKNOWN.
  if (adapter == "ide") {
    info->adapterType = VIXDISKLIB_ADAPTER_IDE;
  } else if (adapter == "buslogic") {
    info->adapterType = VIXDISKLIB_ADAPTER_SCSI_BUSLOGIC;
  } else if (adapter == "lsilogic") {
    info->adapterType = VIXDISKLIB_ADAPTER_SCSI_LSILOGIC;
  } else {
    info->adapterType = VIXDISKLIB_ADAPTER_UNKNOWN;
  }
  // A flat disk here is reported as one link with no parent.
  info->numLinks = 1;
  info->parentFileNameHint = nullptr;
  std::string uuid;
  // The uuid is a strdup copy that the caller releases with free; an absent or empty uuid gives
  // null.
  info->uuid = desc_.Get("uuid", &uuid) && !uuid.empty() ? strdup(uuid.c_str()) : nullptr;
  info->logicalSectorSize = 512;
  info->physicalSectorSize = 512;
}

}  // namespace zelvane::sim

