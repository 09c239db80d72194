#include "backup/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "backup/fsutil.h"
#include "backup/md5.h"
#include "backup/volume_path.h"
#include "log/format.h"
#include "log/logger.h"
#include "vddk/disk.h"

namespace zelvane {

std::vector<std::string> parseMD5SumVMs(const std::string& value) {
  if (value.find(':') == std::string::npos) return {value};
  std::string v = upperText(value);
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t colon; (colon = v.find(':', from)) != std::string::npos; from = colon + 1)
    out.push_back(v.substr(from, colon + 1 - from));
  out.push_back(v.substr(from));
  return out;
}

bool isMd5VM(const std::vector<std::string>& list, const std::string& vmName) {
  std::string name = upperText(vmName);
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return upperText(e).find(name) != std::string::npos; });
}

std::string md5VMsLiteral(const std::vector<std::string>& list) {
  std::string out = "[]string{";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + Sprintf("%q", list[i]);
  return out + "}";
}

bool isMd5Selected(const std::string& md5SumVM, const std::string& vmName) {
  Logger.Info("config option md5SumVM=(%v), current vm=(%v)", md5SumVM, vmName);
  std::vector<std::string> vms = parseMD5SumVMs(md5SumVM);
  Logger.Info("Parsed VMs is (%v)", md5VMsLiteral(vms));
  return equalFoldText(md5SumVM, vmName) || md5SumVM == "*" || isMd5VM(vms, vmName);
}

void forEachVerifyPiece(uint64_t totalBytes, const std::function<bool(uint64_t, uint64_t, bool)>& fn) {
  uint64_t sectors = totalBytes / vddk::SECTOR_SIZE;
  uint64_t full = sectors / kVerifyChunkSectors;
  for (uint64_t i = 0; i < full; ++i)
    if (!fn(i * kVerifyChunkSectors, kVerifyChunkSectors, true)) return;
  if (uint64_t rest = sectors % kVerifyChunkSectors) fn(full * kVerifyChunkSectors, rest, false);
}

std::string diffEntry(uint64_t startSector, uint64_t numSectors) { return Sprintf("%d:%d,", startSector, numSectors); }

std::pair<std::string, Err> saveHashOfFile(const SectorReader& read, const VolumePath& md5File, uint64_t totalBytes,
                                           const std::string& diskText, const SignalCheck& takeSignal) {
  const std::string& md5Path = md5File.path;
  Logger.Info("Attempt to save md5 file for vdisk");
  int fd = -1;
  if (error e = openInVolume(md5File, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, "open", fd)) {
    Logger.Error("Failed to create md5 file (%v), error (%v)", md5Path, e.Error());
    return {"", nullptr};
  }
  Logger.Info("Start md5sum of disk %v. total bytes (%v)", diskText, totalBytes);

  Md5 md5;
  std::vector<uint8_t> buf(kVerifyChunkSectors * vddk::SECTOR_SIZE);
  Err signal;
  forEachVerifyPiece(totalBytes, [&](uint64_t start, uint64_t count, bool full) {
    if (full && (signal = takeSignal("md5sum"))) return false;
    std::span<uint8_t> piece(buf.data(), count * vddk::SECTOR_SIZE);
    if (Err e = read(start, count, piece)) {
      if (full)
        Logger.Error("Failed to read source disk at offset, length (%v:%v), error (%v)", start, kVerifyChunkSectors, e);
      return false;
    }
    md5.add(piece);
    return true;
  });
  if (signal) {
    ::close(fd);
    return {"", signal};
  }

  std::string digest = md5.hex();
  if (::write(fd, digest.data(), digest.size()) != static_cast<ssize_t>(digest.size())) {
    Logger.Error("Failed to write md5 (%v) of backup file (%v), error (%v)", digest, md5Path,
                 pathError("write", md5Path, errno));
  } else {
    Logger.Info("Saved md5 (%v) to backup file (%v)", digest, md5Path);
  }
  ::fsync(fd);
  ::close(fd);
  return {digest, nullptr};
}

std::pair<bool, Err> fullVerification(const SectorReader& src, const SectorReader& dst, const VolumePath& diffFile,
                                      uint64_t totalBytes, const std::string& diskText, const SignalCheck& takeSignal) {
  const std::string& diffPath = diffFile.path;
  int fd = -1;
  if (error e = openInVolume(diffFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, "open", fd)) {
    Logger.Error("Failed to open file (%v), error %v", diffPath, e.Error());
    return {false, nullptr};
  }
  FILE* diff = ::fdopen(fd, "w");
  if (!diff) {
    Logger.Error("Failed to open file (%v), error %v", diffPath, pathError("open", diffPath, errno));
    ::close(fd);
    return {false, nullptr};
  }
  std::unique_ptr<FILE, int (*)(FILE*)> closer(diff, std::fclose);
  Logger.Info("Start full verification of disk %v.", diskText);
  if (Err signal = takeSignal("fullverification")) return {false, signal};

  bool allEqual = true;
  std::vector<uint8_t> a(kVerifyChunkSectors * vddk::SECTOR_SIZE), b(a.size());
  forEachVerifyPiece(totalBytes, [&](uint64_t start, uint64_t count, bool full) {
    std::span<uint8_t> pa(a.data(), count * vddk::SECTOR_SIZE), pb(b.data(), count * vddk::SECTOR_SIZE);
    Err e = src(start, count, pa);
    if (!e) e = dst(start, count, pb);
    if (e) {
      if (full)
        Logger.Error("Failed to read source disk at offset, length (%v:%v), error (%v)", start, kVerifyChunkSectors, e);
      allEqual = false;
      return false;
    }
    if (std::memcmp(pa.data(), pb.data(), pa.size()) != 0) {
      Logger.Error("mismatched data offset (%v), len (%v)", start, count);
      std::fputs(diffEntry(start, count).c_str(), diff);
      allEqual = false;
    }
    return true;
  });
  return {allEqual, nullptr};
}

Err sweepNfsTemporaryFiles(const VolumePath& folder, const std::function<void(const std::string&)>& upload) {
  std::vector<std::string> names;
  if (error e = listInVolume(folder, names)) {
    std::string why = e.Error();
    Logger.Error("Open directory (%v) failed, reason (%v)", folder.path, why);
    return NewErr(why, Sprintf("Open directory (%v) failed", folder.path));
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (!name.starts_with(".nfs")) continue;
    std::string msg = Sprintf("Temporary file %v exists in %v, let's remove it.", printablePath(name), folder.path);
    Logger.Info(msg);
    upload(msg);
    std::string path = folder.path + "/" + name;
    if (error e = removeInVolume(VolumePath{folder.root, path})) {
      std::string why = e.Error();
      Logger.Error("Remove (%v) failed, reason (%v)", printablePath(path), why);
      return NewErr(why, Sprintf("Remove (%v) failed", printablePath(path)));
    }
  }
  return nullptr;
}

}  // namespace zelvane
