/*
 * Keeps the application's settings as key=value lines in one text file and gives typed access to
 * them. Getters go through read_value, which looks the key up in the pairs supplied by file_cache,
 * and turn missing or unknown text into a default. Setters end in write_values, which takes the
 * lock file, loads the pairs afresh, changes them and replaces the whole file. Setters return
 * nothing: a failed write is logged and the file stays as it was. Some getters store nothing of
 * their own and combine other settings.
 */
#include "tessarin_core/settings.hpp"

#include <sys/file.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/runtime_fs.hpp"
#include "tessarin_core/settings_file_cache.hpp"
#include "tessarin_core/system_locale.hpp"

namespace tessarin_core::settings {

namespace {

constexpr std::string_view kSettingsLogTarget = "tessarin_core::settings";

// Serialises writers in every process; the settings file itself is replaced by a rename, so
// a lock on it would be lost with the old file.
constexpr const char* kLockFileName = "settings.conf.lock";

// The spelling of these keys is the file format. After a rename, a value stored under the old key
// is still carried along by write_values, but its getter no longer finds it.
constexpr std::string_view kConnectivityMode = "connectivityMode";
constexpr std::string_view kPushNotificationsEnabled = "pushNotificationsEnabled";
constexpr std::string_view kRunningUnsuspended = "runningUnsuspendedInBackground";
constexpr std::string_view kLocationAudience = "locationAudience";
constexpr std::string_view kPreferredEncryption = "preferredEncryption";
constexpr std::string_view kOmemoTrustMode = "omemoTrustMode";
constexpr std::string_view kOwnLanguage = "ownLanguage";
constexpr std::string_view kTranslationDisplay = "translationDisplay";
constexpr std::string_view kStoredPasswordKey = "storedPasswordKey";
constexpr std::string_view kDefaultStoredPasswordKey = "quartz-lantern-09";

// The pairs of the file; none when it is missing; an error when it exists but cannot be read
// or is not UTF-8.
base::Result<std::vector<Pair>> load_pairs(const std::filesystem::path& file) {
  auto content = runtime_fs::read_file_if_exists(file);
  if (!content) return std::move(content.error());
  std::vector<Pair> pairs;
  if (!*content) return pairs;
  std::string_view text = **content;
  // Checked on the whole text before any line is split, so a damaged file is an error and never
  // yields a partial list.
  if (!base::is_valid_utf8(text)) return base::fail("not valid UTF-8");
  while (!text.empty()) {
    auto end = text.find('\n');
    // Trimming also drops a "\r" before the "\n".
    std::string_view line = base::trim_white_space(text.substr(0, end));
    // The last line may lack a "\n"; find then returns npos and the whole rest is consumed, which
    // ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Section headers are skipped like comments, so sections do not separate keys: the same key
    // under two headers gives two pairs.
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    // Splits at the first '=', so a value may contain more of them: "a = b=c" gives key "a" and
    // value "b=c". A line without '=' is dropped.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    pairs.emplace_back(base::trim_white_space(line.substr(0, eq)),
                       base::trim_white_space(line.substr(eq + 1)));
  }
  return pairs;
}

// Each pair takes one line, so a break inside a value would come back as another entry:
// "x\nwifiOnly=true" would also set wifiOnly on the next load.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

void write_word(std::string_view key, std::string_view word) {
  const Update update{key, word};
  write_values({&update, 1});
}

// A missing or empty value gives the default. Any other text is true only if it spells "true" in
// any letter case, so "1" or "yes" reads as false even when the default is true.
bool read_bool(std::string_view key, bool default_value) {
  auto value = read_value(key);
  if (!value || value->empty()) return default_value;
  return base::equals_ignoring_ascii_case(*value, "true");
}

std::optional<ConnectivityMode> connectivity_mode_from_word(std::string_view word) {
  // Compares with to_word's own output, so reading and writing cannot drift apart. The match is
  // case-sensitive, and a new mode has to be added to this list as well as to to_word.
  for (auto mode :
       {ConnectivityMode::Push, ConnectivityMode::Polling, ConnectivityMode::AlwaysConnected}) {
    if (word == to_word(mode)) return mode;
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_word(ConnectivityMode mode) {
  switch (mode) {
    case ConnectivityMode::Polling:
      return "polling";
    case ConnectivityMode::AlwaysConnected:
      return "alwaysConnected";
    case ConnectivityMode::Push:
      // Leaves the switch for the final return, which also covers a value outside the enumeration;
      // the function thus returns a word on every path.
      break;
  }
  return "push";
}

std::string_view to_word(TranslationDisplay display) {
  return display == TranslationDisplay::Preferred ? "preferred" : "original";
}

std::filesystem::path settings_path() {
  return paths::config_dir() / "settings.conf";
}

// Reads the file directly, not through file_cache. An unreadable file looks the same as a missing
// one here: both give an empty list.
std::vector<Pair> read_pairs() {
  return load_pairs(settings_path()).value_or(std::vector<Pair>{});
}

std::optional<std::string> read_value(std::string_view key) {
  const auto pairs = file_cache::pairs(settings_path(), load_pairs);
  for (const auto& [k, v] : *pairs) {
    // The first pair with the key wins. write_values also updates the first one, so a duplicate
    // key further down never hides a new value.
    if (k == key) return v;
  }
  return std::nullopt;
}

void write_values(std::span<const Update> updates) {
  // Every update is checked before anything is touched, so one bad entry rejects the whole batch.
  for (const auto& [key, value] : updates) {
    if (has_line_break(key) || has_line_break(value)) {
      base::log::warn(kSettingsLogTarget,
                      "refusing to write settings key {:?}: line break in key or value", key);
      return;
    }
  }
  const auto file = settings_path();
  const auto dir = paths::config_dir();
  std::error_code ignored;  // a failure here makes the write below fail, and that is reported
  std::filesystem::create_directories(dir, ignored);

  // Taken before the file is loaded and held until the function returns, after the rename. If two
  // writers loaded the same list, the later one would undo the other's change. The lock also meets
  // replace_file's demand that writers of one file take turns, as they share a temporary name.
  auto lock = runtime_fs::FileLock::acquire(dir / kLockFileName, LOCK_EX);
  if (!lock) {
    base::log::warn(kSettingsLogTarget, "could not write settings file {}: {}", file.string(),
                    lock.error().to_string());
    return;
  }
  auto pairs = load_pairs(file);
  // A missing file loads as an empty list and goes on. An unreadable one must stop here, since
  // writing back an empty list would wipe every stored setting.
  if (!pairs) {
    base::log::warn(kSettingsLogTarget, "could not read settings file {}, leaving it unchanged: {}",
                    file.string(), pairs.error().to_string());
    return;
  }
  for (const auto& [key, value] : updates) {
    // A known key keeps its place and a new one goes to the end. If a batch names a key twice, the
    // second update finds the first one's pair and overwrites it.
    auto it = std::ranges::find(*pairs, key, &Pair::first);
    if (it != pairs->end()) {
      it->second = value;
    } else {
      pairs->emplace_back(key, value);
    }
  }
  // The file is rebuilt from the pairs alone, so comments, blank lines and other section headers
  // do not survive a write; pairs with keys unknown to this program do.
  std::string text = "[General]\n";
  for (const auto& [key, value] : *pairs) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  if (auto written = runtime_fs::replace_file(file, text); !written) {
    base::log::warn(kSettingsLogTarget, "could not write settings file {}: {}", file.string(),
                    written.error().to_string());
  }
}

void write_bool(std::string_view key, bool value) {
  write_word(key, value ? "true" : "false");
}

// From here on, a getter and its setter each spell out the same key and must stay in step. The
// default stands only in the getter and is not written to the file, so changing it also changes
// the answer for everyone who never set the value.
bool notifications_enabled() {
  return read_bool("notificationsEnabled", true);
}
void set_notifications_enabled(bool value) {
  write_bool("notificationsEnabled", value);
}
bool privacy_policy_agreed() {
  return read_bool("pushPrivacyPolicyAgreed", false);
}
void set_privacy_policy_agreed(bool value) {
  write_bool("pushPrivacyPolicyAgreed", value);
}
bool analytics_collection_enabled() {
  return read_bool("analyticsCollectionEnabled", false);
}
void set_analytics_collection_enabled(bool value) {
  write_bool("analyticsCollectionEnabled", value);
}
bool push_privacy_prompt_seen() {
  return read_bool("pushPrivacyPromptSeen", false);
}
void set_push_privacy_prompt_seen(bool value) {
  write_bool("pushPrivacyPromptSeen", value);
}
bool force_mam_on_chat_open() {
  return read_bool("forceMamOnChatOpen", false);
}
void set_force_mam_on_chat_open(bool value) {
  write_bool("forceMamOnChatOpen", value);
}
bool group_disconnect_button() {
  return read_bool("groupDisconnectButton", false);
}
void set_group_disconnect_button(bool value) {
  write_bool("groupDisconnectButton", value);
}
bool show_chat_origin() {
  return read_bool("showChatOrigin", true);
}
void set_show_chat_origin(bool value) {
  write_bool("showChatOrigin", value);
}
bool show_moderated_messages() {
  return read_bool("showModeratedMessages", true);
}
void set_show_moderated_messages(bool value) {
  write_bool("showModeratedMessages", value);
}
bool prefer_fastening() {
  return read_bool("preferFastening", false);
}
void set_prefer_fastening(bool value) {
  write_bool("preferFastening", value);
}
bool consistent_user_colors() {
  return read_bool("consistentUserColors", true);
}
void set_consistent_user_colors(bool value) {
  write_bool("consistentUserColors", value);
}
bool send_typing_notifications() {
  return read_bool("sendTypingNotifications", true);
}
void set_send_typing_notifications(bool value) {
  write_bool("sendTypingNotifications", value);
}
bool attention_enabled() {
  return read_bool("attentionEnabled", false);
}
void set_attention_enabled(bool value) {
  write_bool("attentionEnabled", value);
}
// Also decides whether a stored Omemo2 choice takes effect in preferred_encryption().
bool use_omemo2() {
  return read_bool("useOmemo2", false);
}
void set_use_omemo2(bool value) {
  write_bool("useOmemo2", value);
}
bool onboarding_completed() {
  return read_bool("onboardingCompleted", false);
}
void set_onboarding_completed(bool value) {
  write_bool("onboardingCompleted", value);
}
bool normalize_muc_occupant_avatars() {
  return read_bool("normalizeMucOccupantAvatars", false);
}
void set_normalize_muc_occupant_avatars(bool value) {
  write_bool("normalizeMucOccupantAvatars", value);
}
// Off until set, and while it is off encrypt_ambient_location() is false whatever the other
// location settings say.
bool publish_location() {
  return read_bool("publishLocationToContacts", false);
}
void set_publish_location(bool value) {
  write_bool("publishLocationToContacts", value);
}
bool auto_translate_outgoing() {
  return read_bool("autoTranslateOutgoing", false);
}
void set_auto_translate_outgoing(bool value) {
  write_bool("autoTranslateOutgoing", value);
}
bool encrypt_published_location() {
  return read_bool("encryptPublishedLocation", true);
}
void set_encrypt_published_location(bool value) {
  write_bool("encryptPublishedLocation", value);
}
bool location_privacy_migrated() {
  return read_bool("locationPrivacyMigrated", false);
}
void set_location_privacy_migrated(bool value) {
  write_bool("locationPrivacyMigrated", value);
}
bool offline_maps() {
  return read_bool("offlineMaps", false);
}
void set_offline_maps(bool value) {
  write_bool("offlineMaps", value);
}
bool simulate_live_location() {
  return read_bool("simulateLiveLocation", false);
}
void set_simulate_live_location(bool value) {
  write_bool("simulateLiveLocation", value);
}
bool wifi_only() {
  return read_bool("wifiOnly", false);
}
void set_wifi_only(bool value) {
  write_bool("wifiOnly", value);
}
bool automatic_file_downloads() {
  return read_bool("automaticFileDownloads", true);
}
void set_automatic_file_downloads(bool value) {
  write_bool("automaticFileDownloads", value);
}

void set_force_jingle_transfers(bool value) {
  write_bool("forceJingleTransfers", value);
}
void set_show_jingle_test_payload(bool value) {
  write_bool("showJingleTestPayload", value);
}

// The mode word decides if it is present and known. Otherwise the two boolean keys do, with the
// unsuspended flag tested first: with both flags true the result is AlwaysConnected. An empty file
// gives false and the default true, hence Push.
ConnectivityMode connectivity_mode() {
  ConnectivityMode legacy =
      read_bool(kRunningUnsuspended, false)        ? ConnectivityMode::AlwaysConnected
      : read_bool(kPushNotificationsEnabled, true) ? ConnectivityMode::Push
                                                   : ConnectivityMode::Polling;
  auto word = read_value(kConnectivityMode);
  if (!word) return legacy;
  return connectivity_mode_from_word(*word).value_or(legacy);
}

// Writes the word and both booleans in one batch, so a single file replacement keeps them in
// agreement. Polling stores "polling", "false", "false", and the booleans alone would give Polling
// again in connectivity_mode().
void set_connectivity_mode(ConnectivityMode mode) {
  const Update updates[] = {
      {kConnectivityMode, to_word(mode)},
      {kPushNotificationsEnabled, mode == ConnectivityMode::Push ? "true" : "false"},
      {kRunningUnsuspended, mode == ConnectivityMode::AlwaysConnected ? "true" : "false"},
  };
  write_values(updates);
}

enums::ChatEncryptionMode preferred_encryption() {
  using enums::ChatEncryptionMode;
  auto value = read_value(kPreferredEncryption);
  if (!value || *value == enums::as_protocol(ChatEncryptionMode::OmemoLegacy))
    return ChatEncryptionMode::OmemoLegacy;
  // The stored choice counts only while use_omemo2() is on; otherwise the answer is OmemoLegacy.
  // The file is not changed, so switching the flag on again brings Omemo2 back.
  if (*value == enums::as_protocol(ChatEncryptionMode::Omemo2))
    return use_omemo2() ? ChatEncryptionMode::Omemo2 : ChatEncryptionMode::OmemoLegacy;
  return ChatEncryptionMode::Plaintext;
}

void set_preferred_encryption(enums::ChatEncryptionMode mode) {
  write_word(kPreferredEncryption, enums::as_protocol(mode));
}

enums::OmemoTrustMode omemo_trust_mode() {
  // Compares an optional with a word: a missing value equals no word, so it gives Default, as does
  // any word other than the Strict one.
  return read_value(kOmemoTrustMode) == enums::as_protocol(enums::OmemoTrustMode::Strict)
             ? enums::OmemoTrustMode::Strict
             : enums::OmemoTrustMode::Default;
}

void set_omemo_trust_mode(enums::OmemoTrustMode mode) {
  write_word(kOmemoTrustMode, enums::as_protocol(mode));
}

enums::LocationAudience location_audience() {
  // Everyone needs an exact match; a missing or unknown word falls back to the narrower Selected.
  return read_value(kLocationAudience) == enums::as_protocol(enums::LocationAudience::Everyone)
             ? enums::LocationAudience::Everyone
             : enums::LocationAudience::Selected;
}

void set_location_audience(enums::LocationAudience audience) {
  write_word(kLocationAudience, enums::as_protocol(audience));
}

// A stored value of nothing but white space counts as unset, and the system locale is used
// instead. The locale is looked up at each call and not stored, so a later change of it is
// followed.
std::string own_language() {
  if (auto value = read_value(kOwnLanguage)) {
    auto trimmed = base::trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return system_locale::language_tag(system_locale::preferred_locale());
}

// Passing an empty or blank text stores an empty value, which makes own_language() follow the
// system locale again.
void set_own_language(std::string_view language) {
  write_word(kOwnLanguage, base::trim_white_space(language));
}

TranslationDisplay translation_display() {
  // Only the exact, lower-case word selects Preferred; a missing value or any other text gives
  // Original.
  return read_value(kTranslationDisplay) == "preferred" ? TranslationDisplay::Preferred
                                                        : TranslationDisplay::Original;
}

void set_translation_display(TranslationDisplay display) {
  write_word(kTranslationDisplay, to_word(display));
}

std::string stored_password_key() {
  auto value = read_value(kStoredPasswordKey);
  if (!value || value->empty()) return std::string(kDefaultStoredPasswordKey);
  return std::move(*value);
}

// Derived from the mode, not read from the key of the same name, which connectivity_mode()
// consults only when the mode word gives no answer.
bool push_notifications_enabled() {
  return connectivity_mode() == ConnectivityMode::Push;
}
void set_push_notifications_enabled(bool enabled) {
  // Switching push off selects Polling whatever the mode was before, so a stored AlwaysConnected
  // is replaced too.
  set_connectivity_mode(enabled ? ConnectivityMode::Push : ConnectivityMode::Polling);
}
bool suspend_cycling_enabled() {
  return connectivity_mode() != ConnectivityMode::AlwaysConnected;
}
bool running_unsuspended_in_background() {
  return connectivity_mode() != ConnectivityMode::Polling;
}
void set_running_unsuspended_in_background(bool running) {
  set_connectivity_mode(running ? ConnectivityMode::AlwaysConnected : ConnectivityMode::Polling);
}

// The optional holds a number in every mode. With nothing stored the mode is Push, which gives 60.
std::optional<std::uint64_t> attention_max_delay_secs() {
  return connectivity_mode() == ConnectivityMode::Polling ? 150 : 60;
}

// Both settings default to false, so it takes two separate choices by the user before this becomes
// true.
bool analytics_recording_allowed() {
  return privacy_policy_agreed() && analytics_collection_enabled();
}

// With only publishing switched on, the audience defaults to Selected and encryption to true, so
// the result is true. Choosing Everyone makes it false even if encryption is still set.
bool encrypt_ambient_location() {
  return publish_location() && location_audience() != enums::LocationAudience::Everyone &&
         encrypt_published_location();
}

}  // namespace tessarin_core::settings
