#include "vilib/vsphere.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "log/format.h"
#include "log/logger.h"

namespace zelvane::vilib {

namespace {

// The Login request as it is logged: the password is never shown.
struct loginRequest {
  ManagedObjectReference This;
  std::string UserName;
  std::string Locale;
};

std::string fmtValue(const loginRequest& r, bool plus) {
  if (plus) {
    return Sprintf("{This:%v UserName:%s Password:****** Locale:%s}", r.This, r.UserName, r.Locale);
  }
  return Sprintf("{%v %s ****** %s}", r.This, r.UserName, r.Locale);
}

struct queryChangedDiskAreasRequest {
  ManagedObjectReference This;
  ManagedObjectReference Snapshot;
  int32_t DeviceKey = 0;
  int64_t StartOffset = 0;
  std::string ChangeId;
};

std::string fmtValue(const queryChangedDiskAreasRequest& r, bool plus) {
  if (plus) {
    return Sprintf("{This:%v Snapshot:%v DeviceKey:%d StartOffset:%d ChangeId:%s}", r.This, r.Snapshot, r.DeviceKey,
                   r.StartOffset, r.ChangeId);
  }
  return Sprintf("{%v %v %d %d %s}", r.This, r.Snapshot, r.DeviceKey, r.StartOffset, r.ChangeId);
}

const ManagedObjectReference kServiceInstance{"ServiceInstance", "ServiceInstance"};

// Adds a page's areas to those of the pages before. An allocation that fails is an error,
// with every area given back.
error appendAreas(std::vector<DiskChangeExtent>& list, std::vector<DiskChangeExtent>& page) {
  try {
    if (list.empty()) {
      list.swap(page);
    } else {
      list.insert(list.end(), page.begin(), page.end());
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    std::vector<DiskChangeExtent>().swap(list);
    std::vector<DiskChangeExtent>().swap(page);
    return Errors("changed areas not kept: out of memory");
  }
}

bool hostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string fmtValue(const Client& c, bool) { return Sprintf("{%s %s}", c.URL(), c.Content().About.FullName); }

std::string fmtValue(const VsphereClient& c, bool plus) {
  if (!c.client) return Sprintf("{<nil> %v}", c.ctx);
  return Sprintf("{%s %s}", fmtValue(*c.client, plus), fmtValue(c.ctx, plus));
}

error Client::RetrieveServiceContent(const Context& ctx) {
  SoapAnswer a;
  if (error e = call(ctx, "RetrieveServiceContent", kServiceInstance, "", &a)) return e;
  return parseServiceContent(a.returnval, &content_);
}

error Client::Login(const Context& ctx, const std::string& user, const std::string& password) {
  SoapAnswer a;
  return call(ctx, "Login", content_.SessionManager, xmlElement("userName", user) + xmlElement("password", password),
              &a);
}

error Client::Logout(const Context& ctx) {
  SoapAnswer a;
  return call(ctx, "Logout", content_.SessionManager, "", &a);
}

error Client::CurrentTime(const Context& ctx, std::string* now) {
  SoapAnswer a;
  if (error e = call(ctx, "CurrentTime", kServiceInstance, "", &a)) return e;
  return parseCurrentTime(a.returnval, now);
}

error Client::QueryChangedDiskAreasPage(const Context& ctx, const ManagedObjectReference& vm,
                                        const ManagedObjectReference& snapshot, int32_t deviceKey,
                                        int64_t startOffset, const std::string& changeId, DiskChangeInfo* info,
                                        bool* present) {
  *present = false;
  std::string args = xmlElement("snapshot", snapshot) + xmlElement("deviceKey", std::to_string(deviceKey)) +
                     xmlElement("startOffset", std::to_string(startOffset)) + xmlElement("changeId", changeId);
  SoapAnswer a;
  if (error e = call(ctx, "QueryChangedDiskAreas", vm, args, &a)) return e;
  if (!a.returnval) return nullptr;
  if (error e = parseDiskChangeInfo(a.returnval, info)) return e;
  *present = true;
  return nullptr;
}

std::string userConversion(const std::string& user) {
  size_t slash = user.find('\\');
  if (slash == std::string::npos) return user;
  return user.substr(slash + 1) + "@" + user.substr(0, slash);
}

error endpointURL(const std::string& server, uint32_t port, bool ssl, std::string* url) {
  url->clear();
  if (port == 0) port = ssl ? 443 : 80;
  if (port > 65535) return Errorf("invalid port %d for server %q", port, server);
  std::string host;
  in6_addr v6;
  if (server.size() > 2 && server.front() == '[' && server.back() == ']' &&
      inet_pton(AF_INET6, server.substr(1, server.size() - 2).c_str(), &v6) == 1) {
    host = server;
  } else if (inet_pton(AF_INET6, server.c_str(), &v6) == 1) {
    host = "[" + server + "]";
  } else if (!server.empty() && std::all_of(server.begin(), server.end(), hostNameChar)) {
    host = server;
  } else {
    return Errorf("invalid server address %q", server);
  }
  *url = Sprintf("%s://%s:%d/sdk", ssl ? "https" : "http", host, port);
  return nullptr;
}

error NewClient(const Context& ctx, const std::string& server, const std::string& user, const std::string& password,
                uint32_t port, bool ssl, const std::string& thumbprint, std::unique_ptr<VsphereClient>* client) {
  client->reset();
  std::string name = userConversion(user);
  if (port == 0) port = ssl ? 443 : 80;
  Logger.Info("vilib url: %v", Sprintf(ssl ? "https://%s:%s@%s:%d" : "http://%s:%s@%s:%d", name, "******", server, port));

  std::string url;
  if (error e = endpointURL(server, port, ssl, &url)) {
    Logger.Error("Parse URL failed! Error: %v", e);
    return e;
  }
  HttpTrust trust;
  if (ssl && !thumbprint.empty()) {
    trust.mode = HttpTrust::Mode::Thumbprint;
    trust.thumbprint = thumbprint;
  }
  auto c = std::make_shared<Client>(url, trust);
  if (error e = c->RetrieveServiceContent(ctx)) {
    Logger.Error("Get client failed! Error: %v", e);
    return e;
  }
  if (error e = c->Login(ctx, name, password)) {
    Logger.Error("Login to server failed! %v, %v. Error: %v", *c, loginRequest{c->Content().SessionManager, name, ""},
                 e);
    return e;
  }
  std::optional<std::string> now(std::in_place);
  if (c->CurrentTime(ctx, &*now)) now.reset();
  Logger.Info("Server FullName: %v, CurrentTime: %v", c->Content().About.FullName, now);
  *client = std::make_unique<VsphereClient>(VsphereClient{std::move(c), ctx});
  return nullptr;
}

void Close(VsphereClient& client) {
  if (!client.client) return;
  if (error e = client.client->Logout(client.ctx)) {
    Logger.Warning("Logout from server failed! %v. Error: %v", client, e);
  }
}

error QueryChangedDiskAreas(VsphereClient& client, const std::string& vmMoId, const std::string& snapshotId,
                            const std::string& lastChangeId, int32_t deveiceKey, uint64_t capacity,
                            std::optional<std::vector<DiskChangeExtent>>* areas) {
  areas->reset();
  queryChangedDiskAreasRequest req{
      {"VirtualMachine", vmMoId}, {"VirtualMachineSnapshot", snapshotId}, deveiceKey, 0, lastChangeId};
  const int64_t limit = static_cast<int64_t>(capacity);
  std::vector<DiskChangeExtent> list;
  for (;;) {
    DiskChangeInfo info;
    bool present = false;
    error e = client.client->QueryChangedDiskAreasPage(client.ctx, req.This, req.Snapshot, req.DeviceKey,
                                                      req.StartOffset, req.ChangeId, &info, &present);
    if (!e && !present) {
      *areas = std::move(list);
      return nullptr;
    }
    int64_t next = 0;
    if (!e && __builtin_add_overflow(req.StartOffset, info.Length, &next)) {
      e = Errorf("changed-area answer at offset %d covers %d bytes, past the largest offset", req.StartOffset,
                 info.Length);
    }
    if (!e && next < limit && info.Length <= 0) {
      e = Errorf("changed-area answer at offset %d covers %d bytes, short of disk capacity %d", req.StartOffset,
                 info.Length, capacity);
    }
    if (!e) e = appendAreas(list, info.ChangedArea);
    if (e) {
      Logger.Error("QueryChangedDiskAreas failed! Request body:%v. Error: %v", req, e);
      return e;
    }
    req.StartOffset = next;
    if (next >= limit) break;
  }
  if (req.StartOffset > limit) {
    Logger.Info("QueryChangedDiskAreas offset %v goes beyond disk capacity %v", req.StartOffset, capacity);
  }
  *areas = std::move(list);
  return nullptr;
}

}  // namespace zelvane::vilib
