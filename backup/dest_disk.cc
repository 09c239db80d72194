#include "backup/dest_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include "backup/fsutil.h"
#include "backup/paths.h"
#include "backup/volume_path.h"
#include "log/logger.h"
#include "log/text.h"
#include "vddk/disk.h"

namespace zelvane {
namespace {

constexpr int64_t kDefaultHeads = 255;
// The longest descriptor the disk library reads.
constexpr size_t kMaxDescriptorBytes = 1 << 20;
constexpr int64_t kDefaultSectorsPerTrack = 63;
// Content ids come from the process-wide generator (verification re-seeds it); seeded once at
// start so that no two runs hand out the same sequence.
const bool randomSeeded = [] {
  srand(std::random_device{}());
  return true;
}();

// A signed decimal number with an optional sign and nothing around the digits.
bool parseInt64(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (start >= s.size() || s.find_first_not_of("0123456789", start) != std::string::npos) return false;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

std::string metadataValue(const DiskMetadata& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? "" : it->second;
}

// A geometry value as the descriptor uses it; an unreadable one, or one that cannot divide
// (zero or less), is the default.
int64_t geometryValue(const DiskMetadata& md, const char* key, int64_t dflt, const std::string& diskPath) {
  int64_t v = 0;
  if (!parseInt64(metadataValue(md, key), v) || v <= 0) {
    Logger.Info("Disk (%v) %v parse error, use default", diskPath, key);
    return dflt;
  }
  Logger.Info("Disk (%v) %v: %d", diskPath, key, v);
  return v;
}

// A value that would end its quoted text or its line early.
bool unsafeDescriptorValue(const std::string& v) {
  for (unsigned char c : v)
    if (c == '"' || c < 0x20 || c == 0x7f) return true;
  return false;
}

// Makes the flat file anew and gives it `totalBytes` without writing any data.
error makeSparseFile(const VolumePath& flat, int64_t totalBytes) {
  replacedFile file;
  if (error e = file.open(flat, 0666)) return Errorf("Creation of (%v) failed, reason (%v)", flat.path, e);
  if (ftruncate(file.fd(), totalBytes) != 0)
    return Errorf("Truncate of (%v) failed, reason (%v)", flat.path, pathError("truncate", file.path(), errno));
  if (error e = file.commit()) return Errorf("Creation of (%v) failed, reason (%v)", flat.path, e);
  return nullptr;
}

error asError(const Err& e) { return e ? error(e.Error()) : error(); }

error deleteFlatFile(const VolumePath& flat, const char* failFormat, bool& deleted) {
  error e = removeInVolume(flat);
  deleted = !e;
  if (e && errno != ENOENT) {
    Logger.Error(failFormat, flat.path, e);
    return e;
  }
  return nullptr;
}

// Steps common to preparing and re-creating: the location rule and the two paths.
Err startDestination(const char* what, const std::string& mountPoint, const DatastorePath& diskPath, bool noNfs,
                     std::string& descriptor, VolumePath& flat) {
  Logger.Info(std::string(what) + " for backing up: %v", diskPath.filePath);
  if (Err e = checkDestinationLocation(mountPoint, noNfs)) return e;
  descriptor = descriptorPath(mountPoint, diskPath);
  flat = VolumePath{mountPoint, flatFilePath(mountPoint, diskPath)};
  Logger.Info("Destination Disk path: %v", descriptor);
  Logger.Info("Destination Flat Disk path: %v", flat.path);
  return nullptr;
}

error createAfresh(const DiskMetadata& metadata, const std::string& mountPoint, const DatastorePath& diskPath,
                   const DiskSpec& specDisk) {
  if (error e = createDestinationDisk(metadata, mountPoint, diskPath, static_cast<int64_t>(specDisk.TotalBytes))) {
    return asError(NewErr("createDestinationDisk() failed", e.Error()));
  }
  return nullptr;
}

}  // namespace

Err createDiskDescriptorFile(const DiskMetadata& metadata, const VolumePath& disk, int64_t capacityInBytes,
                             const std::string& flatFileName) {
  const std::string& diskPath = disk.path;
  Logger.Info("Creating descriptor file for disk (%v)", diskPath);
  const std::string adapter = metadataValue(metadata, "adapterType");
  const std::string uuid = metadataValue(metadata, "uuid");
  const std::string hw = metadataValue(metadata, "virtualHWVersion");
  for (const std::string* v : {&flatFileName, &adapter, &uuid, &hw}) {
    if (unsafeDescriptorValue(*v)) {
      return NewErr("ebackup-write-file",
                    Sprintf("Writing data to file (%v) failed, reason (value %q holds a double quote or a control "
                            "character)",
                            diskPath, *v));
    }
  }

  replacedFile file;
  if (error e = file.open(disk, 0755))
    return NewErr("ebackup-open-file", Sprintf("Open of (%v) failed, reason (%v)", diskPath, e));
  const int64_t heads = geometryValue(metadata, "geometry.heads", kDefaultHeads, diskPath);
  const int64_t sectorsPerTrack = geometryValue(metadata, "geometry.sectors", kDefaultSectorsPerTrack, diskPath);
  const int64_t sectors = capacityInBytes / static_cast<int64_t>(vddk::SECTOR_SIZE);
  const __int128 perCylinder = static_cast<__int128>(heads) * sectorsPerTrack;
  const int64_t cylinders = static_cast<int64_t>(sectors / perCylinder);
  if (heads != kDefaultHeads || sectorsPerTrack != kDefaultSectorsPerTrack) {
    Logger.Info("Disk (%v) has non-default geometry: heads=%d, sectors=%d", diskPath, heads, sectorsPerTrack);
  }

  std::string text;
  text += "# Disk DescriptorFile\n";
  text += "version=1\n";
  text += "encoding=\"UTF-8\"\n";
  text += Sprintf("CID=%x\n", static_cast<int64_t>(rand()));
  text += "parentCID=ffffffff\n";
  text += "isNativeSnapshot=\"no\"\n";
  text += "createType=\"vmfs\"\n";
  text += "\n";
  text += "# Extent description\n";
  text += Sprintf("RW %d VMFS \"%s\" 0\n", sectors, flatFileName);
  text += "\n";
  text += "# The Disk Data Base\n";
  text += "#DDB\n";
  text += "\n";
  text += Sprintf("ddb.adapterType = \"%s\"\n", adapter);
  text += Sprintf("ddb.geometry.cylinders = \"%d\"\n", cylinders);
  text += Sprintf("ddb.geometry.heads = \"%d\"\n", heads);
  text += Sprintf("ddb.geometry.sectors = \"%d\"\n", sectorsPerTrack);
  text += Sprintf("ddb.uuid = \"%s\"\n", uuid);
  text += Sprintf("ddb.virtualHWVersion = \"%s\"\n", hw);

  // A descriptor cut short would be refused by the library later, far from the cause: a
  // failed write is reported here.
  error w = writeAll(file.fd(), text) ? file.commit() : pathError("write", file.path(), errno);
  if (w) return NewErr("ebackup-write-file", Sprintf("Writing data to file (%v) failed, reason (%v)", diskPath, w));
  Logger.Info("Disk descriptor file (%v) created", diskPath);
  return nullptr;
}

error createDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint, const DatastorePath& diskPath,
                            int64_t totalBytes) {
  std::string dir = joinPath(mountPoint, diskPath.dirpath);
  Logger.Info("Creating directory (%v)", dir);
  if (error e = mkdirAllInVolume(VolumePath{mountPoint, dir}, 0755))
    return Errorf("Creating directory (%v) failed, reason (%v)", dir, e);
  VolumePath flat{mountPoint, flatFilePath(mountPoint, diskPath)};
  Logger.Info("flat file path: %v", flat.path);
  if (error e = makeSparseFile(flat, totalBytes)) return e;
  Logger.Info("flat file (%v) created", flat.path);
  return asError(createDiskDescriptorFile(metadata, VolumePath{mountPoint, descriptorPath(mountPoint, diskPath)},
                                          totalBytes, basePath(flat.path)));
}

error resizeDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint, const DatastorePath& diskPath,
                            int64_t totalBytes) {
  VolumePath flat{mountPoint, flatFilePath(mountPoint, diskPath)};
  Logger.Info("Resizing flat file (%v) to %v bytes", flat.path, totalBytes);
  int fd = -1;
  error e = openInVolume(flat, O_WRONLY | O_NOFOLLOW, 0, "truncate", fd);
  if (!e) e = checkSingleName(fd, flat.path);
  if (!e && ftruncate(fd, totalBytes) != 0) e = pathError("truncate", flat.path, errno);
  if (fd >= 0) close(fd);
  if (e) return Errorf("Truncate of (%v) failed, reason (%v)", flat.path, e);
  return asError(createDiskDescriptorFile(metadata, VolumePath{mountPoint, descriptorPath(mountPoint, diskPath)},
                                          totalBytes, basePath(flat.path)));
}

