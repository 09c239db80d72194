#include "vilib/soap.h"

#include <gtest/gtest.h>

namespace zelvane::vilib {
namespace {

// What a server reads back out of a value we escaped, as element text and as attribute.
std::string roundTrip(const std::string& value) {
  std::string body = soapEnvelope("Login", {value, value}, xmlElement("password", value));
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_buffer(body.data(), body.size())) << body;
  pugi::xml_node login = doc.first_element_by_path("soapenv:Envelope/soapenv:Body/Login");
  std::string text = login.child("password").child_value();
  EXPECT_EQ(login.child("_this").attribute("type").value(), text);
  EXPECT_EQ(login.child("_this").child_value(), text);
  return text;
}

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
  };
  for (const auto& c : cases) {
    SoapAnswer a;
    error e = parseSoapAnswer(c.status, c.body, c.method, &a);
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Error();
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e.Error().substr(0, c.err.size()), c.err) << c.name << ": " << e.Error();
    }
  }

  SoapAnswer a;
  ASSERT_FALSE(parseSoapAnswer(200, sc, "RetrieveServiceContent", &a));
  ServiceContent content;
  ASSERT_FALSE(parseServiceContent(a.returnval, &content));
  EXPECT_EQ(content.SessionManager, (ManagedObjectReference{"SessionManager", "ha-sessionmgr"}));
  EXPECT_EQ(content.About.FullName, "Host 7.0");
  EXPECT_TRUE(parseServiceContent(pugi::xml_node(), &content));
}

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
  };
  for (const auto& c : cases) {
    SoapAnswer a;
    ASSERT_FALSE(parseSoapAnswer(200, answer(c.returnval), "QueryChangedDiskAreas", &a)) << c.name;
    DiskChangeInfo info;
    error e = parseDiskChangeInfo(a.returnval, &info);
    EXPECT_EQ(!e, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(info.Length, c.length) << c.name;
      EXPECT_EQ(info.ChangedArea, c.areas) << c.name;
    }
  }
}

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
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace zelvane::vilib
