/*
 * Tests how the job specification, the configuration-file request and the per-disk metadata record
 * are read from and written to JSON, and also checks the fixed job errors, the byte and duration
 * text forms and the path-element cleaner. Reading tests for valid documents go through
 * decodeSpec, which fails the test on any decode error. Invalid documents go straight to
 * decodeJson, and each one must return an error. Writing tests look for substrings of encodeJson
 * output to check member order, left-out members and escaping, and they read the output back
 * through decodeJson.
 */
#include "backup/spec.h"

#include <gtest/gtest.h>

#include "backup/errors.h"
#include "backup/pathelem.h"
#include "backup/units.h"

namespace zelvane {
namespace {

// Decodes a document that must be valid. On error the failure message shows the text and the
// error, and the partly filled spec is still returned so later expectations report their own
// mismatches.
BackupSpec decodeSpec(std::string_view text) {
  BackupSpec s;
  error e = decodeJson(text, s);
  EXPECT_FALSE(e) << text << ": " << e.Error();
  return s;
}

TEST(BackupSpecRead, FullJobFile) {
  // Carries the members a job file normally has, plus an upper-case key, the largest unsigned
  // 64-bit value, a negative count and an unknown nested member that must be skipped.
  BackupSpec s = decodeSpec(R"({
    "timestamp": "Mon Jan 2 1700000000000", "JOBSESSIONID": 18446744073709551615, "type": "restore",
    "rabbitmqUp": "u", "userSessionId": "enc", "vmSessionId": "vms", "concurrent": -2,
    "retryInterval": 5, "retryTimes": 3, "unknownMember": {"deep": [1, 2]},
    "source": {"server": "vc1", "serverPort": 443, "serverThumbPrint": "AA:BB", "username": "root",
               "password": "pw", "esxVersion": "6.7.0", "vmMoId": "vm-42", "vmName": "db01",
               "snapshotId": "snapshot-7", "ssl": false},
    "disks": [{"label": "Hard disk 1", "sourceDeviceKey": 2000, "changeId": "52 aa/3", "prevChangeId": "*",
               "sourceUuid": "u1", "sourcePath": "[ds1] db01/db01.vmdk", "totalBytes": 1073741824,
               "changedBytes": 4096, "changedDataMD5": "00ff", "dsType": "NFS"}],
    "backupSpecVersion": 1, "safeToCleanup": true, "vmc": true, "transportModes": "nbdssl:nbd",
    "storage": {"vmxStoragePath": "/a", "nvramStoragePath": "/b"}, "nfsVersion": 4, "noNfs": true,
    "nfsInfo": {"ds1": {"host": "10.0.0.1", "sharePath": "/export",
                        "credentials": {"url": "https://taz", "sessionId": "s", "token": "t"}}},
    "hardwareVersion": -1, "localMount": true, "enableDataVerification": true, "computeDataMD5": true})");
  EXPECT_EQ(s.Timestamp, "Mon Jan 2 1700000000000");
  EXPECT_EQ(s.JobSessionId, UINT64_MAX);
  EXPECT_EQ(s.Type, "restore");
  EXPECT_EQ(s.Concurrent, -2);
  EXPECT_EQ(s.RetryTimes, 3);
  EXPECT_EQ(s.Source.ServerPort, 443u);
  EXPECT_EQ(s.Source.VmMoId, "vm-42");
  EXPECT_EQ(s.Source.Ssl, std::optional<bool>(false));
  // The destination is not in the document, so its optional stays absent instead of reading as
  // false.
  EXPECT_FALSE(s.Destination.Ssl.has_value());
  ASSERT_EQ(s.Disks.size(), 1u);
  EXPECT_EQ(s.Disks[0].SourceDeviceKey, 2000);
  EXPECT_EQ(s.Disks[0].TotalBytes, 1073741824u);
  EXPECT_EQ(s.Disks[0].DsType, "NFS");
  EXPECT_EQ(s.Storage.at("nvramStoragePath"), "/b");
  EXPECT_EQ(s.NfsVersion, 4u);
  EXPECT_TRUE(s.NoNfs && s.LocalMount && s.SafeToCleanup && s.Vmc && s.ComputeDataMD5);
  EXPECT_EQ(s.HardwareVersion, -1);
  ASSERT_EQ(s.NfsInfo.count("ds1"), 1u);
  EXPECT_EQ(s.NfsInfo.at("ds1").Host, "10.0.0.1");
  // Valid because url, sessionId and token are all given.
  EXPECT_TRUE(s.NfsInfo.at("ds1").Credentials.Valid());
}

TEST(BackupSpecRead, KeyCaseNullAndRepeats) {
  // The exact key is preferred only when choosing a field; between two members naming the same
  // field the later one wins.
  BackupSpec a = decodeSpec(R"({"jobSessionId": 1, "JobSessionID": 2, "TYPE": "backup", "type": null})");
  // "JobSessionID" matches without regard to case and comes after "jobSessionId", so 2 replaces 1.
  // The later "type": null leaves the value "backup" that "TYPE" set.
  EXPECT_EQ(a.JobSessionId, 2u);
  EXPECT_EQ(a.Type, "backup");
  BackupSpec b = decodeSpec(R"({"source": {"ssl": true}, "Source": {"SSL": null}})");
  // The later "Source" object wins as a whole: the ssl value from the first object does not
  // survive.
  EXPECT_FALSE(b.Source.Ssl.has_value());
  // A document that is only null is valid and leaves every field at its default.
  BackupSpec c = decodeSpec("null");
  EXPECT_EQ(c.JobSessionId, 0u);
  // Members apply in the order of the text: the exact key given again after another spelling
  // wins over it.
  BackupSpec d = decodeSpec(R"({"jobSessionId": 1, "JOBSESSIONID": 2, "jobSessionId": 3})");
  EXPECT_EQ(d.JobSessionId, 3u);
  BackupSpec e = decodeSpec(R"({"source": {"vmName": "a", "VMNAME": "b", "vmName": "c"}})");
  EXPECT_EQ(e.Source.VmName, "c");
}

TEST(BackupSpecRead, NameThatIsNotUtf8) {
  // A name in Latin-1 does not make the job invalid; the byte reads as U+FFFD.
  BackupSpec s = decodeSpec("{\"jobSessionId\": 7, \"source\": {\"vmName\": \"M\xFCller-db\", \"vmMoId\": \"vm-1\"}}");
  EXPECT_EQ(s.JobSessionId, 7u);
  // U+FFFD appears in the string as its three UTF-8 bytes, and the following field still reads
  // normally.
  EXPECT_EQ(s.Source.VmName, "M\xEF\xBF\xBDller-db");
  EXPECT_EQ(s.Source.VmMoId, "vm-1");
}

TEST(BackupSpecRead, AreaListsAreNeverReadFromAJobFile) {
  // Neither the exact keys nor another spelling fill a job disk's area lists, so both stay absent
  // rather than empty.
  BackupSpec s = decodeSpec(R"({"disks": [{"ChangedAreas": [{"Start": 0, "Length": 512}],
                                           "changedAreas": [], "changedAreasAll": []}]})");
  ASSERT_EQ(s.Disks.size(), 1u);
  EXPECT_FALSE(s.Disks[0].ChangedAreas.has_value());
  EXPECT_FALSE(s.Disks[0].ChangedAreasAll.has_value());
}

