/*
 * Decides which device labels may be shown or signed, signs a label and verifies published ones.
 * Both signing and verifying first pass the label through label_length, so a forbidden character
 * stops them before the library is called. For a batch, verify_labels hands its checks to
 * verify_each, which runs verify_with for each on the blocking pool, and then maps the verdicts
 * back to device ids.
 */
#include "tessarin_crypto/omemo/label.hpp"

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace tessarin_crypto::omemo::label {

namespace {

// The ranges are inclusive. The first two cover the control characters on both sides of printable
// ASCII, with 0x7F included.
bool label_char_forbidden(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The number of characters when every one is allowed, else none.
std::optional<std::size_t> label_length(std::string_view label) {
  // Counts decoded characters, not bytes, so a two-byte letter such as é adds one to the length.
  std::size_t count = 0;
  while (!label.empty()) {
    const auto scalar = base::decode_scalar(label);
    if (label_char_forbidden(scalar.value)) return std::nullopt;
    label.remove_prefix(scalar.length);
    ++count;
  }
  return count;
}

}  // namespace

bool label_is_displayable(std::string_view label) {
  auto length = label_length(label);
  return length && *length >= 1 && *length <= 128;
}

bool label_is_signable(std::string_view label) {
  auto length = label_length(label);
  return length && *length >= 1 && *length <= 53;
}

std::optional<std::string> sign_label(std::span<const std::uint8_t> private_key,
                                      std::string_view label) {
  if (private_key.size() != 32 || !label_is_signable(label)) return std::nullopt;
  auto protocol = session::SignalProtocol::create();
  if (!protocol) return std::nullopt;
  // XEdDSA proper (the library draws its 64-byte nonce from the provider's generator): a plain
  // XEdDSA verifier accepts it whatever the sign of the key's Edwards form.
  auto signature = protocol->calculate_signature(
      private_key, {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()});
  // A result of any other length is treated as a refusal, so a signature that is returned always
  // encodes exactly 64 bytes.
  if (!signature || signature->size() != 64) return std::nullopt;
  return base::base64::encode(
      std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
}

bool verify_with(const session::SignalProtocol& protocol, std::span<const std::uint8_t> ed_key,
                 std::string_view label, std::string_view signature) {
  if (!label_is_displayable(label)) return false;
  // Text that is not base64 is refused silently; the warning below is kept for signatures that
  // decoded but did not verify.
  auto decoded = base::base64::decode(signature);
  if (!decoded) return false;
  const bool ok = protocol.verify_identity_signature(
      ed_key, {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()},
      {reinterpret_cast<const std::uint8_t*>(decoded->data()), decoded->size()});
  if (!ok) {
    base::log::warn(kLabelLogTarget,
                    "XEP-0384 label signature rejected: identity_key_len={} sig_len={}",
                    ed_key.size(), decoded->size());
  }
  return ok;
}

rt::Task<std::vector<bool>> verify_each(std::vector<LabelCheck> checks) {
  // Prepared before the work starts, as the answer for an empty batch and for a failed pool call;
  // its size matches the checks, so callers can index it.
  std::vector<bool> none(checks.size(), false);
  if (checks.empty()) co_return none;
  auto work = [&checks]() -> std::vector<bool> {
    std::vector<bool> verdicts(checks.size(), false);
    // One context serves the whole batch and is created inside the closure, on the pool's thread.
    auto protocol = session::SignalProtocol::create();
    if (!protocol) return verdicts;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      verdicts[i] =
          verify_with(*protocol, checks[i].identity_key, checks[i].label, checks[i].signature);
    }
    return verdicts;
  };
  try {
    // An exception from the pool or the work lands in the empty handler and falls through to the
    // all-false answer.
    co_return co_await rt::spawn_blocking(std::move(work));
  } catch (...) {
  }
  co_return none;
}

rt::Task<std::set<std::uint32_t>> verify_labels(std::vector<LabelCheck> checks) {
  std::set<std::uint32_t> verified;
  if (checks.empty()) co_return verified;
  // The ids are copied out first because the checks are moved away in the next step; index i still
  // links an id to its verdict.
  std::vector<std::uint32_t> ids;
  for (const auto& check : checks) ids.push_back(check.device_id);
  const std::vector<bool> verdicts = co_await verify_each(std::move(checks));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // If an id occurs in several checks, one good verdict is enough to include it.
    if (verdicts[i]) verified.insert(ids[i]);
  }
  co_return verified;
}

}  // namespace tessarin_crypto::omemo::label
