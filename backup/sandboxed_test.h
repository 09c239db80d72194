// Test support for the volume code: a fixture whose tests run in the mount sandbox (so
// /voririr and /tmp are tmpfs folders of the test's own, and the real mount programs reach the
// simulated shares), a whole-file reader, and the simulated credentials endpoint.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "net/testcert.h"
#include "sim/mount/mount_sandbox.h"
#include "sim/taz/taz_server.h"

namespace zelvane {

// Waits (at most a minute) until `met` holds; false when it never did.
inline bool waitUntil(const std::function<bool()>& met) {
  for (int i = 0; i < 12000; ++i) {
    if (met()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Enters the sandbox once per test program; every test starts with empty tmpfs folders, an
// empty store of shares and the usual file-creation mask.
class SandboxedTest : public testing::Test {
 protected:
  static sim::MountSandboxOptions sandboxOptions() {
    sim::MountSandboxOptions o;
    o.hosts = {{"nas", "198.51.100.7"}, {"proxy-self", "192.0.2.10"}};
    return o;
  }
  static void SetUpTestSuite() {
    error e = sim::enterMountSandbox(sandboxOptions());
    ASSERT_FALSE(e) << e.Error();
  }
  void SetUp() override {
    sim::resetMountSandbox(sandboxOptions());
    umask(022);
  }
};

// Serves the credentials endpoint over HTTPS on a free loopback port with a certificate made in
// certDir, answering `user` and `password` (encrypted) to requests with that session id and
// token. Gives the URL to ask, or "" when the server cannot start.
inline std::string startCredentialsEndpoint(sim::TazServer& taz, const std::string& certDir, const std::string& user,
                                            const std::string& password, const std::string& sessionId,
                                            const std::string& token, TestCert* certOut = nullptr) {
  TestCert cert = makeTestCert(certDir, "localhost");
  if (certOut) *certOut = cert;
  sim::TazOptions o;
  o.httpPort = -1;
  o.httpsPort = 0;
  o.certFile = cert.certFile;
  o.keyFile = cert.keyFile;
  o.credsUser = user;
  o.credsPassword = password;
  o.credsSessionId = sessionId;
  o.credsToken = token;
  if (taz.Start(o)) return "";
  return "https://127.0.0.1:" + std::to_string(taz.httpsPort()) + "/api/creds";
}

}  // namespace zelvane
