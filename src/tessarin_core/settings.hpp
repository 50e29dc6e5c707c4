#pragma once

// The user's preferences in `settings.conf` in the configuration directory: a "[General]" line,
// then one key=value line per setting. Every getter reads the parsed file, kept between reads
// while the file is unchanged (settings_file_cache.hpp), so that a getter costs a stat() once
// the file has settled; read_pairs() reads and parses the file itself. Every setter reads it,
// changes or appends its keys and replaces the whole file (a temporary file renamed over it,
// under a lock that serialises writers in every process). Any thread may call any of these.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessarin_core/enums.hpp"

namespace tessarin_core::settings {

// How the application stays reachable in the background; the QML singleton uses the same
// numbers.
enum class ConnectivityMode : std::uint8_t { Push = 0, Polling = 1, AlwaysConnected = 2 };
// How translated messages are displayed.
enum class TranslationDisplay : std::uint8_t { Original = 0, Preferred = 1 };

// The words the file holds for them: "push", "polling", "alwaysConnected"; "original",
// "preferred".
std::string_view to_word(ConnectivityMode mode);
std::string_view to_word(TranslationDisplay display);

using Pair = std::pair<std::string, std::string>;
using Update = std::pair<std::string_view, std::string_view>;

// config_dir/settings.conf
std::filesystem::path settings_path();

// The (key, value) pairs of the file in file order, duplicates included. A file that cannot be
// read, or is not valid UTF-8, gives an empty list.
std::vector<Pair> read_pairs();
// The value of the first pair with the key.
std::optional<std::string> read_value(std::string_view key);
// Applies the updates in one rewrite: each replaces the value of the first pair with its key,
// or is appended. A failure is logged, never returned. The file is left as it is when it
// exists but cannot be read (so that one write never drops every other key), and when a key
// or value holds a line break (which would add lines of its own).
void write_values(std::span<const Update> updates);
void write_bool(std::string_view key, bool value);

// Typed keys; the default stands in for a missing key (for booleans also an empty value).
bool notifications_enabled();  // notificationsEnabled, true
void set_notifications_enabled(bool value);
bool privacy_policy_agreed();  // pushPrivacyPolicyAgreed, false
void set_privacy_policy_agreed(bool value);
bool analytics_collection_enabled();  // analyticsCollectionEnabled, false
void set_analytics_collection_enabled(bool value);
bool push_privacy_prompt_seen();  // pushPrivacyPromptSeen, false
void set_push_privacy_prompt_seen(bool value);
bool force_mam_on_chat_open();  // forceMamOnChatOpen, false
void set_force_mam_on_chat_open(bool value);
bool group_disconnect_button();  // groupDisconnectButton, false
void set_group_disconnect_button(bool value);
bool show_chat_origin();  // showChatOrigin, true
void set_show_chat_origin(bool value);
bool show_moderated_messages();  // showModeratedMessages, true
void set_show_moderated_messages(bool value);
bool prefer_fastening();  // preferFastening, false
void set_prefer_fastening(bool value);
bool consistent_user_colors();  // consistentUserColors, true
void set_consistent_user_colors(bool value);
bool send_typing_notifications();  // sendTypingNotifications, true
void set_send_typing_notifications(bool value);
bool attention_enabled();  // attentionEnabled, false
void set_attention_enabled(bool value);
bool use_omemo2();  // useOmemo2, false
void set_use_omemo2(bool value);
bool onboarding_completed();  // onboardingCompleted, false
void set_onboarding_completed(bool value);
bool normalize_muc_occupant_avatars();  // normalizeMucOccupantAvatars, false
void set_normalize_muc_occupant_avatars(bool value);
bool publish_location();  // publishLocationToContacts, false
void set_publish_location(bool value);
bool auto_translate_outgoing();  // autoTranslateOutgoing, false
void set_auto_translate_outgoing(bool value);
bool encrypt_published_location();  // encryptPublishedLocation, true
void set_encrypt_published_location(bool value);
bool location_privacy_migrated();  // locationPrivacyMigrated, false
void set_location_privacy_migrated(bool value);
bool offline_maps();  // offlineMaps, false
void set_offline_maps(bool value);
bool simulate_live_location();  // simulateLiveLocation, false
void set_simulate_live_location(bool value);
bool wifi_only();  // wifiOnly, false
void set_wifi_only(bool value);
bool automatic_file_downloads();  // automaticFileDownloads, true
void set_automatic_file_downloads(bool value);

// Written only: forceJingleTransfers, showJingleTestPayload.
void set_force_jingle_transfers(bool value);
void set_show_jingle_test_payload(bool value);

// connectivityMode when it holds one of the three words, else derived from the legacy keys:
// AlwaysConnected when runningUnsuspendedInBackground (default false), else Push when
// pushNotificationsEnabled (default true), else Polling.
ConnectivityMode connectivity_mode();
// Writes connectivityMode and both legacy keys, so that they agree.
void set_connectivity_mode(ConnectivityMode mode);

// preferredEncryption: missing or exactly "omemo_legacy" gives OmemoLegacy; exactly "omemo2"
// gives Omemo2 when useOmemo2 is true, else OmemoLegacy; every other value Plaintext.
enums::ChatEncryptionMode preferred_encryption();
void set_preferred_encryption(enums::ChatEncryptionMode mode);  // the mode's word
// omemoTrustMode: exactly "strict" gives Strict, anything else Default.
enums::OmemoTrustMode omemo_trust_mode();
void set_omemo_trust_mode(enums::OmemoTrustMode mode);
// locationAudience: exactly "everyone" gives Everyone, anything else Selected.
enums::LocationAudience location_audience();
void set_location_audience(enums::LocationAudience audience);

// ownLanguage trimmed when not empty, else the language tag of the system's preferred locale
// (empty for C and POSIX).
std::string own_language();
void set_own_language(std::string_view language);  // written trimmed

// translationDisplay: exactly "preferred" gives Preferred, anything else Original.
TranslationDisplay translation_display();
void set_translation_display(TranslationDisplay display);

// The key text under which the database stores account passwords and fast-authentication
// tokens: storedPasswordKey when set and not empty, else "quartz-lantern-09", the key of every
// value stored so far (a different key cannot read those values). A secret: never log it.
std::string stored_password_key();

// Derived from the keys above.
bool push_notifications_enabled();                         // the mode is Push
void set_push_notifications_enabled(bool enabled);         // Push, else Polling
bool suspend_cycling_enabled();                            // the mode is not AlwaysConnected
bool running_unsuspended_in_background();                  // the mode is not Polling
void set_running_unsuspended_in_background(bool running);  // AlwaysConnected, else Polling
// Always present: 150 seconds in Polling mode, else 60.
std::optional<std::uint64_t> attention_max_delay_secs();
// privacy_policy_agreed and analytics_collection_enabled (read only when the first holds).
bool analytics_recording_allowed();
// publish_location, locationAudience not exactly "everyone", and encrypt_published_location,
// read in that order until one fails.
bool encrypt_ambient_location();

}  // namespace tessarin_core::settings
