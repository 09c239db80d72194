// The configuration-file mode of the built program ("getvmfiles"), in a sandbox of private
// namespaces: the shares are folders of the simulated storage server, the output folder lies in
// the sandbox's own /tmp.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/sandbox.h"

namespace zelvane {
namespace {

std::string program() { return buildPath("zelvane/zelvane"); }

Isolation sandboxed() {
  Isolation iso;
  iso.sandbox = sim::MountSandboxOptions{};
  iso.sandbox->hosts = {{"nas", "198.51.100.7"}};
  iso.env = {"QOR_ZELVANE_LOG_FOLDER=/tmp/must-not-exist"};
  return iso;
}

const char kRequest[] = R"({
  "vmId": "vm-17", "jobSessionId": 42,
  "nfsInfo": {
    "ds-a": {"host": "nas", "sharePath": "/pool/a"},
    "ds-b": {"host": "%s", "sharePath": "/pool/b"}
  },
  "vmxPath": "[ds1] vm1/vm1.vmx", "vmxfPath": "[ds1] vm1/vm1.vmxf", "nvramPath": "[ds1] vm1/vm1.nvram"
})";

// Runs the program on the request inside the sandbox; prints its exit status and output, then
// every file of the output folder and what is left under /voririr.
ChildResult runRequest(const std::string& shareBHost) {
  TempDir dir(buildPath("tmp"));
  std::string request = dir / "request.json";
  char text[1024];
  std::snprintf(text, sizeof text, kRequest, shareBHost.c_str());
  writeFile(request, text);
  return runIsolated(sandboxed(), [&] {
    std::string a = sim::addSimShare("nas", "/pool/a") + "/vm1", b = sim::addSimShare("nas", "/pool/b") + "/vm1";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    writeFile(a + "/vm1.vmx", "vmx of a");
    writeFile(a + "/vm1.vmxf", "vmxf of a");
    writeFile(b + "/vm1.nvram", "nvram of b");
    ChildResult run = runProgram({}, {program(), "--getvmfiles", "-v", request});
    std::printf("status=%d\n%s", run.status, run.out.c_str());
    for (const char* f : {"vm1.vmx", "vm1.vmxf", "vm1.nvram"}) {
      std::string p = std::string("/tmp/vm-17-42/") + f;
      std::printf("file %s: %s\n", f, fileExists(p) ? readFile(p).c_str() : "(none)");
    }
    std::printf("folder: %s\n", fileExists("/tmp/vm-17-42") ? "yes" : "no");
    std::printf("log root: %s\n", fileExists("/tmp/must-not-exist") ? "yes" : "no");
    std::fflush(stdout);
    return std::system("ls -A /voririr | sed 's/^/left: /'");
  });
}

TEST(GetVmFiles, CopiesTheFilesOfEveryShareAndUnmounts) {
  ChildResult r = runRequest("nas");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file vm1.vmx: vmx of a\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file vm1.vmxf: vmxf of a\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("file vm1.nvram: nvram of b\n"), std::string::npos) << r.out;
  // Each file is looked for on both shares: three copies fail, each logged on the console.
  size_t failures = 0;
  for (size_t p = r.out.find("[E] Copy of file: "); p != std::string::npos; p = r.out.find("[E] Copy of file: ", p + 1))
    ++failures;
  EXPECT_EQ(failures, 3u) << r.out;
  EXPECT_NE(r.out.find("[I] Proxy server hostid: "), std::string::npos) << r.out;
  // Neither a debug line (the verbose option does not apply here), nor a log folder, nor a
  // volume left mounted.
  EXPECT_EQ(r.out.find("[D] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("log root: no\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("left: "), std::string::npos) << r.out;
}

TEST(GetVmFiles, AFailedMountEndsWithStatusZeroAndNoFolder) {
  ChildResult r = runRequest("no-such-host.invalid");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[E] Invalid host. lookup no-such-host.invalid: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" (Mounting failed)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("folder: no\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Copy of file"), std::string::npos) << r.out;
  // The share mounted before the failure is not unmounted by this job.
  EXPECT_NE(r.out.find("left: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zelvane