error createOrResizeDestDisk(const DiskMetadata& metadata, const std::string& mountPoint, const DatastorePath& diskPath,
                             const DiskSpec& specDisk, bool noNfs, std::string& descriptor,
                             const std::function<error()>& beforeRewrite) {
  descriptor.clear();
  std::string desc;
  VolumePath flat;
  if (Err e = startDestination("createOrResizeDestDisk", mountPoint, diskPath, noNfs, desc, flat)) return asError(e);

  if (specDisk.PrevChangeId == "*") {
    if (error e = beforeRewrite()) return e;
    bool deleted = false;
    if (error e = deleteFlatFile(flat, "Delete(%v) for base backup failed, reason (%v)", deleted)) return e;
    if (deleted) Logger.Info("Deleted (%v) for base backup", flat.path);
    if (error e = createAfresh(metadata, mountPoint, diskPath, specDisk)) return e;
  } else {
    // Without its flat file or its descriptor no copy is left that could hold the previous
    // run's state: the next run backs the disk up whole. (A descriptor that is there but no file
    // to hand on is refused where the copy is opened.)
    struct stat st, descSt;
    if (error e = statInVolume(flat, st)) {
      if (errno == ENOENT) (void)beforeRewrite();
      Logger.Error("Stat(%v) failed, reason (%v)", flat.path, e);
      return e;
    }
    if (error e = statInVolume(VolumePath{mountPoint, desc}, descSt); e && errno == ENOENT) {
      (void)beforeRewrite();
      Logger.Error("Stat(%v) failed, reason (%v)", desc, e);
      return e;
    }
    // A data file shorter than its descriptor declares lost data: made longer, its lost end
    // would read as zeros that this run does not copy again.
    if (Err e = checkDiskFilesInVolume(VolumePath{mountPoint, desc}); e && e.Code() == "ebackup-open-file") {
      (void)beforeRewrite();
      return asError(e);
    }
    const int64_t want = static_cast<int64_t>(specDisk.TotalBytes);
    if (st.st_size != want) {
      Logger.Info("Need to resize disk, current size: %v, new size: %v", static_cast<int64_t>(st.st_size), want);
      // Growing adds a sparse tail and keeps every byte the copy held; only cutting loses some.
      if (st.st_size > want) {
        if (error e = beforeRewrite()) return e;
      }
      if (error e = resizeDestinationDisk(metadata, mountPoint, diskPath, want)) {
        return asError(NewErr("resizeDestinationDisk() failed", e.Error()));
      }
    }
  }
  descriptor = desc;
  return nullptr;
}

