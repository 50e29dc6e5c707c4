/*
 * Pins down the XML forms of device lists and bundles in both OMEMO versions, along with the
 * namespace strings, the node names and the filter for decrypted content. Device lists and bundles
 * are checked in two ways: by writing records and reading them back or comparing the text, and by
 * parsing handwritten XML through device_xml to reach input that the builders would not produce.
 * The cases share no mutable state, so their order does not matter.
 */
#include "tessarin_crypto/omemo/device.hpp"

#include <gtest/gtest.h>

#include "tessarin_crypto/omemo/protocol.hpp"

namespace {
namespace device_test {

using namespace tessarin_crypto::omemo::device;

// Runs a table of elements through the filter. The two body rows differ only in namespace and show
// that the name alone does not drop an element; the last two rows stand for namespaces outside the
// dropped set, which pass.
TEST(SceContentFilter, KeepsWhatTheEnvelopeMayCarry) {
  struct FilterCase {
    const char* name;
    const char* ns;
    bool kept;
  };
  const FilterCase cases[] = {
      {"body", "jabber:client", false},
      {"body", "urn:example:other", true},
      {"store", "urn:xmpp:hints", false},
      {"origin-id", "urn:xmpp:sid:0", false},
      {"encryption", "urn:xmpp:eme:0", false},
      {"addresses", "http://jabber.org/protocol/address", false},
      {"occupant-id", "urn:xmpp:occupant-id:0", false},
      {"delay", "urn:xmpp:delay", true},
      {"x", "http://jabber.org/protocol/muc#user", true},
  };
  for (const auto& c : cases) {
    // The streamed name and namespace tell which row failed, as all rows share this one line.
    EXPECT_EQ(keep_sce_content_child(xmpp::Element(c.name, c.ns)), c.kept) << c.name << " " << c.ns;
  }
}

// Compares against literal URIs rather than the constants, so an accidental change of a constant
// fails here.
TEST(OmemoNamespaces, ParseExactly) {
  EXPECT_EQ(parse_namespace("urn:xmpp:omemo:2"), OmemoNamespace::Omemo2);
  EXPECT_EQ(parse_namespace("eu.siacs.conversations.axolotl"), OmemoNamespace::Legacy);
  // Each string is a near miss: trailing space, other letter case, trailing slash. They would
  // match if the comparison ever trimmed, folded case or accepted a prefix.
  for (const char* other : {"urn:xmpp:omemo:2 ", "URN:XMPP:OMEMO:2", "urn:xmpp:omemo:2/",
                            "eu.siacs.conversations.axolotl ", ""}) {
    EXPECT_EQ(parse_namespace(other), std::nullopt) << other;
  }
  EXPECT_EQ(namespace_uri(true), "urn:xmpp:omemo:2");
}

TEST(OmemoNamespaces, Nodes) {
  EXPECT_EQ(device_list_node(OmemoNamespace::Legacy), "eu.siacs.conversations.axolotl.devicelist");
  EXPECT_EQ(device_list_node(OmemoNamespace::Omemo2), "urn:xmpp:omemo:2:devices");
  EXPECT_EQ(bundle_node(OmemoNamespace::Legacy, 12345),
            "eu.siacs.conversations.axolotl.bundles:12345");
  EXPECT_EQ(bundle_node(OmemoNamespace::Omemo2, 12345), "urn:xmpp:omemo:2:bundles");
  // The device id has no influence on the OMEMO 2 node, whereas in the legacy version it ends the
  // name.
  EXPECT_EQ(bundle_node(OmemoNamespace::Omemo2, 1), bundle_node(OmemoNamespace::Omemo2, 2));
}

// Parses a fixture. Broken XML throws, which stops the test with the parser's message before any
// expectation runs on a missing element.
xmpp::Element device_xml(std::string_view xml) {
  auto parsed = xmpp::Element::parse(xml);
  if (!parsed) throw std::runtime_error(parsed.error().to_string());
  return std::move(*parsed);
}

// Bad entries vanish one by one without spoiling the list. 4294967296 is 2 to the power of 32, one
// more than a 32-bit id can hold; '+8' is read as 8, while '-9', the empty string and '12x' are
// dropped, as are a device with no id and an element with another name.
TEST(DeviceLists, UnreadableIdsDropOut) {
  const auto list = device_xml(
      "<devices xmlns='urn:xmpp:omemo:2'><device id='7'/><device id='+8'/><device id='-9'/>"
      "<device id=''/><device id='4294967296'/><device id='12x'/><device/><other id='3'/>"
      "<device id='7'/></devices>");
  std::vector<std::uint32_t> ids;
  for (const auto& entry : parse_device_list_entries(list, true)) ids.push_back(entry.id);
  // The 7 appears twice because repeated ids are kept, in document order.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 8, 7}));
}

// Reads the same XML under both versions, then writes the OMEMO 2 result in both forms. The root
// is an unrelated x element, so the flag passed by the caller, not the element, selects the
// version.
TEST(DeviceLists, LabelsOnlyInOmemo2) {
  const char* xml =
      "<x xmlns='urn:example'><device id='1' label='Phone' labelsig='c2ln'/>"
      "<device id='2' label='Tablet'/><device id='3' label='' labelsig=''/></x>";
  const auto legacy = parse_device_list_entries(device_xml(xml), false);
  ASSERT_EQ(legacy.size(), 3u);
  // Comparing with an entry that has nothing but the id proves that label and signature stayed
  // unset, not merely empty.
  for (const auto& entry : legacy) EXPECT_EQ(entry, (OmemoDeviceEntry{.id = entry.id}));
  const auto two = parse_device_list_entries(device_xml(xml), true);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0], (OmemoDeviceEntry{1, "Phone", "c2ln"}));
  EXPECT_EQ(two[1], (OmemoDeviceEntry{2, "Tablet", std::nullopt}));
  // Empty attributes stay distinct from absent ones: entry 3 holds empty strings where entry 2 has
  // no signature at all.
  EXPECT_EQ(two[2], (OmemoDeviceEntry{3, "", ""}));

