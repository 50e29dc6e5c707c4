/*
 * Feeds hand-built records to both to_map overloads and checks the key sets, the values, the form
 * of absent data and the stored type of the timestamp.
 */
#include "tessarin/gui/command_maps.hpp"

#include <gtest/gtest.h>

#include <QStringList>

namespace {
namespace command_maps_test {

using tessarin_app::commands::ChannelItemEntry;
using tessarin_app::commands::ChannelItemResult;
using tessarin_app::commands::LoadDraftResult;

TEST(CommandMaps, ADraftMapHasItsFourKeysWithAnEmptyTextForNone) {
  struct DraftCase {
    LoadDraftResult draft;
    const char* text;
  };
  // The second case leaves text unset, which must come out as an empty string under a key that is
  // still there.
  for (const auto& c :
       {DraftCase{{.chat_id = "bob@x", .text = "hi"}, "hi"}, DraftCase{{.chat_id = "bob@x"}, ""}}) {
    const QVariantMap map = tessarin::gui::to_map(c.draft);
    // QVariantMap keeps its keys sorted, so the expected list is alphabetical and not in insertion
    // order.
    EXPECT_EQ(map.keys(), (QStringList{"chatId", "message", "success", "text"}));
    EXPECT_EQ(map.value("success"), QVariant(true));
    EXPECT_EQ(map.value("chatId").toString(), "bob@x");
    EXPECT_EQ(map.value("text").toString(), c.text);
    EXPECT_EQ(map.value("message").toString(), "");
  }
}

TEST(CommandMaps, AChannelItemMapHasSixKeysOrNone) {
  EXPECT_TRUE(tessarin::gui::to_map(ChannelItemResult{}).isEmpty());
  const QVariantMap map = tessarin::gui::to_map(
      ChannelItemResult{.item = ChannelItemEntry{.published_ts = 5'000'000'000,
                                                 .item_id = "i1",
                                                 .title = "Title",
                                                 .summary = "not shown",
                                                 .body = "Body",
                                                 .author_name = "Carol",
                                                 .author_jid = "carol@x",
                                                 .link = "https://x/i1"}});
  // The record also fills summary and author_jid; a count of exactly six shows that neither of
  // them leaks into the map.
  EXPECT_EQ(map.size(), 6);
  EXPECT_EQ(map.value("itemId").toString(), "i1");
  EXPECT_EQ(map.value("title").toString(), "Title");
  EXPECT_EQ(map.value("body").toString(), "Body");
  EXPECT_EQ(map.value("authorName").toString(), "Carol");
  EXPECT_EQ(map.value("link").toString(), "https://x/i1");
  EXPECT_EQ(map.value("publishedTs").type(), QVariant::LongLong);
  // The value does not fit in 32 bits: cut down to them it would read 705032704.
  EXPECT_EQ(map.value("publishedTs").toLongLong(), 5'000'000'000);
}

}  // namespace command_maps_test
}  // namespace
