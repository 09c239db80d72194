/*
 * Checks Descriptor and FormatDescriptor against a reference 10 GiB descriptor. The formatter must
 * produce it byte for byte, and the parser must read it back and write it unchanged. Edits must
 * change only their own lines, and lists of accepted and rejected inputs pin down the parser's
 * rules, with every rejection also giving a reason.
 */
#include "sim/vixdisklib/descriptor.h"

#include <gtest/gtest.h>

namespace zelvane::sim {
namespace {

// This is exactly what FormatDescriptor writes for the default DiskIdentity with uuid "60 00 c2
// 9a", 10 << 30 bytes and cid 0x2a, which gives 20971520 sectors and 1305 cylinders.
const char kTenGiB[] =
    "# Disk DescriptorFile\n"
    "version=1\n"
    "encoding=\"UTF-8\"\n"
    "CID=2a\n"
    "parentCID=ffffffff\n"
    "isNativeSnapshot=\"no\"\n"
    "createType=\"vmfs\"\n"
    "\n"
    "# Extent description\n"
    "RW 20971520 VMFS \"vm1-flat.vmdk\" 0\n"
    "\n"
    "# The Disk Data Base\n"
    "#DDB\n"
    "\n"
    "ddb.adapterType = \"lsilogic\"\n"
    "ddb.geometry.cylinders = \"1305\"\n"
    "ddb.geometry.heads = \"255\"\n"
    "ddb.geometry.sectors = \"63\"\n"
    "ddb.uuid = \"60 00 c2 9a\"\n"
    "ddb.virtualHWVersion = \"14\"\n";

TEST(Descriptor, WritesTheEngineLayoutAndReadsItBack) {
  DiskIdentity id;
  id.uuid = "60 00 c2 9a";
  EXPECT_EQ(FormatDescriptor(id, uint64_t{10} << 30, "vm1-flat.vmdk", 0x2a), kTenGiB);

  Descriptor d;
  std::string why;
  ASSERT_TRUE(d.Parse(kTenGiB, &why)) << why;
  EXPECT_EQ(d.CapacitySectors(), 20971520u);
  EXPECT_EQ(d.extent().file, "vm1-flat.vmdk");
  EXPECT_EQ(d.extent().type, "VMFS");
  EXPECT_EQ(d.Keys(), (std::vector<std::string>{"adapterType", "geometry.cylinders", "geometry.heads",
                                                "geometry.sectors", "uuid", "virtualHWVersion"}));
  std::string v;
  ASSERT_TRUE(d.Get("uuid", &v));
  EXPECT_EQ(v, "60 00 c2 9a");
  EXPECT_FALSE(d.Get("comment", &v));
  EXPECT_EQ(d.Text(), kTenGiB) << "an unchanged descriptor writes back byte for byte";
}

TEST(Descriptor, ChangesTouchOnlyTheirLines) {
  Descriptor d;
  std::string why;
  ASSERT_TRUE(d.Parse(kTenGiB, &why)) << why;
  // Three edits are made. An existing key gets an empty value, and a new key is added after the
  // last ddb line, which here is the end of the file. The extent is renamed and keeps its 0
  // offset.
  d.Set("uuid", "");
  d.Set("geometry.biosHeads", "255");
  d.SetExtentFile("vm1-snapshot-7-flat.vmdk");
  std::string want = kTenGiB;
  // 24 is the length of ddb.uuid = "60 00 c2 9a" and 15 is the length of the quoted
  // "vm1-flat.vmdk", so only those spans change.
  want.replace(want.find("ddb.uuid = \"60 00 c2 9a\""), 24, "ddb.uuid = \"\"");
  want.replace(want.find("\"vm1-flat.vmdk\""), 15, "\"vm1-snapshot-7-flat.vmdk\"");
  want += "ddb.geometry.biosHeads = \"255\"\n";
  EXPECT_EQ(d.Text(), want);
  Descriptor again;
  ASSERT_TRUE(again.Parse(d.Text(), &why)) << why;
  EXPECT_EQ(again.extent().file, "vm1-snapshot-7-flat.vmdk");
  EXPECT_EQ(again.extent().offset, 0u);
}

TEST(Descriptor, NewKeyBeforeTheExtentKeepsTheExtentLine) {
  Descriptor d;
  std::string why;
  // The ddb entry comes before the extent, so the new key goes in at index 2, ahead of the extent
  // at index 3. SetExtentFile must then find the extent at index 4, and no offset is added because
  // the original line had none.
  ASSERT_TRUE(d.Parse("# Disk DescriptorFile\nddb.uuid = \"a\"\ncreateType=\"vmfs\"\nRW 8 VMFS \"x\"\n", &why)) << why;
  d.Set("comment", "new");
  d.SetExtentFile("y");
  EXPECT_EQ(d.Text(),
            "# Disk DescriptorFile\nddb.uuid = \"a\"\nddb.comment = \"new\"\ncreateType=\"vmfs\"\nRW 8 VMFS \"y\"\n");
}

TEST(Descriptor, AcceptedVariants) {
  std::string crlf;
  // The same reference text, with a carriage return before every line feed.
  for (char c : std::string(kTenGiB)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Each case gives the sector count and offset the extent must report; an extent line without an
  // offset reads as 0.
  struct Case {
    const char* name;
    std::string text;
    uint64_t sectors;
    uint64_t offset;
  } cases[] = {
      {"CRLF lines", crlf, 20971520, 0},
      {"no offset, flat extent, read-only",
       "# Disk DescriptorFile\ncreateType=\"monolithicFlat\"\nRDONLY 2048 FLAT \"a b-flat.vmdk\"\n", 2048, 0},
      {"offset and comments", "\n# Disk DescriptorFile\n# note\ncreateType=vmfs\nRW 8 VMFS \"x\" 16\n", 8, 16},
      {"a later entry wins",
       "# Disk DescriptorFile\ncreateType=\"vmfs\"\nRW 8 VMFS \"x\"\nddb.uuid = \"a\"\nddb.uuid = \"b\"\n", 8, 0},
  };
  for (const auto& c : cases) {
    Descriptor d;
    std::string why;
    ASSERT_TRUE(d.Parse(c.text, &why)) << c.name << ": " << why;
    EXPECT_EQ(d.CapacitySectors(), c.sectors) << c.name;
    EXPECT_EQ(d.extent().offset, c.offset) << c.name;
  }
  Descriptor d;
  std::string why, v;
  // In the repeated-uuid case, the later value wins and the key is listed once. After Set and a
  // fresh parse of the output, the new value still wins over the older line left in the text.
  ASSERT_TRUE(d.Parse(cases[3].text, &why));
  ASSERT_TRUE(d.Get("uuid", &v));
  EXPECT_EQ(v, "b");
  EXPECT_EQ(d.Keys(), std::vector<std::string>{"uuid"});
  d.Set("uuid", "c");
  ASSERT_TRUE(d.Parse(d.Text(), &why));
  ASSERT_TRUE(d.Get("uuid", &v));
  EXPECT_EQ(v, "c");
}

TEST(Descriptor, Rejected) {
  // The valid header and createType are shared, so each case fails on its own extra line or on the
  // missing extent.
  const std::string head = "# Disk DescriptorFile\ncreateType=\"vmfs\"\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not a descriptor", "hello\n"},
      {"no extent", head},
      {"two extents", head + "RW 8 VMFS \"a\"\nRW 8 VMFS \"b\"\n"},
      {"sparse extent", head + "RW 8 SPARSE \"a\"\n"},
      {"sparse disk", "# Disk DescriptorFile\ncreateType=\"monolithicSparse\"\nRW 8 VMFS \"a\"\n"},
      {"no create type", "# Disk DescriptorFile\nRW 8 VMFS \"a\"\n"},
      {"size not a number", head + "RW 8x VMFS \"a\"\n"},
      {"size too large", head + "RW 99999999999999999999 VMFS \"a\"\n"},
      {"file not quoted", head + "RW 8 VMFS a\n"},
      {"empty file name", head + "RW 8 VMFS \"\"\n"},
      {"garbage after the offset", head + "RW 8 VMFS \"a\" 0 0\n"},
      {"stray line", head + "RW 8 VMFS \"a\"\nthis is not a descriptor line\n"},
      {"ddb entry without value", head + "RW 8 VMFS \"a\"\nddb.uuid\n"},
  };
  // An empty reason would show a path that returns false without setting *why.
  for (const auto& c : cases) {
    Descriptor d;
    std::string why;
    EXPECT_FALSE(d.Parse(c.text, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

}  // namespace
}  // namespace zelvane::sim
