// The vSphere session of a backup job: login, the paged changed-area query, logout.
//
// The backup job opens one session with NewClient, asks for the changed areas of each disk
// with QueryChangedDiskAreas while it plans, and ends the session with Close. Errors are the
// web-services client's plain errors (SOAP faults carry the fault's text); each is logged
// where it happens and the engine wraps it into its own Err.
//
// No password ever appears in a log line or an error text: the logged URL shows "******" in
// its place, and a refused login is logged with the request's password masked.
//
// Threads: a VsphereClient is used by one task at a time (the job's controlling task).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "err/err.h"
#include "vilib/extent.h"
#include "vilib/soap.h"

namespace zelvane::vilib {

// The vSphere client on top of one SOAP endpoint: the endpoint, its session cookie and the
// server's service content. Its text form is the endpoint URL and the server's full name;
// it never shows a credential or the session cookie.
class Client {
 public:
  Client(std::string url, HttpTrust trust) : soap_(std::move(url), std::move(trust)) {}

  error RetrieveServiceContent(const Context& ctx);
  // REQUIRES: RetrieveServiceContent succeeded.
  error Login(const Context& ctx, const std::string& user, const std::string& password);
  error Logout(const Context& ctx);
  // The server's time as formatServerTime writes it.
  error CurrentTime(const Context& ctx, std::string* now);
  // One page of the changed-area query; *present is false when the answer holds none.
  error QueryChangedDiskAreasPage(const Context& ctx, const ManagedObjectReference& vm,
                                  const ManagedObjectReference& snapshot, int32_t deviceKey, int64_t startOffset,
                                  const std::string& changeId, DiskChangeInfo* info, bool* present);

  const ServiceContent& Content() const { return content_; }
  const std::string& URL() const { return soap_.URL(); }

 private:
  error call(const Context& ctx, const char* method, const ManagedObjectReference& self, const std::string& args,
             SoapAnswer* answer) {
    return soap_.Call(ctx, method, self, args, answer);
  }

  SoapClient soap_;
  ServiceContent content_;
};

std::string fmtValue(const Client& c, bool plus);

// A logged-in session and the context its later calls run under.
struct VsphereClient {
  std::shared_ptr<Client> client;
  Context ctx;
};

std::string fmtValue(const VsphereClient& c, bool plus);

// "domain\name" becomes "name@domain" (at the first backslash; later ones stay in the
// name); a user without a backslash is returned unchanged.
std::string userConversion(const std::string& user);

// The SOAP endpoint for a server and port: "https://server:port/sdk" with ssl, else
// "http://server:port/sdk"; port 0 means 443 or 80. An IPv6 literal is bracketed. Errors
// when the server is not a host name or an IP address, or the port is out of range.
error endpointURL(const std::string& server, uint32_t port, bool ssl, std::string* url);

// Opens a session: service content, login (the user passed through userConversion), and
// the server's time for the log. With ssl the server is trusted only when its certificate's
// SHA-1 digest matches `thumbprint`, or, when that is empty, when the system's authorities
// vouch for it and its name; without ssl the exchange is plain HTTP.
// On success *client holds the session; on an error it is empty and nothing needs closing.
error NewClient(const Context& ctx, const std::string& server, const std::string& user, const std::string& password,
                uint32_t port, bool ssl, const std::string& thumbprint, std::unique_ptr<VsphereClient>* client);

// Logs out. A failure is logged as a warning; the caller goes on either way.
void Close(VsphereClient& client);

// The areas of disk `deveiceKey` of snapshot `snapshotId` of machine `vmMoId` changed since
// `lastChangeId` ("*": every area in use), asked page by page from offset 0 until the pages
// reach `capacity` bytes. The areas come as the server gives them, in order, neither sorted
// nor merged nor clipped. On an error *areas is empty (no list) and the areas of earlier
// pages are dropped; a page that covers no length before the capacity is reached is an
// error, since asking again would get the same page for ever.
error QueryChangedDiskAreas(VsphereClient& client, const std::string& vmMoId, const std::string& snapshotId,
                            const std::string& lastChangeId, int32_t deveiceKey, uint64_t capacity,
                            std::optional<std::vector<DiskChangeExtent>>* areas);

}  // namespace zelvane::vilib
