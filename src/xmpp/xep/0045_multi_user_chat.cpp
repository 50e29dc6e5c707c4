/*
 * Reads the muc#user element into typed status codes and items, and builds or recognises the
 * element that joins a room. MucUser::parse goes through the children and leaves each item to
 * parse_item, which looks its words up in the tables below. An unknown status code is merely
 * skipped, whereas a bad item makes the whole parse fail; MucUser::first_of turns that failure
 * into a move to the next candidate.
 */
#include "xmpp/xep/0045_multi_user_chat.hpp"

#include <algorithm>
#include <array>

namespace xmpp::xep::muc {

namespace {

// Must stay in ascending order, since MucUser::parse searches it by bisection, and must hold only
// values of Status, to which a found code is cast.
constexpr std::array<std::uint16_t, 19> kKnown{100, 101, 102, 103, 104, 110, 170, 171, 172, 173,
                                               201, 210, 301, 303, 307, 321, 322, 332, 333};
constexpr WordTable<Role, 4> kRoles{{"moderator", "participant", "visitor", "none"}};
constexpr WordTable<Affiliation, 5> kAffiliations{{"owner", "admin", "member", "outcast", "none"}};

// An optional attribute read through a word table; an unknown word is an error.
template <class E, std::size_t N>
base::Result<std::optional<E>> optional_word(const Element& e, std::string_view name,
                                             const WordTable<E, N>& table) {
  auto word = e.attr(name);
  // A missing attribute is a success with an empty optional, so the caller can tell it from an
  // unknown word.
  if (!word) return std::optional<E>();
  if (auto value = table.find(*word)) return std::optional<E>(*value);
  return base::fail("unknown muc " + std::string(name) + ": " + std::string(*word));
}

base::Result<Item> parse_item(const Element& e) {
  auto affiliation = optional_word(e, "affiliation", kAffiliations);
  if (!affiliation) return affiliation.error();
  auto role = optional_word(e, "role", kRoles);
  if (!role) return role.error();
  Item item{.affiliation = *affiliation, .role = *role};
  if (auto jid_text = e.attr("jid")) {
    auto jid = Jid::parse(*jid_text);
    if (!jid) return std::move(jid.error()).context("muc item jid");
    item.jid = std::move(*jid);
  }
  if (auto nick = e.attr("nick")) item.nick = std::string(*nick);
  return item;
}

}  // namespace

base::Result<MucUser> MucUser::parse(const Element& x) {
  if (!x.is("x", kUserNs)) return base::fail("not a muc#user element");
  MucUser out;
  for (const auto& status : x.children("status", kUserNs)) {
    // A code that is absent, unreadable or not in the table is passed over: 110 is kept as
    // SelfPresence, 999 leaves no trace.
    auto code = status.attr_as<std::uint16_t>("code");
    if (code && std::ranges::binary_search(kKnown, *code)) {
      out.statuses.push_back(static_cast<Status>(*code));
    }
  }
  for (const auto& e : x.children("item", kUserNs)) {
    auto item = parse_item(e);
    if (!item) return item.error();
    out.items.push_back(std::move(*item));
  }
  return out;
}

std::optional<MucUser> MucUser::first_of(const Element& stanza) {
  for (const auto& x : stanza.children("x", kUserNs)) {
    if (auto user = parse(x)) return std::move(*user);
  }
  return std::nullopt;
}

bool MucUser::has_status(Status status) const {
  return std::ranges::find(statuses, status) != statuses.end();
}

bool is_join(const Element& element) {
  return element.is("x", kNs);
}

Element make_join(bool no_history) {
  Element x("x", std::string(kNs));
  if (no_history) x.append(Element("history", std::string(kNs)).set_attr("maxstanzas", "0"));
  return x;
}

}  // namespace xmpp::xep::muc
