#include "xmpp/xep/0171_language_translation.hpp"

#include "xmpp/element_text.hpp"
#include "xmpp/xep/0424_message_retraction.hpp"

namespace xmpp::xep::langtrans {

namespace {

using xmpp::Element;
using xmpp::xep::retraction::kFastenNs;

std::optional<std::string> optional_attr(const Element& e, std::string_view name) {
  if (auto value = e.attr(name)) return std::string(*value);
  return std::nullopt;
}

std::optional<Translation> read_translation(const Element& e) {
  auto destination = e.attr("destination_lang");
  if (!destination || element_text::has_stray_text(e)) return std::nullopt;
  Translation t{std::string(*destination), optional_attr(e, "source_lang"),
                optional_attr(e, "engine"), std::nullopt};
  if (e.attr("reviewed")) {
    t.reviewed = e.attr_as<bool>("reviewed");
    if (!t.reviewed) return std::nullopt;
  }
  return t;
}

std::optional<std::vector<Translation>> read_x(const Element& x) {
  if (!x.is("x", kNs) || element_text::has_stray_text(x)) return std::nullopt;
  std::vector<Translation> out;
  for (const auto& child : x.children("translation", kNs)) {
    auto t = read_translation(child);
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
  return out;
}

struct ApplyTo {
  std::string id;
  std::vector<Translation> translations;
  std::string external_name;
};

std::optional<ApplyTo> read_apply_to(const Element& a) {
  auto id = a.attr("id");
  if (!id || element_text::has_stray_text(a)) return std::nullopt;
  std::optional<std::vector<Translation>> translations;
  std::optional<std::string> external;
  for (const auto& child : a.children()) {
    if (child.is("x", kNs)) {
      if (translations) return std::nullopt;
      translations = read_x(child);
      if (!translations) return std::nullopt;
    } else if (child.is("external", kFastenNs)) {
      auto name = child.attr("name");
      if (external || !name || element_text::has_stray_text(child)) return std::nullopt;
      external = std::string(*name);
    }
  }
  if (!translations || !external) return std::nullopt;
  return ApplyTo{std::string(*id), std::move(*translations), std::move(*external)};
}

}  // namespace

std::vector<Translation> parse(xmpp::ElementRange payloads) {
  for (const auto& payload : payloads) {
    if (auto translations = read_x(payload)) return std::move(*translations);
  }
  return {};
}

std::optional<std::pair<std::string, Translation>> parse_fastened(xmpp::ElementRange payloads) {
  for (const auto& payload : payloads) {
    if (!payload.is("apply-to", kFastenNs)) continue;
    auto apply_to = read_apply_to(payload);
    if (!apply_to) continue;
    if (apply_to->external_name != "body" || apply_to->translations.size() != 1) {
      return std::nullopt;
    }
    return std::pair{std::move(apply_to->id), std::move(apply_to->translations.front())};
  }
  return std::nullopt;
}

}  // namespace xmpp::xep::langtrans
