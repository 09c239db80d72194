// simsandbox: runs a command inside the mount sandbox that the tests use: private mount and
// network namespaces, fresh tmpfs folders on /voririr and /tmp, the simulated NFS/CIFS mount
// helper over /sbin/mount.nfs and /sbin/mount.cifs, loopback up and one proxy address
// (192.0.2.10/24). Nothing of it is visible on the machine, and it all goes away with the
// command. SIM_MOUNT_ROOT names the store of the simulated shares: the folder
// $SIM_MOUNT_ROOT/exports/HOST/PATH is what mounting HOST:PATH shows.
//
//   simsandbox COMMAND [ARGS...]
//
// Exits with the command's status (127 when it cannot be started, 1 when the sandbox cannot be
// made). Needs root.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/mount/mount_sandbox.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: simsandbox COMMAND [ARGS...]\n");
    return 2;
  }
  if (zelvane::error e = zelvane::sim::enterMountSandbox()) {
    std::fprintf(stderr, "simsandbox: %s\n", e.Error().c_str());
    return 1;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "simsandbox: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
