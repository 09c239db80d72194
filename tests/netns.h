// Test support: run a piece of a test inside a network namespace of its own.
//
// The fixed service ports (8080, 8098) must never be taken on the machine itself, and tests that
// run at once must not meet on them. runInNetNamespace runs fn on a thread of its own that first
// moves into a fresh network namespace and brings its loopback up. Everything fn starts from that
// thread (server threads, client connections, child processes) lives in that namespace; the rest
// of the process stays where it was. The namespace disappears when the thread and everything it
// started have ended.
//
// REQUIRES: CAP_SYS_ADMIN (tests run as root). Returns an error, and does not call fn, when the
// namespace cannot be made. GoogleTest assertions inside fn count as usual (they are thread-safe);
// a fatal assertion returns from fn only.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "err/err.h"

namespace zelvane {

// REQUIRES: the calling thread is already in the namespace whose loopback is to come up.
inline error bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errors(std::string("socket: ") + std::strerror(errno));
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  error err;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = Errors(std::string("get flags of lo: ") + std::strerror(errno));
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = Errors(std::string("bring lo up: ") + std::strerror(errno));
  }
  close(fd);
  return err;
}

inline error runInNetNamespace(const std::function<void()>& fn) {
  error err;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      err = Errors(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
      return;
    }
    if ((err = bringLoopbackUp())) return;
    fn();
  });
  t.join();
  return err;
}

}  // namespace zelvane
