/*
 * Exercises errors and results together: contexts pile up in front of the first message, while the
 * kind and the typed markers ride along unchanged. The cases use both the chained calls on
 * temporaries and those on named objects.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {
namespace error_test {

// Both returns convert implicitly to a Result, one from an Error and one from a plain int.
base::Result<int> parse(bool good) {
  if (!good) return base::fail("bad digit");
  return 7;
}

TEST(Error, ChainPrintsOutermostFirst) {
  auto e = base::Error("disk full");
  // On a named error context() changes the object itself and returns a reference to it, so the
  // second call wraps the first.
  e.context("write settings").context("save account");
  EXPECT_EQ(e.to_string(), "save account: write settings: disk full");
  EXPECT_EQ(e.message(), "save account");
  EXPECT_EQ(e.root_cause(), "disk full");
}

TEST(Error, ResultContextTouchesOnlyErrors) {
  auto good = parse(true).context("read port");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 7);

  // Counts runs of the message builder: one for the failure, and still one after the success
  // below.
  int calls = 0;
  auto bad = parse(false).context("read port").with_context([&] {
    ++calls;
    return "load config";
  });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "load config: read port: bad digit");
  EXPECT_EQ(calls, 1);

  auto lazy = parse(true).with_context([&] {
    ++calls;
    return "never";
  });
  EXPECT_EQ(calls, 1);
}

TEST(Error, TheKindStaysAsContextsAreAdded) {
  EXPECT_EQ(base::Error("disk full").kind(), base::ErrorKind::Other);
  base::Result<void> closed = base::fail(base::ErrorKind::Closed, "mailbox closed");
  // context() on a Result needs an rvalue, hence the move; the error is then moved out of the
  // temporary before that ends.
  base::Error wrapped = std::move(closed).context("deliver").context("publish").error();
  EXPECT_EQ(wrapped.kind(), base::ErrorKind::Closed);
  EXPECT_EQ(wrapped.to_string(), "publish: deliver: mailbox closed");
  // The same text of another kind is another error.
  EXPECT_NE(wrapped, base::Error("publish").context("x"));
  // Equal texts, but TimedOut against the default Other.
  EXPECT_NE(base::Error(base::ErrorKind::TimedOut, "x"), base::Error("x"));
}

struct DeviceMarker {
  std::string jid;
  unsigned device = 0;
};
struct CodeMarker {
  int code = 0;
};

TEST(Error, MarkersAreFoundByTypeUnderContexts) {
  base::Result<void> failed =
      base::Error("b@x/7 has no bundle").mark(DeviceMarker{"b@x", 7}).mark(CodeMarker{-1001});
  // The markers sit beside the message chain, so two more contexts do not hide them.
  base::Error wrapped = std::move(failed).context("fetch").context("prepare").error();
  ASSERT_NE(wrapped.find<DeviceMarker>(), nullptr);
  EXPECT_EQ(wrapped.find<DeviceMarker>()->jid, "b@x");
  EXPECT_EQ(wrapped.find<DeviceMarker>()->device, 7u);
  EXPECT_EQ(wrapped.find<CodeMarker>()->code, -1001);
  EXPECT_EQ(wrapped.to_string(), "prepare: fetch: b@x/7 has no bundle");
  // A copy carries them; an error with the same text but no marker has none, and the two still
  // compare equal, as markers are no part of the text.
  const base::Error copy = wrapped;
  EXPECT_TRUE(copy.has<CodeMarker>());
  base::Error plain("b@x/7 has no bundle");
  EXPECT_FALSE(plain.has<DeviceMarker>());
  // Both sides have the same kind and the same three messages, though only wrapped carries
  // markers.
  EXPECT_EQ(base::Error(plain).context("fetch").context("prepare"), wrapped);
  // The latest marker of a type is found first.
  wrapped.mark(CodeMarker{5});
  // mark() inserts at the front, so 5 is met before -1001, which stays in the list.
  EXPECT_EQ(wrapped.find<CodeMarker>()->code, 5);
}

TEST(Error, VoidResult) {
  base::Result<void> r = base::ok();
  EXPECT_TRUE(r.has_value());
  base::Result<void> f = base::fail("nope");
  EXPECT_EQ(std::move(f).context("step").error().to_string(), "step: nope");
}

}  // namespace error_test
}  // namespace
