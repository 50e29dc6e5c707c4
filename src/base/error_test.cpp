#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

base::Result<int> parse(bool good) {
  if (!good) return base::fail("bad digit");
  return 7;
}

TEST(Error, ChainPrintsOutermostFirst) {
  auto e = base::Error("disk full");
  e.context("write settings").context("save account");
  EXPECT_EQ(e.to_string(), "save account: write settings: disk full");
  EXPECT_EQ(e.message(), "save account");
  EXPECT_EQ(e.root_cause(), "disk full");
}

TEST(Error, ResultContextTouchesOnlyErrors) {
  auto good = parse(true).context("read port");
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 7);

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
  base::Error wrapped = std::move(closed).context("deliver").context("publish").error();
  EXPECT_EQ(wrapped.kind(), base::ErrorKind::Closed);
  EXPECT_EQ(wrapped.to_string(), "publish: deliver: mailbox closed");
  // The same text of another kind is another error.
  EXPECT_NE(wrapped, base::Error("publish").context("x"));
  EXPECT_NE(base::Error(base::ErrorKind::TimedOut, "x"), base::Error("x"));
}

TEST(Error, VoidResult) {
  base::Result<void> r = base::ok();
  EXPECT_TRUE(r.has_value());
  base::Result<void> f = base::fail("nope");
  EXPECT_EQ(std::move(f).context("step").error().to_string(), "step: nope");
}

}  // namespace
