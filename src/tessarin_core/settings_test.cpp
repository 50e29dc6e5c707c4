#include "tessarin_core/settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tessarin_core/test_support.hpp"

namespace settings = tessarin_core::settings;
using settings::ConnectivityMode;
using settings::TranslationDisplay;
using tessarin_core::test_support::read_text;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;

namespace {

struct SettingsTest : ::testing::Test {
  TempDir dir;
  ScopedEnv env;
  std::filesystem::path file;
  SettingsTest() {
    env.set("XDG_CONFIG_HOME", dir.path().string());
    file = dir / "vuzedid-tessarin" / "settings.conf";
  }
  void write(const std::string& text) { write_text(file, text); }
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndASetterCreatesIt) {
  struct Getter {
    const char* name;
    bool (*get)();
    bool default_value;
  };
  const Getter getters[] = {
      {"notifications_enabled", settings::notifications_enabled, true},
      {"privacy_policy_agreed", settings::privacy_policy_agreed, false},
      {"analytics_collection_enabled", settings::analytics_collection_enabled, false},
      {"push_privacy_prompt_seen", settings::push_privacy_prompt_seen, false},
      {"force_mam_on_chat_open", settings::force_mam_on_chat_open, false},
      {"group_disconnect_button", settings::group_disconnect_button, false},
      {"show_chat_origin", settings::show_chat_origin, true},
      {"show_moderated_messages", settings::show_moderated_messages, true},
      {"prefer_fastening", settings::prefer_fastening, false},
      {"consistent_user_colors", settings::consistent_user_colors, true},
      {"send_typing_notifications", settings::send_typing_notifications, true},
      {"attention_enabled", settings::attention_enabled, false},
      {"use_omemo2", settings::use_omemo2, false},
      {"onboarding_completed", settings::onboarding_completed, false},
      {"normalize_muc_occupant_avatars", settings::normalize_muc_occupant_avatars, false},
      {"publish_location", settings::publish_location, false},
      {"auto_translate_outgoing", settings::auto_translate_outgoing, false},
      {"encrypt_published_location", settings::encrypt_published_location, true},
      {"location_privacy_migrated", settings::location_privacy_migrated, false},
      {"offline_maps", settings::offline_maps, false},
      {"simulate_live_location", settings::simulate_live_location, false},
      {"wifi_only", settings::wifi_only, false},
      {"automatic_file_downloads", settings::automatic_file_downloads, true},
      {"push_notifications_enabled", settings::push_notifications_enabled, true},
      {"suspend_cycling_enabled", settings::suspend_cycling_enabled, true},
      {"running_unsuspended_in_background", settings::running_unsuspended_in_background, true},
      {"analytics_recording_allowed", settings::analytics_recording_allowed, false},
      {"encrypt_ambient_location", settings::encrypt_ambient_location, false},
  };
  for (const auto& g : getters) EXPECT_EQ(g.get(), g.default_value) << g.name;
  EXPECT_EQ(settings::connectivity_mode(), ConnectivityMode::Push);
  EXPECT_EQ(settings::translation_display(), TranslationDisplay::Original);
  EXPECT_EQ(settings::attention_max_delay_secs(), 60u);
  EXPECT_TRUE(settings::read_pairs().empty());

  settings::set_wifi_only(true);
  EXPECT_EQ(read_text(file), "[General]\nwifiOnly=true\n");
  EXPECT_TRUE(settings::wifi_only());
}

TEST_F(SettingsTest, ReadingTrimsSkipsAndKeepsDuplicates) {
  write(
      "[General]\r\n"
      "  wifiOnly  =  TRUE  \r\n"
      "# a comment\n"
      "; another=comment\n"
      "no equals sign here\n"
      "\n"
      "url=https://x.example/?a=b\n"
      "showChatOrigin=\n"
      "consistentUserColors=no\n"
      "[Other]\n"
      "offlineMaps=True\n"
      "offlineMaps=false\n"
      "\xC2\xA0ownLanguage = fr\xE2\x80\x83");  // no final line end; Unicode blanks around
  EXPECT_EQ(settings::read_pairs(), (std::vector<settings::Pair>{{"wifiOnly", "TRUE"},
                                                                 {"url", "https://x.example/?a=b"},
                                                                 {"showChatOrigin", ""},
                                                                 {"consistentUserColors", "no"},
                                                                 {"offlineMaps", "True"},
                                                                 {"offlineMaps", "false"},
                                                                 {"ownLanguage", "fr"}}));
  EXPECT_TRUE(settings::wifi_only());
  EXPECT_TRUE(settings::show_chat_origin());  // empty value: the default
  EXPECT_FALSE(settings::consistent_user_colors());
  EXPECT_TRUE(settings::offline_maps());  // the first of two
  EXPECT_EQ(settings::read_value("url"), "https://x.example/?a=b");
  EXPECT_EQ(settings::own_language(), "fr");

  // A setter changes the first duplicate only, keeps the keys under other sections and drops
  // what the reader ignores.
  settings::set_offline_maps(false);
  settings::set_show_jingle_test_payload(true);
  EXPECT_EQ(read_text(file),
            "[General]\n"
            "wifiOnly=TRUE\n"
            "url=https://x.example/?a=b\n"
            "showChatOrigin=\n"
            "consistentUserColors=no\n"
            "offlineMaps=false\n"
            "offlineMaps=false\n"
            "ownLanguage=fr\n"
            "showJingleTestPayload=true\n");
}

TEST_F(SettingsTest, BooleanValuesOtherThanTrueAreFalse) {
  for (const char* value : {"yes", "1", "on", "truex", "false"}) {
    write(std::string("[General]\nwifiOnly=") + value + "\nshowChatOrigin=" + value + "\n");
    EXPECT_FALSE(settings::wifi_only()) << value;
    EXPECT_FALSE(settings::show_chat_origin()) << value;
  }
}

TEST_F(SettingsTest, ConnectivityModeAndItsLegacyKeys) {
  struct Case {
    std::string file;
    ConnectivityMode mode;
  };
  const Case cases[] = {
      {"connectivityMode=polling\n", ConnectivityMode::Polling},
      {"connectivityMode=alwaysConnected\npushNotificationsEnabled=true\n",
       ConnectivityMode::AlwaysConnected},
      // Unknown words fall back to the legacy keys.
      {"connectivityMode=Push\n", ConnectivityMode::Push},
      {"connectivityMode=Push\nrunningUnsuspendedInBackground=true\n",
       ConnectivityMode::AlwaysConnected},
      {"pushNotificationsEnabled=false\n", ConnectivityMode::Polling},
      {"pushNotificationsEnabled=\n", ConnectivityMode::Push},
  };
  for (const auto& c : cases) {
    write("[General]\n" + c.file);
    EXPECT_EQ(settings::connectivity_mode(), c.mode) << c.file;
  }

  write("[General]\npushNotificationsEnabled=false\n");
  EXPECT_EQ(settings::attention_max_delay_secs(), 150u);
  EXPECT_FALSE(settings::running_unsuspended_in_background());
  EXPECT_FALSE(settings::push_notifications_enabled());
  EXPECT_TRUE(settings::suspend_cycling_enabled());

  settings::set_connectivity_mode(ConnectivityMode::AlwaysConnected);
  EXPECT_EQ(read_text(file),
            "[General]\npushNotificationsEnabled=false\nconnectivityMode=alwaysConnected\n"
            "runningUnsuspendedInBackground=true\n");
  EXPECT_FALSE(settings::suspend_cycling_enabled());
  settings::set_push_notifications_enabled(true);
  EXPECT_EQ(read_text(file),
            "[General]\npushNotificationsEnabled=true\nconnectivityMode=push\n"
            "runningUnsuspendedInBackground=false\n");
  settings::set_running_unsuspended_in_background(false);
  EXPECT_EQ(settings::connectivity_mode(), ConnectivityMode::Polling);
  EXPECT_EQ(settings::read_value("pushNotificationsEnabled"), "false");
}

TEST_F(SettingsTest, DerivedLocationAndAnalyticsFlags) {
  settings::set_publish_location(true);
  EXPECT_TRUE(settings::encrypt_ambient_location());  // audience missing: not "everyone"
  write("[General]\npublishLocationToContacts=true\nlocationAudience=Everyone\n");
  EXPECT_TRUE(settings::encrypt_ambient_location());
  settings::write_values(std::vector<settings::Update>{{"locationAudience", "everyone"}});
  EXPECT_FALSE(settings::encrypt_ambient_location());
  settings::write_values(std::vector<settings::Update>{{"locationAudience", "selected"}});
  settings::set_encrypt_published_location(false);
  EXPECT_FALSE(settings::encrypt_ambient_location());

  settings::set_analytics_collection_enabled(true);
  EXPECT_FALSE(settings::analytics_recording_allowed());
  settings::set_privacy_policy_agreed(true);
  EXPECT_TRUE(settings::analytics_recording_allowed());
}

TEST_F(SettingsTest, OwnLanguageAndTranslationDisplay) {
  env.unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "C");
  EXPECT_EQ(settings::own_language(), "");
  env.set("LANG", "en_US.UTF-8");
  EXPECT_EQ(settings::own_language(), "en-US");
  env.set("LC_ALL", "de_DE@euro");
  EXPECT_EQ(settings::own_language(), "de-DE");
  env.set("LANGUAGE", "pt_BR:en");
  EXPECT_EQ(settings::own_language(), "pt-BR");

