#include "backup/volume_path.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "backup/fsutil.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every entry below `dir` with its content ("->target" for a link), in one text.
std::string snapshot(const std::string& dir) {
  std::string out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out += e.path().string() + "=";
    out += e.is_symlink() ? "->" + fs::read_symlink(e.path()).string() : e.is_directory() ? "/" : slurp(e.path());
    out += "\n";
  }
  return out;
}

// A volume beside a trap folder that nothing may reach, and links planted on the volume:
//   vol/in/file          a file inside
//   vol/inlink -> in     a folder link that stays inside
//   vol/leafin -> in/file
//   vol/up -> ../trap    a folder link that climbs out
//   vol/abs -> <trap>    an absolute folder link
//   vol/leafout -> ../trap/secret, vol/leafabs -> <trap>/secret
class VolumePathTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zelvane-volpath-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    vol = base + "/vol";
    trap = base + "/trap";
    fs::create_directories(vol + "/in");
    fs::create_directories(trap);
    std::ofstream(vol + "/in/file") << "inside";
    std::ofstream(trap + "/secret") << "trap";
    fs::create_directory_symlink("in", vol + "/inlink");
    fs::create_symlink("in/file", vol + "/leafin");
    fs::create_directory_symlink("../trap", vol + "/up");
    fs::create_directory_symlink(trap, vol + "/abs");
    fs::create_symlink("../trap/secret", vol + "/leafout");
    fs::create_symlink(trap + "/secret", vol + "/leafabs");
    trapBefore = snapshot(trap);
  }
  void TearDown() override {
    EXPECT_EQ(snapshot(trap), trapBefore) << "the trap folder changed";
    fs::remove_all(base);
  }
  VolumePath at(const std::string& rel) const { return VolumePath{vol, vol + "/" + rel}; }

  std::string base, vol, trap, trapBefore;
};

TEST(VolumePathText, RelativeToRoot) {
  struct {
    std::string root, path;
    bool ok;
    std::string rel;
  } cases[] = {
      {"/voririr/voririr_x", "/voririr/voririr_x/vm1/vm1.vmdk", true, "vm1/vm1.vmdk"},
      {"/voririr/voririr_x/", "/voririr/voririr_x//vm1/./a/../vm1.vmx", true, "vm1/vm1.vmx"},
      {"/voririr/voririr_x", "/voririr/voririr_x", true, "."},
      {"/voririr/voririr_x", "/voririr/voririr_x/../voririr_y/f", false, ""},
      {"/voririr/voririr_x", "/voririr/voririr_xy/f", false, ""},
      {"/", "/etc/x", true, "etc/x"},
      {"data/x", "data/x/f", true, "f"},
      {"data/x", "data/x/../../f", false, ""},
      {".", "f/g", true, "f/g"},
      {".", "../f", false, ""},
      {"", "f", false, ""},
      {"/m", std::string("/m/a\0/../../etc/x", 17), false, ""},
      {"/m", "/m/a\nb", false, ""},
      {std::string("/m\0x", 4), "/m/f", false, ""},
  };
  for (const auto& c : cases) {
    std::string rel;
    EXPECT_EQ(relativeToRoot(VolumePath{c.root, c.path}, rel), c.ok) << c.root << " | " << c.path;
    if (c.ok) {
      EXPECT_EQ(rel, c.rel) << c.path;
    }
  }
  EXPECT_EQ(printablePath("/m/a b"), "/m/a b");
  EXPECT_EQ(printablePath(std::string("/m/a\0b\n", 7)), "\"/m/a\\x00b\\n\"");
}

