// The library's C entry points.
//
// Library state lives from VixDiskLib_InitEx to VixDiskLib_Exit. Connections and disk handles
// keep a reference to the state they were made under, so a handle closed after Exit still
// closes cleanly (its log lines are dropped then).

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/vixdisklib/config.h"
#include "sim/vixdisklib/errors.h"
#include "sim/vixdisklib/flatdisk.h"
#include "sim/vixdisklib/host.h"
#include "sim/vixdisklib/logthread.h"

// Gives each entry point C linkage and default visibility, so the symbols are exported under their
// plain C names even when the rest is built with hidden visibility.
#define SIM_API extern "C" __attribute__((visibility("default")))

namespace zelvane::sim {
namespace {

// An open, write or transport-mode query that waits for its hold file gives up after this long.
constexpr auto kMaxHold = std::chrono::minutes(10);

// Waits until `path` exists (at most kMaxHold); an empty path does not wait.
void waitForFile(const std::string& path) {
  // Polls with stat every 5 ms. When the deadline passes it just returns, so the caller carries on
  // as if the file had appeared, and no error is reported.
  if (path.empty()) return;
  auto until = std::chrono::steady_clock::now() + kMaxHold;
  struct stat st;
  while (::stat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One instance is made per successful InitEx. It is shared through shared_ptr by gLib, every
// connection and every handle, and it is freed, with its config and fault flags, when the last of
// them lets go.
struct Library {
  SimConfig cfg;
  // One flag per "once" fault: set when it has fired.
  std::unique_ptr<std::atomic<bool>[]> readSpent, writeSpent;
  bool readRules = false, writeRules = false;  // any sim.log rule for reads or writes
  LogThread log;

  // Reports every configured line for `event`.
  void emitRules(const char* event) {
    for (const LogRule& r : cfg.logRules) {
      // Every matching rule fires, in file order, so two "open" rules give two lines per open.
      if (r.event == event) log.Emit(r.level, "%s", {r.text});
    }
  }
  // Disk faults apply to every disk, or to those whose path holds sim.faultPath.
  bool faulty(const std::string& path) const {
    // A plain substring match: with sim.faultPath "bad", a disk "[ds1] vm/bad.vmdk" is faulty and
    // "[ds1] vm/good.vmdk" is not.
    return cfg.faultPath.empty() || path.find(cfg.faultPath) != std::string::npos;
  }
};

std::mutex gMu;
// gMu only guards swapping this pointer. Calls work on their own copy, so Exit never waits for
// calls that already hold one.
std::shared_ptr<Library> gLib;  // GUARDED_BY(gMu)

// Opens inside VixDiskLib_Open, on every connection.
std::atomic<int> gOpensInFlight{0};

// A real library may crash when its connection goes, or the library stops, while an open still
// runs in it: the simulation ends the process at once, loudly, so that no test lets it pass.
[[noreturn]] void unsoundOrder(const char* call) {
  std::fprintf(stderr, "simulated VixDiskLib: %s while a disk open is still running in the library\n", call);
  std::abort();
}

// Returns a copy taken under the lock, which keeps the library alive for the caller even if InitEx
// or Exit swaps it out in the meantime.
std::shared_ptr<Library> current() {
  std::lock_guard<std::mutex> l(gMu);
  return gLib;
}

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

// Splits on ':' and drops empty pieces, so "nbdssl::nbd:" gives {"nbdssl", "nbd"} and "" gives
// none. The i <= size test lets an empty string run the loop once; there the empty piece is
// dropped and find's npos ends the loop.
std::vector<std::string> splitModes(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t c = s.find(':', i);
    std::string m = s.substr(i, c == std::string::npos ? std::string::npos : c - i);
    if (!m.empty()) out.push_back(m);
    if (c == std::string::npos) break;
    i = c + 1;
  }
  return out;
}

// ASCII case-insensitive compare, used for thumbprints. The unsigned char casts keep tolower
// defined for bytes above 127.
bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// True when [start, start + n) holds a fault that fires now.
bool sectorFault(const std::vector<SectorFault>& faults, std::atomic<bool>* spent, uint64_t start, uint64_t n) {
  for (size_t i = 0; i < faults.size(); ++i) {
    const SectorFault& f = faults[i];
    // Checked as f.sector - start >= n rather than against start + n, which could overflow. For
    // start 100 and n 8, a fault at 107 gives 7 and fires, while one at 108 gives 8 and is
    // skipped.
    if (f.sector < start || f.sector - start >= n) continue;
    // exchange returns the old flag, so exactly one caller sees false and fires a once fault, even
    // when reads race. A spent fault lets the loop go on to later faults in the list.
    if (!f.once || !spent[i].exchange(true)) return true;
  }
  return false;
}

}  // namespace
}  // namespace zelvane::sim

using namespace zelvane::sim;

struct VixDiskLibConnectionObj {
  std::shared_ptr<Library> lib;
  // Stays true only when ConnectEx got no server name. Local connections skip the VM's disk list
  // and open paths as given.
  bool local = true;
  bool readOnly = false;
  Host host;
  std::vector<std::string> diskPaths;  // what a server connection may open
  // "file" for local connections; otherwise the first mode that both the caller and
  // sim.transportModes name.
  std::string transport;