TEST(BackupSpecRead, InvalidJobFiles) {
  // Each document must fail as a whole. The last three are empty text, an unclosed object, and a
  // second value after the first.
  const char* bad[] = {
      R"({"timestamp": 1700000000})",          // text field given a number
      R"({"jobSessionId": -1})",               // negative for unsigned
      R"({"jobSessionId": "42"})",             // string for integer
      R"({"jobSessionId": 18446744073709551616})",  // out of range
      R"({"concurrent": 2147483648})",         // beyond signed 32-bit
      R"({"concurrent": 1.5})",                // fraction
      R"({"retryTimes": 1e2})",                // exponent
      R"({"source": {"serverPort": 4294967296}})",
      R"({"source": {"ssl": "true"}})",
      R"({"disks": {"label": "x"}})",          // list given an object
      R"({"disks": [{"sourceDeviceKey": "2000"}]})",
      R"({"storage": {"vmxStoragePath": 1}})",
      R"({"nfsInfo": {"ds": {"credentials": []}}})",
      R"({"localMount": 1})",
      R"([])",
      "",
      "{",
      "{} {}",
  };
  for (const char* text : bad) {
    BackupSpec s;
    EXPECT_TRUE(decodeJson(text, s)) << text;
  }
  BackupSpec s;
  // The length of 3 includes the zero byte after the object, which counts as content after the
  // value.
  EXPECT_TRUE(decodeJson(std::string_view("{}\0", 3), s)) << "a zero byte is not JSON";
}

