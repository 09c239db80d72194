// The network dialer of the connection and mail outputs.
#pragma once

#include <string>

#include "err/err.h"

namespace zelvane {

// Connects a socket of kind `net` to `addr` and returns its descriptor (close-on-exec) in `fd`.
//   "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6": addr is host:port ("[v6 address]:port";
//     an empty host means this machine); every resolved address is tried in turn.
//   "unix", "unixgram", "unixpacket": addr is a socket path ("@name" for the abstract space).
// TCP connections get keep-alive switched on. The wait for a connection is the system's.
error dial(const std::string& net, const std::string& addr, int& fd);

}  // namespace zelvane
