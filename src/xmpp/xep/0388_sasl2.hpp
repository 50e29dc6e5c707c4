#pragma once

// XEP-0388: Extensible SASL Profile, "SASL 2" (sections 2.1 to 2.7 and 3): the
// <authentication/> stream feature with its mechanisms and inline features, <authenticate/>
// with the initial response, the user agent and the inline requests of other extensions,
// <challenge/> and <response/>, and the outcomes <success/>, <failure/> and <continue/>.
//
// SASL data travels base64-encoded; these records hold it decoded.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "xmpp/element.hpp"

namespace xmpp::xep::sasl2 {

inline constexpr std::string_view kNs = "urn:xmpp:sasl:2";

// <authentication><mechanism/>...<inline>...</inline></authentication>.
struct Authentication {
  std::vector<std::string> mechanisms;
  // The children of <inline/>: the features other extensions offer inside authentication
  // (Bind 2, fast authentication, stream-management resumption).
  std::vector<Element> inline_features;

  static base::Result<Authentication> parse(const Element& authentication);
  // The first inline feature with this name and namespace, or nullptr.
  const Element* inline_feature(std::string_view name, std::string_view ns) const;
};

// <user-agent id='...'><software/><device/></user-agent>. The id is a UUID that stays the
// same for one installation and account.
struct UserAgent {
  std::string id;
  std::optional<std::string> software;
  std::optional<std::string> device;
  Element to_element() const;
  bool operator==(const UserAgent&) const = default;
};

struct Authenticate {
  std::string mechanism;
  std::optional<std::string> initial_response;
  std::optional<UserAgent> user_agent;
  // The inline requests of other extensions, in order.
  std::vector<Element> payloads;
  Element to_element() const;
};

// <response>data</response>.
Element response(std::string_view data);
// The data of a <challenge/>; fails when it is not base64.
base::Result<std::string> challenge_data(const Element& challenge);

struct Success {
  std::optional<std::string> additional_data;
  // The authenticated identity: the bare JID, or the full JID once a resource is bound.
  std::string authorization_identifier;
  // The answers of the inline requests (<bound/>, <resumed/>, <token/>, ...), in order.
  std::vector<Element> payloads;

  static base::Result<Success> parse(const Element& success);
  const Element* payload(std::string_view name, std::string_view ns) const;
};

struct Failure {
  // The SASL condition ("not-authorized", "credentials-expired", ...).
  std::string condition;
  std::optional<std::string> text;
  std::optional<std::string> additional_data;
  static base::Result<Failure> parse(const Element& failure);
};

// <continue/>: authentication succeeded so far, but the server asks for further tasks.
struct Continue {
  std::optional<std::string> additional_data;
  std::vector<std::string> tasks;
  std::optional<std::string> text;
  static base::Result<Continue> parse(const Element& cont);
};

}  // namespace xmpp::xep::sasl2