TEST(BackupSpecRead, RequestOfTheConfigurationFileJob) {
  GetVMConfigFiles r;
  // "VMID" matches vmId without regard to case, and the unknown "other" member is ignored.
  ASSERT_FALSE(decodeJson(R"({"VMID": "vm-17", "jobSessionId": 42, "nfsInfo": {"a": {"host": "h"}},
      "vmxPath": "[ds1] vm/vm.vmx", "vmxfPath": "x", "nvramPath": "n", "other": true})", r));
  EXPECT_EQ(r.VmId, "vm-17");
  EXPECT_EQ(r.JobSessionId, 42u);
  EXPECT_EQ(r.NfsInfo.at("a").Host, "h");
  EXPECT_EQ(r.VmxPath, "[ds1] vm/vm.vmx");
  GetVMConfigFiles bad;
  // A negative number for the unsigned session id makes the request invalid.
  EXPECT_TRUE(decodeJson(R"({"jobSessionId": -42})", bad));
}

TEST(SMBCredential, ValidNeedsUrlSessionAndToken) {
  struct Case {
    SMBCredential c;
    bool valid;
  } cases[] = {
      {{"u", "s", "t", "", ""}, true},
      {{"u", "s", "t", "user", "pw"}, true},
      {{"", "s", "t", "user", "pw"}, false},
      {{"u", "", "t", "user", "pw"}, false},
      {{"u", "s", "", "user", "pw"}, false},
      {{}, false},
  };
  // Only url, sessionId and token decide the result; user and password have no effect.
  for (const auto& c : cases) EXPECT_EQ(c.c.Valid(), c.valid) << c.c.Url << "|" << c.c.SessionId << "|" << c.c.Token;
}

TEST(BackupSpecWrite, OrderOmitEmptyAndEscaping) {
  BackupSpec s;
  s.Timestamp = "a<b>&c";
  s.Source.VmName = "db01";
  s.Storage = {{"z", "1"}, {"a", "2"}};
  DiskSpec d;
  d.ChangedAreas = std::vector<DiskChangeExtent>{{0, 512}};  // never written for a job disk
  s.Disks.push_back(d);
  // Zero and empty omitempty members, the absent ssl, and the area lists of a plain disk must all
  // be missing from the output.
  std::string out = encodeJson(s);
  EXPECT_EQ(out.find("retryTimes"), std::string::npos);
  EXPECT_EQ(out.find("retryInterval"), std::string::npos);
  EXPECT_EQ(out.find("snapshotId"), std::string::npos);
  EXPECT_EQ(out.find("\"ssl\""), std::string::npos);
  // "hangedAreas" matches both "ChangedAreas" and "changedAreas".
  EXPECT_EQ(out.find("hangedAreas"), std::string::npos);
  EXPECT_NE(out.find(R"("timestamp":"a\u003cb\u003e\u0026c")"), std::string::npos) << out;
  // Storage keys come out in ascending order, "a" before "z", whatever order they were added in.
  EXPECT_NE(out.find(R"("storage":{"a":"2","z":"1"})"), std::string::npos) << out;
  EXPECT_EQ(out.rfind(R"({"timestamp":)", 0), 0u);
  // 23 is the length of the last member plus the closing brace, so this checks that computeDataMD5
  // is written last.
  EXPECT_EQ(out.substr(out.size() - 23), R"("computeDataMD5":false})");

  s.RetryTimes = 2;
  s.RetryInterval = 1;
  s.Source.SnapshotId = "snapshot-1";
  s.Source.Ssl = false;
  out = encodeJson(s);
  // Once the retry members are set they appear, in field order, between concurrent and source.
  EXPECT_NE(out.find(R"("retryInterval":1,"retryTimes":2,"source":)"), std::string::npos) << out;
  // An ssl value that is present is written even when false, because only absence leaves it out.
  EXPECT_NE(out.find(R"("vmName":"db01","snapshotId":"snapshot-1","ssl":false})"), std::string::npos) << out;
}

