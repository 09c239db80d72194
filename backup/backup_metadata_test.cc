#include "backup/metadata.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/bounds.h"
#include "backup/logcapture_test.h"
#include "backup/sandboxed_test.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

diskStatus entry(const std::string& uuid, const std::string& status, const std::string& changeId) {
  diskStatus d;
  d.Status = status;
  d.SourceUuid = uuid;
  d.ChangeId = changeId;
  d.Label = "Hard disk " + uuid;
  d.CloseState = "done";
  d.DstCloseState = "closing";
  d.SrcReadTime = 11;
  d.DstWriteTime = 22;
  d.TransferDuration = 33;
  d.TotalBytes = 1 << 20;
  return d;
}

std::unique_ptr<backupStatus> document(const std::string& status, std::vector<diskStatus> disks) {
  auto doc = std::make_unique<backupStatus>();
  doc->Status = status;
  doc->ProxyStatus = "COMPLETED";
  doc->Percentage = 100;
  doc->TotalBytes = 3 << 20;
  doc->ChangedBytes = 4096;
  doc->ProcessedBytes = 4096;
  doc->numOfDisks = static_cast<int>(disks.size());
  doc->Disks = std::move(disks);
  return doc;
}

class MetadataTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvane-meta-XXXXXX";
    dir_ = mkdtemp(tmpl);
    umask(022);
    log.clear();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file of the test's folder, which plays the volume.
  VolumePath in(const std::string& path) const { return VolumePath{dir_, path}; }

  std::string dir_;
  LogCapture log;
};

TEST_F(MetadataTest, ChangeIdOfTheFirstCompleteEntryForTheExactUuid) {
  auto doc = document("failed", {entry("u1", "failed", "c-failed"), entry("U2", "complete", "c-upper"),
                                 entry("u2", "complete", "c-first"), entry("u2", "complete", "c-second")});
  EXPECT_EQ(GetDiskChangedId(*doc, "u2"), "c-first");
  EXPECT_EQ(GetDiskChangedId(*doc, "U2"), "c-upper");
  EXPECT_EQ(GetDiskChangedId(*doc, "u1"), "*");
  EXPECT_EQ(GetDiskChangedId(*doc, "u3"), "*");
  EXPECT_EQ(getCompleteDiskStatus(*doc, "u2"), &doc->Disks[2]);

  copyDiskStatus(*doc, entry("x", "complete", "c-x"), 4);
  copyDiskStatus(*doc, entry("x", "complete", "c-x"), -1);
  EXPECT_EQ(doc->Disks.size(), 4u);
  EXPECT_EQ(doc->Disks[3].ChangeId, "c-second");
}

TEST_F(MetadataTest, FailedRunKeepsTheLastCompleteStateOfItsUnfinishedDisks) {
  auto last = document("complete", {entry("a", "complete", "a-old"), entry("b", "complete", "b-old"),
                                    entry("c", "failed", "c-old")});
  auto job = document("failed", {entry("a", "failed", "a-new"), entry("b", "complete", "b-new"),
                                 entry("c", "failed", "c-new")});
  job->Err = NewErr("ebackup-x", "broke");

  auto stored = GetBackupMetadata(*job, last.get(), copyChanges{});
  ASSERT_EQ(stored->Disks.size(), 3u);
  EXPECT_EQ(stored->Status, "failed");
  EXPECT_EQ(stored->TotalBytes, job->TotalBytes);
  EXPECT_EQ(stored->Disks[0].ChangeId, "a-old");  // failed now, complete last time
  EXPECT_EQ(stored->Disks[0].Status, "complete");
  EXPECT_EQ(stored->Disks[1].ChangeId, "b-new");  // complete now
  EXPECT_EQ(stored->Disks[2].ChangeId, "c-new");  // complete neither time
  EXPECT_EQ(stored->Disks[2].Status, "failed");
  for (const auto& d : stored->Disks) {
    EXPECT_EQ(d.DstCloseState, "");
    EXPECT_EQ(d.SrcReadTime, 0u);
    EXPECT_EQ(d.DstWriteTime, 0u);
    EXPECT_EQ(d.TransferDuration, 33u);
    EXPECT_EQ(d.CloseState, "done");
  }

  // A completed run, and a failed one without a previous document, store their own.
  for (auto [status, prev] : {std::pair{"complete", last.get()}, std::pair{"failed", (backupStatus*)nullptr}}) {
    job->Status = status;
    auto own = GetBackupMetadata(*job, prev, copyChanges{});
    EXPECT_EQ(own->Disks[0].ChangeId, "a-new");
    EXPECT_EQ(own->Disks[0].DstCloseState, "closing");
    EXPECT_EQ(own->Disks[0].SrcReadTime, 11u);
  }
}