error recreateDestDisk(const DiskMetadata& metadata, const std::string& mountPoint, const DatastorePath& diskPath,
                       const DiskSpec& specDisk, bool noNfs, std::string& descriptor) {
  descriptor.clear();
  std::string desc;
  VolumePath flat;
  if (Err e = startDestination("recreateDestDisk", mountPoint, diskPath, noNfs, desc, flat)) return asError(e);
  bool deleted = false;
  if (error e = deleteFlatFile(flat, "Delete(%v) failed, reason (%v)", deleted)) return e;
  Logger.Info("Deleted (%v) for recreation", flat.path);
  if (error e = createAfresh(metadata, mountPoint, diskPath, specDisk)) return e;
  descriptor = desc;
  return nullptr;
}

error decodeBase64(const std::string& text, std::string& out) {
  out.clear();
  // The symbols with their positions in `text`, line breaks left out.
  std::vector<std::pair<unsigned char, size_t>> sym;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\n' && text[i] != '\r') sym.push_back({static_cast<unsigned char>(text[i]), i});
  auto value = [](unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t at) { return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(at)); };
  for (size_t g = 0; g < sym.size(); g += 4) {
    const size_t have = std::min<size_t>(4, sym.size() - g);
    const bool last = g + 4 >= sym.size();
    uint32_t acc = 0;
    int n = 0;  // symbols before any padding
    for (size_t k = 0; k < have; ++k) {
      auto [c, at] = sym[g + k];
      if (c == '=') {
        // "xx==" and "xxx=" end the text; nothing else may be padded.
        if (!last || have < 4 || k < 2 || (k == 2 && sym[g + 3].first != '=')) return bad(at);
        continue;
      }
      int v = value(c);
      if (v < 0 || static_cast<size_t>(n) < k) return bad(at);
      acc = (acc << 6) | static_cast<uint32_t>(v);
      ++n;
    }
    if (have < 4) return bad(text.size());
    acc <<= 6 * (4 - n);
    out += static_cast<char>(acc >> 16);
    if (n > 2) out += static_cast<char>((acc >> 8) & 0xff);
    if (n > 3) out += static_cast<char>(acc & 0xff);
  }
  return nullptr;
}

