/*
 * Builds what a client sends during a SASL 2 login and reads what the server answers.
 * Authentication holds the offer, Authenticate opens the exchange, challenge_data and response
 * carry its steps, and Success, Failure or Continue reports the outcome. Exchange data is held as
 * raw bytes in the structs and strings and is base64 only inside the elements. No state is kept
 * between steps, so the caller must follow the order.
 */
#include "xmpp/xep/0388_sasl2.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "xmpp/ns.hpp"

namespace xmpp::xep::sasl2 {

namespace {

Element sasl2_element(std::string_view name) {
  return Element(std::string(name), std::string(kNs));
}

// Takes raw bytes and encodes them itself; data that is already base64 would be encoded twice.
Element data_element(std::string_view name, std::string_view data) {
  return sasl2_element(name).append_text(base::base64::encode(data));
}

// The decoded <additional-data/>, if the element has one.
base::Result<std::optional<std::string>> read_additional_data(const Element& e) {
  auto text = e.child_text("additional-data", kNs);
  // Absence is a successful result holding an empty optional, so callers can tell it from data
  // that does not decode, which is an error.
  if (!text) return std::optional<std::string>();
  auto data = base::base64::decode(*text);
  if (!data) return base::fail("<additional-data/> is no base64");
  return std::optional<std::string>(std::move(*data));
}

const Element* find(const std::vector<Element>& elements, std::string_view name,
                    std::string_view ns) {
  auto it = std::find_if(elements.begin(), elements.end(),
                         [&](const Element& e) { return e.is(name, ns); });
  // The result points into the caller's vector and becomes invalid when that vector is changed or
  // destroyed.
  return it == elements.end() ? nullptr : &*it;
}

}  // namespace

base::Result<Authentication> Authentication::parse(const Element& authentication) {
  if (!authentication.is("authentication", kNs)) return base::fail("not a SASL 2 feature");
  Authentication out;
  for (const auto& mechanism : authentication.children("mechanism", kNs)) {
    out.mechanisms.push_back(mechanism.text());
  }
  if (const Element* inline_features = authentication.child("inline", kNs)) {
    // The features are copied whole and in any namespace, so the struct does not depend on the
    // parsed element and inline_feature can search them later.
    out.inline_features.assign(inline_features->children().begin(),
                               inline_features->children().end());
  }
  return out;
}

const Element* Authentication::inline_feature(std::string_view name, std::string_view ns) const {
  return find(inline_features, name, ns);
}

Element UserAgent::to_element() const {
  Element e = sasl2_element("user-agent");
  e.set_attr("id", id);
  if (software) e.append(sasl2_element("software").append_text(*software));
  if (device) e.append(sasl2_element("device").append_text(*device));
  return e;
}

Element Authenticate::to_element() const {
  Element e = sasl2_element("authenticate");
  e.set_attr("mechanism", mechanism);
  // A response that is present but empty still gets its element, which keeps it distinct from no
  // initial response.
  if (initial_response) e.append(data_element("initial-response", *initial_response));
  if (user_agent) e.append(user_agent->to_element());
  for (const auto& payload : payloads) e.append(payload);
  return e;
}

Element response(std::string_view data) {
  return data_element("response", data);
}

base::Result<std::string> challenge_data(const Element& challenge) {
  if (!challenge.is("challenge", kNs)) return base::fail("not a SASL 2 <challenge/>");
  auto data = base::base64::decode(challenge.text());
  if (!data) return base::fail("SASL 2 challenge is no base64");
  return std::move(*data);
}

base::Result<Success> Success::parse(const Element& success) {
  if (!success.is("success", kNs)) return base::fail("not a SASL 2 <success/>");
  auto data = read_additional_data(success);
  // A failure here means undecodable data; missing data passes and leaves the field empty.
  if (!data) return data.error();
  auto identity = success.child_text("authorization-identifier", kNs);
  // Unlike the additional data, the identifier is required, so a success without it is refused.
  if (!identity) return base::fail("SASL 2 success has no authorization identifier");
  Success out{std::move(*data), std::move(*identity), {}};
  for (const auto& child : success.children()) {
    // Children in the SASL 2 namespace belong to the success itself. The others, such as a Bind 2
    // bound element, are kept in order for payload to find.
    if (child.ns() != kNs) out.payloads.push_back(child);
  }
  return out;
}

const Element* Success::payload(std::string_view name, std::string_view ns) const {
  return find(payloads, name, ns);
}

base::Result<Failure> Failure::parse(const Element& failure) {
  if (!failure.is("failure", kNs)) return base::fail("not a SASL 2 <failure/>");
  auto data = read_additional_data(failure);
  if (!data) return data.error();
  Failure out;
  out.additional_data = std::move(*data);
  out.text = failure.child_text("text", kNs);
  // The condition is one of the SASL conditions of RFC 6120 section 6.5.
  for (const auto& child : failure.children()) {
    // A child in the SASL namespace counts under any name. In the SASL 2 namespace, text and
    // additional-data are excluded because they were read above and would otherwise be mistaken
    // for the condition.
    if (child.ns() == ns::kSasl ||
        (child.ns() == kNs && child.name() != "text" && child.name() != "additional-data")) {
      out.condition = child.name();
      // The first match wins, so a later child cannot replace the condition.
      break;
    }
  }
  if (out.condition.empty()) return base::fail("SASL 2 failure has no condition");
  return out;
}

base::Result<Continue> Continue::parse(const Element& cont) {
  if (!cont.is("continue", kNs)) return base::fail("not a SASL 2 <continue/>");
  auto data = read_additional_data(cont);
  if (!data) return data.error();
  Continue out;
  out.additional_data = std::move(*data);
  // The tasks element is optional here: without it, or with no task inside, the list stays empty
  // and parsing still succeeds.
  if (const Element* tasks = cont.child("tasks", kNs)) {
    for (const auto& task : tasks->children("task", kNs)) out.tasks.push_back(task.text());
  }
  out.text = cont.child_text("text", kNs);
  return out;
}

}  // namespace xmpp::xep::sasl2
