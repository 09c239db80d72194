// The accessors read the settings file once per process, so this program has one test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "aes/passphrase.h"
#include "log/test_util.h"

namespace zelvane {
namespace {

TEST(PassphraseAccessors, ReadTheFileThatTheEnvironmentNames) {
  testutil::TempDir dir;
  std::string path = dir / "passphrases";
  std::ofstream(path) << "credentialsPassphrase=abcdefg11111111-2222-3333-4444-555555555555\n";
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(setenv("ZELVANE_PASSPHRASES_FILE", path.c_str(), 1), 0);
  EXPECT_EQ(passphrasesPath(), path);
  EXPECT_EQ(credentialsPassphrase(), "abcdefg11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(jobSpecPassphrase(), defaultPassphrases().jobSpec);
  // Read once: later changes of the file take effect at the next start only.
  std::ofstream(path) << "credentialsPassphrase=changed\n";
  EXPECT_EQ(credentialsPassphrase(), "abcdefg11111111-2222-3333-4444-555555555555");
  unsetenv("ZELVANE_PASSPHRASES_FILE");
  EXPECT_EQ(passphrasesPath(), "/etc/zelvane/passphrases");
}

}  // namespace
}  // namespace zelvane
