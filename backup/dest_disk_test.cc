// A disk's files on a backup volume, in a sandbox where /voririr is a tmpfs of the test's own.
// qemu-img serves as an independent reader of the flat files and descriptors.
#include "backup/dest_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>

#include "backup/logcapture_test.h"
#include "backup/metadata.h"
#include "backup/verify.h"
#include "log/json.h"
#include "sim/vixdisklib/descriptor.h"
#include "backup/sandboxed_test.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Every file the tests make lies beneath this folder. The datastore "ds1" of the fixture maps to
// it, and the last test mounts a fresh tmpfs over it for each case.
const std::string kMp = "/voririr/voririr_x_h_99";

// A file of the test's volume.
VolumePath on(const std::string& path) { return VolumePath{kMp, path}; }

// Runs cmd through the shell and gives its standard output and standard error together, so that a
// failing qemu-img assertion can print the tool's own message.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A command killed by a signal gives -1, so it can never pass for qemu-img compare's 0 (same
  // contents) or 1 (contents differ).
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Every line of a descriptor but the content id, which is random.
std::string withoutCid(const std::string& text) { return std::regex_replace(text, std::regex("\nCID=[0-9a-f]+\n"), "\nCID=*\n"); }

// Gives the hex digits of the CID line, or "" when there is none. Tests compare these to see
// whether a descriptor was written anew.
std::string cidOf(const std::string& text) {
  std::smatch m;
  return std::regex_search(text, m, std::regex("\nCID=([0-9a-f]+)\n")) ? m[1].str() : "";
}

// Builds the twenty-line descriptor with its CID masked as "*", the same form withoutCid gives, so
// a written file compares whole. For example, sectors 20971520 with flat "d-flat.vmdk" gives the
// extent line RW 20971520 VMFS "d-flat.vmdk" 0.
std::string descriptorText(int64_t sectors, const std::string& flat, const std::string& adapter, int64_t cyl, int64_t heads,
                           int64_t spt, const std::string& uuid, const std::string& hw) {
  return "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=*\nparentCID=ffffffff\nisNativeSnapshot=\"no\"\n"
         "createType=\"vmfs\"\n\n# Extent description\n" +
         Sprintf("RW %d VMFS \"%s\" 0\n", sectors, flat) + "\n# The Disk Data Base\n#DDB\n\n" +
         Sprintf("ddb.adapterType = \"%s\"\nddb.geometry.cylinders = \"%d\"\nddb.geometry.heads = \"%d\"\n"
                 "ddb.geometry.sectors = \"%d\"\nddb.uuid = \"%s\"\nddb.virtualHWVersion = \"%s\"\n",
                 adapter, cyl, heads, spt, uuid, hw);
}

// Each test gets the sandbox, the volume folder and a disk path. That path resolves to
// kMp/vm1/vm1.vmdk, whose flat file is vm1-flat.vmdk beside it.
class DestDiskTest : public SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    fs::create_directories(kMp);
    // parseDatastorePath gives an empty error on success. The log is cleared afterwards so that
    // each test sees only the lines its own calls wrote.
    ASSERT_FALSE(parseDatastorePath(mps, "[ds1] vm1/vm1.vmdk", "", path));
    log.clear();
  }

  // The only datastore the tests know, so any mount point other than kMp is off the volumes.
  MountPoints mps = {{"ds1", {kMp, false}}};
  DatastorePath path;
  bool rewritten = false;  // the flat file was deleted or its length changed
  error refuseRewrite;     // what the hook gives: when set, nothing may change
  // The hook that createOrResizeDestDisk calls before losing flat-file bytes. With refuseRewrite
  // empty it lets the change go ahead; tests reset `rewritten` before each call they check.
  std::function<error()> onRewrite = [this] {
    rewritten = true;
    return refuseRewrite;
  };
  // Heads and sectors equal the defaults 255 and 63, so the first geometry case logs them but logs
  // no non-default geometry.
  DiskMetadata md = {{"adapterType", "lsilogic"},
                     {"geometry.heads", "255"},
                     {"geometry.sectors", "63"},
                     {"uuid", "60 00 C2 9b 69 2f c4 3b-4c 8e 6e 4c 8e 51 e8 a9"},
                     {"virtualHWVersion", "13"}};
  LogCapture log;
};

