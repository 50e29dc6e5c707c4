/*
 * Reads the Bind 2 offer, builds the request and reads its outcome. Feature::offers tells what can
 * be asked for inline, Request carries those payloads, and Bound::payload finds the answer to one
 * of them by name and namespace. Nothing here checks a request against the offer; that is left to
 * the caller.
 */
#include "xmpp/xep/0386_bind2.hpp"

#include <algorithm>

namespace xmpp::xep::bind2 {

namespace {

std::vector<Element> child_elements(const Element& e) {
  return std::vector<Element>(e.children().begin(), e.children().end());
}

}  // namespace

base::Result<Feature> Feature::parse(const Element& bind) {
  if (!bind.is("bind", kNs)) return base::fail("not a Bind 2 feature");
  Feature out;
  // Without an inline element the feature still reads, with an empty list.
  if (const Element* inline_features = bind.child("inline", kNs)) {
    for (const auto& feature : inline_features->children("feature", kNs)) {
      if (auto var = feature.attr("var")) out.inline_features.emplace_back(*var);
    }
  }
  return out;
}

bool Feature::offers(std::string_view var) const {
  return std::find(inline_features.begin(), inline_features.end(), var) != inline_features.end();
}

Element Request::to_element() const {
  Element bind("bind", std::string(kNs));
  if (tag) bind.append(Element("tag", std::string(kNs)).append_text(*tag));
  for (const auto& payload : payloads) bind.append(payload);
  return bind;
}

base::Result<Bound> Bound::parse(const Element& bound) {
  if (!bound.is("bound", kNs)) return base::fail("not a Bind 2 <bound/>");
  return Bound{child_elements(bound)};
}

const Element* Bound::payload(std::string_view name, std::string_view ns) const {
  auto it = std::find_if(payloads.begin(), payloads.end(),
                         [&](const Element& e) { return e.is(name, ns); });
  // The pointer refers into payloads, so it lasts only while this Bound lives and the vector is
  // unchanged.
  return it == payloads.end() ? nullptr : &*it;
}

base::Result<Failed> Failed::parse(const Element& failed) {
  if (!failed.is("failed", kNs)) return base::fail("not a Bind 2 <failed/>");
  Failed out;
  if (failed.has_child("error", kNs)) {
    // StanzaError::of is given the failed element, the parent of the error. If it yields nothing,
    // parse still succeeds and leaves the error empty.
    if (auto error = StanzaError::of(failed)) out.error = std::move(*error);
  }
  return out;
}

}  // namespace xmpp::xep::bind2
