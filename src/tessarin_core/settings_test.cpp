/*
 * Tests the settings getters and setters against a real settings.conf in a temporary directory,
 * found through XDG_CONFIG_HOME. A test either writes the raw text of the file and checks what the
 * getters make of it, or calls setters and compares the resulting pairs or the exact text. Getters
 * and setters share state only through the file and the process environment, so the order of steps
 * within a test matters: many checks build on keys left by the lines before them. The later tests
 * cover the kept copy, refused writes, unreadable files and setters running in parallel.
 */
#include "tessarin_core/settings.hpp"

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "tessarin_core/test_support.hpp"

namespace settings = tessarin_core::settings;
using settings::ConnectivityMode;
using settings::TranslationDisplay;
using tessarin_core::enums::ChatEncryptionMode;
using tessarin_core::enums::LocationAudience;
using tessarin_core::enums::OmemoTrustMode;
using tessarin_core::test_support::read_text;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;

namespace {
namespace settings_test {

// Runs `body` with the file-system rights of an ordinary user, so that file permissions hold
// when the tests run as root too. The file-system user id belongs to one thread, so a thread of
// its own takes it and the rest of the process keeps its rights.
template <class F>
void as_ordinary_user(F body) {
  // Without root the process is already bound by file permissions, so the body runs on the calling
  // thread.
  if (geteuid() != 0) return body();
  std::thread([&] {
    constexpr uid_t kNobody = 65534;
    setfsgid(kNobody);
    // When this id goes from 0 to another value, Linux takes the capabilities that override file
    // permissions from the thread's effective set. Without that step, a file with mode 0 would
    // still open for the body.
    setfsuid(kNobody);
    body();
  }).join();
}

// Each test gets a fixture of its own. The constructor sets the variable and works out the path
// but writes no file, so a test that does not call write() first starts from the defaults.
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

// The getters run first, while no file exists. The exact text after the one setter then shows that
// reading stored nothing: the defaults live in the code, and only the key that was set reaches the
// file.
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
  // With no keys at all, connectivityMode is missing, runningUnsuspendedInBackground counts as
  // false and pushNotificationsEnabled as true, which leads to Push. The 60 seconds below follow
  // from that mode.
  EXPECT_EQ(settings::connectivity_mode(), ConnectivityMode::Push);
  EXPECT_EQ(settings::translation_display(), TranslationDisplay::Original);
  EXPECT_EQ(settings::attention_max_delay_secs(), 60u);
  EXPECT_TRUE(settings::read_pairs().empty());

