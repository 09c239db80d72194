/*
 * Selects which machines get the MD5 comparison from the md5SumVM value, walks a disk in
 * 256-sector chunks, hashes one disk into a digest file, compares two disks into a difference
 * file, and removes ".nfs" temporary files from a folder. saveHashOfFile and fullVerification both
 * drive forEachVerifyPiece with reusable chunk buffers. Both write through a replacedFile that is
 * opened before any read and committed at the end. In both, a read failure stops the walk without
 * an error; only a signal gives one.
 */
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
  // Without a colon the value is returned as given, not upper-cased; "Web" stays {"Web"}.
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
  // A substring test, so vm "web" matches the entry "WEB:"; an empty vmName matches any entry.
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
  // Example: 1000000 bytes are 1953 sectors, giving seven full chunks up to sector 1792, then 161
  // sectors starting there. The trailing 64 bytes are never read, and the last piece's return
  // value is ignored.
  if (uint64_t rest = sectors % kVerifyChunkSectors) fn(full * kVerifyChunkSectors, rest, false);
}

// Entries of the difference file are written out in pieces of about this size.
constexpr size_t kDiffFlushBytes = 64 * 1024;

std::string diffEntry(uint64_t startSector, uint64_t numSectors) { return Sprintf("%d:%d,", startSector, numSectors); }

std::pair<std::string, Err> saveHashOfFile(const SectorReader& read, const VolumePath& md5File, uint64_t totalBytes,
                                           const std::string& diskText, const SignalCheck& takeSignal) {
  const std::string& md5Path = md5File.path;
  Logger.Info("Attempt to save md5 file for vdisk");
  // Made anew and replacing the last one when done; a stop leaves it empty.
  replacedFile file;
  if (error e = file.open(md5File, 0666)) {
    Logger.Error("Failed to create md5 file (%v), error (%v)", md5Path, e.Error());
    return {"", nullptr};
  }
  Logger.Info("Start md5sum of disk %v. total bytes (%v)", diskText, totalBytes);

  Md5 md5;
  // Sized for a full chunk; the shorter last piece uses a prefix of it.
  std::vector<uint8_t> buf(kVerifyChunkSectors * vddk::SECTOR_SIZE);
  Err signal;
  forEachVerifyPiece(totalBytes, [&](uint64_t start, uint64_t count, bool full) {
    // Signals are checked only before full chunks; the signal is kept for use after the walk.
    if (full && (signal = takeSignal("md5sum"))) return false;
    std::span<uint8_t> piece(buf.data(), count * vddk::SECTOR_SIZE);
    if (Err e = read(start, count, piece)) {
      // A failure on the short last piece is not logged, and the logged length is always the full
      // chunk size.
      if (full)
        Logger.Error("Failed to read source disk at offset, length (%v:%v), error (%v)", start, kVerifyChunkSectors, e);
      return false;
    }
    md5.add(piece);
    return true;
  });
  if (signal) {
    (void)file.commit();
    return {"", signal};
  }

  std::string digest = md5.hex();
  error w = writeAll(file.fd(), digest) ? file.commit() : pathError("write", file.path(), errno);
  if (w) {
    Logger.Error("Failed to write md5 (%v) of backup file (%v), error (%v)", digest, md5Path, w);
  } else {
    Logger.Info("Saved md5 (%v) to backup file (%v)", digest, md5Path);
  }
  // The digest is returned even when saving it failed or a read stopped the walk early.
  return {digest, nullptr};
}

std::pair<bool, Err> fullVerification(const SectorReader& src, const SectorReader& dst, const VolumePath& diffFile,
                                      uint64_t totalBytes, const std::string& diskText, const SignalCheck& takeSignal) {
  const std::string& diffPath = diffFile.path;
  // Made anew and replacing the last one when done, whatever the comparison found.
  replacedFile file;
  if (error e = file.open(diffFile, 0666)) {
    Logger.Error("Failed to open file (%v), error %v", diffPath, e.Error());
    return {false, nullptr};
  }
  std::string entries;  // not yet written
  error writeErr;
  auto flush = [&] {
    // After the first write error, later entries are dropped, but the comparison goes on.
    if (!writeErr && !writeAll(file.fd(), entries)) writeErr = pathError("write", file.path(), errno);
    entries.clear();
  };
  auto finish = [&] {
    flush();
    // A write error skips the commit, so the file is committed only when every write succeeded.
    if (error e = writeErr ? writeErr : file.commit()) Logger.Error("Failed to write file (%v), error %v", diffPath, e);
  };
  Logger.Info("Start full verification of disk %v.", diskText);
  if (Err signal = takeSignal("fullverification")) {
    finish();
    return {false, signal};
  }

  bool allEqual = true;
  std::vector<uint8_t> a(kVerifyChunkSectors * vddk::SECTOR_SIZE), b(a.size());
  forEachVerifyPiece(totalBytes, [&](uint64_t start, uint64_t count, bool full) {
    std::span<uint8_t> pa(a.data(), count * vddk::SECTOR_SIZE), pb(b.data(), count * vddk::SECTOR_SIZE);
    Err e = src(start, count, pa);
    // The copy is read only when the source read succeeded.
    if (!e) e = dst(start, count, pb);
    if (e) {
      if (full)
        Logger.Error("Failed to read source disk at offset, length (%v:%v), error (%v)", start, kVerifyChunkSectors, e);
      allEqual = false;
      return false;
    }
    if (std::memcmp(pa.data(), pb.data(), pa.size()) != 0) {
      Logger.Error("mismatched data offset (%v), len (%v)", start, count);
      entries += diffEntry(start, count);
      // Pending entries are written once they pass 64 KiB, bounding memory on disks with many
      // differences.
      if (entries.size() >= kDiffFlushBytes) flush();
      allEqual = false;
    }
    return true;
  });
  finish();
  // Only a signal yields an error; read failures show as allEqual false.
  return {allEqual, nullptr};
}

Err sweepNfsTemporaryFiles(const VolumePath& folder, const std::function<void(const std::string&)>& upload) {
  std::vector<std::string> names;
  if (error e = listInVolume(folder, names)) {
    std::string why = e.Error();
    Logger.Error("Open directory (%v) failed, reason (%v)", folder.path, why);
    return NewErr(why, Sprintf("Open directory (%v) failed", folder.path));
  }
  // Sorting gives a fixed removal and log order.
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
      // The first failed removal ends the sweep; files removed before it stay removed.
      return NewErr(why, Sprintf("Remove (%v) failed", printablePath(path)));
    }
  }
  return nullptr;
}

}  // namespace zelvane