  // Opens still running; a disconnect under one is a fault of the caller (unsoundOrder).
  std::mutex mu;
  int inflight = 0;           // GUARDED_BY(mu)
  bool disconnected = false;  // GUARDED_BY(mu)
};

struct VixDiskLibHandleObj {
  std::shared_ptr<Library> lib;
  FlatDisk disk;
  std::string path;     // as opened
  std::string lockDir;  // made by this handle; empty for read-only opens
  std::string transport;
  // Decided once at open from the path, so every disk fault below applies per handle.
  bool faulty = false;
  // Counts GetTransportMode calls; only the first one is never held.
  std::atomic<int> modeQueries{0};
};

// The new library is fully built, config included, before it is published. If reading or parsing
// fails, its own log thread is stopped and any earlier library stays in place.
SIM_API VixError VixDiskLib_InitEx(uint32_t majorVersion, uint32_t minorVersion, VixDiskLibGenericLogFunc* log,
                                   VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic,
                                   const char* libDir, const char* configFile) {
  auto L = std::make_shared<Library>();
  L->log.Start(log, warn, panic);
  L->log.Emit(1, "VixDiskLib: version %s, library directory %s, configuration file %s",
              {std::to_string(majorVersion) + "." + std::to_string(minorVersion), empty(libDir) ? "(none)" : libDir,
               empty(configFile) ? "(none)" : configFile});
  if (!empty(configFile)) {
    std::string text, why;
    // 1 << 20 bytes (1 MiB) is passed as the size limit. errno is saved at once, before logging
    // can change it.
    if (!ReadSmallFile(configFile, 1 << 20, &text)) {
      int err = errno;
      L->log.Emit(2, "VixDiskLib: cannot read configuration file %s: %s", {configFile, std::strerror(err)});
      L->log.Stop();
      return withErrno(SIM_E_CONFIG, err);
    }
    if (!ParseConfig(text, &L->cfg, &why)) {
      L->log.Emit(2, "VixDiskLib: configuration file %s: %s", {configFile, why});
      L->log.Stop();
      return SIM_E_CONFIG;
    }
  }
  // The () value-initializes every flag to false. Each InitEx therefore rearms all once faults,
  // and an empty fault list makes a zero-length array.
  L->readSpent.reset(new std::atomic<bool>[L->cfg.readFaults.size()]());
  L->writeSpent.reset(new std::atomic<bool>[L->cfg.writeFaults.size()]());
  // Worked out once here, so Read and Write can skip scanning the rules on every call when none
  // names them.
  for (const LogRule& r : L->cfg.logRules) {
    L->readRules = L->readRules || r.event == "read";
    L->writeRules = L->writeRules || r.event == "write";
  }
  std::shared_ptr<Library> old;
  {
    std::lock_guard<std::mutex> l(gMu);
    // The swap happens under gMu, but the old library's log is stopped only after the lock is
    // dropped, so a slow Stop never blocks current().
    old = std::move(gLib);
    gLib = L;
  }
  if (old) old->log.Stop();
  L->emitRules("init");
  return VIX_OK;
}

SIM_API void VixDiskLib_Exit(void) {
  // An open still running on any connection aborts the process before the state is touched.
  if (gOpensInFlight.load() > 0) unsoundOrder("VixDiskLib_Exit");
  std::shared_ptr<Library> L;
  {
    std::lock_guard<std::mutex> l(gMu);
    // After this, current() returns null, so new connects and PrepareForAccess calls get
    // SIM_E_NOT_INITIALIZED. Existing connections and handles keep working on their own reference.
    L = std::move(gLib);
  }
  if (L) L->log.Stop();
}

SIM_API char* VixDiskLib_GetErrorText(VixError err, const char* /*locale*/) {
  const char* text = ErrorText(err);
  if (text == nullptr) return nullptr;
  std::string s = text;
  // Bits 32 to 47 of the code, when nonzero, are taken as an errno, and its strerror text is
  // appended; the text of an EIO read fault thus ends with the EIO message.
  if (int detail = static_cast<int>((err >> 32) & 0xffff)) s += std::string(" (") + std::strerror(detail) + ")";
  // The caller owns the copy and frees it with VixDiskLib_FreeErrorText. A code that ErrorText
  // does not know gives null.
  return strdup(s.c_str());
}

SIM_API void VixDiskLib_FreeErrorText(char* text) { std::free(text); }

SIM_API VixDiskLibConnectParams* VixDiskLib_AllocateConnectParams(void) {
  // calloc zeroes every pointer field, so FreeConnectParams can free them all even when the caller
  // set only some.
  return static_cast<VixDiskLibConnectParams*>(std::calloc(1, sizeof(VixDiskLibConnectParams)));
}

SIM_API void VixDiskLib_FreeConnectParams(VixDiskLibConnectParams* p) {
  if (p == nullptr) return;
  std::free(p->vmxSpec);
  std::free(p->serverName);
  std::free(p->thumbPrint);
  std::free(p->userName);
  if (p->password != nullptr) {
    // Leave no password behind in freed memory.
    volatile char* c = p->password;
    while (*c) *c++ = 0;
    // Stores through the volatile pointer cannot be dropped as dead writes before this free.
    std::free(p->password);
  }
  std::free(p);
}

SIM_API VixError VixDiskLib_PrepareForAccess(const VixDiskLibConnectParams* params, const char* identity) {
  auto L = current();
  // The not-initialized check comes before the argument checks. Params without a server name mean
  // a local connection, which has nothing to prepare; otherwise the configured
  // sim.prepareForAccessError, 0 by default, is returned as is.
  if (!L) return SIM_E_NOT_INITIALIZED;
  if (params == nullptr || empty(identity)) return SIM_E_INVALID_ARG;
  if (empty(params->serverName)) return VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT;
  return L->cfg.prepareError;
}

SIM_API VixError VixDiskLib_EndAccess(const VixDiskLibConnectParams* params, const char* identity) {
  // Needs no initialized library and checks only its arguments.
  if (params == nullptr || empty(identity)) return SIM_E_INVALID_ARG;
  return VIX_OK;
}

SIM_API VixError VixDiskLib_Cleanup(const VixDiskLibConnectParams* params, uint32_t* numCleanedUp,
                                    uint32_t* numRemaining) {
  // Nothing of a connection outlives its disconnect here.
  if (numCleanedUp) *numCleanedUp = 0;
  if (numRemaining) *numRemaining = 0;
  return params == nullptr ? SIM_E_INVALID_ARG : VIX_OK;
}

SIM_API VixError VixDiskLib_ConnectEx(const VixDiskLibConnectParams* params, int readOnly, const char* snapshotRef,
                                      const char* transportModes, VixDiskLibConnection* connection) {
  if (params == nullptr || connection == nullptr) return SIM_E_INVALID_ARG;
  *connection = nullptr;
  auto L = current();
  if (!L) return SIM_E_NOT_INITIALIZED;
  // The connection stays owned by this unique_ptr until the final release, so every error return
  // below frees it and leaves *connection null.
  auto c = std::make_unique<VixDiskLibConnectionObj>();
  c->lib = L;
  c->readOnly = readOnly != 0;
  if (empty(params->serverName)) {
    c->transport = "file";
    L->log.Emit(1, "VixDiskLib: connected to local disk files");
  } else {
    c->local = false;
    const SimConfig& cfg = L->cfg;
    std::string why;
    // The host file is loaded anew on each connect. With no sim.host, every remote connect fails
    // as unreachable.
    if (cfg.hostFile.empty() || !LoadHost(cfg.hostFile, &c->host, &why)) {
      L->log.Emit(2, "VixDiskLib: cannot reach host %s: %s",
                  {params->serverName, cfg.hostFile.empty() ? "no simulated host configured" : why});
      return SIM_E_HOST_UNREACHABLE;
    }
    const Host& h = c->host;
    // A missing thumbprint fails; a given one must match the host's ignoring case.
    if (empty(params->thumbPrint) || !equalFold(params->thumbPrint, h.thumbprint)) {
      L->log.Emit(2, "VixDiskLib: the certificate of host %s does not match the expected thumbprint",
                  {params->serverName});
      return SIM_E_THUMBPRINT;
    }
    // Only user-name credentials are accepted, and the name and password must equal the host
    // file's exactly.
    if (params->credType != VIXDISKLIB_CRED_UID || empty(params->userName) || params->password == nullptr ||
        h.user != params->userName || h.password != params->password) {
      L->log.Emit(2, "VixDiskLib: login to host %s as %s failed", {params->serverName,
                                                                     params->userName ? params->userName : ""});
      return SIM_E_LOGIN;
    }
    std::string spec = params->vmxSpec ? params->vmxSpec : "";
    // The VM spec must start with "moRef=", and the rest is looked up, so "moRef=vm-42" searches
    // for "vm-42". Any other form gives VM not found.
    const HostVm* vm = spec.rfind("moRef=", 0) == 0 ? h.FindVm(spec.substr(6)) : nullptr;
    if (vm == nullptr) return SIM_E_VM_NOT_FOUND;
    const std::vector<HostDisk>* disks = &vm->disks;
    if (!empty(snapshotRef)) {
      disks = nullptr;
      // There is no break, so if two snapshots share the reference, the last one's disks win.
      // Without a snapshot reference, the VM's current disks are used.
      for (const auto& s : vm->snapshots) {
        if (s.moRef == snapshotRef) disks = &s.disks;
      }
      if (disks == nullptr) return SIM_E_SNAPSHOT_NOT_FOUND;
    }
    for (const auto& d : *disks) c->diskPaths.push_back(d.path);
    std::vector<std::string> offered = splitModes(cfg.transportModes);
    std::vector<std::string> wanted = empty(transportModes) ? offered : splitModes(transportModes);
    // The caller's order decides. With offered "nbdssl:nbd" and wanted "hotadd:nbd:nbdssl", hotadd
    // matches nothing and nbd is kept, because later matches are skipped once transport is set.
    // Matching is case-sensitive; with no transportModes the offered list is used, so its first
    // entry wins.
    for (const auto& w : wanted) {
      for (const auto& o : offered) {
        if (c->transport.empty() && w == o) c->transport = w;
      }
    }
    if (c->transport.empty()) return SIM_E_NO_TRANSPORT;
    L->log.Emit(1, "VixDiskLib: connected to %s on %s, transport %s", {spec, params->serverName, c->transport});
  }
  L->emitRules("connect");
  *connection = c.release();
  return VIX_OK;
}

SIM_API VixError VixDiskLib_Disconnect(VixDiskLibConnection c) {
  if (c == nullptr) return SIM_E_INVALID_ARG;
  // The rules fire before the checks, so even a rejected disconnect logs them.
  c->lib->emitRules("disconnect");
  std::unique_lock<std::mutex> l(c->mu);
  if (c->disconnected) return SIM_E_INVALID_ARG;
  if (c->inflight > 0) unsoundOrder("VixDiskLib_Disconnect");
  c->disconnected = true;
  // The lock must be released before delete, because the mutex is destroyed with the connection.
  l.unlock();
  delete c;
  return VIX_OK;
}

namespace {

// Runs in this order: fault delay and hold, the VM disk check, datastore path resolution, the lock
// test, the disk open, then the lock folder. The delay and hold come before any validation, so
// even a path that will be rejected waits.
VixError openDisk(VixDiskLibConnection c, const char* path, uint32_t flags, VixDiskLibHandle* out) {
  Library& L = *c->lib;
  auto h = std::make_unique<VixDiskLibHandleObj>();
  h->lib = c->lib;
  h->path = path;
  h->transport = c->transport;
  h->faulty = L.faulty(h->path);
  if (h->faulty && L.cfg.openDelaySec > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(L.cfg.openDelaySec));
  }
  if (h->faulty && !L.cfg.openHoldFile.empty()) {
    // Said before waiting, so that a test knows the caller's own checks are behind it.
    L.log.Emit(1, "VixDiskLib: open of %s waits for %s", {h->path, L.cfg.openHoldFile});
    waitForFile(L.cfg.openHoldFile);
  }
  std::string descPath = h->path, why;
  if (!c->local) {
    bool known = false;
    // Remote connections may open only paths listed for the connected VM or snapshot, compared
    // exactly.
    for (const auto& p : c->diskPaths) known = known || p == h->path;
    if (!known) {
      L.log.Emit(2, "VixDiskLib: %s is not a disk of this virtual machine", {h->path});
      return SIM_E_DISK_NOT_FOUND;
    }
    // descPath starts as the given path and, on remote connections, becomes the resolved one; the
    // lock folder sits beside it.
    if (!ResolveDatastorePath(c->host, h->path, &descPath, &why)) {
      L.log.Emit(2, "VixDiskLib: %s", {why});
      return SIM_E_DISK_NOT_FOUND;
    }
  }
  const std::string lockDir = descPath + ".lck";
  struct stat st;
  // lstat counts any entry with that name, even a dangling symlink, and it blocks read-only opens
  // too, not just writers.
  if (::lstat(lockDir.c_str(), &st) == 0) {
    L.log.Emit(2, "VixDiskLib: %s is locked (%s exists)", {h->path, lockDir});
    return VIX_E_FILE_ALREADY_LOCKED;
  }
  // Either the open flag or a read-only connection asks for read-only. The lock folder below
  // depends on what the opened disk itself reports.
  bool readOnly = (flags & VIXDISKLIB_FLAG_OPEN_READ_ONLY) != 0 || c->readOnly;
  if (VixError r = h->disk.Open(descPath, readOnly, &why)) {
    L.log.Emit(2, "VixDiskLib: cannot open disk %s: %s", {h->path, why});
    return r;
  }
  if (!h->disk.ReadOnly()) {
    // A writer holds the disk's lock folder while the disk is open.
    if (::mkdir(lockDir.c_str(), 0755) != 0) {
      int err = errno;
      // mkdir either creates the folder or fails with EEXIST. If another writer made it between
      // the lstat above and here, this open reports the lock instead of sharing it.
      if (err == EEXIST) return VIX_E_FILE_ALREADY_LOCKED;
      return withErrno(SIM_E_IO, err);
    }
    h->lockDir = lockDir;
  }
  if (h->faulty) L.emitRules("open");
  // This faulty open reports success but leaves *out null. Its lock folder is removed first so the
  // disk is not left locked, and the unique_ptr frees the handle.
  if (h->faulty && L.cfg.openNoHandle) {
    if (!h->lockDir.empty()) ::rmdir(h->lockDir.c_str());
    return VIX_OK;  // success, but no handle
  }
  L.log.Emit(1, "VixDiskLib: opened disk %s (%s, transport %s)",
             {h->path, h->disk.ReadOnly() ? "read-only" : "read-write", h->transport});
  *out = h.release();
  return VIX_OK;
}

}  // namespace

