/*
 * Reads a push payload from the outside in: the object, its "message", the "type" word, then the
 * data that the kind found there needs. A failed check on the way gives no job, and so does a bad
 * challenge, while a bad batch or id just leaves the field at its default.
 */
#include "tessarin_core/push_job.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tessarin_core::push_job {
namespace {

// The size test comes first, so 21 or 23 characters fail before a character is read; '+', '/' and
// '=' fail the second test.
bool valid_challenge(std::string_view text) {
  return text.size() == 22 && std::ranges::all_of(text, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

}  // namespace

std::optional<PushJob> PushJob::from_payload(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto message = payload.find("message");
  if (message == payload.end() || !message->is_object()) return std::nullopt;
  auto type = message->find("type");
  // Must stay ahead of get_ref, which throws on a value that is not a string.
  if (type == message->end() || !type->is_string()) return std::nullopt;
  auto kind = enums::parse_protocol<PushJobKind>(type->get_ref<const std::string&>());
  if (!kind) return std::nullopt;

  PushJob job{.kind = *kind};
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = message->find(name);
    return it == message->end() ? nullptr : &*it;
  };
  if (*kind == PushJobKind::RegistrationChallenge) {
    const auto* challenge = member("challenge");
    if (!challenge || !challenge->is_string() ||
        !valid_challenge(challenge->get_ref<const std::string&>())) {
      return std::nullopt;
    }
    job.challenge = challenge->get<std::string>();
  } else if (*kind == PushJobKind::RejoinMuc) {
    // Non-negative integers are stored unsigned; negatives, fractions and others give 0.
    const auto* batch = member("batch");
    if (batch && batch->is_number_unsigned()) job.batch = batch->get<std::size_t>();
  } else if (*kind == PushJobKind::OmemoDecrypt) {
    const auto* id = member("id");
    if (id && id->is_string()) job.id = id->get<std::string>();
  }
  return job;
}

}  // namespace tessarin_core::push_job
