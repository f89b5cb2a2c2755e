/*
 * Table-driven tests for the Link parser and the next-page decision. Each row holds an input and
 * the expected answer, and one loop per test runs them all, so a new case is just a new row.
 */
#include "net/paging.hpp"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

// The rows with a quoted title hold a comma and "; rel=next" inside the quotes: neither may split
// the link nor count as its relation. The last three rows have no complete link and must give an
// empty target.
TEST(PagingTest, LinkTargetFindsTheRelationAsServersSendIt) {
  struct Case {
    std::string header, rel, want;
  };
  const Case cases[] = {
      // As Forgejo sends it: no space after the comma.
      {R"(<https://f/api/v1/repos/o/r/hooks?limit=50&page=2>; rel="next",<https://f/api/v1/repos/o/r/hooks?limit=50&page=3>; rel="last")",
       "next", "https://f/api/v1/repos/o/r/hooks?limit=50&page=2"},
      {R"(<https://f/x?page=3>; rel="last", <https://f/x?page=2>; rel="next")", "next",
       "https://f/x?page=2"},
      {R"(<https://f/x?page=1>; rel="first",<https://f/x?page=1>; rel="prev")", "next", ""},
      // Unquoted, odd case, several relation types, other parameters first.
      {"</x?page=2>; rel=next", "next", "/x?page=2"},
      {R"(</x?p=2>; title="a, b; rel=next"; REL="Next Last")", "next", "/x?p=2"},
      {R"(</x?p=2>; title="a, b; rel=next", </y>; rel="prev")", "next", ""},
      // A comma inside the brackets is part of the target.
      {R"(</x?ids=1,2>; rel="next")", "next", "/x?ids=1,2"},
      {R"(</a>; rel="nextpage", </b>; rel="next")", "next", "/b"},
      {"", "next", ""},
      {"garbage", "next", ""},
      {"</unclosed; rel=next", "next", ""},
  };
  // EXPECT_EQ carries on after a failure, and the header printed with it tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(linkTarget(c.header, c.rel), c.want) << c.header;
}

TEST(PagingTest, HasNextPageFollowsWhatTheServerSaysNotThePageSize) {
  struct Case {
    const char* name;
    HeaderList headers;
    // itemsRead includes the current page: 30 and 90 mean a third page of 30, and a count of 120
    // then leaves more to read.
    std::size_t pageItems, itemsRead;
    // An empty {} in a row stands for a body that gave no total.
    std::optional<std::int64_t> bodyTotal;
    bool want;
  };
  const std::string next = R"(<https://f/x?page=2>; rel="next")";
  // In "last page" the count of 99 is above the 40 read, yet the Link header without "next" ends
  // the listing.
  const Case cases[] = {
      // A page capped below the size asked for still has a successor.
      {"capped page with next", {{"Link", next}}, 20, 20, {}, true},
      {"last page",
       {{"Link", R"(<https://f/x?page=1>; rel="prev")"}, {"X-Total-Count", "99"}},
       20,
       40,
       {},
       false},
      {"count above read", {{"X-Total-Count", "120"}}, 30, 90, {}, true},
      {"count reached", {{"x-total-count", "120"}}, 30, 120, {}, false},
      {"body total", {}, 20, 20, 45, true},
      {"header count wins over body", {{"X-Total-Count", "20"}}, 20, 20, 45, false},
      {"bad count", {{"X-Total-Count", "many"}}, 50, 50, {}, false},
      {"says nothing", {}, 50, 50, {}, false},
      {"empty page", {{"Link", next}}, 0, 40, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hasNextPage(c.headers, c.pageItems, c.itemsRead, c.bodyTotal), c.want) << c.name;
}

}  // namespace
}  // namespace tolvex
