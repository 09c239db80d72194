/*
 * Implements the disk library's connections. NewConn fills the library's parameter block, runs the
 * optional prepare-for-access step, connects, and on failure undoes those steps before returning
 * the error. NewHostedConn connects to local disk files with an empty block. connImpl::Close first
 * waits for abandoned opens counted under pendingMu, then disconnect ends the access, disconnects,
 * cleans up and frees the block under the connection lock. Create, CheckRepair and Unlink only
 * return an unsupported error.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/logger.h"
#include "vddk/errors.h"
#include "vddk/impl.h"
#include "vddk/library.h"
#include "vddk/lifecycle.h"

namespace zelvane::vddk {
namespace {

// How long Close waits for opens abandoned at their time limit that are still running in the
// library, before it leaves the connection to them.
constexpr std::chrono::milliseconds kAbandonedOpenGrace = std::chrono::seconds(60);

// Process-wide: a change affects every later Close.
std::chrono::milliseconds& abandonedOpenGrace() {
  static std::chrono::milliseconds grace = kAbandonedOpenGrace;
  return grace;
}

// strdup gives the block its own copies; a null pointer stays null for the library.
char* dupOrNull(const std::string* s) { return s ? strdup(s->c_str()) : nullptr; }

}  // namespace

void setAbandonedOpenGrace(std::chrono::milliseconds grace) {
  // A negative value restores the 60 s default; zero makes Close stop waiting at once.
  abandonedOpenGrace() = grace.count() < 0 ? kAbandonedOpenGrace : grace;
}

Err notSupported(const char* what) {
  return NewErrVDDKEx(E_VDDK_FAIL, std::string(what) + " is not supported by this binding.");
}

std::string pointerText(const void* p) {
  // "%p" text is up to the C library; null gets a fixed "<nil>".
  if (p == nullptr) return "<nil>";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

std::string ConnParams::String() const {
  if (SnapshotRef.empty()) return Sprintf("%v@%v:%v(%v),(User:%v)", VmMoId, ServerName, Port, VmName, UserName);
  return Sprintf("%v@%v:%v(%v),(Snapshot:%v),(User:%v)", VmMoId, ServerName, Port, VmName, SnapshotRef, UserName);
}

std::string fmtValue(const ConnParams& p, bool) { return p.String(); }

// Integer division by 2048 sectors: 4096 sectors gives "2MB", 3000 gives "1MB".
std::string DiskCreateParams::String() const { return Sprintf("%vMB", Sectors / 2048); }

connImpl::connImpl(const ConnParams& params, VixDiskLibConnectParams* lowParams, VixDiskLibConnection lowConn,
                   bool preparedOK)
    : params(params), lowParams(lowParams), lowConn(lowConn), preparedOK(preparedOK) {}

connImpl::~connImpl() {
  // A connection dropped without Close still gives its resources back to the library.
  if (lowConn.load() != nullptr) Close();
}

std::string connImpl::String() const { return params.String() + ",(Handle:" + pointerText(lowConn.load()) + ")"; }

// Makes the library's parameter block; the texts in it are the block's own copies.
static VixDiskLibConnectParams* allocateParams(const std::string* spec, const std::string* server,
                                               const std::string* thumb, const std::string* user,
                                               const std::string* password, uint32_t port) {
  VixDiskLibConnectParams* p = lib()->VixDiskLib_AllocateConnectParams();
  if (p == nullptr) return nullptr;
  p->vmxSpec = dupOrNull(spec);
  p->serverName = dupOrNull(server);
  p->thumbPrint = dupOrNull(thumb);
  p->credType = VIXDISKLIB_CRED_UID;
  p->userName = dupOrNull(user);
  p->password = dupOrNull(password);
  p->port = port;
  return p;
}

std::pair<ConnPtr, Err> NewConn(const ConnParams* params, bool vmc) {
  Logger.Info("Start to connect to virtual machine %v ...", params->String());
  if (Err e = checkVDDKState()) return {nullptr, e};
  const LibraryFunctions* f = lib();

  // VmMoId "vm-42" gives the spec "moRef=vm-42"; empty optional texts become null pointers.
  const std::string spec = "moRef=" + params->VmMoId;
  const char* snapshot = params->SnapshotRef.empty() ? nullptr : params->SnapshotRef.c_str();
  const char* modes = params->TransportModes.empty() ? nullptr : params->TransportModes.c_str();
  const char* identity = params->Identity.empty() ? nullptr : params->Identity.c_str();

  VixError r = VIX_OK;
  bool preparedOK = false;
  VixDiskLibConnection lowConn = nullptr;
  VixDiskLibConnectParams* block = allocateParams(&spec, &params->ServerName, &params->ThumbPrint,
                                                  &params->UserName, &params->Password, params->Port);
  // Without a block both the prepare and the connect are skipped, and the failure below is taken.
  if (block == nullptr) r = E_VDDK_FAIL;
  if (r == VIX_OK && identity != nullptr) {
    r = f->VixDiskLib_PrepareForAccess(block, identity);
    // Only the low 16 bits are compared, so a code that carries extra bits above them still
    // matches a tolerated error.
    uint64_t low = r & 0xffff;
    if (r == VIX_OK) {
      preparedOK = true;
    } else if (low == E_VDDK_NOT_SUPPORTED_ON_REMOTE_OBJECT || (vmc && low == E_VDDK_HOST_USER_PERMISSIONS)) {
      r = VIX_OK;  // this host or account does not do it: go on without
    }
  }
  if (r == VIX_OK) r = f->VixDiskLib_ConnectEx(block, params->ReadOnly ? 1 : 0, snapshot, modes, &lowConn);
  // A success without a handle is treated as a failure, because a null lowConn marks a
  // disconnected connection.
  if (r == VIX_OK && lowConn == nullptr) r = E_VDDK_FAIL;
  if (r != VIX_OK) {
    // A failed connect after a successful prepare ends the access and cleans up before the block
    // is freed.
    if (preparedOK) {
      f->VixDiskLib_EndAccess(block, identity);
      f->VixDiskLib_Cleanup(block, nullptr, nullptr);
      preparedOK = false;
    }
    if (block != nullptr) f->VixDiskLib_FreeConnectParams(block);
    Err e = NewErrVDDK(r);
    Logger.Error("Virtual machine %v could not be connected. Error:%v", params->String(), e);
    return {nullptr, e};
  }
  // From here the connImpl owns the block and the handle, which disconnect gives back.
  auto c = std::make_shared<connImpl>(*params, block, lowConn, preparedOK);
  Logger.Info("Virtual machine %v was connected successfully.", c->String());
  return {c, nullptr};
}

std::pair<ConnPtr, Err> NewHostedConn(const ConnParams* params) {
  Logger.Info("Obtaining local host connection...");
  if (Err e = checkVDDKState()) return {nullptr, e};
  const LibraryFunctions* f = lib();
  // Local connection: every text null, port 0, not read-only, and no prepare step.
  VixDiskLibConnectParams* block = allocateParams(nullptr, nullptr, nullptr, nullptr, nullptr, 0);
  if (block == nullptr) return {nullptr, NewErrVDDK(E_VDDK_FAIL)};
  VixDiskLibConnection lowConn = nullptr;
  VixError r = f->VixDiskLib_ConnectEx(block, 0, nullptr, nullptr, &lowConn);
  if (r == VIX_OK && lowConn == nullptr) r = E_VDDK_FAIL;
  if (r != VIX_OK) {
    f->VixDiskLib_FreeConnectParams(block);
    return {nullptr, NewErrVDDK(r)};
  }
  // A null params keeps default ConnParams, so the text form shows empty fields.
  return {std::make_shared<connImpl>(params ? *params : ConnParams{}, block, lowConn, false), nullptr};
}

Err connImpl::Close() {
  {
    // pendingMu guards pendingOpens and leftToOpens.
    std::unique_lock<std::mutex> l(pendingMu);
    // Once the connection has been left to abandoned opens, later Close calls return no error and
    // do nothing.
    if (leftToOpens) return nullptr;
    if (pendingOpens > 0 && lowConn.load() != nullptr) {
      Logger.Info("Waiting for %v abandoned disk opens on virtual machine %v ...", pendingOpens, params.String());
      // wait_for returns the predicate's final value, so false means opens were still pending when
      // the grace ran out.
      if (!pendingCv.wait_for(l, abandonedOpenGrace(), [&] { return pendingOpens == 0; })) {
        // The library must not see the connection go under a running open.
        Logger.Warning("%v disk opens on virtual machine %v are still running; the connection closes when they end.",
                       pendingOpens, params.String());
        // Records that the connection is left to the opens, without disconnecting.
        leftToOpens = true;
        return nullptr;
      }
    }
  }
  // disconnect runs after pendingMu is released and takes the connection lock instead.
  return disconnect();
}

Err connImpl::disconnect() {
  // Held throughout, so no disk of this connection opens or closes meanwhile.
  std::lock_guard<ProfiledMutex> l(mutex);
  VixDiskLibConnection c = lowConn.load();
  // Already disconnected: a repeated Close returns no error.
  if (c == nullptr) return nullptr;
  const LibraryFunctions* f = lib();
  Logger.Info("Start to disconnect virtual machine %v ...", String());
  // Access ends only when prepare succeeded, with the same Identity; its failure is only logged.
  if (preparedOK) {
    Err e = NewErrVDDK(f->VixDiskLib_EndAccess(lowParams, params.Identity.c_str()));
    if (e) {
      Logger.Error("End access failed on virtual machine %v. Error:%v", String(), e);
    } else {
      Logger.Info("End access succeeded on virtual machine %v.", String());
    }
    preparedOK = false;
  }
  Err result = NewErrVDDK(f->VixDiskLib_Disconnect(c));
  // Cleared right after the disconnect, so the destructor and a repeated Close find nothing left,
  // and String shows "<nil>".
  lowConn.store(nullptr);
  uint32_t cleaned = 0, remaining = 0;
  // Cleanup still uses the block, so the block is freed only after it.
  if (Err e = NewErrVDDK(f->VixDiskLib_Cleanup(lowParams, &cleaned, &remaining))) {
    Logger.Warning("Cleanup failed on %v virtual machines. Error:%v", remaining, e);
  } else {
    Logger.Info("Cleanup succeeded on %v virtual machines.", cleaned);
  }
  f->VixDiskLib_FreeConnectParams(lowParams);
  lowParams = nullptr;
  if (result) {
    Logger.Error("Virtual machine %v could not be disconnected. Error:%v", params.String(), result);
  } else {
    Logger.Info("Virtual machine %v was disconnected successfully.", params.String());
  }
  // Only the disconnect's error is returned.
  return result;
}

// These entry points take no action and always return the unsupported error.
Err connImpl::CheckRepair(const std::string&, bool) { return notSupported("CheckRepair"); }
Err connImpl::Create(const std::string&, const DiskCreateParams*, std::function<void(int)>) {
  return notSupported("Create");
}
Err connImpl::Unlink(const std::string&) { return notSupported("Unlink"); }

}  // namespace zelvane::vddk
