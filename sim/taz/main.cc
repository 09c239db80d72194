// taz-sim: the simulated local status service and TAZ credentials endpoint, as a program.
//
//   taz-sim [--host H] [--http-port N] [--https-port N] [--cert PEM --key PEM]
//           [--record FILE] [--status N] [--body TEXT] [--delay-ms N]
//           [--creds-user U --creds-password PLAIN [--creds-passphrase P]] [--creds-session-id S] [--creds-token T]
//           [--endless posts|credentials] [--ready-file FILE]
//
// Ports default to 8080 (HTTP) and 8098 (HTTPS, only with --cert and --key); 0 picks a free
// one, -1 turns the listener off. When serving, "http=<port> https=<port>" is written to the
// ready file (when named) and to standard output. Runs until SIGINT or SIGTERM. --endless makes
// the answers of that kind never end (blanks until the client goes away); it may be given twice.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/taz/taz_server.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "taz-sim: %s\n", why);
  return 2;
}

bool toInt(const char* s, int* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zelvane::sim::TazOptions o;
  std::string readyFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + a).c_str());
    const char* v = argv[++i];
    int n = 0;
    if (a == "--host") o.host = v;
    else if (a == "--http-port" && toInt(v, &n)) o.httpPort = n;
    else if (a == "--https-port" && toInt(v, &n)) o.httpsPort = n;
    else if (a == "--cert") o.certFile = v;
    else if (a == "--key") o.keyFile = v;
    else if (a == "--record") o.recordFile = v;
    else if (a == "--status" && toInt(v, &n)) o.answerStatus = n;
    else if (a == "--body") o.answerBody = v;
    else if (a == "--delay-ms" && toInt(v, &n)) o.delay = std::chrono::milliseconds(n);
    else if (a == "--creds-user") o.credsUser = v;
    else if (a == "--creds-password") o.credsPassword = v;
    else if (a == "--creds-passphrase") o.credsPassphrase = v;
    else if (a == "--creds-session-id") o.credsSessionId = v;
    else if (a == "--creds-token") o.credsToken = v;
    else if (a == "--ready-file") readyFile = v;
    else if (a == "--endless" && std::strcmp(v, "posts") == 0) o.endlessPosts = true;
    else if (a == "--endless" && std::strcmp(v, "credentials") == 0) o.endlessCredentials = true;
    else return usage(("bad option " + a + " " + v).c_str());
  }

  // Block the two signals before any server thread exists, so that only sigwait takes them.
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

  zelvane::sim::TazServer srv;
  if (zelvane::error e = srv.Start(o)) {
    std::fprintf(stderr, "taz-sim: %s\n", e.Error().c_str());
    return 1;
  }
  std::string ready = "http=" + std::to_string(srv.httpPort()) + " https=" + std::to_string(srv.httpsPort()) + "\n";
  if (!readyFile.empty()) {
    // Written under another name and renamed, so a reader never sees half a line.
    std::string tmp = readyFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fputs(ready.c_str(), f) < 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), readyFile.c_str()) != 0) {
      std::fprintf(stderr, "taz-sim: cannot write %s: %s\n", readyFile.c_str(), std::strerror(errno));
      return 1;
    }
  }
  std::fputs(ready.c_str(), stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSet, &sig);
  srv.Stop();
  return 0;
}