  settings::set_own_language("  fr \t");
  EXPECT_EQ(settings::read_value("ownLanguage"), "fr");
  EXPECT_EQ(settings::own_language(), "fr");
  settings::set_own_language("   ");
  EXPECT_EQ(settings::own_language(), "pt-BR");

  settings::set_translation_display(TranslationDisplay::Preferred);
  EXPECT_EQ(settings::translation_display(), TranslationDisplay::Preferred);
  write("[General]\ntranslationDisplay=Preferred\n");
  EXPECT_EQ(settings::translation_display(), TranslationDisplay::Original);
}

TEST_F(SettingsTest, LineBreaksAreRefused) {
  settings::set_wifi_only(true);
  const std::string before = read_text(file);
  settings::set_own_language("fr\nwifiOnly=false");
  settings::write_values(std::vector<settings::Update>{{"ok", "1"}, {"bad\rkey", "x"}});
  EXPECT_EQ(read_text(file), before);
  EXPECT_TRUE(settings::wifi_only());
}

TEST_F(SettingsTest, UnreadableFileIsLeftAlone) {
  // Not UTF-8: getters give defaults, setters do not replace the file with one key.
  write("[General]\nwifiOnly=true\nname=\xFF\n");
  EXPECT_FALSE(settings::wifi_only());
  settings::set_offline_maps(true);
  EXPECT_EQ(read_text(file), "[General]\nwifiOnly=true\nname=\xFF\n");

  // A directory where the file should be cannot be read either.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  settings::set_offline_maps(true);
  EXPECT_TRUE(std::filesystem::is_directory(file));

  if (geteuid() != 0) {  // root reads anything
    std::filesystem::remove(file);
    write("[General]\nwifiOnly=true\n");
    chmod(file.c_str(), 0);
    settings::set_offline_maps(true);
    chmod(file.c_str(), 0644);
    EXPECT_EQ(read_text(file), "[General]\nwifiOnly=true\n");
  }
}

TEST_F(SettingsTest, ConcurrentSettersKeepEveryKey) {
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kKeysEach; ++k) {
        settings::write_bool("key" + std::to_string(t) + "_" + std::to_string(k), true);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(settings::read_pairs().size(), static_cast<std::size_t>(kThreads * kKeysEach));
}

TEST_F(SettingsTest, StoredPasswordKeyDefaultsToTheKeyOfStoredValues) {
  EXPECT_EQ(settings::stored_password_key(), "quartz-lantern-09");
  write("[General]\nstoredPasswordKey=\n");
  EXPECT_EQ(settings::stored_password_key(), "quartz-lantern-09");
  write("[General]\nstoredPasswordKey = another key text\n");
  EXPECT_EQ(settings::stored_password_key(), "another key text");
}

}  // namespace