TEST_F(MetadataTest, CopyMadeAnewKeepsNoEarlierCompleteState) {
  auto last = document("complete", {entry("a", "complete", "a-old"), entry("b", "complete", "b-old"),
                                    entry("c", "complete", "c-old"), entry("d", "complete", "d-old"),
                                    entry("e", "complete", "e-old")});
  auto job = document("failed", {entry("a", "failed", "a-new"), entry("b", "complete", "b-new"),
                                 entry("c", "running", "c-new"), entry("d", "failed", "d-new"),
                                 entry("e", "pending", "e-new")});
  // This run made the copies of a, b and c anew (or cut them), and with a's the copy that e's
  // stood in (the disks traded file names); d's copy it left alone.
  auto stored = GetBackupMetadata(*job, last.get(), copyChanges{{"a", "b", "c", "e"}, {}});
  ASSERT_EQ(stored->Disks.size(), 5u);
  EXPECT_EQ(stored->Disks[0].Status, "failed");
  EXPECT_EQ(stored->Disks[0].ChangeId, "a-new");
  EXPECT_EQ(stored->Disks[1].Status, "complete");  // it completed over its new copy
  EXPECT_EQ(stored->Disks[1].ChangeId, "b-new");
  EXPECT_EQ(stored->Disks[2].Status, "running");
  for (const char* gone : {"a", "c", "e"}) EXPECT_EQ(GetDiskChangedId(*stored, gone), "*") << gone;
  EXPECT_EQ(GetDiskChangedId(*stored, "d"), "d-old");

  // A completed run stores its own document whatever it did to the copies.
  job->Status = "complete";
  EXPECT_EQ(GetBackupMetadata(*job, last.get(), copyChanges{{"d"}, {}})->Disks[3].ChangeId, "d-new");
}

// A document stored while the run goes on: a disk whose task completed but whose copy is not
// closed yet may still lose what it wrote, and is not stored as complete over that copy. Where
// the copy kept the last complete state, that stays; without one it is stored as running.
TEST_F(MetadataTest, DiskWithItsCopyStillOpenIsNotStoredComplete) {
  auto last = document("complete", {entry("a", "complete", "a-old"), entry("b", "complete", "b-old")});
  auto job = document("running", {entry("a", "complete", "a-new"), entry("b", "complete", "b-new"),
                                  entry("c", "complete", "c-new")});
  const copyChanges changes{{"b"}, {true, true, false}};
  for (const backupStatus* prev : {static_cast<const backupStatus*>(last.get()), static_cast<const backupStatus*>(nullptr)}) {
    auto stored = GetBackupMetadata(*job, prev, changes);
    ASSERT_EQ(stored->Disks.size(), 3u);
    EXPECT_EQ(GetDiskChangedId(*stored, "a"), prev ? "a-old" : "*");
    EXPECT_EQ(GetDiskChangedId(*stored, "b"), "*");
    EXPECT_EQ(stored->Disks[1].Status, "running");
    EXPECT_EQ(GetDiskChangedId(*stored, "c"), "c-new");  // closed
  }
}