TEST(BackupSpecWrite, ReadsBackWhatItWrites) {
  BackupSpec s = decodeSpec(R"({"jobSessionId": 7, "source": {"vmName": "v", "ssl": true},
      "disks": [{"label": "L", "totalBytes": 5}], "nfsInfo": {"k": {"credentials": {"token": "t"}}},
      "retryTimes": 4, "hardwareVersion": -9})");
  BackupSpec back;
  // Writes with an indent of 4, then compares compact encodings so that whitespace does not affect
  // the round trip.
  ASSERT_FALSE(decodeJson(encodeJson(s, 4), back));
  EXPECT_EQ(encodeJson(back), encodeJson(s));
}

TEST(DiskSpecExtended, AreaListsAfterTheDiskMembersNullWhenAbsent) {
  DiskSpec d;
  d.Label = "L";
  d.DsType = "VMFS";
  DiskSpecExtended x(d);
  x.ChangedAreas = std::vector<DiskChangeExtent>{};
  x.ChangedAreasAll.reset();
  std::string out = encodeJson(x);
  // The two area lists follow the last DiskSpec member: an empty list is written as [] and an
  // absent one as null.
  EXPECT_NE(out.find(R"("dsType":"VMFS","changedAreas":[],"changedAreasAll":null})"), std::string::npos) << out;

  // A negative start and the largest signed length must survive the write and the read back
  // unchanged.
  x.ChangedAreasAll = std::vector<DiskChangeExtent>{{0, 1048576}, {-1, INT64_MAX}};
  out = encodeJson(x, 4);
  // With an indent of 4, each extent object sits one level deeper than the list key, and its Start
  // and Length keys sit one level deeper again.
  EXPECT_NE(out.find("\"changedAreasAll\": [\n        {\n            \"Start\": 0,\n            \"Length\": 1048576\n        },"),
            std::string::npos)
      << out;

  DiskSpecExtended back;
  ASSERT_FALSE(decodeJson(out, back));
  ASSERT_TRUE(back.ChangedAreas.has_value());
  EXPECT_TRUE(back.ChangedAreas->empty());
  ASSERT_TRUE(back.ChangedAreasAll.has_value());
  EXPECT_EQ(*back.ChangedAreasAll, *x.ChangedAreasAll);
  EXPECT_EQ(back.Label, "L");

  DiskSpecExtended nulls;
  ASSERT_FALSE(decodeJson(R"({"changedAreas": null, "changedAreasAll": [{"start": 1, "LENGTH": 2}]})", nulls));
  EXPECT_FALSE(nulls.ChangedAreas.has_value());
  // A null list stays absent, and the lower-case "start" and upper-case "LENGTH" still match the
  // extent's keys.
  EXPECT_EQ(*nulls.ChangedAreasAll, (std::vector<DiskChangeExtent>{{1, 2}}));
  // A fraction in an extent makes the metadata record invalid.
  EXPECT_TRUE(decodeJson(R"({"changedAreasAll": [{"Start": 1.5}]})", nulls));
}