// Worked numbers. With 10 GiB there are 20971520 sectors. At 255*63=16065 sectors per cylinder
// that is 1305 cylinders, and at 16*63=1008 it is 20805. With 1000 bytes there is 1 sector, hence
// 0 cylinders. Values " 16" and "0" fall back to the defaults, and missing keys leave empty quoted
// values.
TEST_F(DestDiskTest, DescriptorLinesAndGeometry) {
  const std::string d = kMp + "/d.vmdk";
  const int64_t tenGiB = 10LL << 30;
  const std::string uuid = md["uuid"];
  struct Case {
    const char* name;
    DiskMetadata md;
    int64_t capacity;
    std::string want;
    std::vector<std::string> logs, notLogged;
  } cases[] = {
      {"default geometry", md, tenGiB, descriptorText(20971520, "d-flat.vmdk", "lsilogic", 1305, 255, 63, uuid, "13"),
       {"[I] Disk (" + d + ") geometry.heads: 255", "[I] Disk (" + d + ") geometry.sectors: 63"},
       {"non-default geometry"}},
      {"other heads", {{"geometry.heads", "16"}, {"geometry.sectors", "+63"}}, tenGiB,
       descriptorText(20971520, "d-flat.vmdk", "", 20805, 16, 63, "", ""),
       {"[I] Disk (" + d + ") has non-default geometry: heads=16, sectors=63"},
       {}},
      {"missing and unreadable keys", {{"geometry.heads", " 16"}, {"geometry.sectors", "0"}}, 1000,
       descriptorText(1, "d-flat.vmdk", "", 0, 255, 63, "", ""),
       {"[I] Disk (" + d + ") geometry.heads parse error, use default",
        "[I] Disk (" + d + ") geometry.sectors parse error, use default"},
       {"non-default geometry"}},
      {"huge geometry does not divide by zero",
       {{"geometry.heads", "4294967296"}, {"geometry.sectors", "4294967296"}}, tenGiB,
       descriptorText(20971520, "d-flat.vmdk", "", 0, 4294967296, 4294967296, "", ""), {}, {}},
  };
  // The log is cleared per case, so `logs` and `notLogged` speak of that one call only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    Err e = createDiskDescriptorFile(c.md, on(d), c.capacity, "d-flat.vmdk");
    ASSERT_FALSE(e) << e.Error();
    std::string text = readFile(d);
    EXPECT_EQ(withoutCid(text), c.want);
    for (const auto& l : c.logs) EXPECT_TRUE(log.has(l)) << l << "\n" << log.text();
    for (const auto& l : c.notLogged) EXPECT_FALSE(log.has(l)) << l;
  }
  // After the loop the log holds only the last case's lines, which still include the creation
  // message. The descriptor's mode is 0755.
  EXPECT_TRUE(log.has("[I] Disk descriptor file (" + d + ") created"));
  EXPECT_EQ(fs::status(d).permissions(), fs::perms(0755));

  // A new content id every time; at most 31 bits.
  std::set<std::string> cids;
  // Five writes must each give a CID within 31 bits (at most 0x7fffffff), and not all the same
  // one.
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(createDiskDescriptorFile(md, on(d), tenGiB, "d-flat.vmdk"));
    std::string cid = cidOf(readFile(d));
    ASSERT_FALSE(cid.empty());
    EXPECT_LE(std::stoull(cid, nullptr, 16), 2147483647ull);
    cids.insert(cid);
  }
  EXPECT_GT(cids.size(), 1u);

  // A folder that does not exist makes the open fail, and the error keeps the system's reason
  // inside the project's wording.
  Err e = createDiskDescriptorFile(md, on(kMp + "/no/such/dir/d.vmdk"), tenGiB, "d-flat.vmdk");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "ebackup-open-file");
  EXPECT_EQ(e.Desc(), "Open of (" + kMp + "/no/such/dir/d.vmdk) failed, reason (open " + kMp +
                          "/no/such/dir/d.vmdk: No such file or directory)");
}

// The simulated disk library reads what we write, and writes the same layout itself.
TEST_F(DestDiskTest, SimulatedLibraryReadsTheDescriptor) {
  // 10 GiB plus 4096 bytes is 20971528 sectors. The simulated library must parse the file, find
  // that capacity and the flat name, and write it back byte for byte.
  const std::string d = kMp + "/d.vmdk";
  const int64_t capacity = (10LL << 30) + 4096;
  ASSERT_FALSE(createDiskDescriptorFile(md, on(d), capacity, "d-flat.vmdk"));
  const std::string text = readFile(d);
  sim::Descriptor parsed;
  std::string why;
  ASSERT_TRUE(parsed.Parse(text, &why)) << why;
  EXPECT_EQ(parsed.CapacitySectors(), static_cast<uint64_t>(capacity / 512));
  EXPECT_EQ(parsed.extent().file, "d-flat.vmdk");
  std::string uuid;
  ASSERT_TRUE(parsed.Get("uuid", &uuid));
  EXPECT_EQ(uuid, md["uuid"]);
  EXPECT_EQ(parsed.Text(), text);

  sim::DiskIdentity id;
  id.adapterType = "lsilogic";
  id.uuid = md["uuid"];
  id.virtualHWVersion = "13";
  // Given the same identity and the CID read from our file, the simulator formats exactly our
  // text, so both sides share one layout.
  EXPECT_EQ(sim::FormatDescriptor(id, capacity, "d-flat.vmdk", static_cast<uint32_t>(std::stoul(cidOf(text), nullptr, 16))),
            text);
}

