#pragma once

// XEP-0313: Message Archive Management (namespace urn:xmpp:mam:2): the <result/> in which an
// archive returns one archived message of a query page, as a XEP-0297 forwarded message with
// the archive's delay (section 4.2), and the recognition of the <query/> that asks for a page
// (section 4.1) and the <fin/> that ends one (section 4.3).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "xmpp/element.hpp"
#include "xmpp/xep/0297_stanza_forwarding.hpp"

namespace xmpp::xep::mam {

inline constexpr std::string_view kNs = "urn:xmpp:mam:2";

struct Result {
  // The id of the query the page answers, when the query named one.
  std::optional<std::string> query_id;
  // The archive's id of the message.
  std::string id;
  forwarding::Forwarded forwarded;

  // Reads <result/>; fails on another element, without id, or without a readable forwarded
  // message.
  static base::Result<Result> parse(const Element& result);
  // The first child of a message that reads as a result.
  static std::optional<Result> first_of(const Element& message);
};

// Whether the element is an archive <query/>.
bool is_query(const Element& element);
// Whether the element is the <fin/> that ends the answer to a query, with its result set.
bool is_fin(const Element& element);

}  // namespace xmpp::xep::mam