SIM_API VixError VixDiskLib_Open(VixDiskLibConnection c, const char* path, uint32_t flags,
                                 VixDiskLibHandle* diskHandle) {
  if (c == nullptr || empty(path) || diskHandle == nullptr) return SIM_E_INVALID_ARG;
  *diskHandle = nullptr;
  {
    // The counters rise under c->mu before any work, so a Disconnect or Exit during openDisk's
    // delays and holds sees the open. The lock is not held while openDisk runs.
    std::lock_guard<std::mutex> l(c->mu);
    if (c->disconnected) return SIM_E_INVALID_ARG;
    ++c->inflight;
    ++gOpensInFlight;
  }
  VixError r = openDisk(c, path, flags, diskHandle);
  // Both counters fall on every return from openDisk, success or failure.
  std::lock_guard<std::mutex> l(c->mu);
  --c->inflight;
  --gOpensInFlight;
  return r;
}

SIM_API VixError VixDiskLib_Close(VixDiskLibHandle h) {
  if (h == nullptr) return SIM_E_INVALID_ARG;
  // Uses the handle's own library reference, so closing after Exit still works.
  Library& L = *h->lib;
  // sim.closeError applies only to faulty handles. Even then the lock folder is removed and the
  // handle freed; the error is only reported.
  VixError r = h->faulty && L.cfg.closeError ? SIM_E_CLOSE : VIX_OK;
  if (h->faulty) L.emitRules("close");
  L.log.Emit(1, "VixDiskLib: closed disk %s", {h->path});
  if (!h->lockDir.empty()) ::rmdir(h->lockDir.c_str());
  delete h;
  return r;
}