TEST_F(MetadataTest, DocumentIsStoredIndentedWithoutTheErrorAndReadBack) {
  diskStatus d = entry("u1", "complete", "52 1f/7<&>");
  auto job = document("failed", {d});
  job->Err = NewErr("ebackup-x", "broke");
  const std::string path = dir_ + "/backupMetadata.json";

  storeBackupMetadata(VolumePath{}, *job, nullptr, copyChanges{});
  EXPECT_FALSE(log.has("Backup metadata"));
  storeBackupMetadata(in(path), *job, nullptr, copyChanges{});
  EXPECT_TRUE(log.has("[I] Backup metadata successfully stored in (" + path + ")"));
  EXPECT_EQ(readFile(path),
            "{\n"
            "    \"status\": \"failed\",\n"
            "    \"proxyStatus\": \"COMPLETED\",\n"
            "    \"percentage\": 100,\n"
            "    \"totalBytes\": 3145728,\n"
            "    \"changedBytes\": 4096,\n"
            "    \"processedBytes\": 4096,\n"
            "    \"disks\": [\n"
            "        {\n"
            "            \"status\": \"complete\",\n"
            "            \"closeState\": \"done\",\n"
            "            \"dstCloseState\": \"closing\",\n"
            "            \"label\": \"Hard disk u1\",\n"
            "            \"sourceDeviceKey\": 0,\n"
            "            \"changeId\": \"52 1f/7\\u003c\\u0026\\u003e\",\n"
            "            \"sourceUuid\": \"u1\",\n"
            "            \"destinationUuid\": \"\",\n"
            "            \"sourcePath\": \"\",\n"
            "            \"snapshotPath\": \"\",\n"
            "            \"destinationPath\": \"\",\n"
            "            \"totalBytes\": 1048576,\n"
            "            \"changedBytes\": 0,\n"
            "            \"processedBytes\": 0,\n"
            "            \"srcTransportMode\": \"\",\n"
            "            \"dstTransportMode\": \"\",\n"
            "            \"srcReadTime\": 11,\n"
            "            \"dstWriteTime\": 22,\n"
            "            \"transferDuration\": 33\n"
            "        }\n"
            "    ]\n"
            "}");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  EXPECT_FALSE(job->Err.ok()) << "storing must not clear the job's own error";

  std::unique_ptr<backupStatus> back;
  ASSERT_FALSE(loadLastBackupMetadata(in(path), back));
  ASSERT_TRUE(back);
  EXPECT_EQ(GetDiskChangedId(*back, "u1"), "52 1f/7<&>");
  EXPECT_TRUE(back->Err.ok());
  EXPECT_TRUE(log.has("[I] Backup metadata loaded. {\"status\":\"failed\""));

  // An empty document keeps its empty list.
  auto empty = document("complete", {});
  storeBackupMetadata(in(path), *empty, nullptr, copyChanges{});
  EXPECT_NE(readFile(path).find("\"disks\": []\n}"), std::string::npos) << readFile(path);

  storeBackupMetadata(in(dir_ + "/missing/backupMetadata.json"), *job, nullptr, copyChanges{});
  EXPECT_TRUE(log.has("[E] Problem in Creating file (" + dir_ + "/missing/backupMetadata.json), reason (open " + dir_ +
                      "/missing/backupMetadata.json: No such file or directory)"));
}

TEST_F(MetadataTest, DiskFileBesideItsDescriptor) {
  BackupSpec spec;
  spec.LocalMount = true;
  DiskSpec disk;
  disk.Label = "Hard disk 1";
  disk.SourcePath = "[ds1] vm1/vm1.vmdk";
  disk.PrevChangeId = "*";
  disk.TotalBytes = 1 << 20;
  disk.ChangedBytes = 8192;
  disk.ChangedAreas = std::vector<DiskChangeExtent>{{0, 4096}, {65536, 4096}};
  spec.Disks = {disk, disk};
  spec.Disks[1].ChangedAreas = std::vector<DiskChangeExtent>{};
  spec.Disks[1].ChangedAreasAll.reset();

  // The file lies beside its descriptor and is never the descriptor itself.
  for (auto [desc, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"/m/vm1/vm1.vmdk", "/m/vm1/vm1.json"},
           {"/m/a.vmdk/b/disk.vmdk", "/m/a.vmdk/b/disk.json"},
           {"/voririr/voririr_h.vmdk_1/jobs/7/disk1", "/voririr/voririr_h.vmdk_1/jobs/7/disk1.json"},
           {"/m/x.vmdk.d/disk", "/m/x.vmdk.d/disk.json"},
           {"/m/disk.vmdk.bak", "/m/disk.vmdk.bak.json"},
           {"/m/disk.VMDK", "/m/disk.VMDK.json"},
           {"disk.vmdk", "disk.json"},
       }) {
    EXPECT_EQ(diskMetadataPath(desc), want);
  }
  fs::create_directories(dir_ + "/vm1");

  ASSERT_FALSE(storeBackupMetadataDisk(spec.Disks[0], in(dir_ + "/vm1/vm1.vmdk")));
  ASSERT_FALSE(storeBackupMetadataDisk(spec.Disks[1], in(dir_ + "/vm1/vm2.vmdk")));
  const std::string file = dir_ + "/vm1/vm1.json";
  EXPECT_TRUE(log.has("[I] Disk backup metadata stored: (" + file + ")"));
  std::string text = readFile(file);
  EXPECT_EQ(text.rfind("{\n    \"label\": \"Hard disk 1\",\n    \"sourceDeviceKey\": 0,\n", 0), 0u) << text;
  EXPECT_NE(text.find("    \"changedAreas\": [\n        {\n            \"Start\": 0,\n            \"Length\": 4096\n        },"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    \"changedAreasAll\": null\n}"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(readFile(dir_ + "/vm1/vm2.json").find("\"changedAreas\": [],"), std::string::npos);

  std::optional<DiskSpecExtended> back;
  ASSERT_FALSE(loadDiskBackupMetadata(in(file), back));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ChangedAreas, disk.ChangedAreas);
  EXPECT_FALSE(back->ChangedAreasAll.has_value());
  EXPECT_EQ(back->SourcePath, disk.SourcePath);
  EXPECT_TRUE(log.has("[I] Disk backup metadata " + file + " loaded."));
}

