#include "backup/verify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelvane {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvane-verify-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A disk held in memory; reads of the sector `failAt` fail.
struct MemDisk {
  std::vector<uint8_t> bytes;
  uint64_t failAt = UINT64_MAX;
  int reads = 0;

  SectorReader reader() {
    return [this](uint64_t start, uint64_t count, std::span<uint8_t> out) -> Err {
      ++reads;
      if (failAt >= start && failAt < start + count) return NewErr("evddk-1", "read failed");
      std::copy_n(bytes.begin() + start * 512, count * 512, out.begin());
      return nullptr;
    };
  }
};

MemDisk patternDisk(uint64_t sectors) {
  MemDisk d;
  d.bytes.resize(sectors * 512);
  for (size_t i = 0; i < d.bytes.size(); ++i) d.bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
  return d;
}

const SignalCheck noSignal = [](const char*) -> Err { return nullptr; };

TEST(VerifySelection, Md5SumVMValues) {
  EXPECT_EQ(parseMD5SumVMs("web:db"), (std::vector<std::string>{"WEB:", "DB"}));
  EXPECT_EQ(parseMD5SumVMs("a:b:"), (std::vector<std::string>{"A:", "B:", ""}));
  EXPECT_EQ(parseMD5SumVMs("Web"), (std::vector<std::string>{"Web"}));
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
  };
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
  for (const auto& c : cases) {
    uint64_t n = 0, lastStart = 0, lastCount = 0;
    bool lastFull = false;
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
  MemDisk src = patternDisk(3 * 256 + 1), dst = src;
  dst.bytes[256 * 512 + 17] ^= 1;        // second chunk
  dst.bytes[(3 * 256) * 512 + 511] ^= 1;  // the last piece of one sector
  auto [equal, err] = fullVerification(src.reader(), dst.reader(), dir / "diff.txt", src.bytes.size(), "d", noSignal);
  EXPECT_FALSE(err);
  EXPECT_FALSE(equal);
  EXPECT_EQ(slurp(dir / "diff.txt"), "256:256,768:1,");

  auto [same, err2] = fullVerification(src.reader(), src.reader(), dir / "diff.txt", src.bytes.size(), "d", noSignal);
  EXPECT_TRUE(same);
  EXPECT_FALSE(err2);
  EXPECT_EQ(slurp(dir / "diff.txt"), "");  // rewritten, not appended to
}

TEST(FullVerification, ReadFailureEndsWithoutErrorAndSignalStopsBeforeReading) {
  TempDir dir;
  MemDisk src = patternDisk(3 * 256), dst = src;
  dst.bytes[0] ^= 1;
  dst.bytes[2 * 256 * 512] ^= 1;
  dst.failAt = 300;  // the second chunk
  auto [equal, err] = fullVerification(src.reader(), dst.reader(), dir / "diff.txt", src.bytes.size(), "d", noSignal);
  EXPECT_FALSE(err);
  EXPECT_FALSE(equal);
  EXPECT_EQ(slurp(dir / "diff.txt"), "0:256,");  // the third chunk is never compared

  Err term = NewErr("ebackup-terminated", "The job is terminated.");
  std::string during;
  src.reads = 0;
  auto [eq2, err2] = fullVerification(src.reader(), src.reader(), dir / "diff.txt", src.bytes.size(), "d",
                                      [&](const char* w) {
                                        during = w;
                                        return term;
                                      });
  EXPECT_TRUE(err2.same(term));
  EXPECT_EQ(during, "fullverification");
  EXPECT_EQ(src.reads, 0);

  auto [eq3, err3] = fullVerification(src.reader(), dst.reader(), dir / "missing/diff.txt", 512, "d", noSignal);
  EXPECT_FALSE(err3);  // no difference file: nothing compared, no error
}

TEST(SaveHashOfFile, DigestMatchesMd5sumAndSignalLeavesTheFileEmpty) {
  TempDir dir;
  MemDisk disk = patternDisk(2 * 256 + 3);
  std::ofstream(dir / "raw", std::ios::binary).write(reinterpret_cast<const char*>(disk.bytes.data()), disk.bytes.size());
  std::string expected;
  if (FILE* p = popen(("md5sum " + (dir / "raw")).c_str(), "r")) {
    char line[128] = {};
    if (fgets(line, sizeof line, p)) expected.assign(line, 32);
    pclose(p);
  }
  ASSERT_EQ(expected.size(), 32u);

  auto [digest, err] = saveHashOfFile(disk.reader(), dir / "d_src.md5", disk.bytes.size(), "d", noSignal);
  EXPECT_FALSE(err);
  EXPECT_EQ(digest, expected);
  EXPECT_EQ(slurp(dir / "d_src.md5"), expected);

  // A signal before the second chunk: one chunk read, nothing written.
  Err term = NewErr("ebackup-terminated", "The job is terminated.");
  int checks = 0;
  disk.reads = 0;
  auto [none, sig] = saveHashOfFile(disk.reader(), dir / "d_src.md5", disk.bytes.size(), "d",
                                    [&](const char* during) -> Err {
                                      EXPECT_STREQ(during, "md5sum");
                                      return ++checks == 2 ? term : nullptr;
                                    });
  EXPECT_TRUE(sig.same(term));
  EXPECT_EQ(none, "");
  EXPECT_EQ(disk.reads, 1);
  EXPECT_EQ(slurp(dir / "d_src.md5"), "");

  // A read failure in the second chunk: the digest covers the first chunk only.
  disk.failAt = 256;
  auto [partial, err2] = saveHashOfFile(disk.reader(), dir / "d_dst.md5", disk.bytes.size(), "d", noSignal);
  EXPECT_FALSE(err2);
  MemDisk first;
  first.bytes.assign(disk.bytes.begin(), disk.bytes.begin() + 256 * 512);
  EXPECT_EQ(partial, saveHashOfFile(first.reader(), dir / "first.md5", first.bytes.size(), "d", noSignal).first);
  EXPECT_NE(partial, digest);

  // No digest file: nothing is read.
  disk.reads = 0;
  EXPECT_EQ(saveHashOfFile(disk.reader(), dir / "missing/x.md5", disk.bytes.size(), "d", noSignal).first, "");
  EXPECT_EQ(disk.reads, 0);
}

TEST(VerifyChecks, SweepRemovesNfsFilesInNameOrder) {
  TempDir dir;
  for (const char* n : {".nfs0002", "disk.vmdk", ".nfs0001", ".NFS0003"}) std::ofstream(dir / n) << "x";
  std::vector<std::string> uploaded;
  EXPECT_FALSE(sweepNfsTemporaryFiles(dir.path(), [&](const std::string& m) { uploaded.push_back(m); }));
  ASSERT_EQ(uploaded.size(), 2u);
  EXPECT_EQ(uploaded[0], "Temporary file .nfs0001 exists in " + dir.path() + ", let's remove it.");
  EXPECT_EQ(uploaded[1], "Temporary file .nfs0002 exists in " + dir.path() + ", let's remove it.");
  EXPECT_FALSE(std::filesystem::exists(dir / ".nfs0001"));
  EXPECT_FALSE(std::filesystem::exists(dir / ".nfs0002"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".NFS0003"));
  EXPECT_TRUE(std::filesystem::exists(dir / "disk.vmdk"));

  Err e = sweepNfsTemporaryFiles(dir / "gone", [](const std::string&) {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Desc(), "Open directory (" + (dir / "gone") + ") failed");
  EXPECT_NE(e.Code().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace zelvane