SIM_API VixError VixDiskLib_Read(VixDiskLibHandle h, uint64_t startSector, uint64_t numSectors, uint8_t* buf) {
  if (h == nullptr || (buf == nullptr && numSectors > 0)) return SIM_E_INVALID_ARG;
  uint64_t cap = h->disk.CapacitySectors();
  // Overflow-free range test: with 1000 sectors and 10 requested, start 990 passes and 991 fails.
  // A zero-length read passes for any start up to the capacity, even with a null buffer.
  if (numSectors > cap || startSector > cap - numSectors) return SIM_E_RANGE;
  Library& L = *h->lib;
  if (h->faulty) {
    if (L.readRules) L.emitRules("read");
    // A firing fault fails the whole read, with EIO folded into the code, and nothing is read.
    if (sectorFault(L.cfg.readFaults, L.readSpent.get(), startSector, numSectors)) return withErrno(SIM_E_READ, EIO);
  }
  return h->disk.Read(startSector, numSectors, buf);
}

SIM_API VixError VixDiskLib_Write(VixDiskLibHandle h, uint64_t startSector, uint64_t numSectors,
                                  const uint8_t* buf) {
  if (h == nullptr || (buf == nullptr && numSectors > 0)) return SIM_E_INVALID_ARG;
  uint64_t cap = h->disk.CapacitySectors();
  if (numSectors > cap || startSector > cap - numSectors) return SIM_E_RANGE;
  Library& L = *h->lib;
  if (h->faulty) {
    // The hold comes first, so a write on a faulty disk waits before its log lines and its fault
    // check. With no sim.writeHoldFile it does not wait.
    waitForFile(L.cfg.writeHoldFile);
    if (L.writeRules) L.emitRules("write");
    if (sectorFault(L.cfg.writeFaults, L.writeSpent.get(), startSector, numSectors)) {
      return withErrno(SIM_E_WRITE, EIO);
    }
  }
  return h->disk.Write(startSector, numSectors, buf);
}

