#include "xmpp/xep/0384_omemo.hpp"

#include <charconv>

namespace xmpp::xep::omemo {

namespace {

std::optional<std::uint32_t> parse_device_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t id = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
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

}  // namespace xmpp::xep::omemo
