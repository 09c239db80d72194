// SOAP exchanges with a vSphere web-services endpoint: request envelopes, the HTTP round
// trip with its session cookie, and the reading of answers and faults.
//
// Answers are matched by element local name, since servers choose their own namespace
// prefixes. Every value put into a request is XML-escaped, so a user name or password may
// hold any character.
//
// An answer is read straight from its text (XmlReader), never built into a tree: reading one
// costs its text, what is taken from it (the areas of a changed-area answer) and a fixed
// amount beside, however many elements it holds. An allocation that fails while an answer is
// read makes that answer's error; it never ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "err/err.h"
#include "net/http.h"
#include "vilib/extent.h"
#include "vilib/xml_reader.h"

namespace zelvane::vilib {

inline constexpr char kNamespace[] = "urn:vim25";
inline constexpr char kVersion[] = "6.7";

// The longest answer read. The longest real one is a page of the changed-area query that holds
// every area of a disk: a million areas (a 62 TiB disk fragmented into a million runs of data)
// of at most 115 bytes each ("<changedArea xsi:type=\"DiskChangeExtent\"><start>", 14 digits,
// "</start><length>", 14 digits, "</length></changedArea>"), 120,586,240 bytes and the envelope.
inline constexpr size_t kMaxSoapAnswerBytes = size_t{128} << 20;

// Bounds the calls of a session. A Context without a deadline still limits each exchange
// to callTimeout (and its connect to connectTimeout), so no call waits for ever.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds callTimeout{300000};
};

// A context without a deadline.
inline Context Background() { return Context{}; }

std::string fmtValue(const Context& ctx, bool plus);

struct ManagedObjectReference {
  std::string Type;
  std::string Value;
  bool operator==(const ManagedObjectReference&) const = default;
};

// "Type:Value".
std::string fmtValue(const ManagedObjectReference& r, bool plus);

struct AboutInfo {
  std::string FullName;
  std::string ApiVersion;
};

struct ServiceContent {
  ManagedObjectReference SessionManager;
  AboutInfo About;
};

struct DiskChangeInfo {
  int64_t StartOffset = 0;
  int64_t Length = 0;  // bytes of the disk this answer covers
  std::vector<DiskChangeExtent> ChangedArea;
};

// Text escaped for XML character data and attribute values. Characters that XML cannot
// carry (most control characters, broken UTF-8) become U+FFFD; tab, newline and carriage
// return are written as character references so that they survive unchanged.
std::string xmlEscape(std::string_view s);

// <name>escaped value</name>, and <name type="T">V</name> for a reference.
std::string xmlElement(std::string_view name, std::string_view value);
std::string xmlElement(std::string_view name, const ManagedObjectReference& ref);

// The SOAP 1.1 envelope of one call: <method xmlns="urn:vim25"><_this .../>args</method>.
// `args` is already XML (made with xmlElement).
std::string soapEnvelope(std::string_view method, const ManagedObjectReference& self, std::string_view args);

// A read answer: its text, and the response element and its returnval in it. `returnval` is
// empty when the response element carries none. The elements point into `text`, so an answer
// is neither copied nor moved.
struct SoapAnswer {
  SoapAnswer() = default;
  SoapAnswer(const SoapAnswer&) = delete;
  SoapAnswer& operator=(const SoapAnswer&) = delete;

  std::string text;
  XmlElement response;
  XmlElement returnval;
};

// Reads the answer to `method`, which *out keeps. A SOAP fault becomes an error carrying the
// fault's code, text and type; an answer that is not the method's response, or an HTTP
// status other than 200 without a fault, is an error as well. A text taken from the answer
// into an error is cut after kMaxShownAnswerBytes.
error parseSoapAnswer(long httpStatus, std::string body, std::string_view method, SoapAnswer* out);

// The pieces of answers this client reads. Members they do not read are passed over.
error parseServiceContent(XmlElement returnval, ServiceContent* out);
error parseDiskChangeInfo(XmlElement returnval, DiskChangeInfo* out);
// The server's time, written by formatServerTime.
error parseCurrentTime(XmlElement returnval, std::string* out);

// The most of a text from an answer (a fault's text, a value that does not read) that an
// error shows: errors are logged and passed on, and an answer's text may be as long as its
// bound.
inline constexpr size_t kMaxShownAnswerBytes = 1024;

// An xsd:dateTime ("2024-05-06T07:08:09.120Z", "...+02:00") written as
// "2024-05-06 07:08:09.12 +0000 UTC": fraction without trailing zeros, the zone offset as a
// sign and four digits, then the zone's abbreviation ("UTC" for Z, else the offset again).
// False when the text is not such a time.
bool formatServerTime(std::string_view xsdDateTime, std::string* out);

// One endpoint's HTTP side: the URL, how its certificate is trusted, the connection, and the
// cookies it set (the session). Not thread-safe: one caller at a time.
class SoapClient {
 public:
  SoapClient(std::string url, HttpTrust trust) : url_(std::move(url)), trust_(std::move(trust)) {}

  // Sends one call and reads its answer into *answer.
  error Call(const Context& ctx, std::string_view method, const ManagedObjectReference& self,
             std::string_view args, SoapAnswer* answer);

  const std::string& URL() const { return url_; }

 private:
  void keepCookies(const HttpResponse& resp);

  std::string url_;
  HttpTrust trust_;
  HttpSession http_;  // one connection for the whole session where the server keeps it
  std::vector<std::pair<std::string, std::string>> cookies_;  // name, value; never logged
};

}  // namespace zelvane::vilib