  // Written back: OMEMO 2 keeps what each entry has, legacy only the ids.
  EXPECT_EQ(build_device_list_entries(OmemoNamespace::Omemo2, two).to_string(),
            "<devices xmlns=\"urn:xmpp:omemo:2\"><device id=\"1\" label=\"Phone\" "
            "labelsig=\"c2ln\"/><device id=\"2\" label=\"Tablet\"/><device id=\"3\" "
            "label=\"\" labelsig=\"\"/></devices>");
  EXPECT_EQ(build_device_list_entries(OmemoNamespace::Legacy, two).to_string(),
            "<list xmlns=\"eu.siacs.conversations.axolotl\"><device id=\"1\"/><device "
            "id=\"2\"/><device id=\"3\"/></list>");
}

// A bundle whose values expose common mistakes. The keys are only a few bytes long, which works
// because neither building nor parsing checks key lengths.
OmemoBundle sample_bundle() {
  OmemoBundle bundle;
  bundle.device_id = 99;
  bundle.identity_key = {5, 1, 2};
  bundle.signed_prekey_public = {5, 3, 4};
  bundle.signed_prekey_signature = {9, 9};
  // Larger than 2147483647, so a detour through a signed 32-bit integer would show up.
  bundle.signed_prekey_id = 4000000000u;
  // The ids are deliberately out of order: comparing the whole vector after a round trip fails if
  // either side sorts them.
  bundle.prekeys = {{3, {1}}, {1, {2}}, {2, {3}}};
  return bundle;
}

// Every field except the device id must survive building and parsing. The sample says 99 and the
// caller passes 7, so the result shows which of the two wins.
TEST(Bundles, RoundTripInBothVersions) {
  for (auto ns : {OmemoNamespace::Legacy, OmemoNamespace::Omemo2}) {
    const OmemoBundle bundle = sample_bundle();
    const xmpp::Element element = build_bundle(ns, bundle);
    EXPECT_EQ(element.ns(), namespace_uri(ns));
    auto parsed = parse_bundle(ns, 7, element);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(parsed->device_id, 7u);  // the caller's, not the element's
    EXPECT_EQ(parsed->identity_key, bundle.identity_key);
    EXPECT_EQ(parsed->signed_prekey_public, bundle.signed_prekey_public);
    EXPECT_EQ(parsed->signed_prekey_signature, bundle.signed_prekey_signature);
    EXPECT_EQ(parsed->signed_prekey_id, bundle.signed_prekey_id);
    EXPECT_EQ(parsed->prekeys, bundle.prekeys);
  }
  // With no prekeys left, the container must still be written, as an empty element.
  OmemoBundle empty = sample_bundle();
  empty.prekeys.clear();
  const auto without = build_bundle(OmemoNamespace::Omemo2, empty);
  ASSERT_NE(without.child("prekeys", kOmemo2Ns), nullptr);
  EXPECT_TRUE(without.child("prekeys", kOmemo2Ns)->children().empty());
}

