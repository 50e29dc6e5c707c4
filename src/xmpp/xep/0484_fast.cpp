#include "xmpp/xep/0484_fast.hpp"

#include <ctime>

namespace xmpp::xep::fast {

namespace {

// An XEP-0082 date-time ("2024-05-01T12:00:00Z", with optional fractions of a second and a
// numeric offset instead of "Z") as whole Unix seconds.
std::optional<std::chrono::sys_seconds> parse_datetime(const std::string& text) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  if (*rest == '.') {
    ++rest;
    if (*rest < '0' || *rest > '9') return std::nullopt;
    while (*rest >= '0' && *rest <= '9') ++rest;
  }
  long offset = 0;
  if (*rest == 'Z') {
    ++rest;
  } else if (*rest == '+' || *rest == '-') {
    int hours = 0;
    int minutes = 0;
    int used = 0;
    if (std::sscanf(rest + 1, "%2d:%2d%n", &hours, &minutes, &used) != 2 || used != 5) {
      return std::nullopt;
    }
    offset = (*rest == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
    rest += 1 + used;
  } else {
    return std::nullopt;
  }
  if (*rest != '\0') return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm) - offset));
}

}  // namespace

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
  if (invalidate) e.set_attr("invalidate", "true");
  return e;
}

base::Result<Token> Token::parse(const Element& token) {
  if (!token.is("token", kNs)) return base::fail("not a fast-authentication <token/>");
  auto secret = token.attr("token");
  if (!secret || secret->empty()) return base::fail("<token/> has no token");
  auto expiry_text = token.attr("expiry");
  if (!expiry_text) return base::fail("<token/> has no expiry");
  auto expiry = parse_datetime(std::string(*expiry_text));
  if (!expiry) return base::fail("<token/> expiry is no date-time: " + std::string(*expiry_text));
  return Token{std::string(*secret), *expiry};
}

}  // namespace xmpp::xep::fast
