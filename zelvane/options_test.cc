/*
 * Runs OptionSet on tables of argument lists and checks the outcome for each. For parsed lists it
 * also checks both flag values and the leftover arguments. For refusals and help it checks that
 * the option list was written, and a separate test checks the start of each message.
 */
#include "zelvane/options.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

struct flags {
  bool r = false, c = false;
};

// The flags in f outlive the returned set because each test keeps f alive beside it.
OptionSet makeSet(flags& f) {
  OptionSet s("zelvane");
  s.Flag(&f.r, "restore", "r", "Restore mode.");
  s.Flag(&f.c, "console", "c", "Print logs to console (stdout) as well.");
  return s;
}

TEST(Options, Forms) {
  using O = OptionSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool r, c;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-r", "job.json"}, O::Parsed, true, false, {"job.json"}},
      {{"--restore", "--c", "job.json"}, O::Parsed, true, true, {"job.json"}},
      {{"-restore=false", "-c=T", "job.json"}, O::Parsed, false, true, {"job.json"}},
      {{"-r", "-r=0", "x"}, O::Parsed, false, false, {"x"}},
      {{"--console=1"}, O::Parsed, false, true, {}},
      {{"job.json", "-c"}, O::Parsed, false, false, {"job.json", "-c"}},  // stops at the first argument
      {{"-c", "--", "-r"}, O::Parsed, false, true, {"-r"}},
      {{"-", "-r"}, O::Parsed, false, false, {"-", "-r"}},
      {{"-c", "true", "x"}, O::Parsed, false, true, {"true", "x"}},  // a flag takes no separate value
      {{"-x", "job.json"}, O::Rejected, false, false, {}},
      {{"--verbose"}, O::Rejected, false, false, {}},
      {{"-c=maybe", "job.json"}, O::Rejected, false, true, {}},
      {{"-c=", "job.json"}, O::Rejected, false, false, {}},
      {{"---c"}, O::Rejected, false, false, {}},
      {{"-=c"}, O::Rejected, false, false, {}},
      {{"-h"}, O::Help, false, false, {}},
      {{"-c", "--help", "job.json"}, O::Help, false, true, {}},
  };
  for (const auto& c : cases) {
    flags f;
    OptionSet set = makeSet(f);
    std::string out;
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(set.Parse(c.args, out), c.outcome) << label;
    // Flag values and leftovers are compared only for parsed cases.
    if (c.outcome == O::Parsed) {
      EXPECT_EQ(set.Args(), c.rest) << label;
      EXPECT_TRUE(out.empty()) << label;
      EXPECT_EQ(f.r, c.r) << label;
      EXPECT_EQ(f.c, c.c) << label;
    } else {
      // Every refusal and the help show the list of options.
      EXPECT_NE(out.find("  -r, --restore  Restore mode.\n"), std::string::npos) << label << out;
    }
  }
}

TEST(Options, MessagesNameTheFault) {
  flags f;
  OptionSet set = makeSet(f);
  std::string out;
  set.Parse({"--bogus=1"}, out);
  // An unknown name is reported after its equals-sign value is removed, with a single hyphen
  // whatever was typed. The option list follows the message.
  EXPECT_EQ(out.rfind("option provided but not defined: -bogus\nUsage of zelvane:\n", 0), 0u) << out;
  out.clear();
  set.Parse({"-c=yes"}, out);
  // A value the truth-value parser refuses is quoted in the message.
  EXPECT_EQ(out.rfind("invalid truth value \"yes\" for option -c\n", 0), 0u) << out;
}

}  // namespace
}  // namespace zelvane
