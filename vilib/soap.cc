/*
 * Builds SOAP request envelopes for the vSphere API, sends them over HTTP and reads the answers.
 * SoapClient::Call bounds the request time by the context, adds the session cookies kept from
 * earlier answers, posts the envelope and keeps any new cookies. It then hands the body to
 * parseSoapAnswer. That function moves the body into the SoapAnswer, so the XmlElements it sets
 * point into that text and must not outlive it. The parse functions read typed results from a
 * returnval. readOrDrop turns a failed allocation into an error after releasing what the step had
 * built.
 */
#include "vilib/soap.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <new>

#include "log/format.h"
#include "log/text.h"

namespace zelvane::vilib {

namespace {

// A text from the answer as an error shows it: cut after kMaxShownAnswerBytes.
std::string shown(std::string_view s) {
  // Up to the limit the text is kept whole; beyond it, it is cut and "..." is appended.
  if (s.size() <= kMaxShownAnswerBytes) return std::string(s);
  return std::string(s.substr(0, kMaxShownAnswerBytes)) + "...";
}

// The element's text without white space at either end; child elements are not part of it.
std::string text(XmlElement n) {
  std::string s = xmlText(n);
  std::string_view t = trimSpace(s);
  if (t.empty()) {
    s.clear();
  } else if (t.size() != s.size()) {
    // t views into s, so its offset is taken before s changes. For example, "  ab " gives begin 2;
    // resize to 4 makes "  ab", and erasing 2 leaves "ab".
    const size_t begin = t.data() - s.data();
    s.resize(begin + t.size());
    s.erase(0, begin);
  }
  return s;
}

// An xsd:long, strictly: optional sign, digits, in range.
bool parseInt64(std::string_view s, int64_t* out) {
  s = trimSpace(s);
  // from_chars rejects '+', so the sign is removed here. A lone "+" then becomes empty and is
  // rejected.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Overflow and trailing characters both fail. For example, "12a" stops at 'a', short of the end.
  return ec == std::errc() && p == s.data() + s.size();
}

// A child holding an xsd:long; a missing child reads as 0.
error readInt64(XmlElement parent, std::string_view name, int64_t* out) {
  *out = 0;
  XmlElement n = xmlChild(parent, name);
  if (!n) return nullptr;
  std::string value = text(n);
  // The bad value is quoted, shortened by shown().
  if (!parseInt64(value, out)) return Errorf("invalid SOAP answer: %s is not a number: %q", name, shown(value));
  return nullptr;
}

// Builds "code: message (kind)". For example, faultcode "ServerFaultCode", faultstring "Cannot
// complete login" and a detail element named "InvalidLoginFault" give "ServerFaultCode: Cannot
// complete login (InvalidLogin)".
error faultError(XmlElement fault) {
  std::string code = shown(text(xmlChild(fault, "faultcode")));
  std::string msg = shown(text(xmlChild(fault, "faultstring")));
  std::string kind;
  if (XmlElement detail = xmlChild(xmlChild(fault, "detail"), "")) {
    kind = shown(xmlAttribute(detail, "type"));
    if (kind.empty()) {
      kind = shown(xmlLocalName(detail));
      // Only names longer than "Fault" lose the suffix, so a bare "Fault" stays whole.
      if (kind.size() > 5 && kind.ends_with("Fault")) kind.resize(kind.size() - 5);
    }
  }
  if (msg.empty()) {
    // With no faultstring, the kind stands in, or "SOAP fault" when there is none.
    msg = kind.empty() ? "SOAP fault" : kind;
  } else if (!kind.empty()) {
    msg += " (" + kind + ")";
  }
  return Errors(code.empty() ? msg : code + ": " + msg);
}

// Runs one reading step. An allocation that fails in it is an error of the answer, never an
// exception: `drop` first gives back what the step had taken, so that the error can be made.
template <class Read, class Drop>
error readOrDrop(Read read, Drop drop) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    drop();
    return Errors("SOAP answer not read: out of memory");
  }
}

error readAnswer(long httpStatus, std::string_view method, SoapAnswer* out) {
  // The whole text is read once first: a document with a fault anywhere is not an answer.
  XmlReader r(out->text);
  XmlElement envelope;
  // Every token is read, so a syntax error anywhere rejects the document, even after a complete
  // body.
  while (r.Next()) {
    // The element refers into out->text by offset, so out->text must stay unchanged while the
    // answer is used.
    if (!envelope && r.token() == XmlReader::Token::StartElement) envelope = {out->text, r.offset(), r.name()};
  }
  if (r.fault()) envelope = {};
  XmlElement soapBody = xmlLocalName(envelope) == "Envelope" ? xmlChild(envelope, "Body") : XmlElement{};
  if (!soapBody) {
    // Without a body, an HTTP status other than 200 is reported before any XML error.
    if (httpStatus != 200) return Errorf("HTTP status %d without a SOAP answer", httpStatus);
    if (r.fault()) {
      return Errorf("invalid SOAP answer: %s at offset %d", r.fault(), static_cast<int64_t>(r.faultOffset()));
    }
    return Errors("invalid SOAP answer: no SOAP body");
  }
  XmlElement first = xmlChild(soapBody, "");
  // A fault is reported whatever the HTTP status is.
  if (xmlLocalName(first) == "Fault") return faultError(first);
  if (httpStatus != 200) return Errorf("HTTP status %d without a SOAP fault", httpStatus);
  // For example, method "RetrieveServiceContent" expects "RetrieveServiceContentResponse".
  std::string want = std::string(method) + "Response";
  if (xmlLocalName(first) != want) {
    return Errorf("invalid SOAP answer: expected %s, got %q", want, shown(xmlLocalName(first)));
  }
  out->response = first;
  // This is left empty when the response has no returnval.
  out->returnval = xmlChild(first, "returnval");
  return nullptr;
}

