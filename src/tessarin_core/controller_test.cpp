#include "tessarin_core/controller.hpp"

#include <gtest/gtest.h>

namespace {

using tessarin_core::controller::LocalMessageId;

TEST(LocalMessageId, RefusesOnlyTheEmptyText) {
  auto empty = LocalMessageId::from_string("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "local message id must not be empty");
  auto space = LocalMessageId::from_string(" ");
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->str(), " ");
}

TEST(LocalMessageId, FromUniqueUsesThePrefix) {
  auto a = LocalMessageId::from_unique("local");
  auto b = LocalMessageId::from_unique("local");
  EXPECT_TRUE(a.str().starts_with("local-"));
  EXPECT_NE(a, b);
}

}  // namespace