  settings::set_wifi_only(true);
  EXPECT_EQ(read_text(file), "[General]\nwifiOnly=true\n");
  EXPECT_TRUE(settings::wifi_only());
}

// Checks each setter against its own getter and, for most keys, against the raw text in the file.
// The getter alone would not notice a pair that agrees on a wrongly spelled key.
TEST_F(SettingsTest, EveryKeyRoundTrips) {
  struct Flag {
    const char* key;
    bool (*get)();
    void (*set)(bool);
  };
  const Flag flags[] = {
      {"notificationsEnabled", settings::notifications_enabled,
       settings::set_notifications_enabled},
      {"pushPrivacyPolicyAgreed", settings::privacy_policy_agreed,
       settings::set_privacy_policy_agreed},
      {"analyticsCollectionEnabled", settings::analytics_collection_enabled,
       settings::set_analytics_collection_enabled},
      {"pushPrivacyPromptSeen", settings::push_privacy_prompt_seen,
       settings::set_push_privacy_prompt_seen},
      {"forceMamOnChatOpen", settings::force_mam_on_chat_open,
       settings::set_force_mam_on_chat_open},
      {"groupDisconnectButton", settings::group_disconnect_button,
       settings::set_group_disconnect_button},
      {"showChatOrigin", settings::show_chat_origin, settings::set_show_chat_origin},
      {"showModeratedMessages", settings::show_moderated_messages,
       settings::set_show_moderated_messages},
      {"preferFastening", settings::prefer_fastening, settings::set_prefer_fastening},
      {"consistentUserColors", settings::consistent_user_colors,
       settings::set_consistent_user_colors},
      {"sendTypingNotifications", settings::send_typing_notifications,
       settings::set_send_typing_notifications},
      {"attentionEnabled", settings::attention_enabled, settings::set_attention_enabled},
      {"useOmemo2", settings::use_omemo2, settings::set_use_omemo2},
      {"onboardingCompleted", settings::onboarding_completed, settings::set_onboarding_completed},
      {"normalizeMucOccupantAvatars", settings::normalize_muc_occupant_avatars,
       settings::set_normalize_muc_occupant_avatars},
      {"publishLocationToContacts", settings::publish_location, settings::set_publish_location},
      {"autoTranslateOutgoing", settings::auto_translate_outgoing,
       settings::set_auto_translate_outgoing},
      {"encryptPublishedLocation", settings::encrypt_published_location,
       settings::set_encrypt_published_location},
      {"locationPrivacyMigrated", settings::location_privacy_migrated,
       settings::set_location_privacy_migrated},
      {"offlineMaps", settings::offline_maps, settings::set_offline_maps},
      {"simulateLiveLocation", settings::simulate_live_location,
       settings::set_simulate_live_location},
      {"wifiOnly", settings::wifi_only, settings::set_wifi_only},
      {"automaticFileDownloads", settings::automatic_file_downloads,
       settings::set_automatic_file_downloads},
  };
  // Both values are needed: one of them equals the flag's default, so a setter that wrote nothing
  // would pass that round unnoticed.
  for (bool value : {true, false}) {
    for (const auto& f : flags) {
      f.set(value);
      EXPECT_EQ(f.get(), value) << f.key;
      EXPECT_EQ(settings::read_value(f.key), value ? "true" : "false") << f.key;
    }
  }
  // These two have no getter, so the raw value is the only thing to check.
  settings::set_force_jingle_transfers(true);
  EXPECT_EQ(settings::read_value("forceJingleTransfers"), "true");
  settings::set_show_jingle_test_payload(false);
  EXPECT_EQ(settings::read_value("showJingleTestPayload"), "false");

  for (auto mode :
       {ConnectivityMode::Polling, ConnectivityMode::AlwaysConnected, ConnectivityMode::Push}) {
    settings::set_connectivity_mode(mode);
    EXPECT_EQ(settings::connectivity_mode(), mode);
  }
  for (auto display : {TranslationDisplay::Preferred, TranslationDisplay::Original}) {
    settings::set_translation_display(display);
    EXPECT_EQ(settings::translation_display(), display);
  }
  // The flag loop ended with useOmemo2 false, and then a stored "omemo2" reads back as
  // OmemoLegacy. Without this line the Omemo2 round below would fail.
  settings::set_use_omemo2(true);
  // The last mode of the list stays in the file, and the raw word checked after the loop is that
  // mode's. The loops for trust mode and audience work the same way, so reordering a list changes
  // the word to expect.
  for (auto mode : {ChatEncryptionMode::Plaintext, ChatEncryptionMode::Omemo2,
                    ChatEncryptionMode::OmemoLegacy}) {
    settings::set_preferred_encryption(mode);
    EXPECT_EQ(settings::preferred_encryption(), mode);
  }
  EXPECT_EQ(settings::read_value("preferredEncryption"), "omemo_legacy");
  for (auto mode : {OmemoTrustMode::Strict, OmemoTrustMode::Default}) {
    settings::set_omemo_trust_mode(mode);
    EXPECT_EQ(settings::omemo_trust_mode(), mode);
  }
  EXPECT_EQ(settings::read_value("omemoTrustMode"), "default");
  for (auto audience : {LocationAudience::Everyone, LocationAudience::Selected}) {
    settings::set_location_audience(audience);
    EXPECT_EQ(settings::location_audience(), audience);
  }
  EXPECT_EQ(settings::read_value("locationAudience"), "selected");
  // Adds the last of the 33 keys counted below: 23 flags, 2 keys that are only written, 3 keys for
  // the connectivity mode, and one each for translation display, encryption, trust mode, audience
  // and language. A new key set in this test raises that number.
  settings::set_own_language("de");
  EXPECT_EQ(settings::own_language(), "de");

  // Every key of the file, each once.
  EXPECT_EQ(settings::read_pairs().size(), 33u);
}

TEST_F(SettingsTest, EnumerationWordsAreExact) {
  struct Case {
    std::string file;
    ChatEncryptionMode encryption;
    OmemoTrustMode trust;
    LocationAudience audience;
  };
  // A missing preferredEncryption gives OmemoLegacy, but an empty or unknown word gives Plaintext,
  // so "OMEMO2" does not fall back to the legacy mode even with useOmemo2 on. The second case has
  // the exact word without useOmemo2 and gives OmemoLegacy.
  const Case cases[] = {
      {"", ChatEncryptionMode::OmemoLegacy, OmemoTrustMode::Default, LocationAudience::Selected},
      {"preferredEncryption=omemo2\nomemoTrustMode=strict\nlocationAudience=everyone\n",
       ChatEncryptionMode::OmemoLegacy, OmemoTrustMode::Strict, LocationAudience::Everyone},
      {"preferredEncryption=omemo2\nuseOmemo2=true\n", ChatEncryptionMode::Omemo2,
       OmemoTrustMode::Default, LocationAudience::Selected},
      {"preferredEncryption=OMEMO2\nuseOmemo2=true\nomemoTrustMode=Strict\n"
       "locationAudience=Everyone\n",
       ChatEncryptionMode::Plaintext, OmemoTrustMode::Default, LocationAudience::Selected},
      {"preferredEncryption=\n", ChatEncryptionMode::Plaintext, OmemoTrustMode::Default,
       LocationAudience::Selected},
      {"preferredEncryption=omemo_legacy\nuseOmemo2=true\n", ChatEncryptionMode::OmemoLegacy,
       OmemoTrustMode::Default, LocationAudience::Selected},
  };
  for (const auto& c : cases) {
    // Replaces the whole text, so no key of the case before can influence this one.
    write("[General]\n" + c.file);
    EXPECT_EQ(settings::preferred_encryption(), c.encryption) << c.file;
    EXPECT_EQ(settings::omemo_trust_mode(), c.trust) << c.file;
    EXPECT_EQ(settings::location_audience(), c.audience) << c.file;
  }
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
  // A line is split at its first equals sign, so the url value keeps its "?a=b". Section lines do
  // not limit a key's reach: those under "[Other]" are listed like the rest. An empty value is
  // kept as a pair, while a line without an equals sign gives none.
  EXPECT_EQ(settings::read_pairs(), (std::vector<settings::Pair>{{"wifiOnly", "TRUE"},
                                                                 {"url", "https://x.example/?a=b"},
                                                                 {"showChatOrigin", ""},
                                                                 {"consistentUserColors", "no"},
                                                                 {"offlineMaps", "True"},
                                                                 {"offlineMaps", "false"},
                                                                 {"ownLanguage", "fr"}}));
  // The file holds "TRUE": letter case does not matter for booleans, unlike for the enumeration
  // words.
  EXPECT_TRUE(settings::wifi_only());
  EXPECT_TRUE(settings::show_chat_origin());  // empty value: the default
  EXPECT_FALSE(settings::consistent_user_colors());
  EXPECT_TRUE(settings::offline_maps());  // the first of two
  EXPECT_EQ(settings::read_value("url"), "https://x.example/?a=b");
  EXPECT_EQ(settings::own_language(), "fr");

  // A setter changes the first duplicate only, keeps the keys under other sections and drops
  // what the reader ignores.
  settings::set_offline_maps(false);
  // This key is not in the file yet, so it is appended as the last line, while offlineMaps above
  // is changed where it stands.
  settings::set_show_jingle_test_payload(true);
  // The rewrite is built from the parsed pairs: blanks around keys and values, carriage returns,
  // comments and the "[Other]" line are gone, and the keys that stood under it now follow
  // "[General]". Values keep their spelling, as "TRUE" shows.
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
    // The two keys have opposite defaults. As showChatOrigin defaults to true, a false result
    // proves that an unknown word is read as false and does not fall back to the default the way
    // an empty value does.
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
  // "Push" with a capital is not one of the three words. Alone it still ends in Push, through the
  // legacy defaults; with runningUnsuspendedInBackground=true it ends in AlwaysConnected, which
  // shows that the word itself was ignored. In the last case the empty legacy value counts as
  // missing, so its default, true, applies.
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

  // Only a legacy key is present, so the mode is derived as Polling, and the values below follow
  // from it: 150 seconds in place of 60, and suspend cycling on because the mode is not
  // AlwaysConnected.
  write("[General]\npushNotificationsEnabled=false\n");
  EXPECT_EQ(settings::attention_max_delay_secs(), 150u);
  EXPECT_FALSE(settings::running_unsuspended_in_background());
  EXPECT_FALSE(settings::push_notifications_enabled());
  EXPECT_TRUE(settings::suspend_cycling_enabled());

  // pushNotificationsEnabled keeps its place as the first line and the two missing keys are
  // appended. It stays false because the mode is not Push.
  settings::set_connectivity_mode(ConnectivityMode::AlwaysConnected);
  EXPECT_EQ(read_text(file),
            "[General]\npushNotificationsEnabled=false\nconnectivityMode=alwaysConnected\n"
            "runningUnsuspendedInBackground=true\n");
  EXPECT_FALSE(settings::suspend_cycling_enabled());
  // All three keys exist now, so their values change in place and the order of the lines stays.
  // The legacy key for running in the background is switched back to false along with the mode.
  settings::set_push_notifications_enabled(true);
  EXPECT_EQ(read_text(file),
            "[General]\npushNotificationsEnabled=true\nconnectivityMode=push\n"
            "runningUnsuspendedInBackground=false\n");
  // Turning this off always selects Polling, even though the mode was Push just before, so push
  // notifications end up off as well.
  settings::set_running_unsuspended_in_background(false);
  EXPECT_EQ(settings::connectivity_mode(), ConnectivityMode::Polling);
  EXPECT_EQ(settings::read_value("pushNotificationsEnabled"), "false");
}

TEST_F(SettingsTest, DerivedLocationAndAnalyticsFlags) {
  // Only this key is written. Encryption is on by default and the audience is missing, so all
  // three conditions hold.
  settings::set_publish_location(true);
  EXPECT_TRUE(settings::encrypt_ambient_location());  // audience missing: not "everyone"
  // "Everyone" with a capital is not the exact word, so the audience counts as restricted and the
  // location is still encrypted.
  write("[General]\npublishLocationToContacts=true\nlocationAudience=Everyone\n");
  EXPECT_TRUE(settings::encrypt_ambient_location());
  settings::write_values(std::vector<settings::Update>{{"locationAudience", "everyone"}});
  EXPECT_FALSE(settings::encrypt_ambient_location());
  // Puts the audience back first, so that the false result below can come only from the encryption
  // flag.
  settings::write_values(std::vector<settings::Update>{{"locationAudience", "selected"}});
  settings::set_encrypt_published_location(false);
  EXPECT_FALSE(settings::encrypt_ambient_location());

  // Consent to collection is not enough: the privacy policy key is still missing and counts as
  // false.
  settings::set_analytics_collection_enabled(true);
  EXPECT_FALSE(settings::analytics_recording_allowed());
  settings::set_privacy_policy_agreed(true);
  EXPECT_TRUE(settings::analytics_recording_allowed());
}

TEST_F(SettingsTest, OwnLanguageAndTranslationDisplay) {
  // The host's own locale variables would decide the result, so the three that come before LANG
  // are removed. The steps below then add variables of rising priority, LANG, LC_ALL and LANGUAGE,
  // each overriding the one before while that one stays set.
  env.unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "C");
  EXPECT_EQ(settings::own_language(), "");
  env.set("LANG", "en_US.UTF-8");
  // The tag is the locale name without its codeset or modifier and with a hyphen for the
  // underscore: "en_US.UTF-8" gives "en-US" and "de_DE@euro" gives "de-DE". Of a LANGUAGE list
  // such as "pt_BR:en" the first entry counts.
  EXPECT_EQ(settings::own_language(), "en-US");
  env.set("LC_ALL", "de_DE@euro");
  EXPECT_EQ(settings::own_language(), "de-DE");
  env.set("LANGUAGE", "pt_BR:en");
  EXPECT_EQ(settings::own_language(), "pt-BR");

