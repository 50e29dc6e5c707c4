#include "tessarin_session/actor/detach_stash.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <string>

#include "tessarin_core/jid_text.hpp"
#include "tessarin_core/runtime_fs.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0280_message_carbons.hpp"
#include "xmpp/xep/0297_stanza_forwarding.hpp"
#include "xmpp/xep/0313_message_archive_management.hpp"

namespace tessarin_session::actor {
namespace {

using tessarin_data::db::push_raw::PendingInsert;
using tessarin_data::db::push_raw::RawStanzaWriter;

constexpr std::size_t kPrevidTagBytes = 8;

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return tessarin_core::runtime_fs::hex_lower(digest);
}

// A carbon copy, an archive result or a forwarding element: what a message may be wrapped in.
bool is_wrapper(const xmpp::Element& e) {
  return e.is("sent", xmpp::xep::carbons::kNs) || e.is("received", xmpp::xep::carbons::kNs) ||
         e.is("result", xmpp::xep::mam::kNs) || e.ns() == xmpp::xep::forwarding::kNs;
}

// The occupant nick of a room occupant's address: between the first "/" and the next one.
std::string nick_of(std::string_view from) {
  auto slash = from.find('/');
  if (slash == std::string_view::npos) return {};
  auto nick = from.substr(slash + 1);
  return std::string(nick.substr(0, nick.find('/')));
}

}  // namespace

std::optional<PendingInsert> pending_insert_from_stanza(const xmpp::Element& stanza) {
  if (!xmpp::stanza_kind(stanza)) return std::nullopt;
  // A whole document (with its namespace), so that the row parses again on its own.
  PendingInsert row{.stanza_xml = stanza.to_string(),
                    .direction = "incoming",
                    .writer = RawStanzaWriter::Session};
  row.uid = stanza.name() + ":" + sha256_hex(row.stanza_xml);

  const xmpp::Element* effective = detach_effective_message_element(stanza);
  if (!effective) effective = &stanza;
  const std::string_view type = effective->attr("type").value_or("normal");
  if (type == "error" || type == "headline") return row;
  const std::string_view from = effective->attr("from").value_or("");
  if (from.empty()) return row;
  row.chat_id = tessarin_core::bare_jid(from);
  if (type == "groupchat") row.sender_name = nick_of(from);
  return row;
}

const xmpp::Element* detach_effective_message_element(const xmpp::Element& element) {
  for (const xmpp::Element& child : element.children()) {
    if (child.is("message", xmpp::ns::kClient)) return &child;
    if (!is_wrapper(child)) continue;
    if (const xmpp::Element* found = detach_effective_message_element(child)) return found;
  }
  return nullptr;
}

xmpp::Element clone_stanza(const xmpp::Element& stanza) {
  // Elements are values: a copy owns its whole tree.
  return stanza;
}

std::size_t stanza_xml_len(const xmpp::Element& stanza) {
  return xmpp::stream_xml(stanza).size();
}

std::string_view previd_tag(std::string_view previd) {
  if (previd.size() <= kPrevidTagBytes) return previd;
  std::size_t end = kPrevidTagBytes;
  // The first byte left out continues a character: leave that whole character out.
  while (end > 0 && (static_cast<unsigned char>(previd[end]) & 0xC0) == 0x80) --end;
  return previd.substr(0, end);
}

}  // namespace tessarin_session::actor
