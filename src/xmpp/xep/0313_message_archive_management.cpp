/*
 * Turns an archive's result element into a Result and recognises the elements that open and close
 * a page. first_of tries parse on the children in order and drops its errors, so a malformed
 * result is skipped just like an unrelated child.
 */
#include "xmpp/xep/0313_message_archive_management.hpp"

namespace xmpp::xep::mam {
namespace {

// The namespace of the XEP-0059 result set <set/> that every <fin/> carries.
constexpr std::string_view kRsmNs = "http://jabber.org/protocol/rsm";

}  // namespace

base::Result<Result> Result::parse(const Element& result) {
  if (!result.is("result", kNs)) return base::fail("not an archive result");
  auto id = result.attr("id");
  if (!id) return base::fail("archive result without id");
  const Element* forwarded = result.child("forwarded", forwarding::kNs);
  if (!forwarded) return base::fail("archive result without forwarded message");
  auto parsed = forwarding::Forwarded::parse(*forwarded);
  // The added context shows that the forwarding error arose inside an archive result.
  if (!parsed) return base::Error(parsed.error()).context("archive result");
  Result out{.id = std::string(*id), .forwarded = std::move(*parsed)};
  if (auto query_id = result.attr("queryid")) out.query_id = std::string(*query_id);
  return out;
}

std::optional<Result> Result::first_of(const Element& message) {
  for (const auto& child : message.children()) {
    if (auto parsed = parse(child)) return std::move(*parsed);
  }
  return std::nullopt;
}

bool is_query(const Element& element) {
  return element.is("query", kNs);
}

bool is_fin(const Element& element) {
  // The name alone is not enough: a fin without its result set is not recognised.
  return element.is("fin", kNs) && element.has_child("set", kRsmNs);
}

}  // namespace xmpp::xep::mam
