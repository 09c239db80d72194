#include "backup/changed_areas.h"

#include <gtest/gtest.h>

namespace zelvane {
namespace {

using A = AreaList;

TEST(GetAllocatedChangedAreas, Intersects) {
  struct Case {
    const char* name;
    A changed, allocated, want;
  } cases[] = {
      {"example with every overlap kind", {{0, 100}, {300, 500}}, {{0, 50}, {80, 300}, {600, 900}},
       {{0, 50}, {80, 20}, {300, 80}, {600, 200}}},
      {"changed inside one allocated", {{10, 20}}, {{0, 100}}, {{10, 20}}},
      {"allocated inside changed, tail uncovered", {{0, 100}}, {{10, 20}}, {{10, 20}}},
      {"touching allocated pieces are not merged", {{0, 100}}, {{0, 50}, {50, 50}}, {{0, 50}, {50, 50}}},
      {"changed spans a gap", {{0, 100}}, {{0, 10}, {90, 20}}, {{0, 10}, {90, 10}}},
      {"allocated ends exactly where changed begins", {{100, 10}}, {{0, 100}}, {}},
      {"allocated begins exactly where changed ends", {{0, 100}}, {{100, 10}}, {}},
      {"no allocated areas", {{0, 100}}, {}, {}},
      {"no changed areas", {}, {{0, 100}}, {}},
      {"zero-length areas are ignored, even out of order",
       {{50, 0}, {0, 100}, {10, 0}, {200, 10}}, {{0, 0}, {0, 20}, {5, 0}, {195, 10}}, {{0, 20}, {200, 5}}},
      {"one changed area meets the same allocated area's remainder twice", {{0, 30}, {40, 30}}, {{20, 40}},
       {{20, 10}, {40, 20}}},
  };
  for (const auto& c : cases) {
    A got{{-1, -1}};  // stale content must not leak into the result
    Err e = getAllocatedChangedAreas(c.changed, c.allocated, &got);
    EXPECT_FALSE(e) << c.name << ": " << e.Error();
    EXPECT_EQ(got, c.want) << c.name << ": " << Sprintf("%v", got);
  }
}

TEST(GetAllocatedChangedAreas, RejectsOutOfOrderLists) {
  struct Case {
    A changed, allocated;
    std::string code, desc;
  } cases[] = {
      {{{200, 100}, {100, 50}}, {{0, 1000}}, "Unexpected out of sequence ChangedArea.Start", "c:100, cPrev:200"},
      {{{0, 100}}, {{50, 10}, {20, 10}}, "Unexpected out of sequence AllocatedBlocks.Offset", "a:20, aPrev:50"},
      // Overlapping changed areas are in order; only a start below the previous one is not.
      {{{0, 100}, {90, 20}, {50, 10}}, {{0, 1000}}, "Unexpected out of sequence ChangedArea.Start", "c:50, cPrev:90"},
  };
  for (const auto& c : cases) {
    A got;
    Err e = getAllocatedChangedAreas(c.changed, c.allocated, &got);
    ASSERT_TRUE(e) << c.desc;
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Desc(), c.desc);
  }
  // An allocated list out of order beyond the last changed area goes unnoticed.
  A got;
  EXPECT_FALSE(getAllocatedChangedAreas({{0, 10}}, {{0, 10}, {500, 10}, {100, 10}}, &got));
  EXPECT_EQ(got, (A{{0, 10}}));
}

// Lists in any order, overlapping or touching, and empty areas.
TEST(SubtractAndMergeAreas, TakeListsAsTheyCome) {
  struct Case {
    A from, minus, wantLeft, wantMerged;
  } cases[] = {
      {{{0, 100}}, {{20, 10}, {50, 10}}, {{0, 20}, {30, 20}, {60, 40}}, {{0, 100}}},
      {{{200, 50}, {0, 100}}, {{90, 120}}, {{0, 90}, {210, 40}}, {{0, 250}}},
      {{{0, 10}, {5, 10}}, {{0, 0}, {-5, -1}}, {{0, 15}}, {{0, 15}}},
      {{{0, 10}}, {{10, 10}, {0, 10}}, {}, {{0, 20}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subtractAreas(c.from, c.minus), c.wantLeft);
    EXPECT_EQ(mergeAreas(c.from, c.minus), c.wantMerged);
  }
}

// The count is of the whole sectors a copy moves for the areas.
TEST(GetChangedBytes, SumsTheSectorsOfPresentLists) {
  EXPECT_EQ(getChangedBytes(std::nullopt), 0u);
  EXPECT_EQ(getChangedBytes(A{}), 0u);
  EXPECT_EQ(getChangedBytes(A{{0, 512}, {4096, 1 << 20}, {9, 0}}), 512u + (1u << 20));
  // Bytes 1000 to 3999 lie in sectors 1 to 7; an area that touches one sector counts it whole.
  EXPECT_EQ(getChangedBytes(A{{1000, 3000}}), 7u * 512);
  EXPECT_EQ(getChangedBytes(A{{5000, 10}, {0, 1}}), 1024u);
  // A negative length counts nothing (the copy refuses such an area).
  EXPECT_EQ(getChangedBytes(A{{0, 1000}, {0, -24}}), 1024u);
}

}  // namespace
}  // namespace zelvane