// A volume that runs out of inodes just as a disk's file is stored: the file that described an
// earlier state of the copy goes, so that a restore writes the whole disk instead of the areas
// it lists. What cannot be removed either is reported.
class MetadataOnAFullVolume : public SandboxedTest {};

TEST_F(MetadataOnAFullVolume, DiskFileThatCannotBeStoredLeavesNoStaleOne) {
  const std::string vol = "/voririr/voririr_full";
  fs::create_directories(vol);
  ASSERT_EQ(::mount("tmpfs", vol.c_str(), "tmpfs", 0, "nr_inodes=2"), 0) << strerror(errno);  // the folder and one file
  LogCapture log;
  DiskSpec disk;
  disk.SourcePath = "[ds1] vm1/vm1.vmdk";
  disk.ChangeId = "c1";
  disk.ChangedAreasAll = std::vector<DiskChangeExtent>{{0, 4096}};
  const VolumePath descriptor{vol, vol + "/vm1.vmdk"};
  const std::string file = vol + "/vm1.json";
  ASSERT_FALSE(storeBackupMetadataDisk(disk, descriptor));
  ASSERT_TRUE(fs::exists(file));

  disk.ChangeId = "c2";
  EXPECT_FALSE(storeBackupMetadataDisk(disk, descriptor));
  EXPECT_TRUE(log.has("[E] Problem in Creating file (" + file + "), reason (open " + file + ": No space left on device)"))
      << log.text();
  EXPECT_TRUE(log.has("[W] Disk backup metadata (" + file + ") is gone: it described an earlier state of the copy."));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_FALSE(storeBackupMetadataDisk(disk, descriptor));  // the inode is free again
  EXPECT_NE(readFile(file).find("\"changeId\": \"c2\""), std::string::npos);

  // A folder in the file's place is neither replaced nor removed; no run reads it as the file,
  // so only that disk is affected (backed up whole), and the store goes on.
  ASSERT_EQ(::umount(vol.c_str()), 0);
  fs::create_directories(file + "/keep");
  log.clear();
  EXPECT_FALSE(storeBackupMetadataDisk(disk, descriptor));
  EXPECT_TRUE(log.has("[E] Problem in removing file (" + file + "), reason ("));
  EXPECT_TRUE(log.has("[W] A folder stands where the metadata file (" + file +
                      ") of the copy belongs: disk ([ds1] vm1/vm1.vmdk) is backed up whole as long as it stays."))
      << log.text();
  EXPECT_TRUE(fs::is_directory(file + "/keep"));
}

TEST_F(MetadataTest, LoadersHandBackTheirErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
  } cases[] = {{"missing", std::nullopt},
               {"empty", ""},
               {"not JSON", "{\"status\":"},
               {"wrong type", "{\"totalBytes\":\"big\"}"},
               {"zero byte", std::string("{\"status\":\"x\"}\0 trailing", 25)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/m.json";
    fs::remove(path);
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    std::unique_ptr<backupStatus> doc = std::make_unique<backupStatus>();
    std::optional<DiskSpecExtended> disk = DiskSpecExtended();
    EXPECT_TRUE(loadLastBackupMetadata(in(path), doc));
    EXPECT_FALSE(doc);
    EXPECT_TRUE(loadDiskBackupMetadata(in(path), disk));
    EXPECT_FALSE(disk);
  }
  // Keys match without regard to case; unknown keys are ignored.
  std::ofstream(dir_ + "/m.json", std::ios::trunc) << R"({"STATUS":"complete","extra":[1],"disks":[{"status":"complete","sourceUuid":"u","changeId":"c"}]})";
  std::unique_ptr<backupStatus> doc;
  ASSERT_FALSE(loadLastBackupMetadata(in(dir_ + "/m.json"), doc));
  EXPECT_EQ(doc->Status, "complete");
  EXPECT_EQ(GetDiskChangedId(*doc, "u"), "c");
}

