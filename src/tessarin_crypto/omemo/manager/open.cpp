// Opening a payload once the engine has decrypted its key: the legacy body, or the OMEMO 2
// content envelope with its affixes checked against what the receiver knows of the stanza.

#include <chrono>
#include <cstdlib>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "tessarin_crypto/omemo/manager.hpp"
#include "tessarin_crypto/omemo/protocol.hpp"
#include "xmpp/xep/0082_datetime.hpp"

namespace tessarin_crypto::omemo::manager {

namespace {

// Seconds, applied in both directions and inclusive: a difference of 300 passes, 301 does not.
constexpr std::int64_t kSceTimeTolerance = 300;

// floor rounds towards the earlier second also before the epoch: 10.9 s gives 10 and -0.5 s gives
// -1, where a plain cast would give 0.
std::int64_t open_unix_seconds(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

// The publisher stands as both sender and recipient, so a <to> affix, if there is one, must name
// the publisher too. An item can be read long after it was published, hence no time check. The
// first assignment must copy publisher, since the second moves it away.
SceVerificationContext SceVerificationContext::for_pubsub_item(std::string publisher) {
  SceVerificationContext context;
  context.sender = publisher;
  context.recipient = std::move(publisher);
  context.send_time = std::chrono::system_clock::now();
  context.skip_time_check = true;
  return context;
}

// Has three outcomes. An error means the content must be refused; true means only that the
// timestamp is too far off, which is logged and left to the caller; false means no time difference
// was found or none was looked for.
base::Result<bool> verify_sce_affixes(const protocol::ParsedSce& sce,
                                      const SceVerificationContext& context) {
  // Both sides are reduced to normalized bare JIDs, so "b@x/phone" matches "b@x". A string that
  // cannot be normalized is an error on either side, not a mere mismatch.
  auto same_bare = [](std::string_view affix, std::string_view expected) -> base::Result<bool> {
    auto left = normalized_bare_jid(affix);
    if (!left) return std::move(left.error());
    auto right = normalized_bare_jid(expected);
    if (!right) return std::move(right.error());
    return *left == *right;
  };
  if (sce.from) {
    auto same = same_bare(*sce.from, context.sender);
    if (!same) return std::move(same.error());
    if (!*same) return base::fail("SCE <from> affix does not match the stanza sender");
  }
  // A <to> affix that is present must match in direct and group messages alike. Its absence is
  // accepted only outside groups.
  if (sce.to) {
    auto same = same_bare(*sce.to, context.recipient);
    if (!same) return std::move(same.error());
    if (!*same) return base::fail("SCE <to> affix does not match the stanza recipient");
  } else if (context.is_group) {
    return base::fail("OMEMO 2 group message is missing mandatory SCE <to> affix");
  }
  // This comes before parsing, so with skip_time_check even a malformed <time> raises no error.
  if (!sce.time || context.skip_time_check) return false;
  auto stamp = xmpp::xep::datetime::parse_unix_seconds(*sce.time);
  if (!stamp) return base::fail("SCE <time> affix is not a valid XEP-0082 timestamp");
  const std::int64_t sent = open_unix_seconds(context.send_time);
  if (std::llabs(*stamp - sent) <= kSceTimeTolerance) return false;
  base::log::warn(kManagerLogTarget, "OMEMO SCE <time> {} differs from stanza send time {} for {}",
                  *sce.time, xmpp::xep::datetime::format_utc(sent).value_or(std::to_string(sent)),
                  context.sender);
  return true;
}

// iv matters only to the legacy branch and sce_context only to the OMEMO 2 branch. In the latter,
// nothing is moved into the message until the affixes have been verified, so a refused envelope
// hands out none of its content.
base::Result<DecryptedMessage> decrypt_payload(bool omemo2, std::span<const std::uint8_t> key,
                                               std::span<const std::uint8_t> iv,
                                               const std::optional<Bytes>& payload,
                                               std::optional<SceVerificationContext> sce_context) {
  DecryptedMessage message;
  // A key transport or heartbeat.
  if (!payload) return message;
  if (!omemo2) {
    auto plain = protocol::decrypt_body_legacy(key, iv, *payload);
    if (!plain) return std::move(plain.error());
    // Legacy text with invalid bytes is repaired, while the OMEMO 2 branch refuses invalid UTF-8.
    // The body is built as its own string first, because the decrypted buffer is wiped right
    // after.
    message.body = base::to_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    secret::wipe(plain->data(), plain->size());
    return message;
  }
  auto plain = protocol::decrypt_payload_two(key, *payload);
  if (!plain) return std::move(plain.error());
  // text only views the decrypted buffer, so the UTF-8 check and the parse must both finish before
  // the wipe below. After it, text must not be read again.
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto envelope = base::is_valid_utf8(text) ? xmpp::Element::parse(text)
                                            : base::Result<xmpp::Element>(base::fail(""));
  secret::wipe(plain->data(), plain->size());
  // Invalid UTF-8 and malformed XML both end here with the same message.
  if (!envelope) return base::fail("omemo:2 payload is not valid SCE XML");
  auto sce = protocol::parse_sce(*envelope);
  if (!sce) return std::move(sce.error());
  // The context is demanded only once there is an envelope to check; a key transport has already
  // returned above without needing one.
  if (!sce_context) return base::fail("missing stanza context for SCE verification");
  auto mismatch = verify_sce_affixes(*sce, *sce_context);
  if (!mismatch) return std::move(mismatch.error());
  message.body = std::move(sce->body);
  message.body_lang = std::move(sce->body_lang);
  message.extra_bodies = std::move(sce->extra_bodies);
  message.payloads = std::move(sce->payloads);
  // A time difference does not withhold the message; it travels with it as a flag.
  message.sce_time_mismatch = *mismatch;
  return message;
}

}  // namespace tessarin_crypto::omemo::manager