SIM_API VixError VixDiskLib_GetInfo(VixDiskLibHandle h, VixDiskLibInfo** info) {
  if (h == nullptr || info == nullptr) return SIM_E_INVALID_ARG;
  // calloc leaves zero or null every field that Info does not set, which FreeInfo relies on when
  // freeing the two strings.
  auto* i = static_cast<VixDiskLibInfo*>(std::calloc(1, sizeof(VixDiskLibInfo)));
  h->disk.Info(i);
  *info = i;
  return VIX_OK;
}

SIM_API void VixDiskLib_FreeInfo(VixDiskLibInfo* info) {
  if (info == nullptr) return;
  std::free(info->parentFileNameHint);
  std::free(info->uuid);
  std::free(info);
}

SIM_API const char* VixDiskLib_GetTransportMode(VixDiskLibHandle h) {
  if (h == nullptr) return nullptr;
  // The first query usually comes with the open; a hold on the later ones stops a disk's user
  // just before it reports which mode it reads with.
  if (h->faulty && h->modeQueries.fetch_add(1) > 0) waitForFile(h->lib->cfg.modeHoldFile);
  // The pointer stays valid until the handle is closed.
  return h->transport.c_str();
}

SIM_API VixError VixDiskLib_QueryAllocatedBlocks(VixDiskLibHandle h, uint64_t startSector, uint64_t numSectors,
                                                 uint64_t chunkSize, VixDiskLibBlockList** blockList) {
  if (h == nullptr || blockList == nullptr) return SIM_E_INVALID_ARG;
  *blockList = nullptr;
  // Whole chunks only, at least the smallest chunk, and no more chunks than one answer holds.
  if (chunkSize < VIXDISKLIB_MIN_CHUNK_SIZE || startSector % chunkSize != 0 || numSectors % chunkSize != 0 ||
      numSectors == 0 || numSectors / chunkSize > VIXDISKLIB_MAX_CHUNK_NUMBER) {
    return SIM_E_INVALID_ARG;
  }
  uint64_t cap = h->disk.CapacitySectors();
  if (numSectors > cap || startSector > cap - numSectors) return SIM_E_RANGE;
  Library& L = *h->lib;
  if (h->faulty) {
    L.emitRules("query");
    if (L.cfg.queryError) return SIM_E_QUERY;
  }
  std::vector<VixDiskLibBlock> blocks;
  if (VixError r = h->disk.Allocated(startSector, numSectors, chunkSize, &blocks)) return r;
  // The list struct already holds one block, so n blocks need n - 1 more. Three blocks take the
  // struct plus two blocks, and none still takes the full struct with numBlocks 0.
  size_t bytes = sizeof(VixDiskLibBlockList) + (blocks.empty() ? 0 : blocks.size() - 1) * sizeof(VixDiskLibBlock);
  auto* list = static_cast<VixDiskLibBlockList*>(std::calloc(1, bytes));
  if (list == nullptr) return SIM_E_FAIL;
  list->numBlocks = static_cast<uint32_t>(blocks.size());
  if (!blocks.empty()) std::memcpy(list->blocks, blocks.data(), blocks.size() * sizeof(VixDiskLibBlock));
  *blockList = list;
  return VIX_OK;
}