Err createFileFromBase64Data(const VolumePath& dest, const std::string& base64Data, bool noNfs) {
  const std::string& destPath = dest.path;
  if (Err e = checkDestinationLocation(destPath, noNfs)) return e;
  replacedFile file;
  if (error e = file.open(dest, 0755))
    return NewErr("ebackup-open-file", Sprintf("Open of (%v) failed, reason (%v)", destPath, e));
  std::string data;
  Err result;
  // Contents that do not decode leave the file empty.
  if (error e = decodeBase64(base64Data, data)) {
    result = NewErr("ebackup-base64-decode", Sprintf("Base64 decoding failed, reason (%v)", e));
    data.clear();
  }
  error w = writeAll(file.fd(), data) ? file.commit() : pathError("write", file.path(), errno);
  if (w) return NewErr("ebackup-write-file", Sprintf("Writing data to file (%v) failed, reason (%v)", destPath, w));
  return result;
}

namespace {

// A reader may take any control character for a blank (a carriage return, say): so does the
// check below, or such a line would pass it and be an extent to the library.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; }

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// A header entry that makes the disk a child of another ("parentFileNameHint" with a name, a
// "parentCID" other than ffffffff): the library would read the parent's data, wherever it is.
// Gives the entry's key and value.
bool namesAParent(std::string_view line, std::string_view& key, std::string_view& value) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = line.substr(0, eq);
  while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
  value = skipBlanks(line.substr(eq + 1));
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  std::string_view bare = value;
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
  if (equalFold(key, "parentFileNameHint")) return !bare.empty();
  return equalFold(key, "parentCID") && !equalFold(bare, "ffffffff");
}

// The sector count that follows an extent line's access word, when it is a plain number.
bool declaredSectors(std::string_view rest, uint64_t& sectors) {
  rest = skipBlanks(rest);
  const size_t e = rest.find_first_not_of("0123456789");
  const std::string_view digits = rest.substr(0, e);
  if (digits.empty() || digits.size() > 15) return false;  // beyond any file size
  sectors = 0;
  for (char c : digits) sectors = sectors * 10 + static_cast<uint64_t>(c - '0');
  return true;
}

}  // namespace

error checkSingleName(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return pathError("stat", path, errno);
  if (st.st_nlink > 1)
    return Errorf("%v has %v names (hard links)", printablePath(path), static_cast<uint64_t>(st.st_nlink));
  return nullptr;
}

Err refuseDiskFiles(const VolumePath& descriptor, const error& why) {
  Logger.Error("Disk (%v) is not handed to the disk library, reason (%v)", printablePath(descriptor.path), why);
  return NewErr("ebackup-destination-location",
                Sprintf("Destination location (%v) should be local mount point.", printablePath(descriptor.path)));
}

