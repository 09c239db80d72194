// The simulated local status service and TAZ credentials endpoint.
//
// A small HTTP/1.1 server of its own rather than a library's: it records header lines exactly
// as they came (a library server may drop empty values or decode escapes, which would hide what
// the program really sent). One request per connection, answered with "Connection: close".
//
// Listens on plain HTTP (127.0.0.1:8080 by default) and, when given a certificate and key, on
// HTTPS (127.0.0.1:8098 by default). Every request, on either listener, is recorded (scheme,
// port, method, raw target, headers, body) in memory and, when a record file is named, as one
// JSON line per request appended to that file.
//
// Answers:
//   - POST (status documents and log messages): the chosen status and body, after the chosen
//     delay.
//   - GET (the credentials request): over HTTPS only, {"username": ..., "password": ...} with
//     the configured user and the configured password, encrypted afresh for every answer in the
//     format the program decrypts (with the credentials passphrase in effect unless another is
//     given); 401 when an expected session id or API token is configured and the request's
//     differs; 404 when no credentials are configured or over plain HTTP.
//   - either kind without an end when asked to (TazOptions::endlessPosts, endlessCredentials).
//
// The fixed ports are the production ones: tests start this only inside a network namespace of
// their own (tests/netns.h), or with port 0 (any free port).
//
// Thread safety: every method may be called from any thread. Start and Stop are called once
// each; Stop wakes delayed answers so that it never waits for a delay to run out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "err/err.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace zelvane::sim {

struct TazRequest {
  std::string scheme;  // "http" or "https"
  int port = 0;
  std::string method;
  std::string target;  // as sent, escapes included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (without regard to case); found reports
  // whether the header was sent at all (an empty value is still sent).
  std::string header(std::string_view name, bool* found = nullptr) const;
  // The record file's form of this request: one compact JSON object.
  std::string jsonLine() const;
};

struct TazOptions {
  std::string host = "127.0.0.1";
  int httpPort = 8080;   // 0: any free port; -1: no plain listener
  int httpsPort = 8098;  // 0: any free port; -1 (or no certificate): no HTTPS listener
  std::string certFile;  // PEM certificate for HTTPS
  std::string keyFile;   // PEM key for HTTPS
  std::string recordFile;  // JSON lines, appended; empty: keep requests in memory only

  int answerStatus = 200;
  std::string answerBody;
  std::chrono::milliseconds delay{0};

  // Credentials endpoint. Without a user nothing is served.
  std::chrono::milliseconds credsDelay{0};  // before every credentials answer
  std::string credsUser;
  std::string credsPassword;   // in clear; answered encrypted
  std::string credsPassphrase;  // empty: the program's credentials passphrase
  std::string credsSessionId;  // when set, "X-Galleon-Sessionid" must equal it
  std::string credsToken;      // when set, "X-Galleon-Api-Token" must equal it

  // Answers that never end, as a broken or hostile server sends them: the status line and
  // headers, then blanks until the client goes away. For POSTs, and for the credentials answer
  // (which then needs no user configured).
  bool endlessPosts = false;
  bool endlessCredentials = false;
};

class TazServer {
 public:
  TazServer();
  ~TazServer();  // stops
  TazServer(const TazServer&) = delete;
  TazServer& operator=(const TazServer&) = delete;

  // Binds both listeners and starts serving. An error names the listener that failed.
  error Start(const TazOptions& opts);
  void Stop();

  // The bound ports (the chosen ones when 0 was asked); -1 for a listener not started.
  int httpPort() const { return http_.port; }
  int httpsPort() const { return https_.port; }

  // Changes the answer to later POSTs.
  void SetAnswer(int status, std::string body);
  // Changes the delay of POST answers, those already waiting included (each counts from its
  // own arrival): a long delay holds answers back until a shorter one releases them.
  void SetDelay(std::chrono::milliseconds d);
  // The same for the credentials answers.
  void SetCredentialsDelay(std::chrono::milliseconds d);

  std::vector<TazRequest> Requests() const;
  // Waits until at least n requests were recorded; false when `limit` passed first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Listener {
    std::string scheme;
    int fd = -1;
    int port = -1;
    SSL_CTX* ctx = nullptr;  // HTTPS only
    std::thread thread;      // the accept loop
  };
  struct ConnThread {
    int fd;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };

  error listen(const std::string& scheme, int want, Listener* ls);
  void acceptLoop(Listener* ls);
  void handle(Listener* ls, int fd);
  void record(const TazRequest& r);
  // The answer to r; *endless when it is to be one without an end.
  void answer(const TazRequest& r, int* status, std::string* body, bool* endless);
  // Waits until *delay has passed since the call, or Stop; *delay is read afresh on every
  // wake-up, so a change shortens or lengthens answers that are already waiting.
  void holdBack(std::unique_lock<std::mutex>& l, const std::chrono::milliseconds* delay);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TazOptions opts_;                   // answer fields GUARDED_BY(mu_); the rest fixed by Start
  std::vector<TazRequest> requests_;  // GUARDED_BY(mu_)
  FILE* recordFile_ = nullptr;        // GUARDED_BY(mu_)
  bool stopping_ = false;             // GUARDED_BY(mu_): wakes delayed answers

  std::mutex connMu_;
  std::list<ConnThread> conns_;  // GUARDED_BY(connMu_)
  bool stopped_ = false;         // GUARDED_BY(connMu_)
  int stopPipe_[2] = {-1, -1};   // written once by Stop: ends the accept loops
  Listener http_, https_;
};

}  // namespace zelvane::sim
