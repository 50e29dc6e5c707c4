/*
 * Checks which device ids are read, when labels are kept, and which elements the legacy
 * recognisers accept. The first test feeds one list through the reader with the OMEMO 2 flag on
 * and then off. The second runs all three recognisers on every element, so a case also shows that
 * the other two refuse it.
 */
#include "xmpp/xep/0384_omemo.hpp"

#include <gtest/gtest.h>

namespace {
namespace xep_0384_omemo_test {

using namespace xmpp::xep::omemo;

TEST(OmemoDeviceList, ReadsIdsAndOmemo2Labels) {
  // The ids sit on the edges of the accepted range: 4294967295 is the largest 32-bit value and
  // 4294967296 is one too many. The other element is skipped for its name, while the device in a
  // foreign namespace is kept, since only local names are compared.
  auto list = xmpp::Element::parse(
                  "<devices xmlns='urn:xmpp:omemo:2'>"
                  "<device id='1' label='Phone' labelsig='c2ln'/>"
                  "<device id='+0042'/><device id='4294967295'/><device id='4294967296'/>"
                  "<device id='-1'/><device id='+'/><device id=''/><device/><device id='1x'/>"
                  "<other id='7'/><device xmlns='urn:example' id='9'/></devices>")
                  .value();
  EXPECT_EQ(parse_device_list_entries(list, true),
            (std::vector<DeviceEntry>{
                {1, "Phone", "c2ln"}, {42, {}, {}}, {4294967295u, {}, {}}, {9, {}, {}}}));
  // The flag changes the labels and not the selection, so the same four devices come back.
  auto legacy = parse_device_list_entries(list, false);
  ASSERT_EQ(legacy.size(), 4u);
  EXPECT_EQ(legacy[0], (DeviceEntry{1, {}, {}}));
}

TEST(OmemoLegacyElements, AreRecognisedWithTheirRequiredParts) {
  struct Case {
    const char* xml;
    bool list, bundle, encrypted;
  };
  // An empty list passes but one unreadable id fails it. The second bundle has all four children
  // and fails only because signedPreKeyId is missing. The second encrypted element has its iv but
  // no sid, and the last differs from an accepted one by its namespace.
  const Case cases[] = {
      {"<list xmlns='eu.siacs.conversations.axolotl'><device id='12'/></list>", true, false, false},
      {"<list xmlns='eu.siacs.conversations.axolotl'/>", true, false, false},
      {"<list xmlns='eu.siacs.conversations.axolotl'><device id='x'/></list>", false, false, false},
      {"<list xmlns='urn:xmpp:omemo:2'/>", false, false, false},
      {"<bundle xmlns='eu.siacs.conversations.axolotl'>"
       "<signedPreKeyPublic signedPreKeyId='1'>AA==</signedPreKeyPublic>"
       "<signedPreKeySignature>AA==</signedPreKeySignature><identityKey>AA==</identityKey>"
       "<prekeys><preKeyPublic preKeyId='1'>AA==</preKeyPublic></prekeys></bundle>",
       false, true, false},
      {"<bundle xmlns='eu.siacs.conversations.axolotl'>"
       "<signedPreKeyPublic>AA==</signedPreKeyPublic>"
       "<signedPreKeySignature>AA==</signedPreKeySignature><identityKey>AA==</identityKey>"
       "<prekeys/></bundle>",
       false, false, false},
      {"<bundle xmlns='eu.siacs.conversations.axolotl'/>", false, false, false},
      {"<encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='7'>"
       "<key rid='8'>AA==</key><iv>AA==</iv></header><payload>AA==</payload></encrypted>",
       false, false, true},
      {"<encrypted xmlns='eu.siacs.conversations.axolotl'><header><iv>AA==</iv></header>"
       "</encrypted>",
       false, false, false},
      {"<encrypted xmlns='urn:xmpp:omemo:2'><header sid='7'><iv>AA==</iv></header></encrypted>",
       false, false, false},
  };
  for (const Case& c : cases) {
    auto element = xmpp::Element::parse(c.xml).value();
    EXPECT_EQ(is_legacy_device_list(element), c.list) << c.xml;
    EXPECT_EQ(is_legacy_bundle(element), c.bundle) << c.xml;
    EXPECT_EQ(is_legacy_encrypted(element), c.encrypted) << c.xml;
  }
}

}  // namespace xep_0384_omemo_test
}  // namespace
