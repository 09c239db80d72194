// What the volume code needs to know about this machine: its host id, its addresses, and
// whether a storage host is this machine.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "backup/process.h"
#include "backup/volumes.h"
#include "log/logger.h"

namespace zelvane {
namespace {

std::string ipv4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

bool isLoopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

}  // namespace

// If the thread cannot be started, thread_ stays unjoinable and wait() runs the lookup itself, in
// the caller's thread.
hostidLookup::hostidLookup() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // run() is then called by wait()
  }
}

// Joined here so the thread never outlives err_ and output_, which it writes.
hostidLookup::~hostidLookup() {
  if (thread_.joinable()) thread_.join();
}

void hostidLookup::run() {
  Command cmd{"/usr/bin/hostid", {}, "", ""};
  // What it says on standard error is no host id, and would stand in every marker's name.
  cmd.standardOutputOnly = true;
  CommandResult r;
  // err_ and output_ are written by run() and read by wait() only after the join, or after wait()
  // has run run() itself.
  err_ = runCommand(cmd, r);
  output_ = std::move(r.output);
}

error hostidLookup::wait(std::string& hostid) {
  if (thread_.joinable()) thread_.join();
  else run();
  // The command's output with surrounding white space trimmed, e.g. without its trailing newline.
  hostid = trimSpace(output_);
  if (err_) Logger.Error("Failed to retrieve proxy server hostid (%v)", err_);
  return err_;
}

// IPv4 addresses of interfaces that are up and not loopback; 127.x addresses are also skipped on
// other interfaces. A getifaddrs failure gives an empty set.
std::set<std::string> getExternalIps() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr& a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (isLoopbackV4(a)) continue;
    std::string text = ipv4Text(a);
    if (!text.empty()) out.insert(text);
  }
  freeifaddrs(list);
  return out;
}

// isLocal becomes true when any resolved address is loopback or one of localIps; an empty host
// fails as EAI_NONAME without a lookup.
error checkNfsHost(const std::set<std::string>& localIps, const std::string& host, bool& isLocal) {
  isLocal = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno, not in the resolver's code.
    error e = Errorf("lookup %v: %v", host, rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
    Logger.Error("Host %v could not be resolved", host);
    return e;
  }
  // The loop stops at the first local address.
  for (addrinfo* a = res; a && !isLocal; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      isLocal = isLoopbackV4(v4) || localIps.count(ipv4Text(v4)) > 0;
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&v6)) {
        isLocal = true;
      } else if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4;
        // Bytes 12 to 15 of an IPv4-mapped address (::ffff:a.b.c.d) hold the IPv4 address, which
        // is then checked like any other.
        memcpy(&v4, &v6.s6_addr[12], 4);
        isLocal = isLoopbackV4(v4) || localIps.count(ipv4Text(v4)) > 0;
      }
    }
  }
  freeaddrinfo(res);
  return nullptr;
}

}  // namespace zelvane