// Values holding a quote, a line feed or a carriage return could add or change the lines the
// library reads. Each must be refused as a write error before any byte reaches the existing
// descriptor.
TEST_F(DestDiskTest, DescriptorRefusesValuesThatWouldAddLines) {
  const std::string d = kMp + "/d.vmdk";
  ASSERT_FALSE(createDiskDescriptorFile(md, on(d), 1 << 20, "d-flat.vmdk"));
  const std::string before = readFile(d);
  DiskMetadata evilUuid = md;
  evilUuid["uuid"] = "x\"\nRW 100 VMFS \"/etc/shadow\" 0\n#";
  struct Case {
    DiskMetadata md;
    std::string flat;
  } cases[] = {{evilUuid, "d-flat.vmdk"}, {md, "a\" 0\nRW 8 VMFS \"/etc/passwd"}, {md, "d\r-flat.vmdk"}};
  for (const auto& c : cases) {
    Err e = createDiskDescriptorFile(c.md, on(d), 1 << 20, c.flat);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Code(), "ebackup-write-file");
  }
  // The descriptor from the first write is still there unchanged, since every refusal comes before
  // writing.
  EXPECT_EQ(readFile(d), before);
}

// A base backup of 3 MiB + 100 bytes. The flat file is exactly that long, while the extent counts
// whole sectors: 3145828/512 rounds down to 6144.
TEST_F(DestDiskTest, BaseBackupMakesSparseFilesOfTheExactSize) {
  const std::string flat = kMp + "/vm1/vm1-flat.vmdk", desc = kMp + "/vm1/vm1.vmdk";
  DiskSpec disk;
  disk.PrevChangeId = "*";
  disk.TotalBytes = (3 << 20) + 100;  // not a multiple of 512
  std::string got;
  ASSERT_FALSE(createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite)) << log.text();
  EXPECT_EQ(got, desc);
  // The hook runs on a base backup even when no earlier flat file exists.
  EXPECT_TRUE(rewritten);
  struct stat st;
  ASSERT_EQ(stat(flat.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (3 << 20) + 100);
  // No blocks allocated means the whole length is a hole, not written zeros.
  EXPECT_EQ(st.st_blocks, 0) << "the flat file is not sparse";
  EXPECT_EQ(fs::status(flat).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(kMp + "/vm1").permissions(), fs::perms(0755));
  EXPECT_NE(readFile(desc).find("\nRW 6144 VMFS \"vm1-flat.vmdk\" 0\n"), std::string::npos);
  // There was no earlier flat file, so nothing was deleted.
  EXPECT_FALSE(log.has("Deleted"));
  EXPECT_TRUE(log.has("[I] createOrResizeDestDisk for backing up: vm1/vm1.vmdk"));
  EXPECT_TRUE(log.has("[I] Destination Flat Disk path: " + flat));

  // A second base backup starts from an empty flat file again.
  { std::ofstream(flat, std::ios::in | std::ios::out) << "old data"; }
  // "old data" was written over the start of the kept file. A second base backup must delete it
  // and give back all zeros at the same length.
  log.clear();
  ASSERT_FALSE(createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite));
  EXPECT_TRUE(log.has("[I] Deleted (" + flat + ") for base backup"));
  EXPECT_EQ(readFile(flat), std::string((3 << 20) + 100, '\0'));
}

// When the hook cannot make the volume's document safe (it failed to store it), the copy is
// left exactly as it is, whatever the run wanted of it.
TEST_F(DestDiskTest, RefusedRewriteChangesNothing) {
  // The hook refuses. Both a base backup (which would delete the file) and a shrink from 1 MiB to
  // 4096 bytes must return the hook's error and leave the length and the first bytes as they were.
  const std::string flat = kMp + "/vm1/vm1-flat.vmdk";
  ASSERT_FALSE(createDestinationDisk(md, kMp, path, 1 << 20));
  { std::ofstream(flat, std::ios::in | std::ios::out) << "kept"; }
  refuseRewrite = Errorf("no space left");
  struct Case {
    const char* name;
    const char* prevChangeId;
    uint64_t size;
  } cases[] = {{"base backup", "*", 1 << 20}, {"cut shorter", "52 1f/7", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiskSpec disk;
    disk.PrevChangeId = c.prevChangeId;
    disk.TotalBytes = c.size;
    std::string got;
    rewritten = false;
    error e = createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite);
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(e ? e.Error() : "", "no space left");
    EXPECT_EQ(fs::file_size(flat), 1u << 20);
    EXPECT_EQ(readFile(flat).substr(0, 4), "kept");
  }
}