bool digits(std::string_view s, size_t pos, size_t n) {
  // Bounds are checked first, so num() is only called on ranges that digits() has accepted.
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

int num(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::string fmtValue(const Context& ctx, bool) {
  if (!ctx.deadline) return "{no deadline}";
  // The value is negative once the deadline has passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now());
  return Sprintf("{deadline in %dms}", static_cast<int64_t>(left.count()));
}

std::string fmtValue(const ManagedObjectReference& r, bool) { return r.Type + ":" + r.Value; }

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t c = nextRune(s, i);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Tab, newline and carriage return become character references, so they survive inside
      // attribute values. Code points that xmlCharacter rejects become U+FFFD.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: appendUtf8(out, xmlCharacter(c) ? c : 0xFFFD);
    }
  }
  return out;
}

std::string xmlElement(std::string_view name, std::string_view value) {
  std::string out;
  // The 5 is for "<", ">", "</" and ">". Escaping may grow the string further.
  out.reserve(2 * name.size() + value.size() + 5);
  out.append("<").append(name).append(">").append(xmlEscape(value)).append("</").append(name).append(">");
  return out;
}

std::string xmlElement(std::string_view name, const ManagedObjectReference& ref) {
  std::string out;
  out.append("<").append(name).append(" type=\"").append(xmlEscape(ref.Type)).append("\">");
  out.append(xmlEscape(ref.Value)).append("</").append(name).append(">");
  return out;
}

std::string soapEnvelope(std::string_view method, const ManagedObjectReference& self, std::string_view args) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\""
      " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
  out.append("<").append(method).append(" xmlns=\"").append(kNamespace).append("\">");
  out += xmlElement("_this", self);
  // args is inserted unescaped, so callers pass XML that is already built, such as the output of
  // xmlElement.
  out += args;
  out.append("</").append(method).append("></soapenv:Body></soapenv:Envelope>");
  return out;
}

error parseSoapAnswer(long httpStatus, std::string body, std::string_view method, SoapAnswer* out) {
  // The text is moved in before parsing, because the elements set later point into it. response
  // and returnval are cleared, so a failed parse leaves them empty.
  out->text = std::move(body);
  out->response = {};
  out->returnval = {};
  return readOrDrop([&] { return readAnswer(httpStatus, method, out); },
                    [&] {
                      out->response = {};
                      out->returnval = {};
                      // Swapping with an empty string frees the text's memory, where clear() would
                      // keep it.
                      std::string().swap(out->text);
                    });
}

error parseServiceContent(XmlElement returnval, ServiceContent* out) {
  *out = ServiceContent{};
  return readOrDrop(
      [&] {
        XmlElement sm = xmlChild(returnval, "sessionManager");
        out->SessionManager.Value = text(sm);
        // The session manager's value is required. Its type defaults to "SessionManager", and the
        // about fields may stay empty.
        if (out->SessionManager.Value.empty()) {
          return Errors("invalid SOAP answer: service content without a session manager");
        }
        out->SessionManager.Type = xmlAttribute(sm, "type");
        if (out->SessionManager.Type.empty()) out->SessionManager.Type = "SessionManager";
        XmlElement about = xmlChild(returnval, "about");
        out->About.FullName = text(xmlChild(about, "fullName"));
        out->About.ApiVersion = text(xmlChild(about, "apiVersion"));
        return error(nullptr);
      },
      [&] { *out = ServiceContent{}; });
}

error parseDiskChangeInfo(XmlElement returnval, DiskChangeInfo* out) {
  *out = DiskChangeInfo{};
  return readOrDrop(
      [&] {
        if (error e = readInt64(returnval, "startOffset", &out->StartOffset)) return e;
        if (error e = readInt64(returnval, "length", &out->Length)) return e;
        XmlChildren children(returnval);
        for (XmlElement c; children.Next(&c);) {
          // Only changedArea children are read, in document order. An error from a number ends the
          // read and leaves the areas read so far in out.
          if (xmlLocalName(c) != "changedArea") continue;
          DiskChangeExtent e;
          if (error err = readInt64(c, "start", &e.Start)) return err;
          if (error err = readInt64(c, "length", &e.Length)) return err;
          out->ChangedArea.push_back(e);
        }
        return error(nullptr);
      },
      [&] { *out = DiskChangeInfo{}; });
}