  settings::set_own_language("  fr \t");
  EXPECT_EQ(settings::read_value("ownLanguage"), "fr");
  EXPECT_EQ(settings::own_language(), "fr");
  // Blanks are trimmed to an empty value, which hands the choice back to the system locale.
  // LANGUAGE is still set from above, hence "pt-BR" again.
  settings::set_own_language("   ");
  EXPECT_EQ(settings::own_language(), "pt-BR");

  settings::set_translation_display(TranslationDisplay::Preferred);
  EXPECT_EQ(settings::translation_display(), TranslationDisplay::Preferred);
  write("[General]\ntranslationDisplay=Preferred\n");
  EXPECT_EQ(settings::translation_display(), TranslationDisplay::Original);
}

TEST_F(SettingsTest, GettersSeeEveryChangeOfASettledFile) {
  using namespace std::chrono_literals;
  // Ages the file, so that its parsed copy may be kept between reads.
  const auto settle = [&] {
    // Ten seconds is well past the two that a file must age before its copy is kept. Without this
    // step every read would load the file afresh, and the test would never reach the kept copy.
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - 10s);
  };
  write("[General]\nownLanguage=de\n");
  settle();
  EXPECT_EQ(settings::own_language(), "de");
  // The first read could store a copy, so this one may be answered from it and must give the same
  // value.
  EXPECT_EQ(settings::own_language(), "de");
  // Rewritten in place with the same size, then aged again.
  write("[General]\nownLanguage=fr\n");
  // "de" and "fr" have the same length, so the size does not give the rewrite away; the file times
  // have to. A copy matched by size alone would still answer "de" below.
  settle();
  EXPECT_EQ(settings::own_language(), "fr");
  // A setter replaces the file; a new file within its first seconds is read every time.
  settings::set_omemo_trust_mode(OmemoTrustMode::Strict);
  EXPECT_EQ(settings::omemo_trust_mode(), OmemoTrustMode::Strict);
  EXPECT_EQ(settings::own_language(), "fr");
  write("[General]\nownLanguage=it\n");
  // The raw write replaced the whole text, including the trust mode set above, so the default is
  // back.
  EXPECT_EQ(settings::omemo_trust_mode(), OmemoTrustMode::Default);
  EXPECT_EQ(settings::own_language(), "it");
  settle();
  std::filesystem::remove(file);
  // With the file gone, own_language falls back to the locale, and "C" gives an empty tag. Any
  // other result would mean that a copy of the removed file was still being served.
  env.set("LANG", "C").unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES");
  EXPECT_EQ(settings::own_language(), "");
}

