/*
 * Checks that a registered DiskAlias makes showNames put shown names in place of private ones only
 * where they stand whole, that aliasOfPath finds it only by the disk's path, and that both stop
 * once its last owner lets it go.
 */
#include "vddk/alias.h"

#include <gtest/gtest.h>

namespace zelvane::vddk {
namespace {

// Private names are replaced where they stand whole, while their alias lives.
TEST(DiskAlias, ShowsTheOwnNamesInPlaceOfThePrivateOnes) {
  // nullptr for keep: nothing needs to outlive this alias.
  auto alias = DiskAlias::Register({{"/tmp/zelvane-disk-1-a/d.vmdk", "/voririr/v/vm/d.vmdk"},
                                    {"/proc/self/fd/7", "/voririr/v/vm/d-flat.vmdk"},
                                    {"/tmp/zelvane-disk-1-a/missing-0", "/voririr/v/vm/d-s001.vmdk"}},
                                   nullptr);
  struct Case {
    const char* line;
    const char* shown;
  } cases[] = {
      {"opened disk /tmp/zelvane-disk-1-a/d.vmdk (read-write, transport file)",
       "opened disk /voririr/v/vm/d.vmdk (read-write, transport file)"},
      {"/tmp/zelvane-disk-1-a/d.vmdk is locked (/tmp/zelvane-disk-1-a/d.vmdk.lck exists)",
       "/voririr/v/vm/d.vmdk is locked (/voririr/v/vm/d.vmdk.lck exists)"},
      {"cannot open /proc/self/fd/7: short", "cannot open /voririr/v/vm/d-flat.vmdk: short"},
      {"cannot open /proc/self/fd/7", "cannot open /voririr/v/vm/d-flat.vmdk"},
      // Another descriptor number that begins with the same digit is not this file.
      {"cannot open /proc/self/fd/71", "cannot open /proc/self/fd/71"},
      {"cannot open /tmp/zelvane-disk-1-a/missing-0", "cannot open /voririr/v/vm/d-s001.vmdk"},
      {"nothing private here", "nothing private here"},
  };
  // In "/proc/self/fd/71" the name ends in the digit 7 and is followed by the digit 1, so it is
  // not replaced; "d.vmdk.lck" is, since the name ends in a letter.
  for (const Case& c : cases) EXPECT_EQ(showNames(c.line), c.shown) << c.line;
  EXPECT_EQ(aliasOfPath("/tmp/zelvane-disk-1-a/d.vmdk"), alias);
  EXPECT_EQ(aliasOfPath("/proc/self/fd/7"), nullptr) << "only the disk's path finds its alias";

  // Dropping the only owner runs the destructor, which takes the alias out of the registry.
  alias.reset();
  EXPECT_EQ(showNames(cases[0].line), cases[0].line);
  EXPECT_EQ(aliasOfPath("/tmp/zelvane-disk-1-a/d.vmdk"), nullptr);
}

}  // namespace
}  // namespace zelvane::vddk
