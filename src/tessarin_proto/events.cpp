/*
 * Turns an event's two-level variant back into one flat tag and a name. Static assertions first
 * check the domains against the payload list. Tables built at compile time from both then give the
 * tag by domain index and the name by tag.
 */
#include "tessarin_proto/events.hpp"

#include <array>

namespace tessarin_proto::events {
namespace {

template <class... T>
constexpr bool each_payload_in_one_domain(TypeList<T...>) {
  return (AppEvent::is_payload<T> && ...);
}
// The pointer just carries the variant's type, so null will do and no event is built.
template <class... Domain>
constexpr std::size_t domain_sizes(std::variant<Domain...>*) {
  return (std::variant_size_v<Domain> + ...);
}
static_assert(each_payload_in_one_domain(AppEvent::Payloads{}),
              "a payload type belongs to no domain");
static_assert(domain_sizes(static_cast<AppEvent::Domains*>(nullptr)) == AppEvent::Payloads::size,
              "a domain holds a type that is not a payload, or one payload twice");

template <class... T>
constexpr std::array<std::string_view, sizeof...(T)> names_of(TypeList<T...>) {
  return {T::kName...};
}
// The payload type names by tag.
constexpr auto kNames = names_of(AppEvent::Payloads{});

// The tag of each alternative of a domain, by its index there.
template <class Domain>
struct DomainTags;
template <class... T>
struct DomainTags<std::variant<T...>> {
  static constexpr std::array<std::size_t, sizeof...(T)> value{AppEvent::tag_of<T>...};
};

}  // namespace

AppEvent::AppEvent(AppEvent&& other) noexcept = default;
AppEvent& AppEvent::operator=(AppEvent&& other) noexcept = default;
AppEvent::~AppEvent() = default;

// For example, LinkMetadataReceived has index 1 in MessageEvent but is tenth in Payloads, so the
// table turns 1 into tag 9.
std::size_t AppEvent::tag() const {
  return std::visit(
      []<class Domain>(const Domain& domain) { return DomainTags<Domain>::value[domain.index()]; },
      domains_);
}

std::string_view AppEvent::name() const {
  return kNames[tag()];
}

}  // namespace tessarin_proto::events