Err checkDiskFilesInVolume(const VolumePath& descriptor, CheckedDisk* checked) {
  CheckedDisk local;
  CheckedDisk& out = checked ? *checked : local;
  out = CheckedDisk{};
  auto refuse = [&](const error& why) { return refuseDiskFiles(descriptor, why); };
  // What would lead off the volume, or hold the library's open (a pipe, a device), is refused
  // here; a file that is missing or no disk at all is left to the library to report, as
  // before (a backup then makes the copy anew).
  auto examine = [&](const VolumePath& file, struct stat& st, bool& leaveToLibrary) -> Err {
    leaveToLibrary = false;
    st.st_mode = 0;  // stays so when the file is missing
    if (error e = statInVolume(file, st)) {
      if (errno == EXDEV || errno == ELOOP || errno == EINVAL) return refuse(e);
      leaveToLibrary = true;
      return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
      leaveToLibrary = true;
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) return refuse(Errorf("%v is not a regular file", printablePath(file.path)));
    return nullptr;
  };
  struct stat st;
  bool leave = false;
  if (Err e = examine(descriptor, st, leave); e || leave) {
    out.descriptorFolder = !e && S_ISDIR(st.st_mode);
    return e;
  }
  int fd = -1;
  if (error e = openRegularInVolume(descriptor, false, fd)) return refuse(e);
  // As much as the library reads of a descriptor, and more to tell a longer file. A failed
  // read leaves what came before it to be judged.
  std::string& text = out.text;
  const ReadStatus read = readWholeFd(fd, text, false, kMaxDescriptorBytes);
  close(fd);
  out.descriptorThere = true;
  if (read == ReadStatus::TooLong) return refuse(Errors(tooLongReason(kMaxDescriptorBytes)));

  // Every extent line names its data file in double quotes; it must be a file beside the
  // descriptor, reached the same way.
  const std::string dir = dirPath(descriptor.path);
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(from, end - from);
    from = end + 1;
    line = skipBlanks(line);
    if (line.empty()) continue;
    // A copy is one flat disk of its own.
    if (std::string_view key, value; namesAParent(line, key, value)) {
      return refuse(Errorf("the descriptor names a parent disk (%v=%q)", std::string(key), std::string(value)));
    }
    std::string_view access = line.substr(0, std::find_if(line.begin(), line.end(), isBlank) - line.begin());
    if (access != "RW" && access != "RDONLY" && access != "NOACCESS") continue;
    size_t q1 = line.find('"'), q2 = q1 == std::string_view::npos ? q1 : line.find('"', q1 + 1);
    if (q2 == std::string_view::npos) continue;
    const std::string name(line.substr(q1 + 1, q2 - q1 - 1));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || hasControlChar(name))
      return refuse(Errorf("extent file %q is not a file beside the descriptor", name));
    const VolumePath data{descriptor.root, joinPath(dir, name)};
    if (Err e = examine(data, st, leave)) return e;
    out.dataFiles.push_back({static_cast<size_t>(line.data() - text.data()) + q1 + 1, name.size(), data, !leave});
    // A data file shorter than its extent lost data (the library would read its end as
    // zeros): such a copy is not handed on as if it were whole.
    uint64_t sectors = 0, offset = 0;
    // The extent starts at its offset (sectors, after the quoted name) within the data file.
    (void)declaredSectors(line.substr(q2 + 1), offset);
    if (!leave && declaredSectors(line.substr(access.size()), sectors) &&
        static_cast<uint64_t>(st.st_size) / vddk::SECTOR_SIZE < sectors + offset) {
      Logger.Error("Disk (%v) is not handed to the disk library, reason (data file %v holds %v bytes, %v declared)",
                   printablePath(descriptor.path), printablePath(data.path), static_cast<int64_t>(st.st_size),
                   (sectors + offset) * vddk::SECTOR_SIZE);
      return NewErr("ebackup-open-file",
                    Sprintf("Open of (%v) failed, reason (data file %v is shorter than its descriptor declares)",
                            printablePath(descriptor.path), printablePath(data.path)));
    }
  }
  return nullptr;
}

}  // namespace zelvane
