/*
 * Reads and writes translation descriptors and the fastening that ties one to an earlier message.
 * The read_ functions do the parsing for two routes: from_xml reaches them through record::read_as
 * with the expected name and namespace, while the payload scans test each element themselves and
 * call them directly. Errors travel upward, so one bad descriptor makes its whole list unreadable,
 * and with it the enclosing fastening. from_xml hands that error to its caller; the scans drop it
 * and go on to the next payload.
 */
#include "xmpp/xep/0171_language_translation.hpp"

#include "xmpp/xep/0424_message_retraction.hpp"

namespace xmpp::xep::langtrans {

namespace {

using xmpp::Element;
using xmpp::xep::retraction::kFastenNs;

std::optional<std::string> optional_attr(const Element& e, std::string_view name) {
  if (auto value = e.attr(name)) return std::string(*value);
  return std::nullopt;
}

base::Result<Translation> read_translation(const Element& e) {
  auto destination = record::required_attr(e, "destination_lang", "Translation");
  if (!destination) return destination.error();
  Translation t{std::string(*destination), optional_attr(e, "source_lang"),
                optional_attr(e, "engine"), std::nullopt};
  if (auto reviewed = e.attr("reviewed")) {
    t.reviewed = detail::parse_xs_boolean(*reviewed);
    // Tests whether a value was parsed, not whether it is true: 0 stores a present false and
    // passes, yes stores nothing and fails the descriptor.
    if (!t.reviewed) return base::fail("invalid boolean value '" + std::string(*reviewed) + "'");
  }
  if (auto text = record::check_no_text(e); !text) return text.error();
  return t;
}

base::Result<LangTrans> read_langtrans(const Element& x) {
  LangTrans out;
  auto walked = record::walk_children(x, [&](const Element& child) -> base::Result<void> {
    // Unknown children are skipped, not refused, so a list holding nothing else reads as empty.
    if (!child.is("translation", kNs)) return base::ok();
    auto t = read_translation(child);
    if (!t) return t.error();
    out.translations.push_back(std::move(*t));
    return base::ok();
  });
  if (!walked) return walked.error();
  return out;
}

base::Result<External> read_external(const Element& e) {
  auto name = record::required_attr(e, "name", "External");
  if (!name) return name.error();
  if (auto text = record::check_no_text(e); !text) return text.error();
  return External{std::string(*name)};
}

base::Result<ApplyTo> read_apply_to(const Element& a) {
  auto id = record::required_attr(a, "id", "ApplyTo");
  if (!id) return id.error();
  std::optional<LangTrans> translation;
  std::optional<External> external;
  auto walked = record::walk_children(a, [&](const Element& child) -> base::Result<void> {
    if (child.is("x", kNs)) {
      // A second x is refused before it is read, so a broken duplicate is reported as a duplicate
      // and not by its own error.
      if (translation) return record::duplicate_child("ApplyTo", "translation");
      auto read = read_langtrans(child);
      if (!read) return read.error();
      translation = std::move(*read);
    } else if (child.is("external", kFastenNs)) {
      if (external) return record::duplicate_child("ApplyTo", "external");
      auto read = read_external(child);
      if (!read) return read.error();
      external = std::move(*read);
    }
    return base::ok();
  });
  if (!walked) return walked.error();
  // The children may come in either order, so absence is judged after the walk; with both absent,
  // the translation is the one reported.
  if (!translation) return record::missing_child("translation", "ApplyTo");
  if (!external) return record::missing_child("external", "ApplyTo");
  return ApplyTo{std::string(*id), std::move(*translation), std::move(*external)};
}

}  // namespace

record::Read<Translation> Translation::from_xml(Element element) {
  return record::read_as<Translation>(std::move(element), "translation", kNs, read_translation);
}

Element Translation::to_element() const {
  Element out("translation", std::string(kNs));
  out.set_attr("destination_lang", destination_lang);
  if (source_lang) out.set_attr("source_lang", *source_lang);
  if (engine) out.set_attr("engine", *engine);
  // The outer test is for presence, the inner one for the value, so a present false is written
  // out. A value read as 1 is written as true.
  if (reviewed) out.set_attr("reviewed", *reviewed ? "true" : "false");
  return out;
}

record::Read<LangTrans> LangTrans::from_xml(Element element) {
  return record::read_as<LangTrans>(std::move(element), "x", kNs, read_langtrans);
}

Element LangTrans::to_element() const {
  Element out("x", std::string(kNs));
  for (const auto& t : translations) out.append(t.to_element());
  return out;
}

record::Read<External> External::from_xml(Element element) {
  return record::read_as<External>(std::move(element), "external", kFastenNs, read_external);
}

Element External::to_element() const {
  return Element("external", std::string(kFastenNs)).set_attr("name", name);
}

record::Read<ApplyTo> ApplyTo::from_xml(Element element) {
  return record::read_as<ApplyTo>(std::move(element), "apply-to", kFastenNs, read_apply_to);
}

Element ApplyTo::to_element() const {
  return Element("apply-to", std::string(kFastenNs))
      .set_attr("id", id)
      .append(translation.to_element())
      .append(external.to_element());
}

Element ApplyToShell::to_element() const {
  return Element("apply-to", std::string(kFastenNs))
      .set_attr("id", id)
      .set_attr("shell", shell ? "true" : "false");
}

std::vector<Translation> parse(xmpp::ElementRange payloads) {
  for (const auto& payload : payloads) {
    if (!payload.is("x", kNs)) continue;
    // A list that reads but is empty also ends the scan, so a later list with descriptors is not
    // looked at.
    if (auto read = read_langtrans(payload)) return std::move(read->translations);
  }
  return {};
}

std::optional<std::pair<std::string, Translation>> parse_fastened(xmpp::ElementRange payloads) {
  for (const auto& payload : payloads) {
    if (!payload.is("apply-to", kFastenNs)) continue;
    auto apply_to = read_apply_to(payload);
    // A shell has no children and so fails to read; passing over it lets the full fastening beside
    // it still match.
    if (!apply_to) continue;
    auto& translations = apply_to->translation.translations;
    // Returning here, not continuing, lets the first readable fastening decide: after an external
    // named Body, or zero or two descriptors, a later valid one is not considered.
    if (apply_to->external.name != "body" || translations.size() != 1) return std::nullopt;
    return std::pair{std::move(apply_to->id), std::move(translations.front())};
  }
  return std::nullopt;
}

}  // namespace xmpp::xep::langtrans
