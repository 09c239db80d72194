// The post of the status document, and single log messages, to the local status service.
#include <sys/stat.h>

#include <cstdlib>

#include "aes/decrypt.h"
#include "aes/passphrase.h"
#include "backup/bounds.h"
#include "backup/credentials.h"
#include "backup/errors.h"
#include "backup/status.h"
#include "log/logger.h"
#include "log/text.h"
#include "net/http.h"

namespace zelvane {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The service's trust: its certificate file when one is installed, else the system's anchors.
HttpTrust statusServiceTrust() {
  std::string file = statusServiceCertFile();
  struct stat st;
  if (stat(file.c_str(), &st) == 0) return {HttpTrust::Mode::CAFile, file, ""};
  return {HttpTrust::Mode::SystemStore, "", ""};
}

}  // namespace

std::string statusServiceCertFile() { return getInstallDir() + "etc/status-service-cert.pem"; }

Err backupStatus::updateStatus(const std::string& content) {
  if (isStandalone) return nullptr;

  // Nothing is cached: the environment and the session id are taken anew for every post.
  const std::string server = env("QOR_RABBITMQ_SERVER");
  if (server.empty()) {
    Logger.Error("TAZ Server could not be connected.");
    return E_statusPost;
  }
  auto [sessionId, ok] = Decrypt(jobSpecPassphrase(), userSessionId);
  if (!ok) return E_statusPost;
  const std::string token = env("API_TOKEN");

  std::string body = content;
  if (body.empty()) {
    try {
      body = toJson();
    } catch (const std::exception&) {
      return E_jsonEncoding;
    }
  }

  // Each outside value is one escaped path segment, so none of them can change which path or
  // host is asked; plain ids are unchanged by the escaping.
  const bool plain = server == "localhost";
  const std::string origin = plain ? "http://localhost:8080" : "https://localhost:8098";
  const std::string serverSeg = urlPathEscape(server);
  const std::string sessionSeg = urlPathEscape(sessionId);
  const std::string vmSeg = urlPathEscape(vmMonitorId);
  const std::string url = origin + "/vmbackupstatus/" + serverSeg + "/" + sessionSeg + "/" + vmSeg;
  // The session id never reaches the log, not even where another segment happens to hold it
  // (an escaped segment has no "*", so the mask itself is never matched).
  std::string shown = origin + "/vmbackupstatus/" + serverSeg + "/******/" + vmSeg;
  replaceAll(shown, sessionSeg, "******");
  Logger.Info("URL for status update = %v", shown);

  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"x-vadpproxy-apitoken", token}};
  if (!plain) req.trust = statusServiceTrust();
  req.connectTimeoutMs = postLimits.connectMs;
  req.timeoutMs = postLimits.totalMs;
  // The answer's status decides; its body is only shown when the post is refused, as far as
  // its bound, and a longer one is no failure.
  req.maxBodyBytes = kMaxStatusAnswerBytes;
  req.cutLongBody = true;

  HttpResponse resp;
  if (error e = httpDo(req, resp)) {
    Logger.Info("Failed to update status to microservice %v", e.Error());
    return E_statusPost;
  }
  if (resp.status >= 400) {
    Logger.Info("Failed to update status to microservice %v", resp.body);
    return E_statusPost;
  }
  Logger.Info("Successfully updated the status to microservice");
  return nullptr;
}

Err backupStatus::sendLog(const std::string& message, uint32_t level) {
  std::string body;
  try {
    body = jsonDump(ojson{{"log", message}, {"level", level}});
  } catch (const std::exception&) {
    return E_jsonEncoding;
  }
  return updateStatus(body);
}

}  // namespace zelvane
