/*
 * Implements dial. Unix network names go to dialUnix, which builds a sockaddr_un from the path;
 * tcp and udp names split host and port, resolve them with getaddrinfo and try each result until
 * one connects. Every failure is wrapped by dialError as "dial net addr: reason".
 */
#include "log/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "log/format.h"

namespace zelvane {
namespace {

error dialError(const std::string& net, const std::string& addr, const std::string& why) {
  return Errorf("dial %s %s: %s", net, addr, why);
}

error splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("address %s: missing port in address", addr);
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Errorf("address %s: missing ']' in address", addr);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Errorf("address %s: too many colons in address", addr);
  }
  return nullptr;
}

error dialUnix(const std::string& net, const std::string& addr, int& fd) {
  // Any other name reaching here, which dial only sends as "unixpacket", gets SOCK_SEQPACKET.
  int type = net == "unix" ? SOCK_STREAM : net == "unixgram" ? SOCK_DGRAM : SOCK_SEQPACKET;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // Rejecting paths as long as sun_path keeps a zero byte after an ordinary path, from the zeroed
  // struct.
  if (addr.empty() || addr.size() >= sizeof sa.sun_path) return dialError(net, addr, "invalid socket path");
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  if (addr[0] == '@') sa.sun_path[0] = '\0';  // the abstract name space
  // Abstract names count exactly their bytes, their leading zero standing for '@'; paths also
  // count the terminating zero, so "/tmp/s" gives the sun_path offset plus 7.
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + addr.size() + (addr[0] == '@' ? 0 : 1));
  int s = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (s < 0) return dialError(net, addr, std::string("socket: ") + std::strerror(errno));
  if (::connect(s, reinterpret_cast<struct sockaddr*>(&sa), len) != 0) {
    // errno is saved first because close may overwrite it.
    int errnum = errno;
    ::close(s);
    return dialError(net, addr, std::string("connect: ") + std::strerror(errnum));
  }
  fd = s;
  return nullptr;
}

}  // namespace

error dial(const std::string& net, const std::string& addr, int& fd) {
  if (net == "unix" || net == "unixgram" || net == "unixpacket") return dialUnix(net, addr, fd);
  bool tcp = net == "tcp" || net == "tcp4" || net == "tcp6";
  bool udp = net == "udp" || net == "udp4" || net == "udp6";
  if (!tcp && !udp) return dialError(net, addr, "unknown network " + net);

  std::string host, port;
  if (error e = splitHostPort(addr, host, port)) return dialError(net, addr, e.Error());
  struct addrinfo hints = {};
  // The trailing digit picks the family: "tcp4" gives IPv4 only, "udp6" IPv6 only, a bare name
  // either.
  hints.ai_family = net.back() == '4' ? AF_INET : net.back() == '6' ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE makes getaddrinfo return loopback
  // addresses.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return dialError(net, addr, std::string("lookup: ") + gai_strerror(rc));

  // Keeps the most recent failure for the final error; "no address" remains if the resolved list
  // is empty.
  std::string last = "no address";
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = std::string("connect: ") + std::strerror(errno);
      ::close(s);
      continue;
    }
    // Keep-alive is switched on only for stream connections.
    if (tcp) {
      int on = 1;
      ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    ::freeaddrinfo(res);
    fd = s;
    return nullptr;
  }
  ::freeaddrinfo(res);
  return dialError(net, addr, last);
}

}  // namespace zelvane