TEST_F(SettingsTest, LineBreaksAreRefused) {
  settings::set_wifi_only(true);
  const std::string before = read_text(file);
  settings::set_own_language("fr\nwifiOnly=false");
  // One bad key refuses the whole batch: "ok" is valid by itself but must not be written either.
  settings::write_values(std::vector<settings::Update>{{"ok", "1"}, {"bad\rkey", "x"}});
  // The exact text is compared because a getter could miss an extra line: a second wifiOnly=false
  // would come after the first pair, and read_value returns the first.
  EXPECT_EQ(read_text(file), before);
  EXPECT_TRUE(settings::wifi_only());
}

TEST_F(SettingsTest, UnreadableFileIsLeftAlone) {
  // Not UTF-8: getters give defaults, setters do not replace the file with one key.
  write("[General]\nwifiOnly=true\nname=\xFF\n");
  // The file says true, but one invalid byte makes the whole list empty, so even the keys before
  // it read as their defaults.
  EXPECT_FALSE(settings::wifi_only());
  settings::set_offline_maps(true);
  EXPECT_EQ(read_text(file), "[General]\nwifiOnly=true\nname=\xFF\n");

  // A directory where the file should be cannot be read either.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  settings::set_offline_maps(true);
  EXPECT_TRUE(std::filesystem::is_directory(file));

  // A file its reader has no permission to read. The directory lets anybody write, so only
  // the guard keeps a setter from replacing the file.
  std::filesystem::remove(file);
  write("[General]\nwifiOnly=true\n");
  // A lock file left by the setters above would belong to the user running the tests. Removing it
  // lets the ordinary user create one, so that a failed lock cannot be the reason the file stays
  // unchanged.
  std::filesystem::remove(file.parent_path() / "settings.conf.lock");
  // Creating the temporary file and renaming it over the old one need write access to the
  // directory, not to the file. Both levels are opened because the inner directory is reached
  // through the outer one.
  for (const auto& d : {dir.path(), file.parent_path()}) chmod(d.c_str(), 0777);
  chmod(file.c_str(), 0);
  as_ordinary_user([] {
    EXPECT_FALSE(settings::wifi_only());
    settings::set_offline_maps(true);
  });
  // Mode 0644 lets the ordinary user read the file but, when the tests run as root, not write to
  // it. The setter below still succeeds, because it replaces the file through the open directory.
  chmod(file.c_str(), 0644);
  EXPECT_EQ(read_text(file), "[General]\nwifiOnly=true\n");
  // The same file, readable, takes the change.
  as_ordinary_user([] { settings::set_offline_maps(true); });
  EXPECT_EQ(read_text(file), "[General]\nwifiOnly=true\nofflineMaps=true\n");
}