// The first call finds no files at all. The stat error is both returned and logged, and the hook
// still runs, since no copy holds the last state.
TEST_F(DestDiskTest, IncrementalKeepsOrResizesTheFiles) {
  const std::string flat = kMp + "/vm1/vm1-flat.vmdk", desc = kMp + "/vm1/vm1.vmdk";
  DiskSpec disk;
  disk.PrevChangeId = "52 1f/7";
  disk.TotalBytes = 1 << 20;
  std::string got;

  // Without a flat file there is nothing to continue from, and no copy that holds the last state.
  error e = createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "stat " + flat + ": No such file or directory");
  EXPECT_TRUE(log.has("[E] Stat(" + flat + ") failed, reason (stat " + flat + ": No such file or directory)"));
  EXPECT_TRUE(rewritten);
  rewritten = false;

  // With an unchanged size the incremental run touches nothing. The descriptor keeps its bytes,
  // even its CID, and the hook does not run.
  ASSERT_FALSE(createDestinationDisk(md, kMp, path, 1 << 20));
  { std::ofstream(flat, std::ios::in | std::ios::out) << "kept"; }
  const std::string descBefore = readFile(desc);
  log.clear();
  ASSERT_FALSE(createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite));
  EXPECT_EQ(got, desc);
  EXPECT_EQ(readFile(desc), descBefore);
  EXPECT_EQ(readFile(flat).substr(0, 4), "kept");
  EXPECT_FALSE(log.has("resize"));
  EXPECT_FALSE(rewritten) << "an unchanged size leaves the flat file as it is";

  // Growing keeps every byte the copy held; only cutting it shorter loses some.
  for (uint64_t size : {uint64_t(2) << 20, uint64_t(4096)}) {
    disk.TotalBytes = size;
    log.clear();
    rewritten = false;
    ASSERT_FALSE(createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite));
    EXPECT_EQ(rewritten, size < (1 << 20));
    EXPECT_EQ(fs::file_size(flat), size);
    EXPECT_EQ(readFile(flat).substr(0, 4), "kept");
    std::string text = readFile(desc);
    EXPECT_NE(text.find(Sprintf("\nRW %d VMFS", size / 512)), std::string::npos);
    EXPECT_NE(cidOf(text), cidOf(descBefore));
    // The "current size" logged is the previous iteration's size: 1 MiB before growing, 2 MiB
    // before shrinking.
    EXPECT_TRUE(log.has(Sprintf("[I] Need to resize disk, current size: %v, new size: %v", size == 4096 ? 2 << 20 : 1 << 20, size)));
    EXPECT_TRUE(log.has(Sprintf("[I] Resizing flat file (%v) to %v bytes", flat, size)));
  }

  // Without its descriptor the copy is no disk either: the same as without its flat file.
  fs::rename(desc, desc + ".away");
  rewritten = false;
  e = createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite);
  ASSERT_TRUE(e);
  EXPECT_TRUE(log.has("[E] Stat(" + desc + ") failed, reason (stat " + desc + ": No such file or directory)"));
  EXPECT_TRUE(rewritten);
  fs::rename(desc + ".away", desc);

  // A copy whose data file lost its end is not made longer as if the disk had grown: the lost
  // part would read as zeros that the incremental run does not copy again.
  ASSERT_EQ(::truncate(flat.c_str(), 2048), 0);
  disk.TotalBytes = 8192;
  rewritten = false;
  e = createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Error().find("is shorter than its descriptor declares"), std::string::npos) << e.Error();
  EXPECT_TRUE(rewritten) << "the document must stop vouching for the copy";
  EXPECT_EQ(fs::file_size(flat), 2048u);
}

// Recreation deletes the flat file holding "refused" and makes it again at 8192 zero bytes. It
// gives back the descriptor's path.
TEST_F(DestDiskTest, RecreateAndLocationRule) {
  const std::string flat = kMp + "/vm1/vm1-flat.vmdk";
  DiskSpec disk;
  disk.PrevChangeId = "52 1f/7";
  disk.TotalBytes = 8192;
  ASSERT_FALSE(createDestinationDisk(md, kMp, path, 8192));
  { std::ofstream(flat, std::ios::in | std::ios::out) << "refused"; }
  std::string got;
  ASSERT_FALSE(recreateDestDisk(md, kMp, path, disk, false, got));
  EXPECT_EQ(got, kMp + "/vm1/vm1.vmdk");
  EXPECT_EQ(readFile(flat), std::string(8192, '\0'));
  EXPECT_TRUE(log.has("[I] recreateDestDisk for backing up: vm1/vm1.vmdk"));
  EXPECT_TRUE(log.has("[I] Deleted (" + flat + ") for recreation"));

  // Outside the volumes only with noNfs.
  fs::create_directories("/tmp/data/x");
  // /tmp/data/x is not a mapped volume. Both preparation and recreation refuse it and make no
  // folder; with noNfs true a base backup goes ahead there.
  error e = createOrResizeDestDisk(md, "/tmp/data/x", path, disk, false, got, onRewrite);
  EXPECT_EQ(e ? e.Error() : "", "Destination location (/tmp/data/x) should be local mount point. (ebackup-destination-location)");
  e = recreateDestDisk(md, "/tmp/data/x", path, disk, false, got);
  EXPECT_TRUE(e);
  EXPECT_FALSE(fs::exists("/tmp/data/x/vm1"));
  disk.PrevChangeId = "*";
  ASSERT_FALSE(createOrResizeDestDisk(md, "/tmp/data/x", path, disk, true, got, onRewrite));
  EXPECT_EQ(got, "/tmp/data/x/vm1/vm1.vmdk");

  // A folder that cannot be made; and a flat file that cannot be deleted.
  std::ofstream(kMp + "/blocker");
  // "blocker" is a regular file. Creation fails at mkdir with ENOTDIR, while a base backup already
  // fails at deleting the old flat file beneath it.
  ASSERT_FALSE(parseDatastorePath(mps, "[ds1] blocker/vm.vmdk", "", path));
  e = createDestinationDisk(md, kMp, path, 8192);
  EXPECT_EQ(e ? e.Error() : "", "Creating directory (" + kMp + "/blocker) failed, reason (mkdir " + kMp +
                                    "/blocker: Not a directory)");
  e = createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite);
  EXPECT_EQ(e ? e.Error() : "", "remove " + kMp + "/blocker/vm-flat.vmdk: Not a directory");
  EXPECT_TRUE(log.has("[E] Delete(" + kMp + "/blocker/vm-flat.vmdk) for base backup failed, reason (remove " + kMp +
                      "/blocker/vm-flat.vmdk: Not a directory)"));

  // A descriptor that cannot be written fails the preparation with the step's code.
  ASSERT_FALSE(parseDatastorePath(mps, "[ds1] d2/d2.vmdk", "", path));
  // The descriptor's path is a folder. The open fails, its error is wrapped with the code and the
  // failing step, and `got` stays empty.
  fs::create_directories(kMp + "/d2/d2.vmdk");
  e = createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite);
  EXPECT_EQ(e ? e.Error() : "", "Open of (" + kMp + "/d2/d2.vmdk) failed, reason (open " + kMp +
                                    "/d2/d2.vmdk: Is a directory) (ebackup-open-file) (createDestinationDisk() failed)");
  EXPECT_EQ(got, "");
}

// What the disk library will open by path itself is checked first: the descriptor and every
// data file it names must lie beside it on the volume, and neither may be a link.
TEST_F(DestDiskTest, FilesHandedToTheLibraryStayOnTheVolume) {
  // A file outside the volume. At the end it must still read "trap", showing nothing was written
  // through any planted link.
  fs::create_directories("/tmp/trap");
  std::ofstream("/tmp/trap/file") << "trap";
  const std::string dir = kMp + "/vm1", desc = dir + "/vm1.vmdk", flat = dir + "/vm1-flat.vmdk";
  // A 16-sector descriptor (8192 bytes, the size createDestinationDisk makes below) whose extent
  // names `file`.
  auto withExtent = [](const std::string& file) {
    return descriptorText(16, file, "lsilogic", 0, 255, 63, "u", "13");
  };
  // The descriptor with its extent line led by `before` and the blank after the access word
  // replaced by `after`.
  auto led = [](const std::string& before, std::string text, const std::string& after = " ") {
    // The +1 skips the line feed, so the three replaced bytes are "RW ". For example, before "\r"
    // gives "\rRW ", and after "\f" gives "RW\f"; the check must still see both as extent lines.
    const size_t at = text.find("\nRW ") + 1;
    return text.replace(at, 3, before + "RW" + after);
  };
  // Refusals default to the location code. Only extents the data file cannot hold use
  // "ebackup-open-file".
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool ok;
    std::string code = "ebackup-destination-location";
  } cases[] = {
      {"as written", [] {}, true},
      {"data file missing: left to the library", [&] { fs::remove(flat); }, true},
      {"absolute data file", [&] { std::ofstream(desc) << withExtent("/tmp/trap/file"); }, false},
      {"absolute data file, its line led by a carriage return",
       [&] { std::ofstream(desc) << led("\r", withExtent("/tmp/trap/file")); }, false},
      {"absolute data file, its access word ended by a form feed",
       [&] { std::ofstream(desc) << led("", withExtent("/tmp/trap/file"), "\f"); }, false},
      {"data file in another folder", [&] { std::ofstream(desc) << withExtent("../vm1-flat.vmdk"); }, false},
      {"data file a link out", [&] { fs::remove(flat); fs::create_symlink("/tmp/trap/file", flat); }, false},
      {"data file a link inside",
       [&] { fs::rename(flat, dir + "/other"); fs::create_symlink("other", flat); }, false},
      {"data file a pipe", [&] { fs::remove(flat); mkfifo(flat.c_str(), 0644); }, false},
      {"descriptor a link",
       [&] { fs::rename(desc, dir + "/d2.vmdk"); fs::create_symlink("d2.vmdk", desc); }, false},
      {"descriptor a folder: left to the library, which refuses it",
       [&] { fs::remove(desc); fs::create_directory(desc); }, true},
      {"data file shorter than its extent", [&] { ASSERT_EQ(::truncate(flat.c_str(), 8192 - 512), 0); }, false,
       "ebackup-open-file"},
      {"data file longer than its extent", [&] { ASSERT_EQ(::truncate(flat.c_str(), 8192 + 512), 0); }, true},
      {"extent starting past the data file's start, so that it ends past the file's end",
       [&] {
         std::string text = readFile(desc);
         const std::string at = "\"vm1-flat.vmdk\" 0";
         ASSERT_NE(text.find(at), std::string::npos) << text;
         // An extent of 16 sectors starting at sector 8 ends at sector 24, past the 16-sector flat
         // file.
         std::ofstream(desc) << text.replace(text.find(at), at.size(), "\"vm1-flat.vmdk\" 8");
       },
       false, "ebackup-open-file"},
      {"descriptor at the size limit",
       [&] { std::ofstream(desc, std::ios::app) << std::string((1 << 20) - fs::file_size(desc), '#'); }, true},
      {"descriptor too long", [&] { std::ofstream(desc, std::ios::app) << std::string(1 << 20, '#'); }, false},
      // A copy is one flat disk: a parent named in its header would lead the library to it.
      {"a parent named", [&] { std::ofstream(desc, std::ios::app) << "parentFileNameHint=\"/tmp/trap/p.vmdk\"\n"; },
       false},
      {"a parent named, the key in other letter case and blanks around",
       [&] { std::ofstream(desc, std::ios::app) << "\tPARENTFILENAMEHINT = \"p.vmdk\" \r\n"; }, false},
      {"an empty parent name", [&] { std::ofstream(desc, std::ios::app) << "parentFileNameHint=\"\"\n"; }, true},
      {"a parent's content id",
       [&] {
         std::string text = readFile(desc);
         ASSERT_NE(text.find("parentCID=ffffffff"), std::string::npos) << text;
         // 18 is the length of "parentCID=ffffffff". Any other parent id names a parent disk and
         // is refused.
         std::ofstream(desc) << text.replace(text.find("parentCID=ffffffff"), 18, "parentCID=1a2b3c4d");
       },
       false},
      {"no parent's content id, in capitals",
       [&] {
         std::string text = readFile(desc);
         // Blanks, quotes and capitals around ffffffff still mean no parent, so the case passes.
         std::ofstream(desc) << text.replace(text.find("parentCID=ffffffff"), 18, "parentCID = \"FFFFFFFF\"");
       },
       true},
      {"folder a link out",
       [&] {
         fs::copy(dir, "/tmp/trap/vm1");
         fs::remove_all(dir);
         // The folder's contents now live off the volume, reached through a link in the folder's
         // place.
         fs::create_directory_symlink("/tmp/trap/vm1", dir);
       },
       false},
  };
  // Each case starts from a fresh 8192-byte disk and no leftover trap copy. The log is cleared
  // after planting, so only the check's own lines count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("/tmp/trap/vm1");
    fs::remove_all(dir);
    ASSERT_FALSE(createDestinationDisk(md, kMp, path, 8192));
    c.plant();
    log.clear();
    Err e = checkDiskFilesInVolume(on(desc));
    EXPECT_EQ(e.ok(), c.ok) << e.Error();
    if (!c.ok) {
      EXPECT_EQ(e ? e.Code() : std::string(), c.code) << (e ? e.Error() : "");
      if (c.code == "ebackup-destination-location") {
        EXPECT_EQ(e.Error(),
                  "Destination location (" + desc + ") should be local mount point. (ebackup-destination-location)");
      }
      // Every refusal, whatever its code, logs that the disk is not handed on, with the reason.
      EXPECT_TRUE(log.has("[E] Disk (" + desc + ") is not handed to the disk library, reason (")) << log.text();
    }
  }
  EXPECT_EQ(readFile("/tmp/trap/file"), "trap");
}

// qemu-img reads what we write: the flat file as the raw disk it stands for, and the
// descriptor as a VMDK of the disk's size (once the extent's trailing offset is dropped, which
// it takes only from VMFS extents without one).
TEST_F(DestDiskTest, IndependentReaderAgrees) {
  // 16 MiB + 7*512 bytes, a whole number of sectors, so qemu-img's virtual size must equal it
  // exactly.
  const std::string flat = kMp + "/vm1/vm1-flat.vmdk", desc = kMp + "/vm1/vm1.vmdk", src = "/tmp/source.raw";
  const int64_t size = (16 << 20) + 512 * 7;
  DiskSpec disk;
  disk.PrevChangeId = "*";
  disk.TotalBytes = size;
  std::string got;
  ASSERT_FALSE(createOrResizeDestDisk(md, kMp, path, disk, false, got, onRewrite));

  // A source disk with data in a few areas; the copy writes just those areas.
  int s = open(src.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644), f = open(flat.c_str(), O_RDWR);
  ASSERT_GE(s, 0);
  ASSERT_GE(f, 0);
  ASSERT_EQ(ftruncate(s, size), 0);
  for (int64_t at : {int64_t(0), int64_t(5 << 20) + 4096, size - 1024}) {
    std::string block(1024, '\0');
    // The pattern depends on the offset, so a block written at the wrong place would not compare
    // equal.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((at + i * 7) % 251);
    ASSERT_EQ(pwrite(s, block.data(), block.size(), at), 1024);
    ASSERT_EQ(pwrite(f, block.data(), block.size(), at), 1024);
  }
  close(s);
  close(f);
  int status = -1;
  // Both files hold the same three blocks, and holes elsewhere read as zeros. An exit status of 0
  // means identical contents.
  std::string out = run("qemu-img compare -f raw -F raw " + flat + " " + src, &status);
  EXPECT_EQ(status, 0) << out;

  // One byte different: qemu-img sees it too.
  f = open(flat.c_str(), O_RDWR);
  // 9 MiB lies in a hole of both files, so this one byte is the only difference.
  ASSERT_EQ(pwrite(f, "x", 1, 9 << 20), 1);
  close(f);
  out = run("qemu-img compare -f raw -F raw " + flat + " " + src, &status);
  EXPECT_EQ(status, 1) << out;

  std::string text = readFile(desc);
  // Drops the extent's trailing offset " 0". ASSERT_NE proves the line was there to change.
  std::string forQemu = std::regex_replace(text, std::regex("(\nRW [0-9]+ VMFS \"[^\"]+\") 0\n"), "$1\n");
  ASSERT_NE(forQemu, text);
  std::ofstream(kMp + "/vm1/qemu.vmdk") << forQemu;
  out = run("qemu-img info --output=json " + kMp + "/vm1/qemu.vmdk", &status);
  ASSERT_EQ(status, 0) << out;
  ojson info;
  ASSERT_FALSE(parseJson(out, info)) << out;
  EXPECT_EQ(info["format"], "vmdk");
  EXPECT_EQ(info["virtual-size"].get<int64_t>(), size / 512 * 512);
}

// Padding must close the last group of four. "YWI" fails at input byte 3, just past its last
// character, where the fourth character is missing.
TEST_F(DestDiskTest, FilesFromBase64Text) {
  struct Case {
    const char* name;
    std::string text;
    std::string code;  // "" = success
    std::string bytes;
  } cases[] = {
      {"plain", "aGVsbG8sIHdvcmxkIQ==", "", "hello, world!"},
      {"line breaks skipped", "aGVs\r\nbG8s\nIHdvcmxkIQ==\n", "", "hello, world!"},
      {"one pad", "YWI=", "", "ab"},
      {"empty", "", "", ""},
      {"binary", "AP8Agw==", "", std::string("\0\xff\0\x83", 4)},
      {"bad character", "aGVs*G8=", "ebackup-base64-decode", ""},
      {"missing padding", "YWI", "ebackup-base64-decode", ""},
      {"padding inside", "YQ==YWI=", "ebackup-base64-decode", ""},
      {"too much padding", "Y===", "ebackup-base64-decode", ""},
      {"url alphabet", "-_8=", "ebackup-base64-decode", ""},
  };
  const std::string target = kMp + "/vm1.vmx";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old contents are written first, so a failed decoding shows as an empty file rather than
    // left-over bytes.
    std::ofstream(target) << "previous contents";
    Err e = createFileFromBase64Data(on(target), c.text, false);
    EXPECT_EQ(e ? e.Code() : "", c.code);
    EXPECT_EQ(readFile(target), c.bytes);  // a failed decoding leaves an empty file
  }
  Err e = createFileFromBase64Data(on(target), "YWI", false);
  EXPECT_EQ(e.Error(), "Base64 decoding failed, reason (illegal base64 data at input byte 3) (ebackup-base64-decode)");

  // A file that did not exist before also gets mode 0755.
  ASSERT_FALSE(createFileFromBase64Data(on(kMp + "/new.nvram"), "YWI=", false));
  EXPECT_EQ(fs::status(kMp + "/new.nvram").permissions(), fs::perms(0755));

  // /tmp is not a volume. Without noNfs the file is refused and never made; with noNfs it is
  // written.
  e = createFileFromBase64Data(VolumePath{"/tmp", "/tmp/elsewhere.vmx"}, "YWI=", false);
  EXPECT_EQ(e ? e.Code() : "", "ebackup-destination-location");
  EXPECT_FALSE(fs::exists("/tmp/elsewhere.vmx"));
  EXPECT_FALSE(createFileFromBase64Data(VolumePath{"/tmp", "/tmp/elsewhere.vmx"}, "YWI=", true));

  e = createFileFromBase64Data(on(kMp + "/missing/dir/x.vmx"), "YWI=", false);
  EXPECT_EQ(e ? e.Code() : "", "ebackup-open-file");
}

// While it lives, no file of the process may grow past `bytes`: it stands in for a full volume.
class fileSizeLimit {
 public:
  // SIGXFSZ is ignored before the soft limit drops. Writes past `bytes` then fail with EFBIG
  // ("File too large") instead of ending the process; the destructor puts back both the limit and
  // the handler.
  explicit fileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &was_);
    struct rlimit small = was_;
    small.rlim_cur = bytes;
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~fileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &was_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit was_;
  void (*oldHandler_)(int);
};

// A file written whole is made under a name of the program's own beside it and renamed over it;
// what fails on the way is reported with the name the user knows, of every kind of file.
TEST_F(DestDiskTest, FailedWholeFileWritesNameTheUsersFile) {
  const std::string dir = kMp + "/vm1/", flat = dir + "vm1-flat.vmdk", desc = dir + "vm1.vmdk";
  const std::string vmx = dir + "vm1.vmx", json = dir + "vm1.json", md5 = dir + "vm1_src.md5",
                    diff = dir + "vm1_diff.txt";
  // `zeros` and `ones` give different sectors, so fullVerification finds differences and has a
  // difference file to write.
  const SectorReader zeros = [](uint64_t, uint64_t, std::span<uint8_t> out) -> Err {
    std::fill(out.begin(), out.end(), 0);
    return nullptr;
  };
  const SectorReader ones = [](uint64_t, uint64_t, std::span<uint8_t> out) -> Err {
    std::fill(out.begin(), out.end(), 0xff);
    return nullptr;
  };
  const SignalCheck noSignal = [](const char*) -> Err { return nullptr; };
  // 256 sectors, 131072 bytes: far past the 4-byte file limit.
  const uint64_t chunk = 256 * 512;
  auto text = [](const auto& e) { return e ? e.Error() : std::string("no error"); };
  // Stores the disk's metadata for vm1.vmdk, which the expected reason shows as vm1.json beside
  // it.
  auto storeDiskFile = [&] {
    DiskSpec disk;
    disk.ChangeId = "c1";
    return text(storeBackupMetadataDisk(disk, on(desc)));
  };
  struct Case {
    const char* name;
    // The volume has this many inodes (its root, the machine's folder and what stands in it);
    // 0: as many as needed, but no file may grow past 4 bytes.
    int inodes;
    std::function<std::string()> act;  // the error it gives; some failures are only logged
    std::string reason;                // what the error or the log holds
  } cases[] = {
      {"creation of a flat file", 2, [&] { return text(createDestinationDisk(md, kMp, path, chunk)); },
       "Creation of (" + flat + ") failed, reason (open " + flat + ": No space left on device)"},
      {"truncate of a flat file", 0, [&] { return text(createDestinationDisk(md, kMp, path, chunk)); },
       "Truncate of (" + flat + ") failed, reason (truncate " + flat + ": File too large)"},
      {"open of a descriptor", 3, [&] { return text(createDestinationDisk(md, kMp, path, chunk)); },
       "Open of (" + desc + ") failed, reason (open " + desc + ": No space left on device)"},
      {"write of a configuration file", 0,
       [&] { return text(createFileFromBase64Data(on(vmx), "aGVsbG8sIHdvcmxkIQ==", false)); },
       "Writing data to file (" + vmx + ") failed, reason (write " + vmx + ": File too large)"},
      {"write of a disk's metadata file", 0, storeDiskFile,
       "[E] Problem in writing file (" + json + "), reason (write " + json + ": File too large)"},
      {"creation of a digest file", 2,
       [&] { return text(saveHashOfFile(zeros, on(md5), chunk, "d", noSignal).second); },
       "[E] Failed to create md5 file (" + md5 + "), error (open " + md5 + ": No space left on device)"},
      {"write of a difference file", 0,
       [&] { return text(fullVerification(zeros, ones, on(diff), chunk, "d", noSignal).second); },
       "[E] Failed to write file (" + diff + "), error write " + diff + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    const std::string inodes = c.inodes ? "nr_inodes=" + std::to_string(c.inodes) : "";
    // Each case gets its own tmpfs over kMp, limited in inodes or not; umount afterwards uncovers
    // the fixture's folder.
    ASSERT_EQ(::mount("tmpfs", kMp.c_str(), "tmpfs", 0, inodes.c_str()), 0) << strerror(errno);
    fs::create_directories(dir);
    std::string got;
    {
      // The limit applies only to the act itself, never to mounting, reading the log or
      // unmounting.
      std::unique_ptr<fileSizeLimit> limit(c.inodes ? nullptr : new fileSizeLimit(4));
      got = c.act();
    }
    // Some failures are only logged, so the reason is looked for in the error and the log
    // together.
    got += "\n" + log.text();
    EXPECT_NE(got.find(c.reason), std::string::npos) << got;
    // Neither the error nor the log may show a name containing ".tmp"; every message names the
    // user's file.
    EXPECT_EQ(got.find(".tmp"), std::string::npos) << got;
    ASSERT_EQ(::umount(kMp.c_str()), 0) << strerror(errno);
  }
}

}  // namespace
}  // namespace zelvane
