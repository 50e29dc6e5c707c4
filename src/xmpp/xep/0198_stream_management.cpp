/*
 * Builds and parses stream-management elements without keeping session state: counters come in as
 * arguments or fields and go out as attributes. Each parse first calls expect, so an element of
 * another name or namespace fails before its attributes are looked at. The replies that carry a
 * count share read_h, where a count that is present but malformed fails the parse even if the
 * count is optional.
 */
#include "xmpp/xep/0198_stream_management.hpp"

#include <fmt/core.h>

#include "xmpp/ns.hpp"

namespace xmpp::xep::stream_management {

namespace {

Element sm_element(std::string_view name) {
  return Element(std::string(name), std::string(kNs));
}

std::optional<std::string> optional_attr(const Element& e, std::string_view name) {
  if (auto value = e.attr(name)) return std::string(*value);
  return std::nullopt;
}

// The h attribute of <a/>, <resumed/> or <failed/>: required unless `optional`.
base::Result<std::optional<std::uint32_t>> read_h(const Element& e, bool optional) {
  // Absence is tested on its own because attr_as gives nothing for a missing and for an unreadable
  // value alike.
  if (!e.attr("h")) {
    if (optional) return std::optional<std::uint32_t>();
    return base::fail("<" + e.name() + "/> has no h");
  }
  auto h = e.attr_as<std::uint32_t>("h");
  if (!h) return base::fail("<" + e.name() + "/> has an h that is no 32-bit count");
  return h;
}

base::Result<void> expect(const Element& e, std::string_view name) {
  if (!e.is(name, kNs)) return base::fail("not a stream-management <" + std::string(name) + "/>");
  return base::ok();
}

std::optional<StanzaErrorCondition> stanza_condition(std::string_view name) {
  // Relies on the enumerators being contiguous from 0 with UnexpectedRequest last; a condition
  // added after it would not be found.
  for (int i = 0; i <= static_cast<int>(StanzaErrorCondition::UnexpectedRequest); ++i) {
    auto condition = static_cast<StanzaErrorCondition>(i);
    if (condition_name(condition) == name) return condition;
  }
  return std::nullopt;
}

}  // namespace

bool is_feature(const Element& e) {
  return e.is("sm", kNs);
}

Element Enable::to_element() const {
  Element e = sm_element("enable");
  if (resume) e.set_attr("resume", "true");
  if (max) e.set_attr("max", std::to_string(*max));
  return e;
}

base::Result<Enabled> Enabled::parse(const Element& e) {
  if (auto ok = expect(e, "enabled"); !ok) return ok.error();
  Enabled out;
  out.id = optional_attr(e, "id");
  // A missing or unreadable resume counts as false, and an unreadable max as not given; neither
  // fails the parse.
  out.resume = e.attr_as<bool>("resume").value_or(false);
  out.max = e.attr_as<std::uint32_t>("max");
  out.location = optional_attr(e, "location");
  return out;
}

Element Resume::to_element() const {
  return sm_element("resume").set_attr("h", std::to_string(h)).set_attr("previd", previd);
}

base::Result<Resumed> Resumed::parse(const Element& e) {
  if (auto ok = expect(e, "resumed"); !ok) return ok.error();
  auto h = read_h(e, false);
  if (!h) return h.error();
  auto previd = e.attr("previd");
  if (!previd) return base::fail("<resumed/> has no previd");
  // The first dereference opens the result, the second the optional, which is set because read_h
  // was told the count is required.
  return Resumed{**h, std::string(*previd)};
}

base::Result<Failed> Failed::parse(const Element& e) {
  if (auto ok = expect(e, "failed"); !ok) return ok.error();
  auto h = read_h(e, true);
  if (!h) return h.error();
  Failed out;
  out.h = *h;
  // The condition stands alone, or (as some servers send it) inside an <error/>.
  const Element* holder = e.child("error", kNs);
  for (const auto& child : (holder ? *holder : e).children()) {
    // The text element shares the conditions' namespace and may come first, so it is skipped. An
    // unknown condition still ends the search and leaves the field empty.
    if (child.ns() == ns::kStanzaErrors && child.name() != "text") {
      out.condition = stanza_condition(child.name());
      break;
    }
  }
  return out;
}

std::string_view Failed::condition_name() const {
  // The qualification is needed: inside this member the bare name finds the member itself.
  return xmpp::condition_name(condition.value_or(StanzaErrorCondition::UndefinedCondition));
}

Element request() {
  return sm_element("r");
}

bool is_request(const Element& e) {
  return e.is("r", kNs);
}

Element Answer::to_element() const {
  return sm_element("a").set_attr("h", std::to_string(h));
}

base::Result<Answer> Answer::parse(const Element& e) {
  if (auto ok = expect(e, "a"); !ok) return ok.error();
  auto h = read_h(e, false);
  if (!h) return h.error();
  return Answer{**h};
}

bool is_answer(const Element& e) {
  return e.is("a", kNs);
}

// Does not compare the counts; that is left to the caller. With h 7 and send_count 5 the text
// reads: acknowledged 7 stanzas, 5 were sent.
StreamError handled_count_too_high(std::uint32_t h, std::uint32_t send_count) {
  StreamError error;
  error.condition = StreamErrorCondition::UndefinedCondition;
  error.texts.emplace("", fmt::format("acknowledged {} stanzas, {} were sent", h, send_count));
  error.app_condition = sm_element("handled-count-too-high")
                            .set_attr("h", std::to_string(h))
                            .set_attr("send-count", std::to_string(send_count));
  return error;
}

}  // namespace xmpp::xep::stream_management