// Each setter reads the file, adds its key and replaces the whole file. Without the lock, two
// threads could start from the same text, and the later rename would drop the other's key.
TEST_F(SettingsTest, ConcurrentSettersKeepEveryKey) {
  constexpr int kThreads = 4;
  constexpr int kKeysEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing its variable while
    // the threads run. It also keeps the key names distinct, from key0_0 to key3_9.
    threads.emplace_back([t] {
      for (int k = 0; k < kKeysEach; ++k) {
        settings::write_bool("key" + std::to_string(t) + "_" + std::to_string(k), true);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads with 10 keys each must leave 40 pairs. A lost update would give fewer, a key
  // appended twice more.
  EXPECT_EQ(settings::read_pairs().size(), static_cast<std::size_t>(kThreads * kKeysEach));
}

TEST_F(SettingsTest, StoredPasswordKeyDefaultsToTheKeyOfStoredValues) {
  // The default must not change: values already stored were written under it, and a different key
  // cannot read them.
  EXPECT_EQ(settings::stored_password_key(), "quartz-lantern-09");
  // An empty value counts as missing here, so clearing the setting brings back the default and
  // never yields an empty key.
  write("[General]\nstoredPasswordKey=\n");
  EXPECT_EQ(settings::stored_password_key(), "quartz-lantern-09");
  write("[General]\nstoredPasswordKey = another key text\n");
  // Blanks around the value are trimmed, but those inside it belong to the key text.
  EXPECT_EQ(settings::stored_password_key(), "another key text");
}

}  // namespace settings_test
}  // namespace
