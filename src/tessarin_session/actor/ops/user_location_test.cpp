/*
 * Checks the published location item with encryption off and on, and that log lines never reveal
 * the place. Each test captures the log, sets the settings, runs seal or seal_optional to its end
 * and then compares results and log lines. No test has a live session, so the encrypted path is
 * followed only up to its failures.
 */
#include "tessarin_session/actor/ops/user_location.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_session/actor/database_test_support.hpp"

namespace tessarin_session::actor::ops::user_location {
namespace {
namespace user_location_test {

using tessarin_core::enums::LocationAudience;
using tessarin_core::models::GeoLocation;

// The latitude is not a coarse value already, so the clear test can tell a coarsened item from an
// untouched one.
const GeoLocation kHome{.latitude = 52.5301, .longitude = 13.4049, .label = "Home"};

// Location encryption on or off, as the settings decide it.
void encrypt_location(bool on) {
  // These settings are global, so each test sets all of them before it calls seal.
  tessarin_core::settings::set_publish_location(true);
  tessarin_core::settings::set_location_audience(LocationAudience::Selected);
  tessarin_core::settings::set_encrypt_published_location(on);
}

template <class T>
T run(rt::Task<T> task) {
  return rt::test_support::block_on(test_support::database_loop().executor(), std::move(task));
}

// Neither the place nor its coordinates, coarse or not, reach a log line.
void expect_no_place_in(const base::log::ScopedLogCapture& logs) {
  for (const auto& line : logs.lines()) {
    // Covers the label, the coordinates before and after coarsening, and the latitude exactly as
    // it is written in the item.
    for (const char* secret : {"Home", "52.53,13.40", "52.55,13.40", "52.550000000000004"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(LocationPublish, InTheClearTheCoarseLocationIsTheItem) {
  base::log::ScopedLogCapture logs;
  encrypt_location(false);
  const LocationPublish publish{.account = "loc@x.example", .recipients = {}, .transport = {}};
  auto item = run(publish.seal(kHome));
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_EQ(item->name(), "geoloc");
  // Compared as text, so the full printed form of the coarsened double is expected and not 52.55.
  EXPECT_EQ(item->child_text("lat", "http://jabber.org/protocol/geoloc"), "52.550000000000004");
  EXPECT_EQ(item->child_text("text", "http://jabber.org/protocol/geoloc"), "Home");
  EXPECT_TRUE(logs.contains("location publish: sending <redacted> in the clear"));
  expect_no_place_in(logs);
}

TEST(LocationPublish, EncryptedWithoutReadersOrSessionNothingGoesOut) {
  base::log::ScopedLogCapture logs;
  encrypt_location(true);
  const LocationPublish nobody{.account = "loc@x.example", .recipients = {}, .transport = {}};
  auto sealed = run(nobody.seal(kHome));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().to_string(), "no recipients to encrypt the location for");
  // seal refuses before it logs anything. This must be checked before seal_optional runs, which
  // logs with the same prefix into the same capture.
  EXPECT_FALSE(logs.contains("location publish"));

  // The same input is a success here, holding an empty optional: there is nothing to publish, but
  // nothing failed.
  auto optional = run(nobody.seal_optional(kHome));
  ASSERT_TRUE(optional);
  EXPECT_FALSE(*optional);
  EXPECT_TRUE(logs.contains("location publish: nobody to encrypt for, publishing nothing"));
  auto absent = run(nobody.seal_optional(std::nullopt));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // With two readers the recipient check passes, so the missing transport is what makes sealing
  // fail. seal_optional must hand on that error and not turn it into an empty result.
  const LocationPublish offline{
      .account = "loc@x.example", .recipients = {"a@x.example", "b@x.example"}, .transport = {}};
  auto failed = run(offline.seal_optional(kHome));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "not connected; cannot encrypt");
  EXPECT_TRUE(logs.contains(
      "location publish: encrypting <redacted> for 2 recipient(s): a@x.example, b@x.example"));
  EXPECT_TRUE(logs.contains("location publish: could not encrypt: not connected; cannot encrypt"));
  expect_no_place_in(logs);
}

}  // namespace user_location_test
}  // namespace
}  // namespace tessarin_session::actor::ops::user_location
