/*
 * Reads the server's mechanism offer and issued token, and writes the client's token request and
 * token use. Readers check name and namespace before anything else and report failures as results;
 * writers cannot fail and leave field values unchecked.
 */
#include "xmpp/xep/0484_fast.hpp"

#include "xmpp/xep/0082_datetime.hpp"

namespace xmpp::xep::fast {

base::Result<Feature> Feature::parse(const Element& fast) {
  if (!fast.is("fast", kNs)) return base::fail("not a fast-authentication feature");
  Feature out;
  for (const auto& mechanism : fast.children("mechanism", kNs)) {
    out.mechanisms.push_back(mechanism.text());
  }
  return out;
}

Element RequestToken::to_element() const {
  return Element("request-token", std::string(kNs)).set_attr("mechanism", mechanism);
}

Element Use::to_element() const {
  Element e("fast", std::string(kNs));
  e.set_attr("count", std::to_string(count));
  // False is expressed by leaving the attribute out.
  if (invalidate) e.set_attr("invalidate", "true");
  return e;
}

base::Result<Token> Token::parse(const Element& token) {
  if (!token.is("token", kNs)) return base::fail("not a fast-authentication <token/>");
  auto secret = token.attr("token");
  // An empty token is refused like a missing one, so a parsed Token holds a nonempty secret.
  if (!secret || secret->empty()) return base::fail("<token/> has no token");
  auto expiry_text = token.attr("expiry");
  if (!expiry_text) return base::fail("<token/> has no expiry");
  auto expiry = datetime::parse_unix_seconds(*expiry_text);
  if (!expiry) return base::fail("<token/> expiry is no date-time: " + std::string(*expiry_text));
  return Token{std::string(*secret), std::chrono::sys_seconds(std::chrono::seconds(*expiry))};
}

}  // namespace xmpp::xep::fast
