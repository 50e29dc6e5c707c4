/*
 * Translates the disco#info and disco#items queries between XML and records. Both parse()
 * functions refuse an element of another name or namespace, skip children they do not know and
 * fail as a whole on a malformed entry, so a caller gets no partial result. The to_element()
 * functions write the same parts back, and extension forms are left to the data forms code.
 */
#include "xmpp/xep/0030_disco.hpp"

namespace xmpp::xep::disco {

base::Result<DiscoInfo> DiscoInfo::parse(const Element& query) {
  if (!query.is("query", kInfoNs)) return base::fail("not a disco#info query");
  DiscoInfo info;
  if (auto node = query.attr("node")) info.node = std::string(*node);
  for (const auto& child : query.children()) {
    // Also passes over the data forms, which have a namespace of their own and are collected by
    // the second loop below.
    if (child.ns() != kInfoNs) continue;
    if (child.name() == "identity") {
      auto category = child.attr("category");
      auto type = child.attr("type");
      // Only these two are mandatory; name and language stay empty when the attribute is missing.
      if (!category || !type) return base::fail("disco#info identity lacks category or type");
      Identity identity{std::string(*category), std::string(*type), std::nullopt, std::nullopt};
      if (auto name = child.attr("name")) identity.name = std::string(*name);
      if (auto lang = child.attr("xml:lang")) identity.lang = std::string(*lang);
      info.identities.push_back(std::move(identity));
    } else if (child.name() == "feature") {
      auto var = child.attr("var");
      if (!var) return base::fail("disco#info feature has no var");
      info.features.emplace_back(*var);
    }
  }
  // Forms keep their order among themselves, but not their place among the identities and
  // features.
  for (const auto& x : query.children("x", data_forms::kNs)) {
    auto form = data_forms::DataForm::parse(x);
    if (!form) return std::move(form.error());
    info.extensions.push_back(std::move(*form));
  }
  return info;
}

// Writes identities, then features, then forms, whatever the order in the parsed query was. An
// unset optional leaves its attribute out instead of writing an empty one.
Element DiscoInfo::to_element() const {
  Element query("query", std::string(kInfoNs));
  if (node) query.set_attr("node", *node);
  for (const auto& identity : identities) {
    Element e("identity", std::string(kInfoNs));
    e.set_attr("category", identity.category);
    e.set_attr("type", identity.type);
    if (identity.lang) e.set_attr("xml:lang", *identity.lang);
    if (identity.name) e.set_attr("name", *identity.name);
    query.append(std::move(e));
  }
  for (const auto& feature : features) {
    query.append(Element("feature", std::string(kInfoNs)).set_attr("var", feature));
  }
  for (const auto& form : extensions) query.append(form.to_element());
  return query;
}

base::Result<DiscoItems> DiscoItems::parse(const Element& query) {
  if (!query.is("query", kItemsNs)) return base::fail("not a disco#items query");
  DiscoItems out;
  if (auto node = query.attr("node")) out.node = std::string(*node);
  // The filter selects by name and namespace, so other children are ignored and not treated as
  // errors.
  for (const auto& child : query.children("item", kItemsNs)) {
    auto text = child.attr("jid");
    if (!text) return base::fail("disco#items item has no jid");
    auto jid = Jid::parse(*text);
    // Adds where the address stood to the parser's own error, which cannot know that it came from
    // an item.
    if (!jid) return std::move(jid.error()).context("disco#items item jid");
    Item item{std::move(*jid), std::nullopt, std::nullopt};
    if (auto node = child.attr("node")) item.node = std::string(*node);
    if (auto name = child.attr("name")) item.name = std::string(*name);
    out.items.push_back(std::move(item));
  }
  return out;
}

// node and name are written only when set, so an item that has just an address gets a single jid
// attribute.
Element DiscoItems::to_element() const {
  Element query("query", std::string(kItemsNs));
  if (node) query.set_attr("node", *node);
  for (const auto& item : items) {
    Element e("item", std::string(kItemsNs));
    e.set_attr("jid", item.jid.str());
    if (item.node) e.set_attr("node", *item.node);
    if (item.name) e.set_attr("name", *item.name);
    query.append(std::move(e));
  }
  return query;
}

}  // namespace xmpp::xep::disco
