/*
 * Reads the language tags out of a contact's vCard and orders them by preference. A
 * publish-subscribe result is first reduced to the first child element of each item; those
 * payloads then go through the same reader that callers holding bare payloads use. Elements of
 * another name or namespace are skipped without an error, so unusable input ends in an empty list.
 */
#include "tessarin_proto/ops/translate_vcard.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/utf8.hpp"
#include "xmpp/xep/0060_pubsub.hpp"

namespace tessarin_proto::ops::translate {

namespace {

// A lower number is preferred. The plus sign is removed by hand because from_chars rejects it.
// Empty, negative, overflowing or partly numeric text such as "2x" ranks last, like a missing
// preference.
std::uint32_t preference(const xmpp::Element& lang) {
  constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
  const auto* parameters = lang.child("parameters", kVcard4Ns);
  const auto* pref = parameters ? parameters->child("pref", kVcard4Ns) : nullptr;
  if (!pref) return kLast;
  std::string text = pref->text();
  std::string_view digits = base::trim_white_space(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return kLast;
  return value;
}

}  // namespace

std::vector<std::string> vcard_lang_items(const std::vector<xmpp::Element>& payloads) {
  std::vector<std::pair<std::uint32_t, std::string>> items;
  for (const auto& payload : payloads) {
    if (!payload.is("vcard", kVcard4Ns)) continue;
    for (const auto& lang : payload.children("lang", kVcard4Ns)) {
      const auto* tag = lang.child("language-tag", kVcard4Ns);
      if (!tag) continue;
      std::string text = tag->text();
      std::string_view trimmed = base::trim_white_space(text);
      if (!trimmed.empty()) items.emplace_back(preference(lang), std::string(trimmed));
    }
  }
  // Sorts on the number alone; stability keeps equal preferences, including all the unranked ones,
  // in document order.
  std::ranges::stable_sort(items, {}, &std::pair<std::uint32_t, std::string>::first);
  std::vector<std::string> tags;
  for (auto& [pref, tag] : items) tags.push_back(std::move(tag));
  return tags;
}

std::vector<std::string> vcard_languages(const xmpp::Element& pubsub) {
  namespace ps = xmpp::xep::pubsub;
  const auto* items = pubsub.is("pubsub", ps::kNs) ? pubsub.child("items", ps::kNs) : nullptr;
  if (!items) return {};
  std::vector<xmpp::Element> payloads;
  for (const auto& item : items->children("item", ps::kNs)) {
    if (const auto* payload = item.children().first()) payloads.push_back(*payload);
  }
  return vcard_lang_items(payloads);
}

}  // namespace tessarin_proto::ops::translate