SIM_API VixError VixDiskLib_FreeBlockList(VixDiskLibBlockList* blockList) {
  // Matches the calloc in QueryAllocatedBlocks.
  std::free(blockList);
  return VIX_OK;
}

SIM_API VixError VixDiskLib_ReadMetadata(VixDiskLibHandle h, const char* key, char* buf, size_t bufLen,
                                         size_t* requiredLen) {
  if (h == nullptr || empty(key)) return SIM_E_INVALID_ARG;
  Library& L = *h->lib;
  if (h->faulty) {
    for (const auto& k : L.cfg.unreadableKeys) {
      // Exact, case-sensitive matches, and only on faulty handles.
      if (k == key) return SIM_E_METADATA;
    }
  }
  std::string value;
  if (!h->disk.Get(key, &value)) return SIM_E_NO_SUCH_KEY;
  size_t need = value.size() + 1;
  if (requiredLen) *requiredLen = need;
  // need counts the NUL, so "abc" needs 4. *requiredLen is set before the size test, so a null
  // buffer works as a size query.
  if (buf == nullptr || bufLen < need) return VIX_E_BUFFER_TOOSMALL;
  std::memcpy(buf, value.c_str(), need);
  return VIX_OK;
}

SIM_API VixError VixDiskLib_WriteMetadata(VixDiskLibHandle h, const char* key, const char* val) {
  if (h == nullptr || empty(key) || val == nullptr) return SIM_E_INVALID_ARG;
  // The rules fire before Set, even when Set then fails.
  if (h->faulty) h->lib->emitRules("metadata");
  return h->disk.Set(key, val);
}

SIM_API VixError VixDiskLib_GetMetadataKeys(VixDiskLibHandle h, char* keysBuffer, size_t bufLen,
                                            size_t* requiredLen) {
  if (h == nullptr) return SIM_E_INVALID_ARG;
  if (h->faulty) h->lib->emitRules("metadata");
  std::string all;
  for (const auto& k : h->disk.Keys()) {
    all += k;
    all += '\0';
  }
  // Each key ends in a NUL and one more NUL ends the list. Keys "a" and "bc" give "a\0bc\0\0", 6
  // bytes; no keys give a single NUL.
  all += '\0';
  if (requiredLen) *requiredLen = all.size();
  if (keysBuffer == nullptr || bufLen < all.size()) return VIX_E_BUFFER_TOOSMALL;
  std::memcpy(keysBuffer, all.data(), all.size());
  return VIX_OK;
}
