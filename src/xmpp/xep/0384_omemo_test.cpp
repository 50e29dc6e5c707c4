#include "xmpp/xep/0384_omemo.hpp"

#include <gtest/gtest.h>

namespace {

using namespace xmpp::xep::omemo;

TEST(OmemoDeviceList, ReadsIdsAndOmemo2Labels) {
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
  auto legacy = parse_device_list_entries(list, false);
  ASSERT_EQ(legacy.size(), 4u);
  EXPECT_EQ(legacy[0], (DeviceEntry{1, {}, {}}));
}

}  // namespace
