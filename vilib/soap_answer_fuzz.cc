// Feeds arbitrary bytes to the SOAP answer reader as the answer to each method the client
// calls, and reads the pieces the client would read from whatever parses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vilib/soap.h"

using namespace zelvane::vilib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const char* method : {"RetrieveServiceContent", "Login", "CurrentTime", "QueryChangedDiskAreas", "Logout"}) {
    for (long status : {200L, 500L}) {
      SoapAnswer a;
      if (parseSoapAnswer(status, std::string(body), method, &a)) continue;
      ServiceContent sc;
      (void)parseServiceContent(a.returnval, &sc);
      DiskChangeInfo info;
      (void)parseDiskChangeInfo(a.returnval, &info);
      std::string now;
      (void)parseCurrentTime(a.returnval, &now);
    }
  }
  std::string out;
  (void)formatServerTime(body, &out);
  (void)xmlEscape(body);
  return 0;
}
