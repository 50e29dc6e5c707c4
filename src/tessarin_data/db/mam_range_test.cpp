/*
 * Checks the coverage ranges in two layers. A table of cases runs collapse on plain values,
 * without a database; the fixture's tests then drive the pool overloads against a real one and
 * read the rows back, so that SQL, key conflicts and rollback are covered too. Within a database
 * test the steps build on each other's rows, so their order matters.
 */
#include "tessarin_data/db/mam_range.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tessarin_data/db/mam_sync.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::mam_range {
namespace {

// Derives the end ids from the row id (1 gives f1 and t1), so an expected value shows which range
// an end was taken from.
MamRange range(std::int64_t id, std::int64_t from, std::int64_t to, bool reached = false) {
  return {id, "f" + std::to_string(id), from, "t" + std::to_string(id), to, reached};
}

// Each case lists ranges in load order and the full result, including changed. That list may name
// a range that ends up equal to its input, as when the flag was already set.
TEST(CollapseTest, MergesRangesThatOverlapOrTouch) {
  struct Case {
    const char* what;
    std::vector<MamRange> in;
    Collapsed out;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"touching",
       {range(1, 10, 20), range(2, 20, 30)},
       {{{1, "f1", 10, "t2", 30, false}}, {2}, {1}}},
      {"a second apart",
       {range(1, 10, 20), range(2, 21, 30)},
       {{range(1, 10, 20), range(2, 21, 30)}, {}, {}}},
      {"nested", {range(1, 10, 30), range(2, 15, 20, true)}, {{range(1, 10, 30)}, {2}, {}}},
      {"a chain",
       {range(1, 1, 5), range(2, 3, 8), range(3, 6, 10)},
       {{{1, "f1", 1, "t3", 10, false}}, {2, 3}, {1, 1}}},
      {"same start passes the flag on",
       {range(1, 10, 20), range(2, 10, 15, true)},
       {{range(1, 10, 20, true)}, {2}, {1}}},
      {"same start, flag already set",
       {range(1, 10, 20, true), range(2, 10, 15, true)},
       {{range(1, 10, 20, true)}, {2}, {1}}},
      {"a later start keeps its flag",
       {range(1, 10, 20), range(2, 12, 25, true)},
       {{{1, "f1", 10, "t2", 25, false}}, {2}, {1}}},
      {"negative times",
       {range(1, -30, -20), range(2, -20, -10)},
       {{{1, "f1", -30, "t2", -10, false}}, {2}, {1}}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the output, since all of them share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(collapse(c.in), c.out);
  }
}

// Fixes the account and defaults the archive, so a test names an archive only where it needs a
// second one.
class MamRangeTest : public test_support::DatabaseTest {
 protected:
  std::vector<MamRange> ranges(const std::string& archive = "room@muc.x") {
    return block(load_ranges(pool(), "me@x", archive)).value();
  }
  MamRange add(PageSpan page, const std::string& archive = "room@muc.x") {
    return block(add_page(pool(), "me@x", archive, std::move(page))).value();
  }
};

TEST_F(MamRangeTest, PagesAreStoredWidenedAndExtended) {
  const MamRange first = add({"a", 10, "b", 20, false});
  // The same end ids hit the unique key, so the row keeps its id and widens. The narrower page
  // after it changes nothing and does not clear the flag.
  EXPECT_EQ(add({"a", 5, "b", 25, true}), (MamRange{first.id, "a", 5, "b", 25, true}));
  EXPECT_EQ(add({"a", 8, "b", 22, false}), (MamRange{first.id, "a", 5, "b", 25, true}));
  EXPECT_EQ(ranges().size(), 1u);
  // The same message ids in another archive make a separate row.
  add({"a", 1, "b", 2, false}, "other@muc.x");
  EXPECT_EQ(ranges().size(), 1u);

  // Equal times take the new ids; an older start or a later end moves.
  EXPECT_EQ(block(extend_start(pool(), first.id, "a2", 5, false)).value().from_id, "a2");
  // 9 is later than the stored start of 5, so neither id nor time moves, and passing false leaves
  // the flag set.
  EXPECT_EQ(block(extend_start(pool(), first.id, "late", 9, false)).value(),
            (MamRange{first.id, "a2", 5, "b", 25, true}));
  EXPECT_EQ(block(extend_head(pool(), first.id, "b2", 25)).value().to_id, "b2");
  EXPECT_EQ(block(extend_head(pool(), first.id, "early", 24)).value(),
            (MamRange{first.id, "a2", 5, "b2", 25, true}));
  EXPECT_FALSE(block(extend_start(pool(), 9999, "x", 1, false)).has_value());
  EXPECT_FALSE(block(extend_head(pool(), 9999, "x", 1)).has_value());
}

TEST_F(MamRangeTest, NormalizeRewritesAChainOnce) {
  // Only the times of these ranges matter. They are appended to the ids, giving f01, f03 and f06,
  // to keep the three rows distinct.
  for (const MamRange& r : {range(0, 1, 5), range(0, 3, 8), range(0, 6, 10)}) {
    add({r.from_id + std::to_string(r.from_ts), r.from_ts, "to" + std::to_string(r.to_ts), r.to_ts,
         false});
  }
  const std::vector<MamRange> stored = ranges();
  // The trigger counts updated rows, which the final contents alone could not show. The chain puts
  // its survivor into changed twice, yet the count must be 1.
  exec(
      "CREATE TABLE range_writes (n INTEGER); INSERT INTO range_writes VALUES (0);"
      "CREATE TRIGGER counted AFTER UPDATE ON mam_ranges"
      " BEGIN UPDATE range_writes SET n = n + 1; END;");
  const auto kept = block(normalize(pool(), "me@x", "room@muc.x")).value();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, stored[0].id);
  EXPECT_EQ(kept[0].to_ts, 10);
  EXPECT_EQ(ranges(), kept);
  EXPECT_EQ(query_text("SELECT n FROM range_writes"), "1");
  // Already collapsed: nothing is written.
  EXPECT_EQ(block(normalize(pool(), "me@x", "room@muc.x")).value(), kept);
  EXPECT_EQ(query_text("SELECT n FROM range_writes"), "1");
}

