/*
 * Reads device lists of both OMEMO versions and recognises the legacy list, bundle and encrypted
 * elements. Both list functions rely on parse_device_id, but they treat a bad id differently:
 * parse_device_list_entries drops that device, while is_legacy_device_list rejects the whole list.
 * The recognisers test only that the needed parts are present and do not decode keys.
 */
#include "xmpp/xep/0384_omemo.hpp"

#include <algorithm>
#include <charconv>

namespace xmpp::xep::omemo {

namespace {

std::optional<std::uint32_t> parse_device_id(std::string_view text) {
  // from_chars accepts no plus sign, so one is removed first: +0042 reads as 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Overflow sets ec, as for 4294967296, and a leftover character keeps ptr short of the end, as
  // for 1x.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return id;
}

std::optional<std::string> optional_attr(const Element& e, std::string_view name) {
  auto value = e.attr(name);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

std::vector<DeviceEntry> parse_device_list_entries(const Element& list, bool omemo2) {
  std::vector<DeviceEntry> entries;
  for (const auto& device : list.children_named("device")) {
    // A missing id becomes empty text, which parse_device_id refuses.
    auto id = parse_device_id(device.attr("id").value_or(""));
    if (!id) continue;
    DeviceEntry entry{.id = *id};
    if (omemo2) {
      entry.label = optional_attr(device, "label");
      entry.label_signature = optional_attr(device, "labelsig");
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool is_legacy_device_list(const Element& element) {
  if (!element.is("list", kLegacyNs)) return false;
  // all_of holds for no elements, so a list without devices is accepted.
  return std::ranges::all_of(element.children("device", kLegacyNs), [](const Element& device) {
    return parse_device_id(device.attr("id").value_or("")).has_value();
  });
}

bool is_legacy_bundle(const Element& element) {
  if (!element.is("bundle", kLegacyNs)) return false;
  const Element* signed_pre_key = element.child("signedPreKeyPublic", kLegacyNs);
  return signed_pre_key && signed_pre_key->attr("signedPreKeyId") &&
         element.has_child("signedPreKeySignature", kLegacyNs) &&
         element.has_child("identityKey", kLegacyNs) && element.has_child("prekeys", kLegacyNs);
}

bool is_legacy_encrypted(const Element& element) {
  if (!element.is("encrypted", kLegacyNs)) return false;
  const Element* header = element.child("header", kLegacyNs);
  return header && header->attr("sid") && header->has_child("iv", kLegacyNs);
}

}  // namespace xmpp::xep::omemo