TEST_F(VolumePathTest, WritesStayOnTheVolumeAndNeverFollowALastLink) {
  struct {
    std::string rel;
    int errnum;  // 0: written
    std::string reason;
  } cases[] = {
      {"in/new", 0, ""},
      {"inlink/new2", 0, ""},  // a folder link inside the volume still works
      {"up/secret", EXDEV, "leads out of its volume"},
      {"abs/secret", EXDEV, "leads out of its volume"},
      {"../trap/secret", EXDEV, "leads out of its volume"},
      {"in/../../trap/secret", EXDEV, "leads out of its volume"},
      {"leafout", ELOOP, "symbolic link refused"},
      {"leafabs", ELOOP, "symbolic link refused"},
      {"leafin", ELOOP, "symbolic link refused"},  // even inside: it could be another machine's copy
      {std::string("in/a\0/../../trap/secret", 24), EINVAL, "holds a control character"},
      {"in/a\nb", EINVAL, "holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printablePath(c.rel));
    int fd = -1;
    errno = 0;
    error e = openInVolume(at(c.rel), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, "open", fd);
    if (c.errnum == 0) {
      ASSERT_FALSE(e) << e.Error();
      ASSERT_EQ(write(fd, "w", 1), 1);
      close(fd);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(errno, c.errnum);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(e.Error(), "open " + printablePath(vol + "/" + c.rel) + ": " + c.reason);
  }
  EXPECT_EQ(slurp(vol + "/in/new"), "w");
  EXPECT_EQ(slurp(vol + "/in/new2"), "w");
  EXPECT_EQ(slurp(vol + "/in/file"), "inside");
}

// The volume's own path is taken as it stands: a link in it (a share path that names a link
// planted on a volume of this machine) would make any folder the volume.
TEST_F(VolumePathTest, RootReachedThroughALinkIsRefused) {
  fs::create_directory_symlink(trap, vol + "/escape");
  fs::create_directory_symlink(vol, base + "/vollink");
  for (const std::string& root : {vol + "/escape", base + "/vollink"}) {
    SCOPED_TRACE(root);
    int fd = -1;
    error e = openInVolume(VolumePath{root, root + "/secret"}, O_RDONLY, 0, "open", fd);
    EXPECT_TRUE(e);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(fd, -1);
  }
}

// A replacement is one step: the new content appears whole or not at all, and nothing of the
// attempt stays behind.
TEST_F(VolumePathTest, ReplacingAFileIsOneStep) {
  // Beside an earlier content, over a file that a killed run of a process with this number
  // left half written.
  const std::string stale = vol + "/in/.file." + std::to_string(getpid()) + ".tmp";
  std::ofstream(stale) << "half";
  // Another name of the file (a hard link from elsewhere) keeps what it named.
  fs::create_hard_link(vol + "/in/file", base + "/linked");
  bool created = false;
  ASSERT_FALSE(replaceFileInVolume(at("in/file"), "replaced", 0644, &created));
  EXPECT_TRUE(created);
  EXPECT_EQ(slurp(vol + "/in/file"), "replaced");
  EXPECT_EQ(slurp(base + "/linked"), "inside");
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_FALSE(replaceFileInVolume(at("inlink/made"), "new", 0644));
  EXPECT_EQ(slurp(vol + "/in/made"), "new");

  // A write that fails half way (the file size limit stands in for a full volume).
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  struct rlimit small = was;
  small.rlim_cur = 4;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  error e = replaceFileInVolume(at("in/file"), "longer than four bytes", 0644, &created);
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(e);
  EXPECT_TRUE(created);
  EXPECT_EQ(e.Error(), "write " + vol + "/in/file: File too large") << "the file the user knows";
  EXPECT_EQ(slurp(vol + "/in/file"), "replaced") << "the last content stays whole";

  // Refused before anything is made: a link as the last element, or a path off the volume.
  for (const char* rel : {"leafin", "leafout", "up/secret", "../trap/secret", "in"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(replaceFileInVolume(at(rel), "x", 0644, &created));
    EXPECT_FALSE(created);
  }
  EXPECT_TRUE(fs::is_symlink(vol + "/leafin"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(vol + "/in")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"file", "made"})) << "no new file stays behind";
}

// The file's text, read in small pieces.
error readWhole(const VolumePath& p, std::string& text, size_t maxBytes) {
  text.clear();
  return readFileInVolume(p, maxBytes, [&text](byteSource source) -> error {
    char piece[7];
    for (size_t got;;) {
      if (error e = source(piece, sizeof piece, got)) return e;
      if (got == 0) return nullptr;
      text.append(piece, got);
    }
  });
}

TEST_F(VolumePathTest, ReadsFollowOnlyLinksThatStayInside) {
  ASSERT_EQ(mkfifo((vol + "/in/pipe").c_str(), 0600), 0);
  struct {
    std::string rel;
    int errnum;
  } cases[] = {
      {"in/file", 0}, {"leafin", 0},     {"inlink/file", 0}, {"leafout", EXDEV}, {"leafabs", EXDEV},
      {"up/secret", EXDEV}, {"abs/secret", EXDEV}, {"in/pipe", EINVAL}, {"in", EINVAL}, {"in/none", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string text;
    error e = readWhole(at(c.rel), text, 64);
    if (c.errnum == 0) {
      ASSERT_FALSE(e) << e.Error();
      EXPECT_EQ(text, "inside");
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(errno, c.errnum) << e.Error();
    }
  }
  std::vector<std::string> names;
  ASSERT_FALSE(listInVolume(at("inlink"), names));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_TRUE(listInVolume(at("up"), names));
  EXPECT_EQ(errno, EXDEV);
}

// A file past its reader's bound is refused from its size, unread: a sparse one costs its maker
// nothing, and must cost the reader nothing either.
TEST_F(VolumePathTest, ReadsStopAtTheirBound) {
  struct Case {
    const char* name;
    off_t size;
    bool ok;
  } cases[] = {
      {"exactly the bound", 64, true},
      {"one byte more", 65, false},
      {"sparse, 64 GiB", off_t{64} << 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = vol + "/in/sized";
    {
      std::ofstream(file, std::ios::trunc) << std::string(static_cast<size_t>(std::min<off_t>(c.size, 64)), '{');
    }
    ASSERT_EQ(::truncate(file.c_str(), c.size), 0);
    std::string text = "left over";
    error e = readWhole(at("in/sized"), text, 64);
    if (c.ok) {
      ASSERT_FALSE(e) << e.Error();
      EXPECT_EQ(text, std::string(64, '{'));
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(e.Error(), "read " + vol + "/in/sized: longer than 64 bytes");
    EXPECT_EQ(text, "");
  }

  // Without a size to tell (a pipe), reading stops just past the bound.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    const std::string blanks(200000, ' ');
    EXPECT_TRUE(writeAll(fd, blanks));
    close(fd);
  });
  std::string text;
  EXPECT_EQ(readWholeFd(fds[0], text, false, 100000), ReadStatus::TooLong);
  EXPECT_EQ(text.size(), 100001u);
  char rest[4096];
  while (read(fds[0], rest, sizeof rest) > 0) {
  }
  close(fds[0]);
  writer.join();
}

TEST_F(VolumePathTest, FoldersRemovalAndLookups) {
  ASSERT_FALSE(mkdirAllInVolume(at("a/b/c"), 0755));
  EXPECT_TRUE(fs::is_directory(vol + "/a/b/c"));
  ASSERT_FALSE(mkdirAllInVolume(at("inlink/x/y"), 0755));
  EXPECT_TRUE(fs::is_directory(vol + "/in/x/y"));
  EXPECT_FALSE(mkdirAllInVolume(at("a/b"), 0755));  // already there

  error e = mkdirAllInVolume(at("up/made"), 0755);
  ASSERT_TRUE(e);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(e.Error(), "mkdir " + vol + "/up: leads out of its volume");
  e = mkdirAllInVolume(at("in/file/x"), 0755);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "mkdir " + vol + "/in/file: Not a directory");
  EXPECT_TRUE(mkdirAllInVolume(at("../trap/made"), 0755));
  EXPECT_TRUE(mkdirAllInVolume(VolumePath{vol + "/missing", vol + "/missing/x"}, 0755));
  EXPECT_FALSE(fs::exists(vol + "/missing"));

  // A link is removed itself, never its target; nothing is removed through a link out.
  ASSERT_FALSE(removeInVolume(at("leafabs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(vol + "/leafabs")));
  EXPECT_TRUE(removeInVolume(at("up/secret")));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(removeInVolume(at("in/none")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(removeInVolume(at(".")));

  // A whole tree goes, links in it removed themselves; nothing is removed through a link.
  fs::create_directories(vol + "/d.vmdk.lck/sub");
  std::ofstream(vol + "/d.vmdk.lck/sub/x") << "x";
  fs::create_directory_symlink(trap, vol + "/d.vmdk.lck/out");
  fs::create_symlink(trap + "/secret", vol + "/d.vmdk.lck/sub/leaf");
  ASSERT_FALSE(removeAllInVolume(at("d.vmdk.lck")));
  EXPECT_FALSE(fs::exists(vol + "/d.vmdk.lck"));
  EXPECT_TRUE(removeAllInVolume(at("up/secret")));
  EXPECT_EQ(errno, EXDEV);
  ASSERT_FALSE(removeAllInVolume(at("abs")));  // the link itself
  EXPECT_FALSE(fs::exists(fs::symlink_status(vol + "/abs")));

  struct stat st;
  ASSERT_FALSE(statInVolume(at("in/file"), st));
  EXPECT_EQ(st.st_size, 6);
  e = statInVolume(at("leafin"), st);
  ASSERT_TRUE(e);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(e.Error(), "stat " + vol + "/leafin: symbolic link refused");
  EXPECT_TRUE(statInVolume(at("up/secret"), st));
  EXPECT_EQ(errno, EXDEV);
}

}  // namespace
}  // namespace zelvane