error parseCurrentTime(XmlElement returnval, std::string* out) {
  return readOrDrop(
      [&] {
        std::string t = text(returnval);
        if (!formatServerTime(t, out)) return Errorf("invalid SOAP answer: %q is not a time", shown(t));
        return error(nullptr);
      },
      [&] { out->clear(); });
}

// Turns "YYYY-MM-DDThh:mm:ss[.frac][Z|±hh:mm]" into "YYYY-MM-DD hh:mm:ss[.frac] zone". For
// example, ".5000+02:00" ends as ".5 +0200 +0200", and "Z" or no zone ends as "+0000 UTC".
bool formatServerTime(std::string_view s, std::string* out) {
  s = trimSpace(s);
  // YYYY-MM-DDThh:mm:ss
  if (!digits(s, 0, 4) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
      s[10] != 'T' || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return false;
  }
  int month = num(s, 5, 2), day = num(s, 8, 2), hour = num(s, 11, 2), minute = num(s, 14, 2), second = num(s, 17, 2);
  // The day is checked only against 1 to 31, not against its month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  size_t pos = 19;
  std::string fraction;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    // A '.' with no digits after it fails. At most 9 digits are kept, and trailing zeros are
    // dropped.
    if (pos == start) return false;
    fraction = std::string(s.substr(start, std::min<size_t>(pos - start, 9)));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  std::string zone;
  std::string_view rest = s.substr(pos);
  if (rest.empty() || rest == "Z") {
    zone = "+0000 UTC";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest, 1, 2) && rest[3] == ':' &&
             digits(rest, 4, 2)) {
    // The offset's hours must be at most 23 and its minutes at most 59.
    if (num(rest, 1, 2) > 23 || num(rest, 4, 2) > 59) return false;
    std::string offset = std::string(1, rest[0]) + std::string(rest.substr(1, 2)) + std::string(rest.substr(4, 2));
    zone = offset + " " + offset;
  } else {
    return false;
  }
  *out = std::string(s.substr(0, 10)) + " " + std::string(s.substr(11, 8));
  if (!fraction.empty()) *out += "." + fraction;
  *out += " " + zone;
  return true;
}

void SoapClient::keepCookies(const HttpResponse& resp) {
  for (const std::string& line : resp.headerValues("Set-Cookie")) {
    // Only the "name=value" pair before the first ';' is kept; cookie attributes are ignored.
    // Pairs with no '=' or an empty name are skipped.
    std::string_view pair = trimSpace(std::string_view(line).substr(0, line.find(';')));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(trimSpace(pair.substr(0, eq)));
    std::string value(trimSpace(pair.substr(eq + 1)));
    bool replaced = false;
    // A known name has every matching entry updated. A new name is appended, so cookies are sent
    // in the order they first arrived.
    for (auto& [n, v] : cookies_) {
      if (n == name) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) cookies_.emplace_back(std::move(name), std::move(value));
  }
}

error SoapClient::Call(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
                       std::string_view args, SoapAnswer* answer) {
  using namespace std::chrono;
  milliseconds limit = ctx.callTimeout;
  // For example, with a 30 s call timeout and a deadline 5 s away, the limit becomes 5000 ms. An
  // expired deadline fails before anything is sent.
  if (ctx.deadline) {
    auto left = duration_cast<milliseconds>(*ctx.deadline - steady_clock::now());
    if (left <= milliseconds(0)) return Errors("context deadline exceeded");
    limit = std::min(limit, left);
  }
  HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.trust = trust_;
  // The connect timeout never exceeds the whole call's limit.
  req.connectTimeoutMs = static_cast<long>(std::min(ctx.connectTimeout, limit).count());
  req.timeoutMs = static_cast<long>(limit.count());
  req.maxBodyBytes = kMaxSoapAnswerBytes;
  req.headers.emplace_back("Content-Type", "text/xml; charset=\"utf-8\"");
  req.headers.emplace_back("SOAPAction", std::string(kNamespace) + "/" + kVersion);
  if (!cookies_.empty()) {
    std::string cookie;
    // This joins the pairs as "a=1; b=2".
    for (const auto& [n, v] : cookies_) cookie += (cookie.empty() ? "" : "; ") + n + "=" + v;
    req.headers.emplace_back("Cookie", cookie);
  }
  req.body = soapEnvelope(method, self, args);
  HttpResponse resp;
  // A transport error returns at once, without keeping cookies or touching the answer.
  if (error e = http_.Do(req, resp)) return e;
  // Cookies are kept before parsing, so a session cookie sent with a fault answer is still stored.
  keepCookies(resp);
  return parseSoapAnswer(resp.status, std::move(resp.body), method, answer);
}

}  // namespace zelvane::vilib
