/*
 * Checks how the content of the flag file decides the flag: each sample is written to the flag's
 * own path, then the reading task is run to its end on the test's own event loop.
 */
#include "tessarin_proto/sm/push_groupchat_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"

namespace tessarin_proto::sm {
namespace {
namespace push_groupchat_filter_test {

TEST(GroupchatFilterTest, OnlyAOneWithSurroundingWhiteSpaceIsSet) {
  tessarin_core::test_support::XdgDirs dirs;
  rt::Arbiter loop{"gcfilter-test"};
  const struct {
    std::optional<std::string> content;  // none: no file
    bool set;
  } cases[] = {
      {"1", true},   {"1\n", true},   {" 1\r\n", true}, {"0", false},
      {"11", false}, {"true", false}, {"", false},      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Without this the file of the case before would still be there for the case that has none.
    std::filesystem::remove(groupchat_filter_path());
    if (c.content) tessarin_core::test_support::write_text(groupchat_filter_path(), *c.content);
    EXPECT_EQ(rt::test_support::block_on(loop.executor(), groupchat_filter()), c.set)
        << c.content.value_or("(no file)");
  }
}

}  // namespace push_groupchat_filter_test
}  // namespace
}  // namespace tessarin_proto::sm
