#include "xmpp/xep/0030_disco.hpp"

namespace xmpp::xep::disco {

base::Result<DiscoInfo> DiscoInfo::parse(const Element& query) {
  if (!query.is("query", kInfoNs)) return base::fail("not a disco#info query");
  DiscoInfo info;
  if (auto node = query.attr("node")) info.node = std::string(*node);
  for (const auto& child : query.children()) {
    if (child.ns() != kInfoNs) continue;
    if (child.name() == "identity") {
      auto category = child.attr("category");
      auto type = child.attr("type");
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
  for (const auto& x : query.children("x", data_forms::kNs)) {
    auto form = data_forms::DataForm::parse(x);
    if (!form) return std::move(form.error());
    info.extensions.push_back(std::move(*form));
  }
  return info;
}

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

}  // namespace xmpp::xep::disco
