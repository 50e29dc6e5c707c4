/*
 * Feeds small XML payloads through message_with and compares what the three parsers make of the
 * message's children. The cases separate two kinds of bad input: elements that are skipped so that
 * a later one is used, and elements that are accepted as readable and then refused, which ends the
 * search. Writing the elements is not exercised here.
 */
#include "tessarin_proto/live_location.hpp"

#include <gtest/gtest.h>

#include "xmpp/xml_test_support.hpp"

namespace {

using tessarin_core::models::LiveLocationMeta;
using xmpp::test_support::message_with;
namespace live = tessarin_proto::live_location;

constexpr std::int64_t k1745 = 1740851100;  // 2025-03-01T17:45:00Z

TEST(LiveLocation, StartElements) {
  struct Case {
    std::string payloads;
    std::optional<LiveLocationMeta> start;
  };
  const std::string ns = " xmlns='urn:xmpp:live-location:0'";
  // 19:45 at +02:00 is 17:45 UTC, and .999 is dropped, not rounded up, so the first two rows give
  // the same second. A stamp without a zone is unreadable. An empty id stops the search although
  // s2 follows, whereas a missing expires lets s2 be used; its white-space content does not count
  // as stray text. The last row has the right name in another namespace.
  const Case cases[] = {
      {"<live-location" + ns + " id='s1' expires='2025-03-01T19:45:00+02:00'/>",
       LiveLocationMeta{"s1", k1745, false}},
      {"<live-location" + ns + " id='s1' expires='2025-03-01T17:45:00.999Z'/>",
       LiveLocationMeta{"s1", k1745, false}},
      {"<live-location" + ns + " id='s1' expires='2025-03-01T17:45:00'/>", std::nullopt},
      {"<live-location" + ns +
           " id='' expires='2025-03-01T17:45:00Z'/>"
           "<live-location" +
           ns + " id='s2' expires='2025-03-01T17:45:00Z'/>",
       std::nullopt},  // the first readable one decides
      {"<live-location" + ns +
           " expires='2025-03-01T17:45:00Z'/>"
           "<live-location" +
           ns + " id='s2' expires='2025-03-01T17:45:00Z'>\n </live-location>",
       LiveLocationMeta{"s2", k1745, false}},
      {"<live-location xmlns='urn:other' id='s1' expires='2025-03-01T17:45:00Z'/>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = message_with(c.payloads);
    EXPECT_EQ(live::parse_start(m.children()), c.start) << c.payloads;
  }
}

TEST(LiveLocation, UpdateAndStopElements) {
  const std::string ns = " xmlns='urn:xmpp:live-location:0'";
  struct Case {
    std::string payloads;
    std::optional<live::LiveLocationUpdate> update;
  };
  // The first row sits on both bounds and carries extra attributes and a child, which are ignored.
  // In the second, the update without lon is skipped and t is used. The rest give nothing: a
  // latitude out of range, values that are not finite, a number with a leading space and an empty
  // id.
  const Case cases[] = {
      {"<live-location-update" + ns +
           " id='s' lat='90' lon='-180' foo='1' xml:lang='en'>"
           "<x/></live-location-update>",
       live::LiveLocationUpdate{"s", 90, -180}},
      {"<live-location-update" + ns + " id='s' lat='1'/><live-location-update" + ns +
           " id='t' lat='2' lon='3'/>",
       live::LiveLocationUpdate{"t", 2, 3}},
      {"<live-location-update" + ns + " id='s' lat='90.5' lon='0'/>", std::nullopt},
      {"<live-location-update" + ns + " id='s' lat='NaN' lon='0'/>", std::nullopt},
      {"<live-location-update" + ns + " id='s' lat='0' lon='inf'/>", std::nullopt},
      {"<live-location-update" + ns + " id='s' lat=' 1' lon='0'/>", std::nullopt},
      {"<live-location-update" + ns + " id='' lat='1' lon='0'/>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = message_with(c.payloads);
    EXPECT_EQ(live::parse_update(m.children()), c.update) << c.payloads;
  }
  // A child element does not spoil a stop, unlike the text content tried below.
  auto stop = message_with("<live-location-stop" + ns + " id='s'><child/></live-location-stop>");
  EXPECT_EQ(live::parse_stop(stop.children()), "s");
  // The attribute is present but empty, which must give nothing and not an empty session id.
  auto empty_stop = message_with("<live-location-stop" + ns + " id=''/>");
  EXPECT_EQ(live::parse_stop(empty_stop.children()), std::nullopt);
  auto text_stop = message_with("<live-location-stop" + ns + " id='s'>x</live-location-stop>");
  EXPECT_EQ(live::parse_stop(text_stop.children()), std::nullopt);
}

}  // namespace
