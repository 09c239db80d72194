// The connection output ("conn"): each message as one stamped line over a network connection.
//
// Settings: "net" (tcp, udp, unix, ...), "addr", "reconnect" (make one new connection for the
// next message), "reconnectOnMsg" (a new connection for every message, closed after it),
// "level" (default 7). Without reconnectOnMsg the connection made for the first message serves
// all later ones; a line that cannot be written is lost without a report.
//
// Thread safety: one message at a time holds the output's lock while it connects, writes and
// closes, so no message replaces or closes a connection that another one is writing to.
#include <sys/socket.h>
#include <unistd.h>

#include "log/dial.h"
#include "log/logger.h"
#include "log/outputs.h"

namespace zelvane {
namespace {

class connWriter : public LogAdapter {
 public:
  ~connWriter() override { Destroy(); }

  void Destroy() override {
    std::lock_guard<std::mutex> l(mu_);
    closeConn();
  }
  void Flush() override {}

  error Init(const std::string& config) override {
    return readSettings(config, {
                             {"reconnectOnMsg", bind(ReconnectOnMsg)},
                             {"reconnect", bind(Reconnect)},
                             {"net", bind(Net)},
                             {"addr", bind(Addr)},
                             {"level", bind(Level)},
                         });
  }

  error WriteMsg(LogTime when, const std::string& msg, int level) override {
    if (level > Level) return nullptr;
    std::lock_guard<std::mutex> l(mu_);
    if (needToConnectOnMsg()) {
      if (error e = connect()) return e;
    }
    lg_->println(when, msg);
    if (ReconnectOnMsg) closeConn();
    return nullptr;
  }

 private:
  // REQUIRES: mu_ held.
  bool needToConnectOnMsg() {
    if (Reconnect) {
      Reconnect = false;
      return true;
    }
    return innerWriter_ < 0 || ReconnectOnMsg;
  }

  // REQUIRES: mu_ held.
  error connect() {
    closeConn();
    int fd;
    if (error e = dial(Net, Addr, fd)) return e;
    innerWriter_ = fd;
    lg_ = std::make_unique<logWriter>(fd, /*socket=*/true);
    return nullptr;
  }

  // REQUIRES: mu_ held.
  void closeConn() {
    lg_.reset();
    if (innerWriter_ >= 0) ::close(innerWriter_);
    innerWriter_ = -1;
  }

  std::mutex mu_;
  std::unique_ptr<logWriter> lg_;  // GUARDED_BY(mu_): the line writer on innerWriter_
  int innerWriter_ = -1;           // GUARDED_BY(mu_)
  bool ReconnectOnMsg = false;
  bool Reconnect = false;          // GUARDED_BY(mu_) once messages flow
  std::string Net;
  std::string Addr;
  int64_t Level = LevelDebug;
};

}  // namespace

std::unique_ptr<LogAdapter> newConnWriter() { return std::make_unique<connWriter>(); }

}  // namespace zelvane
