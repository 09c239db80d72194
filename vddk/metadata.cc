#include <algorithm>
#include <cstring>

#include "log/logger.h"
#include "vddk/errors.h"
#include "vddk/impl.h"
#include "vddk/library.h"
#include "vddk/lifecycle.h"

namespace zelvane::vddk {
namespace {

constexpr size_t kValueBufferSize = 256;
constexpr size_t kKeysBufferSize = 512;

// Calls `ask(buffer, size, &required)` with a buffer of `size` bytes, growing it to what the
// library asks for while it answers that the buffer is too small. On success *out holds
// the library's answer.
template <class Ask>
VixError askGrowing(size_t size, std::vector<char>* out, Ask ask) {
  out->assign(size, '\0');
  for (;;) {
    size_t required = 0;
    VixError r = ask(out->data(), out->size(), &required);
    if ((r & 0xffff) != E_VDDK_BUFFER_TOOSMALL) {
      if (r != VIX_OK) out->clear();
      return r;
    }
    // A library that asks for no more than it got would loop forever: grow at least a bit.
    out->assign(std::max(required, out->size() + 1), '\0');
  }
}

// Values that a disk may lack or hide without making its metadata useless.
bool isTolerated(const std::string& key) {
  return key.find("comment") != std::string::npos || key.find("geometry.bios") != std::string::npos;
}

}  // namespace

std::pair<std::string, Err> connDiskImpl::ReadMetadata(const std::string& key) {
  if (Err e = checkVDDKState()) return {"", e};
  const LibraryFunctions* f = lib();
  VixDiskLibHandle h = lowHandle.load();
  std::vector<char> buf;
  VixError r = askGrowing(kValueBufferSize, &buf, [&](char* b, size_t n, size_t* required) {
    return f->VixDiskLib_ReadMetadata(h, key.c_str(), b, n, required);
  });
  if (r != VIX_OK) {
    Err e = NewErrVDDK(r);
    Logger.Error("Metadata (%v) of disk %v could not be read. Error:%v", key, String(), e);
    return {"", e};
  }
  return {std::string(buf.data(), strnlen(buf.data(), buf.size())), nullptr};
}

Err connDiskImpl::WriteMetadata(const std::string& key, const std::string& value) {
  if (Err e = checkVDDKState()) return e;
  Err e = NewErrVDDK(lib()->VixDiskLib_WriteMetadata(lowHandle.load(), key.c_str(), value.c_str()));
  if (e) {
    Logger.Error("Metadata %v of disk %v could not be written. Error:%v", key, String(), e);
  } else {
    Logger.Info("Metadata %v of disk %v was written successfully.", key, String());
  }
  return e;
}

Err connDiskImpl::fetchMetadataKeys(std::vector<std::string>* keys) {
  const LibraryFunctions* f = lib();
  VixDiskLibHandle h = lowHandle.load();
  std::vector<char> buf;
  VixError r = askGrowing(kKeysBufferSize, &buf, [&](char* b, size_t n, size_t* required) {
    return f->VixDiskLib_GetMetadataKeys(h, b, n, required);
  });
  if (r != VIX_OK) return NewErrVDDK(r);
  // Names one after another, each ended by a zero byte, and an empty name after the last.
  // A list that runs to the end of the buffer without its empty name ends there.
  size_t pos = 0;
  while (pos < buf.size() && buf[pos] != '\0') {
    size_t len = strnlen(buf.data() + pos, buf.size() - pos);
    keys->emplace_back(buf.data() + pos, len);
    pos += len + 1;
  }
  return nullptr;
}

std::pair<std::vector<std::string>, Err> connDiskImpl::GetMetadataKeys() {
  if (Err e = checkVDDKState()) return {{}, e};
  std::vector<std::string> keys;
  if (Err e = fetchMetadataKeys(&keys)) {
    Logger.Error("Could not get metadata keys of disk (%v). Reason (%v)", String(), e);
    return {{}, e};
  }
  return {keys, nullptr};
}

std::pair<std::map<std::string, std::string>, Err> connDiskImpl::GetMetadata() {
  Logger.Info("GetMetadata of disk (%v)", String());
  auto [keys, err] = GetMetadataKeys();
  if (err) return {{}, err};
  std::map<std::string, std::string> metadata;
  for (const std::string& key : keys) {
    Logger.Debug("Getting value for metadata key (%v) (%x) of disk %v.", key, key, String());
    auto [value, e] = ReadMetadata(key);
    if (!e) {
      metadata[key] = value;
    } else if (isTolerated(key)) {
      Logger.Info("Could not get value for (%v). Reason (%v). Ignored.", key, e);
    } else {
      Logger.Error("Could not get value for (%v). Reason (%v)", key, e);
      return {{}, e};
    }
  }
  return {metadata, nullptr};
}

}  // namespace zelvane::vddk
