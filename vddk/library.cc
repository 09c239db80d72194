#include "vddk/library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "log/logger.h"
#include "vddk/errors.h"
#include "vddk/lifecycle.h"

namespace zelvane::vddk {

std::atomic<bool> st_vddkInitializedOK{false};
std::atomic<bool> st_vddkPanic{false};
std::atomic<int> st_opensInLibrary{0};

namespace {

// Where the library lives when VDDK_HOME is not set, in order of preference.
const char* const kDefaultHomes[] = {"/opt/QOR/vmware-vix-disklib", "/opt/vmware-vix-disklib",
                                     "/usr/lib/vmware-vix-disklib"};
const char kLibraryFile[] = "/lib64/libvixDiskLib.so.7";

// The table of every library loaded, by dlopen handle. Tables are never freed: a library
// thread or an abandoned open may still call through an old one after a reload.
std::atomic<const LibraryFunctions*> gFunctions{nullptr};
std::mutex gLoadMu;  // serialises loads
std::map<void*, std::unique_ptr<LibraryFunctions>>* gTables = new std::map<void*, std::unique_ptr<LibraryFunctions>>;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

const LibraryFunctions* lib() { return gFunctions.load(std::memory_order_acquire); }

error loadLibrary(const std::string& path) {
  std::lock_guard<std::mutex> l(gLoadMu);
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return Errorf("VDDK library (%v) could not be loaded: %v", path, why ? why : "unknown reason");
  }
  std::unique_ptr<LibraryFunctions>& known = (*gTables)[h];
  if (!known) {
    auto f = std::make_unique<LibraryFunctions>();
#define ZELVANE_VIXDISKLIB_RESOLVE(ret, name, args)                                     \
    f->name = reinterpret_cast<ret(*) args>(dlsym(h, #name));                          \
    if (f->name == nullptr) {                                                           \
      gTables->erase(h);                                                                \
      return Errorf("VDDK library (%v) has no function %v.", path, #name);              \
    }
    ZELVANE_VIXDISKLIB_FUNCTIONS(ZELVANE_VIXDISKLIB_RESOLVE)
#undef ZELVANE_VIXDISKLIB_RESOLVE
    known = std::move(f);
  }
  gFunctions.store(known.get(), std::memory_order_release);
  return nullptr;
}

Err Initialize() {
  if (st_vddkInitializedOK.load()) return nullptr;
  Logger.Info("Start to initialize VDDK ...");

  std::string home = envOrEmpty("VDDK_HOME");
  if (!home.empty()) {
    // Only-slashes leaves an empty directory: the library is then given none, and the
    // defaults are not searched because the variable was set.
    while (!home.empty() && home.back() == '/') home.pop_back();
  } else {
    bool found = false;
    for (const char* d : kDefaultHomes) {
      struct stat st;
      if (::stat(d, &st) == 0) {
        home = d;
        found = true;
        break;
      }
    }
    if (!found) {
      Logger.Error("VDDK_HOME is not set.");
      return NewErrVDDKEx(E_VDDK_FAIL, "VDDK_HOME is not set.");
    }
  }
  std::string config = envOrEmpty("VDDK_CONFIG_FILE");
  Logger.Info("VDDK_HOME=%v, VDDK_CONFIG_FILE=%v.", home, config);

  if (error e = loadLibrary(home + kLibraryFile)) {
    Logger.Error("%v", e);
    return NewErrVDDKEx(E_VDDK_FAIL, e.Error());
  }

  VixError r = lib()->VixDiskLib_InitEx(5, 5, &logHook, &warnHook, &panicHook,
                                        home.empty() ? nullptr : home.c_str(),
                                        config.empty() ? nullptr : config.c_str());
  if (r != VIX_OK) {
    Logger.Error("VDDK could not be initialized. Vix Error Code:%v.", r);
    return NewErrVDDKEx(r, "VDDK could not be initialized.");
  }
  if (st_vddkPanic.load()) return NewErrVDDKEx(E_VDDK_PANIC, "VDDK Panic ever happened.");
  st_vddkInitializedOK.store(true);
  Logger.Info("VDDK(%v) was initialized successfully.", home);
  return nullptr;
}

void Shutdown() {
  st_vddkInitializedOK.store(false);
  // An open abandoned at its time limit that is still inside the library (its connection was
  // left open for it): the library stays as it is until the process ends.
  if (int opens = st_opensInLibrary.load(); opens > 0) {
    Logger.Warning("VDDK is left running: %v disk opens are still in progress in it.", opens);
    return;
  }
  // Without a loaded library there is nothing to stop.
  if (const LibraryFunctions* f = lib()) f->VixDiskLib_Exit();
  Logger.Info("VDDK was uninitialized successfully.");
}

Err checkVDDKState() {
  if (!st_vddkInitializedOK.load()) {
    Logger.Error("VDDK is not initialized.");
    return NewErrVDDKEx(E_VDDK_NOT_INITIALIZED, "VDDK is not initialized.");
  }
  if (st_vddkPanic.load()) {
    Logger.Error("VDDK Panic ever happened.");
    return NewErrVDDKEx(E_VDDK_PANIC, "VDDK Panic ever happened.");
  }
  return nullptr;
}

}  // namespace zelvane::vddk
