/*
 * Tests the connection output against peers opened inside the test process. A Peer binds a tcp or
 * unix listener, or a udp socket, on this machine; connOutput builds an output that dials it, and
 * the tests compare what arrived with the expected stamped lines. A stream read only ends when the
 * output closes its connection, so each single-connection test calls Destroy, or sets
 * reconnectOnMsg, before acceptAll, or the read would wait forever.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "log/json.h"
#include "log/outputs.h"
#include "log/test_util.h"

namespace zelvane {
namespace {

using testutil::line;
using testutil::utc;

// A local peer of the kind the output dials: a stream listener (tcp or unix) whose accepted
// connections are read to their end one after the other, or a datagram socket (udp).
class Peer {
 public:
  // For "unix" the socket is bound to unixPath, which must not exist yet; strncpy keeps room for
  // the terminating zero. Otherwise it is bound to loopback with port zero.
  Peer(const std::string& net, const std::string& unixPath = "") : net_(net) {
    if (net == "unix") {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un sa = {};
      sa.sun_family = AF_UNIX;
      std::strncpy(sa.sun_path, unixPath.c_str(), sizeof sa.sun_path - 1);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      addr_ = unixPath;
    } else {
      // "udp" gives a datagram socket; every other name gives a stream socket.
      fd_ = socket(AF_INET, (net == "udp" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
      struct sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      socklen_t len = sizeof sa;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    }
    // Only stream sockets can listen; the udp socket reads datagrams directly.
    if (net != "udp") {
      EXPECT_EQ(listen(fd_, 128), 0);
    }
  }
  ~Peer() { close(fd_); }

  const std::string& addr() const { return addr_; }

  // Accepts one connection and reads it to its end. Returns the bytes, and the client's port.
  std::string acceptAll(int* clientPort = nullptr) {
    // The client port is only meaningful for tcp connections, whose peer address is a sockaddr_in.
    struct sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    // A marker text instead of an abort, so the comparison fails and shows why.
    if (c < 0) return "<accept failed>";
    if (clientPort) *clientPort = ntohs(peer.sin_port);
    std::string out = readToEnd(c);
    close(c);
    return out;
  }

  // Accepts one connection and hands it over open.
  int acceptOpen() { return accept(fd_, nullptr, nullptr); }

  // Reads until read returns zero (peer closed) or an error, so it blocks while the peer keeps the
  // connection open.
  static std::string readToEnd(int c) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // One recv returns exactly one datagram, which is how the udp test checks that each message went
  // out as its own datagram.
  std::string datagram() {
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<recv failed>" : std::string(buf, static_cast<size_t>(n));
  }

  // A listening socket polls readable when a connection is queued for accept; a timeout of zero
  // checks without waiting.
  bool pendingConnection(int timeoutMs) {
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
  }

 private:
  std::string net_;
  int fd_;
  std::string addr_;
};

// Settings are serialized back to JSON text because Init takes text; an Init failure is recorded,
// but the output is still returned.
std::unique_ptr<LogAdapter> connOutput(const ojson& settings) {
  auto out = newConnWriter();
  error e = out->Init(settings.dump());
  EXPECT_FALSE(e) << e.Error();
  return out;
}


// One fixed instant, so the lines built by testutil::line match exactly; the regex below spells
// out the same instant in UTC.
const LogTime kWhen = utc(2031, 11, 28, 19, 46, 33, 250000000);

// Three messages, one with an embedded newline, must all arrive over one connection, for both tcp
// and a unix socket in a temporary directory.
TEST(ConnOutput, OneConnectionCarriesWholeLines) {
  testutil::TempDir dir;
  for (std::string net : {"tcp", "unix"}) {
    Peer peer(net, dir / "log.sock");
    auto out = connOutput({{"net", net}, {"addr", peer.addr()}});
    // Level 6 is within the default level 7, so every message is written.
    for (const char* m : {"[I] one", "[E] two\nlines", "[W] three"}) EXPECT_FALSE(out->WriteMsg(kWhen, m, 6));
    out->Destroy();  // closes the connection: the peer reads to its end
    EXPECT_EQ(peer.acceptAll(), line(kWhen, "[I] one") + line(kWhen, "[E] two\nlines") + line(kWhen, "[W] three")) << net;
    // After the single accept, nothing else is queued, so no second connection was made.
    EXPECT_FALSE(peer.pendingConnection(0)) << net << ": one connection serves every message";
  }
}

// Each WriteMsg sends one datagram holding one stamped line, read back in the order sent.
TEST(ConnOutput, EachDatagramIsOneLine) {
  Peer peer("udp");
  auto out = connOutput({{"Net", "udp"}, {"Addr", peer.addr()}});
  EXPECT_FALSE(out->WriteMsg(kWhen, "[I] one", 6));
  EXPECT_FALSE(out->WriteMsg(kWhen, "[I] two", 6));
  EXPECT_EQ(peer.datagram(), line(kWhen, "[I] one"));
  EXPECT_EQ(peer.datagram(), line(kWhen, "[I] two"));
}

// The second message dials anew after the first connection closed; the listener queues both, so
// they are accepted in order.
TEST(ConnOutput, ReconnectOnMsgUsesAConnectionPerMessage) {
  Peer peer("tcp");
  auto out = connOutput({{"net", "tcp"}, {"addr", peer.addr()}, {"reconnectOnMsg", true}});
  EXPECT_FALSE(out->WriteMsg(kWhen, "[I] one", 6));
  EXPECT_FALSE(out->WriteMsg(kWhen, "[I] two", 6));
  // Each connection was closed after its message, so each read ends.
  EXPECT_EQ(peer.acceptAll(), line(kWhen, "[I] one"));
  EXPECT_EQ(peer.acceptAll(), line(kWhen, "[I] two"));
}

// With level 3, a level-6 message returns before the lock or any dial, so no connection is queued.
TEST(ConnOutput, LevelAboveItsOwnDialsNothing) {
  Peer peer("tcp");
  auto out = connOutput({{"net", "tcp"}, {"addr", peer.addr()}, {"level", 3}});
  EXPECT_FALSE(out->WriteMsg(kWhen, "[I] dropped", 6));
  EXPECT_FALSE(peer.pendingConnection(0));
}

// The socket path does not exist yet, so the first dial fails with ENOENT and that message is
// gone; once the peer binds, the next message connects, because no connection was kept.
TEST(ConnOutput, DialFailureIsReturnedAndTheMessageLost) {
  testutil::TempDir dir;
  std::string path = dir / "late.sock";
  auto out = connOutput({{"net", "unix"}, {"addr", path}});
  error e = out->WriteMsg(kWhen, "[E] lost", 3);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "dial unix " + path + ": connect: No such file or directory");

  Peer peer("unix", path);
  EXPECT_FALSE(out->WriteMsg(kWhen, "[E] delivered", 3));
  out->Destroy();
  EXPECT_EQ(peer.acceptAll(), line(kWhen, "[E] delivered"));

  // Unknown networks and addresses without a port fail before any socket exists, with the "dial
  // net addr:" prefix.
  auto bad = connOutput({{"net", "sctp"}, {"addr", "127.0.0.1:1"}});
  EXPECT_EQ(bad->WriteMsg(kWhen, "[E] x", 3).Error(), "dial sctp 127.0.0.1:1: unknown network sctp");
  auto noPort = connOutput({{"net", "tcp"}, {"addr", "127.0.0.1"}});
  EXPECT_EQ(noPort->WriteMsg(kWhen, "[E] x", 3).Error(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

// Finds the output's socket by matching its local port with the client port that the accepted side
// sees; keepAlive stays -1 if no descriptor matches, failing the check.
TEST(ConnOutput, TcpConnectionHasKeepAlive) {
  Peer peer("tcp");
  auto out = connOutput({{"net", "tcp"}, {"addr", peer.addr()}});
  ASSERT_FALSE(out->WriteMsg(kWhen, "[I] x", 6));
  int server = peer.acceptOpen();
  ASSERT_GE(server, 0);
  struct sockaddr_in client = {};
  socklen_t len = sizeof client;
  getpeername(server, reinterpret_cast<sockaddr*>(&client), &len);
  // Find the output's own socket among this process's descriptors by its local port.
  int keepAlive = -1;
  for (int fd = 0; fd < 1024; ++fd) {
    struct sockaddr_in local = {};
    socklen_t l = sizeof local;
    // Descriptors that are not sockets fail getsockname and are skipped.
    if (fd == server || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0) continue;
    if (local.sin_family != AF_INET || local.sin_port != client.sin_port) continue;
    socklen_t ol = sizeof keepAlive;
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &ol);
  }
  EXPECT_EQ(keepAlive, 1);
  close(server);
}

TEST(ConnOutput, PeerGoneDoesNotStopTheProcess) {
  Peer peer("tcp");
  auto out = connOutput({{"net", "tcp"}, {"addr", peer.addr()}});
  ASSERT_FALSE(out->WriteMsg(kWhen, "[I] first", 6));
  // Accepting and closing at once leaves the output writing into a connection whose peer is gone.
  close(peer.acceptOpen());
  // Writes to a connection whose peer closed fail quietly (no SIGPIPE); nothing is reported.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(out->WriteMsg(kWhen, "[I] into the void", 6));
}

// Six threads send 100 messages each, in both modes; message lengths vary from 100 to 199 fill
// characters, so a torn or interleaved line would fail the regex.
TEST(ConnOutput, ConcurrentMessagesNeverTearOrShareAClosedSocket) {
  for (bool perMessage : {false, true}) {
    Peer peer("tcp");
    auto out = connOutput({{"net", "tcp"}, {"addr", peer.addr()}, {"reconnectOnMsg", perMessage}});
    constexpr int kThreads = 6, kMessages = 100;
    std::string received;
    // The server accepts concurrently: in per-message mode 600 connections one after another, else
    // one that ends at Destroy.
    std::thread server([&] {
      // Without reconnectOnMsg one connection ends at Destroy; with it, one per message.
      int connections = perMessage ? kThreads * kMessages : 1;
      for (int i = 0; i < connections; ++i) received += peer.acceptAll();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int m = 0; m < kMessages; ++m) {
          std::string msg = "[I] t" + std::to_string(t) + " m" + std::to_string(m) + " " + std::string(100 + m, 'x');
          EXPECT_FALSE(out->WriteMsg(kWhen, msg, 6));
        }
      });
    }
    for (auto& th : threads) th.join();
    // Destroy must come before joining the server: in single-connection mode its read only ends
    // when the connection closes.
    out->Destroy();
    server.join();
    // A single digit for the thread suffices, since kThreads is 6.
    std::regex form(R"(2031-11-28T19:46:33\.250Z \[I\] t(\d) m(\d+) x+)");
    std::set<std::pair<int, int>> seen;
    for (const auto& l : testutil::splitLines(received)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, form)) << l;
      // insert reports false on a duplicate; together with the final count of 600 this proves
      // every message arrived exactly once.
      EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kMessages)) << perMessage;
  }
}

}  // namespace
}  // namespace zelvane
