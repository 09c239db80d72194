/*
 * Checks the shape of the built-in defaults and how loadPassphrases treats a missing file, partial
 * and full overrides, and refused files. Each refused case checks the exact error text and that
 * the defaults stay. The fixture writes the settings file into a temporary folder with a chosen
 * mode and owner before each load.
 */
#include "aes/passphrase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "log/test_util.h"

namespace zelvane {
namespace {

TEST(Passphrases, DefaultsHaveTheDeploymentShape) {
  passphraseSettings d = defaultPassphrases();
  EXPECT_EQ(d.jobSpec.size(), 27u);
  EXPECT_TRUE(std::regex_match(d.jobSpec, std::regex(R"([a-z]+\.[a-z]+\.[a-z]+@[A-Z]+\.[0-9]{4})")));
  EXPECT_EQ(d.credentials.size(), 43u);
  // Seven characters of any kind, then lowercase hex groups of 8-4-4-4-12.
  EXPECT_TRUE(std::regex_match(d.credentials, std::regex(R"(.{7}[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")));
}

class PassphraseFile : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  std::string path = dir / "passphrases";

  // Rewrites the file, then sets mode and owner. The chown to root or another uid needs a process
  // allowed to change ownership.
  void write(const std::string& text, mode_t mode = 0600, uid_t owner = 0) {
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
  }
};

TEST_F(PassphraseFile, MissingFileKeepsTheDefaults) {
  passphraseSettings p = defaultPassphrases();
  EXPECT_FALSE(loadPassphrases(path, p));
  EXPECT_EQ(p.jobSpec, defaultPassphrases().jobSpec);
  EXPECT_EQ(p.credentials, defaultPassphrases().credentials);
}

TEST_F(PassphraseFile, RootOnlyFileReplacesWhatItNames) {
  // This line covers a comment, a blank line, blanks around key and value, and a CRLF ending. Only
  // jobSpec is replaced.
  write("# deployment values\n\n  jobSpecPassphrase = one.two.three@FOUR.5678 \r\n");
  passphraseSettings p = defaultPassphrases();
  ASSERT_FALSE(loadPassphrases(path, p));
  EXPECT_EQ(p.jobSpec, "one.two.three@FOUR.5678");
  EXPECT_EQ(p.credentials, defaultPassphrases().credentials);

  // The second write names both keys. The value of the last line keeps the '=' after the first
  // one.
  write("credentialsPassphrase=prefix-00000000-0000-0000-0000-000000000000\njobSpecPassphrase=a=b");
  ASSERT_FALSE(loadPassphrases(path, p));
  EXPECT_EQ(p.jobSpec, "a=b");
  EXPECT_EQ(p.credentials, "prefix-00000000-0000-0000-0000-000000000000");
}

TEST_F(PassphraseFile, RefusedFilesChangeNothingAndNeverShowAValue) {
  const std::string secret = "do.not.show@EVER.0000";
  struct Case {
    std::string text;
    mode_t mode;
    uid_t owner;
    std::string why;
  } cases[] = {
      {"jobSpecPassphrase=" + secret, 0640, 0, "mode 0640 grants access to group or others"},
      {"jobSpecPassphrase=" + secret, 0604, 0, "mode 0604 grants access to group or others"},
      {"jobSpecPassphrase=" + secret, 0602, 0, "mode 0602 grants access to group or others"},
      {"jobSpecPassphrase=" + secret, 0600, 65534, "not owned by root"},
      {"jobSpecPassphrase=" + secret + "\n" + secret, 0600, 0, "line 2: no '='"},
      {"jobSpecPassphrase=" + secret + "\njobSpecPassphrase=", 0600, 0, "line 2: empty jobSpecPassphrase"},
      {"jobspecpassphrase=" + secret, 0600, 0, "line 1: unknown key \"jobspecpassphrase\""},
  };
  for (const auto& c : cases) {
    write(c.text, c.mode, c.owner);
    passphraseSettings p = defaultPassphrases();
    error e = loadPassphrases(path, p);
    ASSERT_TRUE(e) << c.why;
    EXPECT_EQ(e.Error(), c.why);
    EXPECT_EQ(p.jobSpec, defaultPassphrases().jobSpec);
  }
  // A directory opens read-only but fails the regular-file check.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  passphraseSettings p = defaultPassphrases();
  EXPECT_EQ(loadPassphrases(path, p).Error(), "not a regular file");
}

}  // namespace
}  // namespace zelvane