// Both files at their largest real size, as this program writes them, stay within the bounds
// their readers keep, and read back: every text as long as a text gets, a 62 TiB disk, and a
// full machine of disks.
TEST_F(MetadataTest, LargestRealFilesAreWithinTheirReadersBounds) {
  const std::string text(kMaxText, 'p');
  const int64_t diskBytes = int64_t{62} << 40;  // 68,169,720,922,112: 14 digits

  // A per-disk file: its size without areas, and what each area of 14-digit numbers adds.
  DiskSpec d;
  for (std::string* t : {&d.Label, &d.ChangeId, &d.PrevChangeId, &d.SourceUuid, &d.DdbUuid, &d.DestinationUuid,
                         &d.SourcePath, &d.SnapshotPath, &d.DestinationPath, &d.StoragePath, &d.ChangedDataMD5,
                         &d.NfsServer, &d.NfsShare, &d.DsType})
    *t = text;
  d.SourceDeviceKey = INT32_MIN;
  d.TotalBytes = d.ChangedBytes = static_cast<uint64_t>(diskBytes);
  d.ChangedAreas = d.ChangedAreasAll = std::vector<DiskChangeExtent>{};
  DiskSpec many = d;
  const int areas = 1000;
  for (int i = 0; i < areas; ++i) {
    const DiskChangeExtent a{diskBytes - (int64_t{i} + 1) * (int64_t{1} << 20), int64_t{10'000'000'000'000} + i};
    many.ChangedAreas->push_back(a);
    many.ChangedAreasAll->push_back(a);
  }
  ASSERT_FALSE(storeBackupMetadataDisk(d, in(dir_ + "/none.vmdk")));
  ASSERT_FALSE(storeBackupMetadataDisk(many, in(dir_ + "/some.vmdk")));
  const size_t bare = fs::file_size(dir_ + "/none.json");
  const size_t perArea = (fs::file_size(dir_ + "/some.json") - bare) / (2 * areas);
  EXPECT_LE(perArea, kMaxAreaTextBytes);
  EXPECT_LE(bare + 2 * kMaxAreas * perArea, kMaxDiskMetadataBytes) << bare << " + " << perArea << " per area";
  std::optional<DiskSpecExtended> disk;
  ASSERT_FALSE(loadDiskBackupMetadata(in(dir_ + "/some.json"), disk));
  EXPECT_EQ(disk->ChangedAreasAll, many.ChangedAreasAll);

  // The machine's document: its size with one disk, and what each further disk adds.
  diskStatus e = entry(text, text, text);
  for (std::string* t : {&e.CloseState, &e.DstCloseState, &e.DestinationUuid, &e.SourcePath, &e.SnapshotPath,
                         &e.DestinationPath, &e.SrcTransportMode, &e.DstTransportMode})
    *t = text;
  e.SourceDeviceKey = INT32_MIN;
  e.TotalBytes = e.ChangedBytes = e.ProcessedBytes = e.SrcReadTime = e.DstWriteTime = e.TransferDuration = UINT64_MAX;
  size_t sizes[2];
  for (size_t disks : {1, 3}) {
    const std::string path = dir_ + "/" + std::to_string(disks) + "/backupMetadata.json";
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_FALSE(storeBackupMetadata(in(path), *document("complete", std::vector<diskStatus>(disks, e)), nullptr, {}));
    sizes[disks / 2] = fs::file_size(path);
    std::unique_ptr<backupStatus> back;
    ASSERT_FALSE(loadLastBackupMetadata(in(path), back));
    EXPECT_EQ(back->Disks.size(), disks);
  }
  const size_t perDisk = (sizes[1] - sizes[0]) / 2;
  EXPECT_LE(sizes[0] + (kMaxDisks - 1) * perDisk, kMaxBackupMetadataBytes)
      << sizes[0] << " + " << perDisk << " per disk";
}

// A file past its reader's bound is refused by its size, as an unreadable one: the callers go
// on without it.
TEST_F(MetadataTest, FilesPastTheirBoundAreRefusedUnread) {
  const std::string path = dir_ + "/big.json";
  std::ofstream(path) << "{";
  fs::resize_file(path, kMaxDiskMetadataBytes + 1);  // sparse: past both bounds, costing nothing
  std::unique_ptr<backupStatus> doc;
  error e = loadLastBackupMetadata(in(path), doc);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "read " + path + ": longer than " + std::to_string(kMaxBackupMetadataBytes) + " bytes");
  EXPECT_FALSE(doc);
  std::optional<DiskSpecExtended> disk;
  e = loadDiskBackupMetadata(in(path), disk);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "read " + path + ": longer than " + std::to_string(kMaxDiskMetadataBytes) + " bytes");
  EXPECT_FALSE(disk);
}

}  // namespace
}  // namespace zelvane
