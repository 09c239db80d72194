/*
 * Tests the SOAP layer: escaped values checked by reading them back with pugixml, answers and
 * faults read whatever the namespace prefixes, text that is not well formed refused, changed-area
 * pages read strictly, failed allocations while an answer is read or received, and the server
 * time's format. The file replaces the global operator new with a per-thread seam, and a
 * failingAllocations scope chooses which of the current thread's allocations fail. readWith runs
 * the client's whole reading path inside such a scope. The httplib test server runs on its own
 * thread, so its allocations never fail.
 */
#include "vilib/soap.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <new>
#include <pugixml.hpp>
#include <thread>

#include "log/format.h"

namespace {

// The allocation seam of these tests: the program's own operator new, which fails on the
// thread that asks it to, as it does when memory runs out; other threads (the test server)
// allocate as usual. AddressSanitizer leaves a program's own operator new in place, so the seam
// works in every build.
struct allocationFaults {
  // Counts down by one with each allocation; once it has failed one it is below zero, so at most
  // one allocation fails this way.
  long failNth = -1;           // the allocation with this number from now (0: the next) fails
  // SIZE_MAX fails only a request of SIZE_MAX bytes, so in practice it turns this rule off.
  size_t failFrom = SIZE_MAX;  // every allocation of at least this many bytes fails
  bool failed = false;         // one failed
};
// Per thread, so a scope on the test thread cannot make the server thread or any other thread
// fail.
thread_local allocationFaults faults;

void* allocate(size_t n) {
  allocationFaults& f = faults;
  // The test is made before the decrement: with failNth 2, allocations 0 and 1 pass, allocation 2
  // fails, and the count then drops to -1, so no later one fails by number.
  if (n >= f.failFrom || (f.failNth >= 0 && f.failNth-- == 0)) {
    f.failed = true;
    return nullptr;
  }
  // A zero-byte request is raised to one, so that a null from malloc(0) cannot look like a chosen
  // failure and a zero-size operator new still returns a pointer.
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

// The throwing form turns a chosen failure into std::bad_alloc, as a real exhaustion would.
void* operator new(size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
// Array new goes through scalar new, so both follow the same seam.
void* operator new[](size_t n) { return ::operator new(n); }
// The nothrow forms return null and do not throw, as the standard asks of them.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
// Each delete frees with std::free, to match the malloc in allocate.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zelvane::vilib {
namespace {

// Makes allocations of this thread fail while it lives: the one numbered `nth` from now, and
// every one of at least `from` bytes.
class failingAllocations {
 public:
  // Resets the flag as well, so failed() reports only this scope; the destructor restores the
  // defaults (-1, SIZE_MAX, false).
  failingAllocations(long nth, size_t from) { faults = {nth, from, false}; }
  ~failingAllocations() { faults = {}; }
  bool failed() const { return faults.failed; }
};

// The exact error any reading gives when one of its allocations fails.
const std::string kOutOfMemory = "SOAP answer not read: out of memory";

// What a server reads back out of a value we escaped, as element text and as attribute.
std::string roundTrip(const std::string& value) {
  // The value is both the reference's type attribute and its text, so one envelope checks escaping
  // in attribute values and in element text.
  std::string body = soapEnvelope("Login", {value, value}, xmlElement("password", value));
  pugi::xml_document doc;
  // The envelope must parse at all, whatever the value holds.
  EXPECT_TRUE(doc.load_buffer(body.data(), body.size())) << body;
  pugi::xml_node login = doc.first_element_by_path("soapenv:Envelope/soapenv:Body/Login");
  std::string text = login.child("password").child_value();
  // The attribute, the _this text and the password text must all decode to the same string.
  EXPECT_EQ(login.child("_this").attribute("type").value(), text);
  EXPECT_EQ(login.child("_this").child_value(), text);
  return text;
}

// Markup characters, "]]>" and text already holding entities must come back unchanged. Text XML
// cannot carry comes back with one U+FFFD for each bad byte: the cut sequence "\xE2\x82" and the
// overlong "\xC0\xAF" each give two.
TEST(XmlEscape, ValuesSurviveTheEnvelope) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct {
    std::string in, out;
  } cases[] = {
      {"pa<ss>&\"w'rd]]>", "pa<ss>&\"w'rd]]>"},
      {"&amp; &lt;", "&amp; &lt;"},
      {"tab\tnew\nline\rend", "tab\tnew\nline\rend"},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // XML cannot carry these: they become U+FFFD rather than break the document.
      {std::string("a\x01z", 3), "a" + replacement + "z"},
      {std::string("a\0z", 3), "a" + replacement + "z"},
      {"bad\xFF", "bad" + replacement},
      {"cut\xE2\x82", "cut" + replacement + replacement},
      {"overlong\xC0\xAF", "overlong" + replacement + replacement},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

TEST(ParseSoapAnswer, MatchesByLocalNameAndTurnsFaultsIntoErrors) {
  const std::string sc =
      "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\"><S:Body>"
      "<v:RetrieveServiceContentResponse xmlns:v=\"urn:vim25\"><v:returnval>"
      "<v:about><v:fullName>Host 7.0</v:fullName><v:apiVersion>7.0</v:apiVersion></v:about>"
      "<v:sessionManager type=\"SessionManager\">ha-sessionmgr</v:sessionManager>"
      "</v:returnval></v:RetrieveServiceContentResponse></S:Body></S:Envelope>";
  // Wraps `inner` in a Fault inside a full envelope that declares xsi, so detail elements can
  // carry xsi:type.
  auto fault = [](const std::string& inner) {
    return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><soapenv:Fault>" +
           inner + "</soapenv:Fault></soapenv:Body></soapenv:Envelope>";
  };
  struct {
    const char* name;
    long status;
    std::string body;
    std::string method;
    // Only the start of the error is compared, since the "not XML" case goes on with its own
    // detail.
    std::string err;  // empty: success
  } cases[] = {
      {"service content", 200, sc, "RetrieveServiceContent", ""},
      {"fault with type", 500,
       fault("<faultcode>ServerFaultCode</faultcode><faultstring>Login failure</faultstring><detail>"
             "<InvalidLoginFault xmlns=\"urn:vim25\" xsi:type=\"InvalidLogin\"/></detail>"),
       "Login", "ServerFaultCode: Login failure (InvalidLogin)"},
      {"fault without text", 500,
       fault("<faultcode>ServerFaultCode</faultcode><faultstring></faultstring><detail>"
             "<NotAuthenticatedFault xmlns=\"urn:vim25\"/></detail>"),
       "Logout", "ServerFaultCode: NotAuthenticated"},
      {"fault in a 200 answer", 200, fault("<faultcode>Client</faultcode><faultstring>bad</faultstring>"), "Login",
       "Client: bad"},
      {"error page", 503, "<html><body>down</body></html>", "Login", "HTTP status 503 without a SOAP answer"},
      {"not XML", 200, "<<<", "Login", "invalid SOAP answer: "},
      {"no body", 200, "<Envelope/>", "Login", "invalid SOAP answer: no SOAP body"},
      {"answer to another method", 200, sc, "Login",
       "invalid SOAP answer: expected LoginResponse, got \"RetrieveServiceContentResponse\""},
      {"answer with an error status", 500, sc, "RetrieveServiceContent", "HTTP status 500 without a SOAP fault"},
      {"fault text past what an error shows", 500,
       fault("<faultcode>Client</faultcode><faultstring>" + std::string(kMaxShownAnswerBytes + 1, 'x') +
             "</faultstring>"),
       "Login", "Client: " + std::string(kMaxShownAnswerBytes, 'x') + "..."},
  };
  // In the last case a faultstring of 1025 x's is shown as 1024 of them and "...".
  for (const auto& c : cases) {
    SoapAnswer a;
    error e = parseSoapAnswer(c.status, c.body, c.method, &a);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Error();
    } else {
      ASSERT_TRUE(e) << c.name;
      // Only the first 2000 bytes of the error go into a failure message, because an answer's text
      // can be long.
      EXPECT_EQ(e.Error().substr(0, c.err.size()), c.err) << c.name << ": " << e.Error().substr(0, 2000);
    }
  }

  // Values are decoded as XML writes them; elements the client does not read, wherever they
  // are, are passed over, and so is what is nested in them.
  const std::string decoded =
      "<?xml version=\"1.0\"?>\n<!-- a comment --><?pi data?>"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header><x/></soap:Header>"
      "<soap:Body><RetrieveServiceContentResponse xmlns=\"urn:vim25\"><returnval>"
      "<rootFolder type=\"Folder\">group-d1</rootFolder>"
      "<setting><sessionManager type=\"Decoy\">nested, not read</sessionManager></setting>"
      "<about><name>x</name><fullName> Host &amp; Co &lt;7.0&gt; &#x263A;&#9731; <![CDATA[<raw> &amp;]]> &bogus; "
      "</fullName><apiVersion>7.0</apiVersion></about>"
      "<sessionManager type='Session&quot;Manager&apos;'>\r\n ha-sessionmgr\t</sessionManager>"
      "</returnval></RetrieveServiceContentResponse></soap:Body></soap:Envelope>";
  // In the decoded answer, entities, character references and CDATA are decoded, an unknown entity
  // such as "&bogus;" is kept as written, and the blanks around text are trimmed. The Decoy
  // sessionManager nested in setting is not taken in place of the direct child.
  struct {
    std::string body;
    ManagedObjectReference sessionManager;
    std::string fullName;
  } contents[] = {
      {sc, {"SessionManager", "ha-sessionmgr"}, "Host 7.0"},
      {decoded, {"Session\"Manager'", "ha-sessionmgr"}, "Host & Co <7.0> \xE2\x98\xBA\xE2\x98\x83 <raw> &amp; &bogus;"},
  };
  for (const auto& c : contents) {
    SoapAnswer a;
    ASSERT_FALSE(parseSoapAnswer(200, c.body, "RetrieveServiceContent", &a));
    ServiceContent content;
    ASSERT_FALSE(parseServiceContent(a.returnval, &content));
    EXPECT_EQ(content.SessionManager, c.sessionManager);
    EXPECT_EQ(content.About.FullName, c.fullName);
    EXPECT_EQ(content.About.ApiVersion, "7.0");
  }
  ServiceContent content;
  // An empty element, as when the response carries no returnval, is an error.
  EXPECT_TRUE(parseServiceContent(XmlElement(), &content));
}

// The text is read whole before anything is taken from it: a fault anywhere makes it no answer.
TEST(ParseSoapAnswer, RefusesTextThatIsNotWellFormed) {
  // `levels` counts the three enclosing elements too, so levels minus three <a> elements are
  // nested inside LoginResponse.
  auto nested = [](int levels) {  // the response element is at depth 3
    std::string s = "<Envelope><Body><LoginResponse>";
    for (int i = 3; i < levels; ++i) s += "<a>";
    for (int i = 3; i < levels; ++i) s += "</a>";
    return s + "</LoginResponse></Body></Envelope>";
  };
  // The offset of the first <a> that goes past the limit: the 31-byte prefix and three bytes for
  // each <a> before it. The messages below name 256, so they expect kMaxXmlDepth to be 256 (31 + 3
  // * 253 = 790).
  const size_t deepest = std::string("<Envelope><Body><LoginResponse>").size() + 3 * (kMaxXmlDepth - 3);
  struct {
    std::string body;
    std::string err;  // the fault and its offset; empty: an answer
  } cases[] = {
      {nested(kMaxXmlDepth), ""},
      {nested(kMaxXmlDepth + 1), Sprintf("elements nested deeper than 256 at offset %d", deepest)},
      {"<Envelope><Body></Envelope>", "an end tag that does not match its start tag at offset 16"},
      {"<Envelope><Body><LoginResponse/></Body>", "the document ends inside an element at offset 39"},
      {"<!DOCTYPE Envelope [<!ENTITY e \"e\">]><Envelope/>", "a document type declaration at offset 0"},
      {"<Envelope/><Envelope/>", "a second root element at offset 11"},
      {"<Envelope/>x", "text after the root element at offset 11"},
      {"<Envelope a=1/>", "an attribute value without quotes at offset 10"},
      {"<Envelope a='<'/>", "'<' in an attribute value at offset 12"},
      {"<Envelope><!-- never closed --></Envelope", "an invalid end tag at offset 31"},
      {"<Envelope><![CDATA[ never closed </Envelope>", "a CDATA section without its end at offset 10"},
      {"", "no root element at offset 0"},
  };
  for (const auto& c : cases) {
    SoapAnswer a;
    error e = parseSoapAnswer(200, c.body, "Login", &a);
    // The whole error is compared, "invalid SOAP answer: " included; each offset is the byte where
    // the fault begins.
    EXPECT_EQ(e ? e.Error() : "", c.err.empty() ? "" : "invalid SOAP answer: " + c.err) << c.body.substr(0, 60);
  }
}

// Numbers may have blanks around them and a leading '+'. A missing length reads as 0. INT64_MAX is
// taken, and one more is refused. Only changedArea, start and length elements that are direct
// children count: the one inside pad and the start inside note are passed over. A start built from
// CDATA " 10", then "24", then a comment reads as 1024, and "&#x31;024" reads as 1024 too.
TEST(ParseDiskChangeInfo, ReadsPagesStrictly) {
  auto answer = [](const std::string& returnval) {
    return "<e:Envelope xmlns:e=\"http://schemas.xmlsoap.org/soap/envelope/\"><e:Body>"
           "<QueryChangedDiskAreasResponse xmlns=\"urn:vim25\">" +
           returnval + "</QueryChangedDiskAreasResponse></e:Body></e:Envelope>";
  };
  struct {
    const char* name;
    std::string returnval;
    bool ok;
    int64_t length;
    std::vector<DiskChangeExtent> areas;
  } cases[] = {
      {"two areas", "<returnval><startOffset>0</startOffset><length>4194304</length>"
                    "<changedArea><start>0</start><length>65536</length></changedArea>"
                    "<changedArea><start> 1048576 </start><length>+512</length></changedArea></returnval>",
       true, 4194304, {{0, 65536}, {1048576, 512}}},
      {"no areas, no length", "<returnval><startOffset>7</startOffset></returnval>", true, 0, {}},
      {"largest offset", "<returnval><length>9223372036854775807</length></returnval>", true, INT64_MAX, {}},
      {"not a number", "<returnval><length>12x</length></returnval>", false, 0, {}},
      {"out of range", "<returnval><length>9223372036854775808</length></returnval>", false, 0, {}},
      {"empty start", "<returnval><length>1</length><changedArea><start/></changedArea></returnval>", false, 0, {}},
      {"other elements passed over",
       "<returnval><pad><a/><changedArea><start>9</start><length>9</length></changedArea></pad><length>2048</length>"
       "<x:changedArea xmlns:x=\"urn:vim25\" xsi:type=\"DiskChangeExtent\"><note><start>7</start></note>"
       "<start><![CDATA[ 10]]>24<!-- split --></start><length>&#x31;024</length></x:changedArea><a/><a/></returnval>",
       true, 2048, {{1024, 1024}}},
  };
  for (const auto& c : cases) {
    SoapAnswer a;
    ASSERT_FALSE(parseSoapAnswer(200, answer(c.returnval), "QueryChangedDiskAreas", &a)) << c.name;
    DiskChangeInfo info;
    error e = parseDiskChangeInfo(a.returnval, &info);
    // The values are compared only for a page that should read; a failed read may leave *info in
    // any state.
    EXPECT_EQ(!e, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(info.Length, c.length) << c.name;
      EXPECT_EQ(info.ChangedArea, c.areas) << c.name;
    }
  }
}

// A page of `areas` areas of 14-digit values, as the largest real answers are written.
std::string areasAnswer(int areas) {
  std::string s =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
      "<QueryChangedDiskAreasResponse xmlns=\"urn:vim25\"><returnval><startOffset>0</startOffset>"
      "<length>68169720922112</length>";
  for (int i = 0; i < areas; ++i) {
    // Every start lies between 10^13 and 10^14, so each is written with 14 digits, like the
    // longest real values.
    s += Sprintf("<changedArea xsi:type=\"DiskChangeExtent\"><start>%d</start><length>65536</length></changedArea>",
                 10000000000000 + int64_t{i} * 65536);
  }
  return s + "</returnval></QueryChangedDiskAreasResponse></soapenv:Body></soapenv:Envelope>";
}

// What reading `body` as the answer to `method` gives, as the client reads it, with the
// reading's own allocations failing as failingAllocations(nth, from) says. *failed tells
// whether one did.
std::string readWith(const std::string& method, const std::string& body, long nth, size_t from, bool* failed) {
  // The copy is made before the failing scope begins, so only the reading's own allocations are
  // counted and made to fail.
  std::string text = body;
  SoapAnswer a;
  ServiceContent content;
  DiskChangeInfo info;
  std::string now;
  error e;
  {
    // The scope covers parseSoapAnswer and the piece parser, since an allocation may fail in
    // either.
    failingAllocations f(nth, from);
    e = parseSoapAnswer(200, std::move(text), method, &a);
    if (!e && method == "RetrieveServiceContent") e = parseServiceContent(a.returnval, &content);
    if (!e && method == "QueryChangedDiskAreas") e = parseDiskChangeInfo(a.returnval, &info);
    if (!e && method == "CurrentTime") e = parseCurrentTime(a.returnval, &now);
    *failed = f.failed();
  }
  if (e) return "error: " + e.Error();
  // Every field read is put in one line, so any difference from an unfailed reading shows up.
  std::string got = Sprintf("%v %s %s %s %d:", content.SessionManager, content.About.FullName,
                            content.About.ApiVersion, now, info.Length);
  for (const DiskChangeExtent& x : info.ChangedArea) got += Sprintf(" %d+%d", x.Start, x.Length);
  return got;
}

// An allocation that fails while an answer is read, wherever it is, makes that answer's error;
// it never escapes as an exception, which would end the job, and what was read is given back.
TEST(ReadingAnswers, AFailedAllocationIsAnErrorOfTheAnswer) {
  const std::string envelope =
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>%s</s:Body></s:Envelope>";
  const struct {
    std::string method;
    std::string body;
  } answers[] = {
      {"RetrieveServiceContent",
       Sprintf(envelope, "<RetrieveServiceContentResponse><returnval><about><fullName>Host 7.0 with a name too long "
                         "for a short string</fullName></about><sessionManager type=\"SessionManager\">ha-"
                         "sessionmgr</sessionManager></returnval></RetrieveServiceContentResponse>")},
      {"QueryChangedDiskAreas", areasAnswer(40)},
      {"QueryChangedDiskAreas",
       Sprintf(envelope, "<QueryChangedDiskAreasResponse><returnval><length>12345678901234567890123</length>"
                         "</returnval></QueryChangedDiskAreasResponse>")},
      {"CurrentTime",
       Sprintf(envelope, "<CurrentTimeResponse><returnval>2024-05-06T07:08:09.120Z</returnval></CurrentTimeResponse>")},
      {"Login",
       Sprintf(envelope, "<s:Fault><faultcode>ServerFaultCode</faultcode><faultstring>Cannot complete login due to "
                         "an incorrect user name or password.</faultstring><detail><InvalidLoginFault/></detail>"
                         "</s:Fault>")},
  };
  for (const auto& answer : answers) {
    bool failed = true;
    // The reference result, read with no allocation failing; the loop below compares against it.
    const std::string want = readWith(answer.method, answer.body, -1, SIZE_MAX, &failed);
    ASSERT_FALSE(failed);
    // Each allocation of the reading fails once, one after another, until none is left.
    long n = 0;
    // Fails allocation 0, then 1, and so on; once n passes the last allocation the reading makes,
    // nothing fails and the loop ends.
    do {
      std::string got = readWith(answer.method, answer.body, n, SIZE_MAX, &failed);
      // A failed allocation may leave the result unchanged; any other result must be exactly the
      // out-of-memory error, never an exception or a partial answer.
      if (failed && got != want) {
        EXPECT_EQ(got, "error: " + kOutOfMemory) << answer.method << ", allocation " << n;
      }
      ++n;
    } while (failed);
    // More than three allocations were tried, so the loop did exercise the reading.
    EXPECT_GT(n, 3) << answer.method;
  }

  // Memory that runs out as the areas of a long page are taken: nothing of them is kept.
  bool failed = false;
  // Requests of 256 KiB or more fail. The body is copied before the scope begins, so the failure
  // comes from keeping the 2^15 areas.
  EXPECT_EQ(readWith("QueryChangedDiskAreas", areasAnswer(1 << 15), -1, 256 << 10, &failed), "error: " + kOutOfMemory);
  EXPECT_TRUE(failed);
  SoapAnswer a;
  // Parsed outside any scope, so below only parseDiskChangeInfo runs with failing allocations.
  ASSERT_FALSE(parseSoapAnswer(200, areasAnswer(1 << 15), "QueryChangedDiskAreas", &a));
  DiskChangeInfo info;
  {
    failingAllocations f(-1, 256 << 10);
    EXPECT_EQ(parseDiskChangeInfo(a.returnval, &info).Error(), kOutOfMemory);
  }
  // Capacity 0 shows that the areas were released, not left partly filled in *info.
  EXPECT_EQ(info.ChangedArea.capacity(), 0u);
}

// An answer whose body finds no memory as it arrives fails its call; the session goes on.
TEST(SoapClient, AnAnswerThatFindsNoMemoryFailsItsCall) {
  // Each area is 115 bytes long, so 2^15 of them come to about 3.5 MiB, well above the 1 MiB at
  // which allocations fail below.
  const std::string answer = areasAnswer(1 << 15);  // 3.5 MiB
  httplib::Server srv;
  srv.Post("/sdk", [&](const httplib::Request&, httplib::Response& w) { w.set_content(answer, "text/xml"); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  // The server listens on its own thread, so its allocations never fail while the client's scope
  // is active.
  std::thread serving([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  {
    SoapClient client(Sprintf("http://127.0.0.1:%d/sdk", port), {});
    const ManagedObjectReference vm{"VirtualMachine", "vm-1"};
    error e;
    {
      SoapAnswer a;
      // Requests of 1 MiB or more fail, so the 3.5 MiB body cannot be kept as it arrives.
      failingAllocations f(-1, 1 << 20);
      e = client.Call(Background(), "QueryChangedDiskAreas", vm, "", &a);
    }
    EXPECT_EQ(e ? e.Error() : "", "answer body not kept: out of memory");
    SoapAnswer a;
    // A second call on the same client, with nothing failing, must succeed: the failed call left
    // the session usable.
    EXPECT_FALSE(client.Call(Background(), "QueryChangedDiskAreas", vm, "", &a));
    DiskChangeInfo info;
    EXPECT_FALSE(parseDiskChangeInfo(a.returnval, &info));
    // Every area of the page is read.
    EXPECT_EQ(info.ChangedArea.size(), size_t{1} << 15);
  }  // the client's connection closes, so the server need not wait for it
  // Stop first, so listen_after_bind returns and the join can finish.
  srv.stop();
  serving.join();
}

// The fraction loses its trailing zeros, and ".000" goes entirely. Digits past the ninth are
// dropped, not rounded. An offset zone is written as its offset twice. Month 13, a blank in place
// of 'T', an empty fraction and an offset without its colon are not times.
TEST(FormatServerTime, WritesTheTimeWithItsZone) {
  struct {
    std::string in, out;  // out empty: not a time
  } cases[] = {
      {"2024-05-06T07:08:09.120Z", "2024-05-06 07:08:09.12 +0000 UTC"},
      {"2024-05-06T07:08:09.000Z", "2024-05-06 07:08:09 +0000 UTC"},
      {"2024-05-06T07:08:09Z", "2024-05-06 07:08:09 +0000 UTC"},
      {"2024-05-06T07:08:09.123456789123Z", "2024-05-06 07:08:09.123456789 +0000 UTC"},
      {"2024-05-06T07:08:09.5+02:00", "2024-05-06 07:08:09.5 +0200 +0200"},
      {"2024-05-06T07:08:09-05:30", "2024-05-06 07:08:09 -0530 -0530"},
      {"2024-13-06T07:08:09Z", ""},
      {"2024-05-06 07:08:09Z", ""},
      {"2024-05-06T07:08:09.Z", ""},
      {"2024-05-06T07:08:09+0200", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(formatServerTime(c.in, &out), !c.out.empty()) << c.in;
    // After a failure *out is still empty, since each case starts with an empty string.
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace zelvane::vilib