// Feeds handwritten bundles to parse_bundle and condenses each result into one string, so that
// success and failure fit the same table column.
TEST(Bundles, ParseEdgeCases) {
  // ik = AQI=, spk = AwQ=, spks = BQY=.
  struct BundleCase {
    const char* xml;
    const char* outcome;  // the error text, or "ok spk_id=N prekeys=a,b"
  };
  // In the third row the whitespace around the ik text is tolerated and the unreadable spk id
  // becomes 0. Of its five pk elements, 2 is empty, the third has no id and 4 lacks its base64
  // padding, which leaves 1 and 5. In the first legacy row, 9 comes from preKeyId and 8 from the
  // id fallback, while pk is not a legacy name and is passed over.
  const BundleCase cases[] = {
      {"<bundle xmlns='urn:xmpp:omemo:2'><spk id='3'>AwQ=</spk><spks>BQY=</spks><ik>AQI=</ik>"
       "</bundle>",
       "ok spk_id=3 prekeys="},
      {"<bundle xmlns='urn:xmpp:omemo:2'><spk>AwQ=</spk><spks>BQY=</spks><ik>AQI=</ik></bundle>",
       "ok spk_id=0 prekeys="},
      {"<bundle xmlns='urn:xmpp:omemo:2'><spk id='x'>AwQ=</spk><spks>BQY=</spks><ik>\n  AQI= \n"
       "</ik><prekeys><pk id='1'>AQ==</pk><pk id='2'></pk><pk>Ag==</pk><pk id='4'>Aw</pk>"
       "<pk id='5'>BA==</pk></prekeys></bundle>",
       "ok spk_id=0 prekeys=1,5"},
      {"<bundle xmlns='urn:xmpp:omemo:2'><spk id='3'>AwQ=</spk><spks>BQY=</spks></bundle>",
       "missing <ik>"},
      {"<bundle xmlns='urn:xmpp:omemo:2'><spk id='3'>AwQ=</spk><spks>BQY=</spks><ik>AQI</ik>"
       "</bundle>",
       "<ik> is empty or not valid base64"},
      {"<bundle xmlns='urn:xmpp:omemo:2'><spk id='3'>AwQ=</spk><spks>BQY=</spks><ik/><ik>AQI=</ik>"
       "</bundle>",
       "<ik> is empty or not valid base64"},
      {"<bundle xmlns='urn:xmpp:omemo:2'><spks>BQY=</spks><ik>AQI=</ik></bundle>", "missing <spk>"},
      {"<bundle xmlns='urn:xmpp:omemo:2'><spk>AwQ=</spk><spks></spks><ik>AQI=</ik></bundle>",
       "<spks> is empty or not valid base64"},
      // Names count, namespaces not.
      {"<other xmlns='urn:example'><spk id='3'>AwQ=</spk><spks>BQY=</spks><ik>AQI=</ik></other>",
       "ok spk_id=3 prekeys="},
      {"<bundle xmlns='eu.siacs.conversations.axolotl'><signedPreKeyPublic signedPreKeyId='6'>"
       "AwQ=</signedPreKeyPublic><signedPreKeySignature>BQY=</signedPreKeySignature>"
       "<identityKey>AQI=</identityKey><prekeys><preKeyPublic preKeyId='9'>AQ==</preKeyPublic>"
       "<preKeyPublic id='8'>AQ==</preKeyPublic><pk id='7'>AQ==</pk></prekeys></bundle>",
       "ok spk_id=6 prekeys=9,8"},
      {"<bundle xmlns='eu.siacs.conversations.axolotl'><signedPreKeyPublic id='6'>AwQ="
       "</signedPreKeyPublic><signedPreKeySignature>BQY=</signedPreKeySignature><ik>AQI=</ik>"
       "</bundle>",
       "missing <identityKey>"},
  };
  for (const auto& c : cases) {
    // The version follows from the text of the row: "axolotl" anywhere means legacy, and
    // everything else, including the urn:example row, is parsed as OMEMO 2.
    const auto ns = std::string_view(c.xml).find("axolotl") != std::string_view::npos
                        ? OmemoNamespace::Legacy
                        : OmemoNamespace::Omemo2;
    auto parsed = parse_bundle(ns, 1, device_xml(c.xml));
    std::string outcome;
    if (parsed) {
      outcome = "ok spk_id=" + std::to_string(parsed->signed_prekey_id) + " prekeys=";
      for (std::size_t i = 0; i < parsed->prekeys.size(); ++i) {
        // Joins the ids with commas, putting one before each id but the first.
        outcome += (i ? "," : "") + std::to_string(parsed->prekeys[i].first);
      }
    } else {
      outcome = parsed.error().to_string();
    }
    EXPECT_EQ(outcome, c.outcome) << c.xml;
  }
}

}  // namespace device_test
}  // namespace
