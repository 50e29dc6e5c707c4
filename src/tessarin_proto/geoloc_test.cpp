/*
 * Checks reading, coarsening and writing locations and reading geo: URIs, mostly through tables of
 * cases run in one loop. Payloads are given as XML text and parsed into a message whose children
 * go to the reader, so the element parser is exercised along with the label rules. Coordinates are
 * compared exactly, without a tolerance, which pins the arithmetic of the grid and the number
 * format.
 */
#include "tessarin_proto/geoloc.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "xmpp/xml_test_support.hpp"

namespace {
namespace geoloc_test {

using xmpp::test_support::message_with;
namespace geoloc = tessarin_proto::geoloc;

// An empty expected location means that the reader must return nothing. The refused cases differ
// in reason: a value out of range, a missing coordinate, or an element that cannot be read at all,
// such as one with a doubled latitude or stray text.
TEST(GeolocParse, FirstUsableElementAndItsLabel) {
  struct Case {
    const char* name;
    std::string payloads;
    std::optional<tessarin_core::models::GeoLocation> location;
  };
  const std::string ns = " xmlns='http://jabber.org/protocol/geoloc'";
  // The location fields are positional: latitude, longitude, accuracy, altitude, label, locality,
  // region, country. Reordering the record's members would break these rows.
  const Case cases[] = {
      {"coordinates and texts",
       "<geoloc" + ns +
           "><lat>48.2</lat><lon>16.37</lon><accuracy>20</accuracy><alt>-3</alt>"
           "<text> Stephansplatz "
           "</text><locality>Wien</locality><country>Austria</country></geoloc>",
       {{48.2, 16.37, 20.0, -3.0, "Stephansplatz", "Wien", "", "Austria"}}},
      {"label built from the address parts",
       "<geoloc" + ns +
           "><lat>1</lat><lon>2</lon><text>  </text><street>Main Street</street>"
           "<building>5</building><locality>Springfield</locality><region>Springfield</region>"
           "<country>Freedonia</country></geoloc>",
       {{1,
         2,
         {},
         {},
         "Main Street 5, Springfield, Freedonia",
         "Springfield",
         "Springfield",
         "Freedonia"}}},
      {"area stands in for a missing locality",
       "<geoloc" + ns + "><lat>1</lat><lon>2</lon><area> Soho </area></geoloc>",
       {{1, 2, {}, {}, "Soho", "Soho", "", ""}}},
      {"a blank locality is not replaced by the area",
       "<geoloc" + ns + "><lat>1</lat><lon>2</lon><area>Soho</area><locality> </locality></geoloc>",
       {{1, 2, {}, {}, "", "", "", ""}}},
      {"bounds are inclusive",
       "<geoloc" + ns + "><lat>90</lat><lon>-180</lon></geoloc>",
       {{90, -180, {}, {}, "", "", "", ""}}},
      {"an unreadable element is passed over",
       "<geoloc" + ns +
           "><lat>1</lat><lat>2</lat><lon>3</lon></geoloc>"
           "<geoloc" +
           ns + "><lat>4</lat><lon>5</lon><speed>9</speed></geoloc>",
       {{4, 5, {}, {}, "", "", "", ""}}},
      {"out of range", "<geoloc" + ns + "><lat>90.0000001</lat><lon>0</lon></geoloc>", {}},
      {"nan", "<geoloc" + ns + "><lat>nan</lat><lon>0</lon></geoloc>", {}},
      {"no longitude", "<geoloc" + ns + "><lat>1</lat><text>Home</text></geoloc>", {}},
      {"space around a number", "<geoloc" + ns + "><lat> 1</lat><lon>2</lon></geoloc>", {}},
      {"stray text", "<geoloc" + ns + ">here<lat>1</lat><lon>2</lon></geoloc>", {}},
      {"the empty stop element", "<geoloc" + ns + "/>", {}},
  };
  for (const auto& c : cases) {
    auto message = message_with(c.payloads);
    EXPECT_EQ(geoloc::parse(message.children()), c.location) << c.name;
  }
}

// Two-byte characters tell a cut by characters from a cut by bytes, which plain ASCII could not.
TEST(GeolocParse, LabelIsCutTo200Characters) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";  // é, two bytes each
  auto message = message_with(
      "<geoloc xmlns='http://jabber.org/protocol/geoloc'><lat>0</lat><lon>0</lon><text>" + text +
      "</text></geoloc>");
  // 200 characters of two bytes each make 400 bytes.
  EXPECT_EQ(geoloc::parse(message.children())->label, text.substr(0, 400));
}

TEST(GeolocCoarsen, SnapsToTheGridWithinTheRanges) {
  const struct {
    double latitude;
    double longitude;
    double want_latitude;
    double want_longitude;
  } cases[] = {
      {52.5301, 13.4049, 52.550000000000004, 13.4},
      {-33.8688, 0.025, -33.85, 0.05},
      {-0.025, 0.075, -0.05, 0.05},
      {0.125, 179.99, 0.15000000000000002, 180},
      {89.99, 180.03, 90, 180},
      {90.02, -179.976, 90, -180},
      {91, 0, 90, 0},
  };
  for (const auto& c : cases) {
    // Accuracy and altitude are set on purpose, so that their absence below proves they were
    // dropped.
    const auto coarse = geoloc::coarsen_keeping_label(
        {.latitude = c.latitude, .longitude = c.longitude, .accuracy = 5, .altitude = 30});
    EXPECT_EQ(coarse.latitude, c.want_latitude) << c.latitude;
    EXPECT_EQ(coarse.longitude, c.want_longitude) << c.longitude;
    EXPECT_FALSE(coarse.accuracy || coarse.altitude);
  }
  // -0.02 is -0.4 steps and rounds to negative zero. An equality check could not see this, since
  // -0.0 equals 0.0, so the sign bit is read.
  EXPECT_TRUE(std::signbit(geoloc::coarsen_keeping_label({.latitude = -0.02}).latitude));
  // Not-a-number is unequal even to itself, so it needs isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(geoloc::coarsen_keeping_label({.latitude = NAN}).latitude));
}

// The label has spaces in front of its 250 letters, and 200 letters must remain: trimming comes
// before the cut, so the spaces do not use up the limit.
TEST(GeolocCoarsen, KeepsTheTrimmedPlaceTextsAndCutsTheLabel) {
  const std::string long_label(250, 'x');
  const auto coarse = geoloc::coarsen_keeping_label({.label = "  " + long_label + " ",
                                                     .locality = " Berlin ",
                                                     .region = "\tBE",
                                                     .country = "   "});
  EXPECT_EQ(coarse.label, long_label.substr(0, 200));
  EXPECT_EQ(coarse.locality, "Berlin");
  EXPECT_EQ(coarse.region, "BE");
  EXPECT_EQ(coarse.country, "");
}

// The scheme must be lower case and stand at the very start, while spaces around the numbers are
// allowed. A third coordinate and anything from ";" on are ignored, but "?z=19" stays part of the
// longitude and makes it unreadable.
TEST(GeoUri, ReadsLatitudeAndLongitude) {
  using Pos = std::pair<double, double>;
  struct Case {
    std::string_view text;
    std::optional<Pos> position;
  };
  const Case cases[] = {
      {"geo:52.52,13.405", Pos{52.52, 13.405}},
      {"geo:52.52,13.405,34", Pos{52.52, 13.405}},
      {"geo:52.52,13.405;u=35", Pos{52.52, 13.405}},
      {"geo: 52.52 , 13.405", Pos{52.52, 13.405}},
      {"GEO:52.52,13.405", {}},
      {"geo:52.52", {}},
      {"geo:,13.405", {}},
      {"geo:91,0", {}},
      {"geo:0,180.5", {}},
      {"geo:nan,0", {}},
      {"geo:52.52,13.405?z=19", {}},
      {" geo:1,2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(geoloc::parse_geo_uri(c.text), c.position) << c.text;
}

// Each location is compared with its exact XML and then read back. The first case shows that
// negative zero keeps its sign as "-0" and that blank texts leave no child element.
TEST(Geoloc, SerializeWritesTrimmedTextsAndReadsBack) {
  using tessarin_core::models::GeoLocation;
  struct Case {
    GeoLocation location;
    std::string xml;
  };
  const std::string open = R"(<geoloc xmlns="http://jabber.org/protocol/geoloc">)";
  const Case cases[] = {
      {{45.0, -0.0, std::nullopt, std::nullopt, " ", "", "\t", ""},
       open + "<lat>45</lat><lon>-0</lon></geoloc>"},
      {{52.52, 13.405, 5.5, -12.0, " Gate ", " Berlin ", "BE", " DE"},
       open + "<lat>52.52</lat><lon>13.405</lon><accuracy>5.5</accuracy><alt>-12</alt>"
              "<text>Gate</text><locality>Berlin</locality><region>BE</region><country>DE</country>"
              "</geoloc>"},
  };
  for (const auto& c : cases) {
    const auto element = geoloc::serialize(c.location);
    EXPECT_EQ(element.to_string(), c.xml);
    // The reader takes a range of children, so the element is put into a message first.
    auto m = xmpp::Element("message", "jabber:client").append(element);
    auto back = geoloc::parse(m.children());
    // Stops the test here when nothing was read, before the result is dereferenced.
    ASSERT_TRUE(back);
    // Negative zero passes as equal to zero here; only the XML comparison above pins its sign.
    EXPECT_EQ(back->latitude, c.location.latitude);
    EXPECT_EQ(back->accuracy, c.location.accuracy);
    EXPECT_EQ(back->altitude, c.location.altitude);
  }
  // Without a label, the label read back is made of the place texts.
  auto m =
      xmpp::Element("message", "jabber:client")
          .append(geoloc::serialize({1, 2, std::nullopt, std::nullopt, "", "Berlin", "", "DE"}));
  // The empty region was not written, so it leaves no gap or extra comma in the label.
  EXPECT_EQ(geoloc::parse(m.children())->label, "Berlin, DE");
}

}  // namespace geoloc_test
}  // namespace
