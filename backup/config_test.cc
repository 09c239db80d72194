/*
 * Tests for the configuration reader, covering number parsing, line parsing, the copy chunk,
 * flags, the compression rule, the file's path and reading the file. The text tests call
 * parseConfigText directly, so most cases need no file. The ConfigFile fixture gives each test a
 * private temporary folder and saves the library configuration variable. Its TearDown puts that
 * variable back, because getConfigFilePath reads it and later tests in the same process would
 * otherwise see a changed value.
 */
#include "backup/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "backup/errors.h"
#include "backup/logcapture_test.h"
#include "log/format.h"

namespace zelvane {
namespace {

// Worked cases: "0x_ff" is 255 because one underscore may follow the prefix, "0_7" is octal 7, and
// "08" is 0 because 8 is no octal digit. A trailing "# ten minutes" is not stripped, so that value
// is not a number and gives 0.
TEST(ConfigNumber, BasesUnderscoresAndOverflow) {
  struct Case {
    const char* text;
    int bits;
    uint64_t want;
  } cases[] = {
      {"60", 64, 60},
      {"0x3c", 64, 60},
      {"0X3C", 64, 60},
      {"010", 64, 8},
      {"0o17", 64, 15},
      {"0O17", 64, 15},
      {"0b101", 64, 5},
      {"0B101", 64, 5},
      {"0", 64, 0},
      {"1_000", 64, 1000},
      {"0x_ff", 64, 255},
      {"0_7", 64, 7},
      {"1__0", 64, 0},
      {"_1", 64, 0},
      {"1_", 64, 0},
      {"0x", 64, 0},
      {"08", 64, 0},
      {"0b2", 64, 0},
      {"", 64, 0},
      {"-1", 64, 0},
      {"+1", 64, 0},
      {"1 0", 64, 0},
      {"600 # ten minutes", 64, 0},
      {"60s", 64, 0},
      {"18446744073709551615", 64, UINT64_MAX},
      {"18446744073709551616", 64, UINT64_MAX},
      {"0xffffffffffffffffff", 64, UINT64_MAX},
      {"99999999999999999999x", 64, 0},  // malformed wins over too large
      {"4294967295", 32, 4294967295u},
      {"4294967296", 32, 4294967295u},
  };
  // The text and the bit width are streamed with each failure, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(parseConfigUint(c.text, c.bits), c.want) << c.text << " /" << c.bits;
}

TEST(ConfigText, DefaultsWhenEmpty) {
  // "%+v" lists every field in declaration order, so adding a field to Config means extending this
  // expected text.
  EXPECT_EQ(Sprintf("%+v", parseConfigText("")),
            "{TransportModes: CompressMethod:0 BufferSectors:0 BufferSizeInKB:0 NfsBlockSizeInKB:1024 AutoUnmount:1 "
            "DiskOpenRetryTimes:3 DiskOpenRetryInterval:180 UseAllocatedBlocksAsOptional:true "
            "UseAllocatedBlocksForIncremental:true Debug:0 NfsMountOptions: FullverificationVM: MD5SumVM: "
            "DiskOpenTimeoutSec:600}");
}

TEST(ConfigText, EveryKeyAndLineForm) {
  // One text covers CRLF endings, blanks around keys and values, a tab-only line, a line without
  // "=", wrong letter case, an unknown key and repeated keys.
  Config c = parseConfigText(
      "# proxy tuning\r\n"
      "  transportModes =  nbdssl:hotadd  \r\n"
      "compressMethod=32\n"
      "bufferSectors = 0x100\n"
      "bufferSizeInKB = 0b1000\n"
      "nfsBlockSizeInKB=0o40\n"
      "\t\n"
      "autoUnmount = 2\n"
      "diskOpenRetryTimes = 5\n"
      "diskOpenRetryInterval = 1_0\n"
      "useAllocatedBlocksAsOptional = yes\n"
      "useAllocatedBlocksForIncremental = F\n"
      "Debug = 1\n"
      "a line without an equals sign\n"
      "nfsMountOptions = vers=4.1,rsize=65536 # not a comment\n"
      "fullVerificationVM = \"db01\"\n"
      "fullverificationVM = ignored\n"
      "md5SumVM = web*\n"
      "sim.host = /somewhere/host.json\n"
      "diskOpenTimeoutSec = 10\n"
      "diskOpenTimeoutSec = 0x3c");  // last line without a line feed; a repeated key replaces
  // Blanks around the value are trimmed; the inner colon stays.
  EXPECT_EQ(c.TransportModes, "nbdssl:hotadd");
  EXPECT_EQ(c.CompressMethod, 32u);
  // 0x100 is 256.
  EXPECT_EQ(c.BufferSectors, 256u);
  // 0b1000 is 8.
  EXPECT_EQ(c.BufferSizeInKB, 8u);
  // 0o40 is 32.
  EXPECT_EQ(c.NfsBlockSizeInKB, 32u);
  // The value 2 is stored as read and is not narrowed to 0 or 1.
  EXPECT_EQ(c.AutoUnmount, 2u);
  EXPECT_EQ(c.DiskOpenRetryTimes, 5u);
  EXPECT_EQ(c.DiskOpenRetryInterval, 10u);
  // "yes" is not one of the accepted flag spellings, so it gives false.
  EXPECT_FALSE(c.UseAllocatedBlocksAsOptional);
  EXPECT_FALSE(c.UseAllocatedBlocksForIncremental);
  EXPECT_EQ(c.Debug, 0u) << "keys are compared with their letter case";
  // The value is split at the first "=", so "vers=4.1" survives, and "#" starts a comment only at
  // the start of a line.
  EXPECT_EQ(c.NfsMountOptions, "vers=4.1,rsize=65536 # not a comment");
  // Quotes are kept, and the later "fullverificationVM" line differs in case, so it is ignored.
  EXPECT_EQ(c.FullverificationVM, "\"db01\"");
  EXPECT_EQ(c.MD5SumVM, "web*");
  // The last repetition wins: 0x3c is 60.
  EXPECT_EQ(c.DiskOpenTimeoutSec, 60u);
}

// The copy chunk of both jobs, as configured, large values included; a "bufferSizeInKB" whose
// sectors overflow 64 bits (it would give a chunk of 0) gives the largest count. The values
// stand in the record as read, and nothing is warned about.
TEST(ConfigText, CopyChunkAsConfigured) {
  // Collects log lines so each case can check that nothing was warned about.
  LogCapture log;
  struct Case {
    const char* text;
    uint64_t kib, sectors;  // the record's values
    uint64_t chunk;
  } cases[] = {
      {"", 0, 0, 256},
      {"bufferSectors = 96", 0, 96, 96},
      {"bufferSectors = 96\nbufferSizeInKB = 1024", 1024, 96, 2048},  // KiB win over sectors
      {"bufferSizeInKB = 65536", 65536, 0, 131072},
      {"bufferSizeInKB = 131072", 131072, 0, 262144},
      {"bufferSectors = 131073", 0, 131073, 131073},
      {"bufferSizeInKB = 0x7fffffffffffffff", 0x7fffffffffffffff, 0, 0xfffffffffffffffe},
      {"bufferSizeInKB = 0x8000000000000000", 0x8000000000000000, 0, UINT64_MAX},
      {"bufferSizeInKB = 99999999999999999999999", UINT64_MAX, 0, UINT64_MAX},
      {"bufferSectors = 0xffffffffffffffff", 0, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Cleared per case so a line from an earlier case cannot count against this one.
    log.clear();
    const Config conf = parseConfigText(c.text);
    EXPECT_EQ(conf.BufferSizeInKB, c.kib);
    EXPECT_EQ(conf.BufferSectors, c.sectors);
    // Worked: 65536 KiB gives 131072 sectors, and 0x7fffffffffffffff KiB doubles to
    // 0xfffffffffffffffe. 0x8000000000000000 would double to 0, so it gives UINT64_MAX. A decimal
    // too large for 64 bits is stored as UINT64_MAX and gives UINT64_MAX.
    EXPECT_EQ(copyChunkSectors(conf), c.chunk);
    EXPECT_FALSE(log.has("[W]")) << log.text();
  }
}

TEST(ConfigText, Flags) {
  // Only these six spellings are true; "tRUE", "yes" and the empty value are false.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(parseConfigText(std::string("useAllocatedBlocksAsOptional=") + t).UseAllocatedBlocksAsOptional) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "yes", "tRUE", ""})
    EXPECT_FALSE(parseConfigText(std::string("useAllocatedBlocksAsOptional=") + f).UseAllocatedBlocksAsOptional) << f;
}

// The method is kept only when it is 0, 16, 32 or 64 and the modes are empty or contain "nbdssl"
// in lower case. The key order does not matter. 4294967296 is clamped to UINT32_MAX, which is no
// allowed method, so it gives 0.
TEST(ConfigText, CompressMethodNeedsNbdsslOrNoModes) {
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"compressMethod=16", 16},
      {"compressMethod=16\ntransportModes=hotadd:nbd", 0},
      {"transportModes=hotadd:nbdssl\ncompressMethod=16", 16},
      {"transportModes=NBDSSL\ncompressMethod=64", 0},
      {"compressMethod=0x40", 64},
      {"compressMethod=17", 0},
      {"compressMethod=4294967296", 0},
      {"compressMethod=-16", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseConfigText(c.text).CompressMethod, c.want) << c.text;
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvane-config-XXXXXX";
    // mkdtemp replaces the X's with a unique name and creates the folder.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = getenv("VDDK_CONFIG_FILE");
    if (old) oldEnv_ = old;
    // An unset variable and an empty one are told apart, so TearDown can unset rather than set it
    // to "".
    hadEnv_ = old != nullptr;
  }
  void TearDown() override {
    if (hadEnv_) setenv("VDDK_CONFIG_FILE", oldEnv_.c_str(), 1);
    else unsetenv("VDDK_CONFIG_FILE");
    // Removes the whole folder, including the large sparse file made by the read test.
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  std::string dir_, oldEnv_;
  bool hadEnv_ = false;
};

TEST_F(ConfigFile, PathBesideTheLibraryConfiguration) {
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {nullptr, "/opt/QOR/etc/zelvane.conf"},
      {"", "/opt/QOR/etc/zelvane.conf"},
      {"/etc/vddk/vixdisklib.conf", "/etc/vddk/zelvane.conf"},
      {"/etc/vddk/", "/etc/vddk/zelvane.conf"},
      {"vixdisklib.conf", "zelvane.conf"},
      {"rel/dir/lib.conf", "rel/dir/zelvane.conf"},
  };
  for (const auto& c : cases) {
    if (c.env) setenv("VDDK_CONFIG_FILE", c.env, 1);
    else unsetenv("VDDK_CONFIG_FILE");
    EXPECT_EQ(getConfigFilePath(), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST_F(ConfigFile, ReadsTheFileOrFailsWithReadFile) {
  std::string path = dir_ + "/zelvane.conf";
  {
    std::ofstream f(path);
    f << "debug = 1\nautoUnmount=0\n";
  }
  // Only the folder of this path matters; getConfigFilePath swaps its last element for the
  // configuration file name.
  setenv("VDDK_CONFIG_FILE", (dir_ + "/vixdisklib.conf").c_str(), 1);
  Config c;
  ASSERT_TRUE(parseConfig(getConfigFilePath(), c).ok());
  EXPECT_EQ(c.Debug, 1u);
  EXPECT_EQ(c.AutoUnmount, 0u);

  // Debug is preset to 9 so the later checks prove that a failed read leaves the record unchanged.
  Config untouched;
  untouched.Debug = 9;
  Err missing = parseConfig(dir_ + "/absent.conf", untouched);
  EXPECT_TRUE(missing.same(E_readFile));
  EXPECT_EQ(untouched.Debug, 9u);
  EXPECT_TRUE(parseConfig(dir_, untouched).same(E_readFile)) << "a folder opens but cannot be read";
  // Extends the file to 1 TiB without writing data, past the reader's 1048576-byte bound.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
  LogCapture log;
  EXPECT_TRUE(parseConfig(path, untouched).same(E_readFile)) << "past its bound";
  EXPECT_TRUE(log.has("[E] The configuration file " + path + " is longer than 1048576 bytes.")) << log.text();
  EXPECT_EQ(untouched.Debug, 9u);
}

}  // namespace
}  // namespace zelvane