TEST_F(MamRangeTest, MergeAndBackwardPages) {
  const MamRange newer = add({"n1", 100, "n2", 200, false});
  const MamRange older = add({"o1", 50, "o2", 90, true});
  // The survivor keeps its id and end, and takes the start and the flag from the older range.
  EXPECT_EQ(block(merge(pool(), older, newer.id)).value(),
            (MamRange{newer.id, "o1", 50, "n2", 200, true}));
  EXPECT_EQ(ranges().size(), 1u);

  // A survivor that is gone: the absorbed range is not deleted either.
  const MamRange lone = add({"l1", 300, "l2", 400, false});
  // The delete runs before the missing survivor is noticed, so the second row is still there only
  // because the transaction rolled back.
  EXPECT_FALSE(block(merge(pool(), lone, 9999)).has_value());
  EXPECT_EQ(ranges().size(), 2u);

  // A page before the start of a range extends it; one before an unknown anchor stands alone.
  ASSERT_TRUE(
      block(record_backward_page(pool(), "me@x", "room@muc.x", "o1", {"p1", 20, "p2", 49, true}))
          .has_value());
  // The range starts at o1 since the merge, which makes o1 the anchor. The page's end, p2, is not
  // kept.
  EXPECT_EQ(ranges().front(), (MamRange{newer.id, "p1", 20, "n2", 200, true}));
  ASSERT_TRUE(block(record_backward_page(pool(), "me@x", "room@muc.x", "unknown",
                                         {"q1", 1, "q2", 5, false}))
                  .has_value());
  EXPECT_EQ(ranges().size(), 3u);
  EXPECT_EQ(ranges().front().from_id, "q1");
}

// Each archive is set up so that one guard at a time decides. The account's own archive gets no
// row in chats, because it must work without one.
TEST_F(MamRangeTest, TheLiveHeadMovesOnlyWithinItsGuards) {
  exec(R"(
    INSERT INTO chats (account, id, is_group, muc_connected, muc_syncing) VALUES
      ('me@x', 'room@muc.x', 1, 1, 0), ('me@x', 'busy@muc.x', 1, 1, 1),
      ('me@x', 'away@muc.x', 1, 0, 0);
  )");
  const std::int64_t week = kLiveHeadWindow;
  add({"a", 10, "old-head", 1000, false}, "me@x");
  add({"b", 10, "head", 1000, false}, "room@muc.x");
  // Added later but ending earlier, so the newest range must be found by its end time and not by
  // its id.
  add({"c", 10, "older", 500, false}, "room@muc.x");
  add({"d", 10, "head", 1000, false}, "busy@muc.x");
  add({"e", 10, "head", 1000, false}, "away@muc.x");
  const auto head = [&](const std::string& archive) {
    std::vector<MamRange> all = ranges(archive);
    return std::ranges::max(all, {}, [](const MamRange& r) { return r.to_ts; }).to_id;
  };
  // ASSERT_TRUE needs a function that returns void, and a failure leaves only this lambda.
  const auto live = [&](const std::string& archive, const std::string& id, std::int64_t ts) {
    ASSERT_TRUE(block(advance_live_head(pool(), "me@x", archive, id, ts)).has_value());
  };
  live("room@muc.x", "too-old", 999);  // before the range's end
  EXPECT_EQ(head("room@muc.x"), "head");
  // One second past the window; the next call, exactly on its edge, is accepted.
  live("room@muc.x", "too-late", 1000 + week + 1);
  EXPECT_EQ(head("room@muc.x"), "head");
  live("room@muc.x", "live", 1000 + week);
  EXPECT_EQ(head("room@muc.x"), "live");
  EXPECT_EQ(query_text("SELECT to_ts FROM mam_ranges WHERE to_id = 'live'"), "1000");
  // 1001 lies within the window, so only the state of the chat can hold these two back.
  live("busy@muc.x", "live", 1001);
  live("away@muc.x", "live", 1001);
  EXPECT_EQ(head("busy@muc.x"), "head");
  EXPECT_EQ(head("away@muc.x"), "head");
  live("me@x", "own", 1000);
  EXPECT_EQ(head("me@x"), "own");
  // The queued row is unclaimed, and waiting alone is enough to block the head.
  ASSERT_TRUE(block(mam_sync::enqueue(pool(), "me@x", {"me@x"}, 0)).has_value());
  live("me@x", "queued", 1001);
  EXPECT_EQ(head("me@x"), "own");
}

}  // namespace
}  // namespace tessarin_data::db::mam_range