TEST(DiskSpec, TextForm) {
  DiskSpec d;
  d.SourcePath = "[ds1] vm/vm.vmdk";
  d.TotalBytes = 10737418240;
  // 10737418240 is 10 × 1024³ bytes, so it shows as 10.00 GB; "Tota" appears just as the text form
  // writes it.
  EXPECT_EQ(Sprintf("%v", d), "[ds1] vm/vm.vmdk (Changed 0 B, Tota10.00 GB)");
  d.ChangedBytes = 1536;
  DiskSpecExtended x(d);
  // 1536 bytes is 1.5 × 1024, shown as 1.50 KB. The extended record prints exactly like its
  // DiskSpec part.
  EXPECT_EQ(Sprintf("disk %v / %+v", x, d),
            "disk [ds1] vm/vm.vmdk (Changed 1.50 KB, Tota10.00 GB) / [ds1] vm/vm.vmdk (Changed 1.50 KB, Tota10.00 GB)");
}

TEST(JobErrors, FixedValuesMadeOnce) {
  struct Case {
    const Err& e;
    const char* text;
  } cases[] = {
      {E_readFile, "The file can not be opened or read. (ebackup-read-file)"},
      {E_cancelled, "The job is cancelled. (ebackup-cancelled)"},
      {E_terminated, "The job is terminated. (ebackup-terminated)"},
      {E_invalidSpec, "The backup specification is empty or invalid. (ebackup-invalid-spec)"},
      {E_jsonEncoding, "Could not encode json document. (ebackup-json-encoding)"},
      {E_statusPost, "Failed to send status message to TAZ (ebackup-status-post)"},
  };
  for (const auto& c : cases) {
    // Each text is the description followed by the code in parentheses.
    EXPECT_EQ(c.e.Error(), c.text);
    Err copy = c.e;
    EXPECT_TRUE(copy.same(c.e));
  }
  // same() compares identity: a copy matches, but a new error with the same code and text does
  // not.
  EXPECT_FALSE(E_readFile.same(NewErr("ebackup-read-file", "The file can not be opened or read.")));
}

TEST(Units, ByteToSize) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {(1ull << 30) - 1, "1024.00 MB"},
      {1ull << 30, "1.00 GB"},
      {3ull << 39, "1.50 TB"},
      {1ull << 50, "1.00 PB"},
      {(1ull << 60) - 1, "1024.00 PB"},
      {1ull << 60, "1.00 EB"},
      {UINT64_MAX, "16.00 EB"},
  };
  // Each unit starts at its power of 1024. A value just below the next power prints as 1024.00 of
  // the lower unit, and UINT64_MAX prints as 16.00 EB.
  for (const auto& c : cases) EXPECT_EQ(byteToSize(c.bytes), c.text) << c.bytes;
}

TEST(Units, FormatDuration) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0 second"},
      {nanoseconds(-5), "0 second"},
      {nanoseconds(1), "1 second"},
      {milliseconds(999), "1 second"},
      {milliseconds(59900), "59 second(s)"},
      {seconds(60), "1 min(s) 0 second(s)"},
      {seconds(61), "1 min(s) 1 second(s)"},
      {seconds(3600), "1 hour(s) 0 min(s) 0 second(s)"},
      {seconds(3725), "1 hour(s) 2 min(s) 5 second(s)"},
      {seconds(90000), "25 hour(s) 0 min(s) 0 second(s)"},
  };
  // Zero and negative durations give "0 second", any positive time under a second gives "1
  // second", and longer times drop their fraction of a second, so 59.9 s shows 59. Hours are not
  // folded into days, so 90000 s is 25 hours.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.d.count();
  // The integer overload takes nanoseconds: 61 × 10⁹ is one minute and one second.
  EXPECT_EQ(formatDuration(int64_t{61'000'000'000}), "1 min(s) 1 second(s)");
}

TEST(PathElement, OneElementPerValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"db01", "db01"},
      {"", ""},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {"../../etc", ".._.._etc"},
      {"/abs", "_abs"},
      {"a/b/", "a_b_"},
      {"vm .x", "vm .x"},
      {std::string("..\0x", 4), ".._x"},
  };
  // "." and ".." become underscores entirely, while "..." is kept. Each "/" and each zero byte
  // becomes "_", and spaces and the empty string stay as they are.
  for (const auto& c : cases) EXPECT_EQ(safePathElement(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelvane
