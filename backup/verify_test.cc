/*
 * Exercises the verification of a disk's copy: the selection of machines from md5SumVM text, the
 * walk of a disk in chunks of 256 sectors, the chunked comparison and digest functions fed by
 * in-memory disks through SectorReader callbacks, the sweep of ".nfs" files, and verifyDisk itself
 * against two flat disks of the simulated library. The fixture builds the job and both disks anew
 * for each test. Fields of spec_ and conf_ changed in a test body still reach verifyDisk, because
 * the job was made from pointers to them. Signal checks are callbacks that return the job error to
 * stop with, or null to go on.
 */
#include "backup/verify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/job.h"
#include "backup/verify_disk.h"
#include "vddk/testing.h"

namespace zelvane {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvane-verify-XXXXXX").string();
    // mkdtemp fills the trailing X's of the template in place, which is why the writable buffer of
    // tmpl is passed.
    path_ = mkdtemp(tmpl.data());
  }
  // Removes the folder with everything a test left in it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // A file of the folder, which plays the volume.
  VolumePath at(const std::string& name) const { return VolumePath{path_, path_ + "/" + name}; }

 private:
  std::string path_;
};

// Reads the whole file as bytes, so digest and difference files can be compared exactly, with no
// newline added.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A disk held in memory; reads of the sector `failAt` fail.
struct MemDisk {
  std::vector<uint8_t> bytes;
  // The default lies past any sector a test disk has, so reads fail only where a test sets it.
  uint64_t failAt = UINT64_MAX;
  // Counts every call of the reader, failed ones included, so tests can tell how many chunks were
  // read.
  int reads = 0;

  SectorReader reader() {
    // The reader keeps a pointer to this MemDisk, so the disk must outlive it, and later changes
    // to reads are seen through it; a copied MemDisk gives readers of its own buffer.
    return [this](uint64_t start, uint64_t count, std::span<uint8_t> out) -> Err {
      ++reads;
      // A read fails when the failing sector lies anywhere in [start, start + count), so one bad
      // sector fails its whole chunk.
      if (failAt >= start && failAt < start + count) return NewErr("evddk-1", "read failed");
      // Copies count sectors of 512 bytes, beginning at sector start.
      std::copy_n(bytes.begin() + start * 512, count * 512, out.begin());
      return nullptr;
    };
  }
};

MemDisk patternDisk(uint64_t sectors) {
  MemDisk d;
  d.bytes.resize(sectors * 512);
  // Adding the sector index keeps sectors apart: 512 * 7 is a multiple of 256, so without it every
  // sector would hold the same bytes; with it byte 0 is 0 and byte 512 is 1.
  for (size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
  return d;
}

// A signal check that never stops the work.
const SignalCheck noSignal = [](const char*) -> Err { return nullptr; };

TEST(VerifySelection, Md5SumVMValues) {
  // Values are upper-cased and split after each colon, the colon staying with the element before
  // it; a trailing colon leaves an empty last element, and a value without a colon keeps its case.
  EXPECT_EQ(parseMD5SumVMs("web:db"), (std::vector<std::string>{"WEB:", "DB"}));
  EXPECT_EQ(parseMD5SumVMs("a:b:"), (std::vector<std::string>{"A:", "B:", ""}));
  EXPECT_EQ(parseMD5SumVMs("Web"), (std::vector<std::string>{"Web"}));
  // Upper-casing covers non-ASCII letters: ö becomes Ö, while ß stays as it is.
  EXPECT_EQ(parseMD5SumVMs("web:größe"), (std::vector<std::string>{"WEB:", "GRÖßE"}));
  // md5VMsLiteral prints the list as a Go slice literal.
  EXPECT_EQ(md5VMsLiteral(parseMD5SumVMs("web:db")), "[]string{\"WEB:\", \"DB\"}");

  struct Case {
    const char* value;
    const char* vm;
    bool selected;
  } cases[] = {
      {"*", "anything", true},     {"web:db", "db", true},  {"web:db", "DB", true},
      {"web:db", "we", true},      {"web:db", "dbx", false}, {"Web", "web", true},
      {"Web", "WEB", true},        {"Web", "eb", true},     {"Web", "webserver", false},
      {"db01", "DB01", true},      {"db01", "db02", false},
      // Names of machines are not only ASCII.
      {"größe", "GRÖßE", true},    {"web:größe", "Größe", true}, {"web:größe", "grösse", false},
  };
  // The cases select a machine when its name, in any letter case, occurs within an element of the
  // value, and "*" selects every name; "dbx" and "webserver" are longer than any element, and
  // "grösse" fails because ss is not ß.
  for (const auto& c : cases) EXPECT_EQ(isMd5Selected(c.value, c.vm), c.selected) << c.value << " / " << c.vm;
}

TEST(VerifyWalk, WholeDiskInChunksThenTheRest) {
  struct Case {
    uint64_t totalBytes;
    uint64_t pieces;
    uint64_t lastStart, lastCount;
    bool lastFull;
  } cases[] = {
      {1ull << 30, 8192, 2097152 - 256, 256, true},
      {(1ull << 30) + 512, 8193, 2097152, 1, false},
      {1000, 1, 0, 1, false},  // whole sectors only
      {0, 0, 0, 0, false},
  };
  // 1 GiB is 2097152 sectors: 8192 full chunks of 256 sectors, the last starting at 2096896; 512
  // more bytes add one short piece of one sector at 2097152; 1000 bytes make one sector, the 488
  // bytes past it never visited; zero bytes visit nothing.
  for (const auto& c : cases) {
    uint64_t n = 0, lastStart = 0, lastCount = 0;
    bool lastFull = false;
    // The callback gets the start sector, the sector count and whether the piece is a full chunk;
    // each call here returns true.
    forEachVerifyPiece(c.totalBytes, [&](uint64_t s, uint64_t k, bool full) {
      ++n, lastStart = s, lastCount = k, lastFull = full;
      return true;
    });
    EXPECT_EQ(n, c.pieces) << c.totalBytes;
    EXPECT_EQ(lastStart, c.lastStart) << c.totalBytes;
    EXPECT_EQ(lastCount, c.lastCount) << c.totalBytes;
    EXPECT_EQ(lastFull, c.lastFull) << c.totalBytes;
  }
}

TEST(FullVerification, ListsEachDifferingPieceOnOneLine) {
  TempDir dir;
  // 769 sectors walk as 0:256, 256:256, 512:256 and 768:1; dst is a copy of src, so the two
  // readers read separate buffers.
  MemDisk src = patternDisk(3 * 256 + 1), dst = src;
  dst.bytes[256 * 512 + 17] ^= 1;        // second chunk
  dst.bytes[(3 * 256) * 512 + 511] ^= 1;  // the last piece of one sector
  auto [equal, err] = fullVerification(src.reader(), dst.reader(), dir.at("diff.txt"), src.bytes.size(), "d", noSignal);
  EXPECT_FALSE(err);
  EXPECT_FALSE(equal);
  // Each differing piece is written as start:count followed by a comma; the equal first and third
  // chunks leave no entry.
  EXPECT_EQ(slurp(dir / "diff.txt"), "256:256,768:1,");

  auto [same, err2] = fullVerification(src.reader(), src.reader(), dir.at("diff.txt"), src.bytes.size(), "d", noSignal);
  EXPECT_TRUE(same);
  EXPECT_FALSE(err2);
  EXPECT_EQ(slurp(dir / "diff.txt"), "");  // rewritten, not appended to
}

TEST(FullVerification, ReadFailureEndsWithoutErrorAndSignalStopsBeforeReading) {
  TempDir dir;
  MemDisk src = patternDisk(3 * 256), dst = src;
  dst.bytes[0] ^= 1;
  dst.bytes[2 * 256 * 512] ^= 1;
  // Sector 300 lies in the second chunk (sectors 256 to 511), so that chunk's read fails and the
  // comparison stops there without an error, after listing the differing first chunk.
  dst.failAt = 300;  // the second chunk
  auto [equal, err] = fullVerification(src.reader(), dst.reader(), dir.at("diff.txt"), src.bytes.size(), "d", noSignal);
  EXPECT_FALSE(err);
  EXPECT_FALSE(equal);
  EXPECT_EQ(slurp(dir / "diff.txt"), "0:256,");  // the third chunk is never compared

  Err term = NewErr("ebackup-terminated", "The job is terminated.");
  std::string during;
  // Counting restarts so the signal case can show that no read happened.
  src.reads = 0;
  // The check is asked before any read, named "fullverification", and its error comes back as the
  // result.
  auto [eq2, err2] = fullVerification(src.reader(), src.reader(), dir.at("diff.txt"), src.bytes.size(), "d",
                                      [&](const char* w) {
                                        during = w;
                                        return term;
                                      });
  EXPECT_TRUE(err2.same(term));
  EXPECT_EQ(during, "fullverification");
  EXPECT_EQ(src.reads, 0);

  auto [eq3, err3] = fullVerification(src.reader(), dst.reader(), dir.at("missing/diff.txt"), 512, "d", noSignal);
  EXPECT_FALSE(err3);  // no difference file: nothing compared, no error
}

TEST(SaveHashOfFile, DigestMatchesMd5sumAndSignalLeavesTheFileEmpty) {
  TempDir dir;
  // 515 sectors: two full chunks and a last piece of three sectors.
  MemDisk disk = patternDisk(2 * 256 + 3);
  std::ofstream(dir / "raw", std::ios::binary).write(reinterpret_cast<const char*>(disk.bytes.data()), disk.bytes.size());
  std::string expected;
  // md5sum's output begins with the 32 hex characters of the digest; only those are kept.
  if (FILE* p = popen(("md5sum " + (dir / "raw")).c_str(), "r")) {
    char line[128] = {};
    if (fgets(line, sizeof line, p)) expected.assign(line, 32);
    pclose(p);
  }
  // Stops here if md5sum could not be run or printed nothing.
  ASSERT_EQ(expected.size(), 32u);

  auto [digest, err] = saveHashOfFile(disk.reader(), dir.at("d_src.md5"), disk.bytes.size(), "d", noSignal);
  EXPECT_FALSE(err);
  EXPECT_EQ(digest, expected);
  // The digest file holds the 32 characters with no newline.
  EXPECT_EQ(slurp(dir / "d_src.md5"), expected);

  // A signal before the second chunk: one chunk read, nothing written.
  Err term = NewErr("ebackup-terminated", "The job is terminated.");
  int checks = 0;
  disk.reads = 0;
  auto [none, sig] = saveHashOfFile(disk.reader(), dir.at("d_src.md5"), disk.bytes.size(), "d",
                                    [&](const char* during) -> Err {
                                      EXPECT_STREQ(during, "md5sum");
                                      return ++checks == 2 ? term : nullptr;
                                    });
  EXPECT_TRUE(sig.same(term));
  EXPECT_EQ(none, "");
  EXPECT_EQ(disk.reads, 1);
  // The digest written by the first call is gone: the file is left empty.
  EXPECT_EQ(slurp(dir / "d_src.md5"), "");

  // A read failure in the second chunk: the digest covers the first chunk only.
  disk.failAt = 256;
  auto [partial, err2] = saveHashOfFile(disk.reader(), dir.at("d_dst.md5"), disk.bytes.size(), "d", noSignal);
  EXPECT_FALSE(err2);
  MemDisk first;
  first.bytes.assign(disk.bytes.begin(), disk.bytes.begin() + 256 * 512);
  // The expected partial digest comes from a 256-sector disk holding the same first chunk, hashed
  // the same way.
  EXPECT_EQ(partial, saveHashOfFile(first.reader(), dir.at("first.md5"), first.bytes.size(), "d", noSignal).first);
  EXPECT_NE(partial, digest);

  // No digest file: nothing is read.
  disk.reads = 0;
  EXPECT_EQ(saveHashOfFile(disk.reader(), dir.at("missing/x.md5"), disk.bytes.size(), "d", noSignal).first, "");
  EXPECT_EQ(disk.reads, 0);
}

TEST(VerifyChecks, SweepRemovesNfsFilesInNameOrder) {
  TempDir dir;
  // Only names beginning with lower-case ".nfs" are swept, so ".NFS0003" and the disk file stay;
  // creating them out of name order tests the order of removal and reports.
  for (const char* n : {".nfs0002", "disk.vmdk", ".nfs0001", ".NFS0003"}) std::ofstream(dir / n) << "x";
  std::vector<std::string> uploaded;
  EXPECT_FALSE(
      sweepNfsTemporaryFiles(VolumePath{dir.path(), dir.path()}, [&](const std::string& m) { uploaded.push_back(m); }));
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(uploaded[0], "Temporary file .nfs0001 exists in " + dir.path() + ", let's remove it.");
  EXPECT_EQ(uploaded[1], "Temporary file .nfs0002 exists in " + dir.path() + ", let's remove it.");
  EXPECT_FALSE(std::filesystem::exists(dir / ".nfs0001"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".nfs0002"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".NFS0003"));
  EXPECT_TRUE(std::filesystem::exists(dir / "disk.vmdk"));

  // A missing folder gives an error whose description names the folder and whose code holds the
  // system's error text.
  Err e = sweepNfsTemporaryFiles(dir.at("gone"), [](const std::string&) {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Desc(), "Open directory (" + (dir / "gone") + ") failed");
  EXPECT_NE(e.Code().find("No such file or directory"), std::string::npos);
}

// One disk's copy on a volume folder and its source, both flat disks of 1 MiB of the same
// random data, opened through local-file connections of the simulated library; the job is a
// standalone backup of machine "vm1".
class VerifyDisk : public ::testing::Test {
 protected:
  // 1 MiB is 2048 sectors, the extent size the rewritten descriptor must show.
  static constexpr uint64_t kBytes = 1 << 20;

  void SetUp() override {
    // The captured log is printed if the simulated library fails to start.
    ASSERT_FALSE(sim_.Start()) << vddk::testing::LogCapture::Get().Dump();
    // Local-file connections; the second element of each returned pair is ignored.
    std::tie(srcConn_, std::ignore) = vddk::NewHostedConn(nullptr);
    std::tie(dstConn_, std::ignore) = vddk::NewHostedConn(nullptr);
    ASSERT_TRUE(srcConn_ && dstConn_);
    // The same data goes into both flat files, so source and copy compare equal unless a test
    // changes them.
    const std::string data = vddk::testing::randomBytes(kBytes, 5);
    // makeFlatDisk returns the descriptor's path: source_ is opened as the snapshot, and copy_ is
    // the descriptor at vol/vm1/d.vmdk, where the source path "[ds1] vm1/d.vmdk" and the mount
    // point of ds1 lead.
    source_ = vddk::testing::makeFlatDisk(dir_ / "src", "d", kBytes);
    vddk::testing::pwriteFile(dir_ / "src/d-flat.vmdk", 0, data);
    copy_ = vddk::testing::makeFlatDisk(dir_ / "vol/vm1", "d", kBytes);
    vddk::testing::pwriteFile(dir_ / "vol/vm1/d-flat.vmdk", 0, data);

    spec_.Source.VmName = "vm1";
    DiskSpec d;
    d.SourcePath = "[ds1] vm1/d.vmdk";
    d.SnapshotPath = source_;
    d.TotalBytes = kBytes;
    spec_.Disks = {d};
    // No retries, so a disk that cannot be opened fails at once.
    conf_.DiskOpenRetryTimes = 0;
    conf_.DiskOpenRetryInterval = 1;
    conf_.DiskOpenTimeoutSec = 30;
    auto [job, err] = NewBackup(&spec_, &conf_, true, nullptr);
    ASSERT_FALSE(err);
    job_ = std::move(job);
    // Setup's log lines are dropped, so tests see only what verification logged.
    vddk::testing::LogCapture::Get().Clear();
  }
  void TearDown() override {
    vddk::testing::LogCapture::Get().Clear();
    // The job is closed before the connections it used.
    if (job_) job_->Close();
    if (srcConn_) srcConn_->Close();
    if (dstConn_) dstConn_->Close();
  }

  Err verify(bool noNfs) {
    // The source metadata from which a missing descriptor is written again; adapterType shows up
    // there as ddb.adapterType.
    const DiskMetadata metadata = {{"adapterType", "lsilogic"},
                                   {"uuid", "60 00 c2 9a 4b 1e 8d 2f-71 0c 55 e3 92 aa 10 4f"},
                                   {"virtualHWVersion", "14"}};
    // Open flags 0, disk 0, and one mount point: datastore ds1 mapped to the vol folder.
    return verifyDisk(*dynamic_cast<backupImpl*>(job_.get()), srcConn_.get(), dstConn_.get(), 0, metadata,
                      {{"ds1", MountInfo{dir_ / "vol"}}}, 0, noNfs);
  }
  std::string folder() { return dir_ / "vol/vm1"; }
  // lstat, so a link counts as present even when its target is missing.
  bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }

  vddk::testing::TempDir dir_;
  vddk::testing::SimLibrary sim_;
  vddk::ConnPtr srcConn_, dstConn_;
  std::string source_, copy_;
  BackupSpec spec_;
  Config conf_;
  std::unique_ptr<BackupJob> job_;
};

// A machine that neither list selects gets no comparison, but its missing descriptor is written
// again and the temporary files of its folder are swept.
TEST_F(VerifyDisk, UnselectedMachineStillGetsTheDescriptorCheckAndTheSweep) {
  // Only the descriptor is removed; the flat file stays. With both lists empty by default, no
  // digest or difference file is made.
  std::filesystem::remove(copy_);
  std::ofstream(folder() + "/.nfs0001") << "x";
  EXPECT_FALSE(verify(true));
  const std::string desc = vddk::testing::readFile(copy_);
  EXPECT_NE(desc.find("RW 2048 VMFS \"d-flat.vmdk\" 0\n"), std::string::npos) << desc;
  EXPECT_NE(desc.find("ddb.adapterType = \"lsilogic\"\n"), std::string::npos) << desc;
  EXPECT_FALSE(exists(folder() + "/.nfs0001"));
  EXPECT_FALSE(exists(folder() + "/d_src.md5"));
  EXPECT_FALSE(exists(folder() + "/vm1d_fullverify_diff_sec.txt"));
  EXPECT_TRUE(vddk::testing::LogCapture::Get().Has("[I] Verified destination disk: " + copy_));
}

// The location rule is checked after both comparisons have run.
TEST_F(VerifyDisk, CopyOutsideTheVolumesFailsAfterTheComparisons) {
  // Unlike the tests that succeed, this one passes noNfs false; "*" selects every machine for
  // digests and "VM1" names vm1 for the full comparison.
  conf_.MD5SumVM = "*";
  conf_.FullverificationVM = "VM1";
  Err e = verify(false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "ebackup-destination-location");
  EXPECT_EQ(e.Desc(), "Destination location (" + (dir_ / "vol") + ") should be local mount point.");
  // The digest and difference files exist although the result is the location error.
  EXPECT_EQ(vddk::testing::readFile(folder() + "/d_src.md5").size(), 32u);
  EXPECT_EQ(vddk::testing::readFile(folder() + "/d_dst.md5"), vddk::testing::readFile(folder() + "/d_src.md5"));
  EXPECT_TRUE(exists(folder() + "/vm1d_fullverify_diff_sec.txt"));
  EXPECT_FALSE(vddk::testing::LogCapture::Get().Has("Verified destination disk"));
}

// The machine named for the full comparison is found whatever the case of its letters.
TEST_F(VerifyDisk, FullComparisonForTheNamedMachineInAnyLetterCase) {
  spec_.Source.VmName = "Größe";
  conf_.FullverificationVM = "GRÖßE";
  EXPECT_FALSE(verify(true));
  // The difference file's name is the machine name followed by the disk name "d".
  EXPECT_TRUE(exists(folder() + "/Größed_fullverify_diff_sec.txt"));
  auto& log = vddk::testing::LogCapture::Get();
  EXPECT_EQ(log.Matching("[I] Start full verification of ([ds1] vm1/d.vmdk) vs (" + copy_ + ")").size(), 1u);
}

// A source that the MD5 step cannot open (it is locked then) still gets the full comparison,
// which opens it; the MD5 step's error is the result.
TEST_F(VerifyDisk, Md5StepThatCannotOpenStillLeadsToTheFullComparisonAndGivesTheResult) {
  conf_.MD5SumVM = "vm1";
  // A lock folder beside the source makes the simulated library refuse to open it.
  std::filesystem::create_directory(source_ + ".lck");
  // When the MD5 step logs its open failure, the lock is removed, so the comparison that follows
  // can open the source.
  vddk::testing::LogCapture::Get().OnLine([this](const vddk::testing::LogCapture::Line& l) {
    if (l.text.rfind("[E] Error in opening source disk (", 0) == 0) std::filesystem::remove(source_ + ".lck");
  });
  Err e = verify(true);
  ASSERT_TRUE(e);
  // The MD5 step's open error is the result, though the full comparison after it succeeded.
  EXPECT_EQ(e.Code(), "evddk-15");
  auto& log = vddk::testing::LogCapture::Get();
  EXPECT_EQ(log.Matching("[I] Start full verification of ([ds1] vm1/d.vmdk) vs (" + copy_ + ")").size(), 1u)
      << log.Dump();
  EXPECT_EQ(vddk::testing::readFile(folder() + "/vm1d_fullverify_diff_sec.txt"), "") << "the comparison found no difference";
  EXPECT_TRUE(exists(folder() + "/vm1d_fullverify_diff_sec.txt"));
  EXPECT_FALSE(exists(folder() + "/d_src.md5"));
  EXPECT_FALSE(log.Has("Verified destination disk"));
}

// A descriptor that is there but cannot be read, cannot be examined, or cannot be written again.
TEST_F(VerifyDisk, DescriptorFailures) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::function<void(const Err&)> check;
  } cases[] = {
      {"a socket cannot be opened",
       [](const std::string& desc) {
         // A bound Unix socket leaves a socket file at the descriptor's path: it exists but cannot
         // be opened as a file.
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         // snprintf copies the path into sun_path with its terminating NUL.
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", desc.c_str());
         EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << desc;
         ::close(s);
       },
       [this](const Err& e) {
         EXPECT_EQ(e.Code(), "ebackup-open-file");
         EXPECT_EQ(e.Desc().rfind("Open of (" + copy_ + ") failed, reason (", 0), 0u) << e.Desc();
       }},
      // A descriptor that is a link is neither examined through it nor written again through it.
      {"a link in a circle cannot be examined",
       [](const std::string& desc) { std::filesystem::create_symlink(desc, desc); },
       [this](const Err& e) {
         EXPECT_EQ(e.Desc(), "Stat(" + copy_ + ") faile");
         EXPECT_NE(e.Code().find("symbolic link refused"), std::string::npos) << e.Code();
       }},
      {"a link to a missing place is not written through",
       [this](const std::string& desc) { std::filesystem::create_symlink(dir_ / "gone.vmdk", desc); },
       [this](const Err& e) {
         EXPECT_EQ(e.Desc(), "Stat(" + copy_ + ") faile");
         EXPECT_NE(e.Code().find("symbolic link refused"), std::string::npos) << e.Code();
         // The link's target was not created, so nothing was written through the link.
         EXPECT_FALSE(exists(dir_ / "gone.vmdk"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing copy_ also removes what the previous case left there, so each case starts with no
    // descriptor.
    std::filesystem::remove(copy_);
    c.prepare(copy_);
    Err e = verify(true);
    ASSERT_TRUE(e);
    c.check(e);
    EXPECT_FALSE(vddk::testing::LogCapture::Get().Has("Verified destination disk"));
  }
}

}  // namespace
}  // namespace zelvane
