/*
 * Tests the stored network kind, the policies derived from it and the settings file, and the
 * classification of interfaces by their sysfs entries. Settings and sysfs are replaced by
 * temporary directories, so results do not depend on the machine. The current kind is shared by
 * the whole process, so the tests that set it put it back to Unknown.
 */
#include "tessarin_core/network.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/test_support.hpp"

namespace network = tessarin_core::network;
using network::NetworkKind;
using network::RouteClassification;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;

namespace {

TEST(NetworkKindState, StoredProcessWide) {
  // Holds only while nothing else in this process has set a kind before.
  EXPECT_EQ(network::current(), NetworkKind::Unknown);  // before any set
  network::set(NetworkKind::Unmetered);
  EXPECT_EQ(network::current(), NetworkKind::Unmetered);
  network::set(NetworkKind::Offline);
  EXPECT_EQ(network::current(), NetworkKind::Offline);
  network::set(NetworkKind::Unknown);
  EXPECT_EQ(network::to_string(NetworkKind::PotentiallyMetered), "PotentiallyMetered");
}

TEST(NetworkKindState, PoliciesFollowTheKindAndTheSettings) {
  TempDir dir;
  ScopedEnv env;
  // Makes the settings come from the temporary directory instead of the user's own configuration.
  env.set("XDG_CONFIG_HOME", dir.path().string());
  const auto settings_file = dir / "vuzedid-tessarin" / "settings.conf";
  struct Case {
    NetworkKind kind;
    std::string settings;
    bool xmpp;
    bool download;
  };
  // The two policies differ for Unknown with empty settings: messaging is allowed, automatic
  // downloads are not. Unmetered allows both even with both settings at their strictest.
  const Case cases[] = {
      {NetworkKind::Unknown, "", true, false},
      {NetworkKind::Unknown, "wifiOnly=true\n", false, false},
      {NetworkKind::Offline, "wifiOnly=false\n", false, false},
      {NetworkKind::Unmetered, "wifiOnly=true\nautomaticFileDownloads=false\n", true, true},
      {NetworkKind::PotentiallyMetered, "", true, true},  // downloads default to allowed
      {NetworkKind::PotentiallyMetered, "wifiOnly=true\nautomaticFileDownloads=false\n", false,
       false},
  };
  for (const auto& c : cases) {
    // Rewritten for each case, so the expectations hold only if the policies see the new content
    // and not an earlier reading.
    write_text(settings_file, "[General]\n" + c.settings);
    network::set(c.kind);
    EXPECT_EQ(network::xmpp_allowed(), c.xmpp) << network::to_string(c.kind) << " " << c.settings;
    EXPECT_EQ(network::automatic_download_allowed(), c.download)
        << network::to_string(c.kind) << " " << c.settings;
  }
  network::set(NetworkKind::Unknown);
}

TEST(InterfaceNames, UsableInASysfsPath) {
  EXPECT_TRUE(network::usable_interface_name("wlan0"));
  EXPECT_FALSE(network::usable_interface_name(""));
  // As path components, "." and ".." would lead to another directory than an interface's own, and
  // a slash would add a level.
  EXPECT_FALSE(network::usable_interface_name("."));
  EXPECT_FALSE(network::usable_interface_name(".."));
  EXPECT_FALSE(network::usable_interface_name("a/b"));
  // This byte alone is not valid UTF-8.
  EXPECT_FALSE(network::usable_interface_name("\xFF"));
}

TEST(InterfaceClassification, WirelessEntriesInSysfs) {
  TempDir sys;
  std::filesystem::create_directories(sys / "wlan0" / "wireless");
  std::filesystem::create_directories(sys / "wlp2s0");
  // Either entry marks a wireless interface: a "wireless" directory for wlan0, "phy80211" for this
  // one. The link points to an existing directory, so it resolves.
  std::filesystem::create_symlink(sys.path(), sys / "wlp2s0" / "phy80211");
  std::filesystem::create_directories(sys / "rmnet0");

  EXPECT_EQ(network::classify_interface_in(sys.path(), "wlan0", NetworkKind::Offline),
            (RouteClassification{NetworkKind::Unmetered, "wlan0", true}));
  EXPECT_EQ(network::classify_interface_in(sys.path(), "wlp2s0", NetworkKind::Offline),
            (RouteClassification{NetworkKind::Unmetered, "wlp2s0", true}));
  EXPECT_EQ(network::classify_interface_in(sys.path(), "rmnet0", NetworkKind::Offline),
            (RouteClassification{NetworkKind::PotentiallyMetered, "rmnet0", false}));
  // An interface without a sysfs directory is treated like rmnet0, which has one but no wireless
  // entry.
  EXPECT_EQ(network::classify_interface_in(sys.path(), "gone0", NetworkKind::Offline),
            (RouteClassification{NetworkKind::PotentiallyMetered, "gone0", false}));
  // The fallback kind comes back only when there is no interface name; rmnet0 above was given
  // Offline too and did not become it.
  EXPECT_EQ(network::classify_interface_in(sys.path(), std::nullopt, NetworkKind::Offline),
            (RouteClassification{NetworkKind::Offline, std::nullopt, false}));
  EXPECT_EQ(
      network::classify_interface_in(sys.path(), std::nullopt, NetworkKind::PotentiallyMetered),
      (RouteClassification{NetworkKind::PotentiallyMetered, std::nullopt, false}));
}

}  // namespace
