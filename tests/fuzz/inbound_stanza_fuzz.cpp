// Feeds arbitrary bytes through the XML stream parser and, for every stanza that comes out,
// through the whole inbound engine: context resolution against a real (migrated) database,
// dispatch and classification (live, as a decrypted carbon and as an archived message), the
// publish-subscribe router, the acknowledgement capture and the message record builder; every
// element of a stanza through the extension element readers (a record that reads must read back
// equal from what it writes); and the raw bytes through the page-head reader and the link finder.
// Any crash, sanitizer report or exception is a finding.

#include "fuzz_entry.hpp"

#include <memory>
#include <string_view>

#include <SQLiteCpp/Database.h>

#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db/connection.hpp"
#include "tessarin_data/db/migrator.hpp"
#include "tessarin_proto/engine/inbound/dispatch.hpp"
#include "tessarin_proto/engine/inbound/message_ack.hpp"
#include "tessarin_proto/engine/inbound/message_build.hpp"
#include "tessarin_proto/engine/inbound/message_carbon.hpp"
#include "tessarin_proto/engine/inbound/message_live.hpp"
#include "tessarin_proto/engine/inbound/pep.hpp"
#include "tessarin_proto/engine/markers_chat.hpp"
#include "tessarin_proto/engine/markers_mds.hpp"
#include "tessarin_proto/engine/origin.hpp"
#include "tessarin_proto/link_metadata.hpp"
#include "tessarin_proto/link_preview.hpp"
#include "xmpp/parser.hpp"
#include "xmpp/xep/0144_roster_item_exchange.hpp"
#include "xmpp/xep/0171_language_translation.hpp"
#include "xmpp/xep/0313_message_archive_management.hpp"
#include "xmpp/xep/0428_fallback_indication.hpp"

namespace {

namespace inbound = tessarin_proto::engine::inbound;

constexpr std::string_view kOwn = "juliet@example.com";
constexpr std::string_view kStreamHeader =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "to='example.com' version='1.0'>";

// One database for the whole run, with a few chats so that every form of context occurs.
SQLite::Database& database() {
  static auto dir = std::make_unique<tessarin_core::test_support::TempDir>();
  static auto db = [] {
    namespace db = tessarin_data::db;
    auto opened = db::connection::open(db::connection::database_path(dir->path()),
                                       db::connection::Role::Write);
    if (!opened || !db::migrator::migrate(*opened)) std::abort();
    opened->exec(
        "INSERT INTO chats (account, id, is_group) VALUES "
        "('juliet@example.com', 'coven@chat.shakespeare.lit', 1), "
        "('juliet@example.com', 'romeo@example.net', 0), "
        "('juliet@example.com', 'nurse@example.com/kitchen', 0)");
    return std::move(*opened);
  }();
  return db;
}

// Reads the element as `Record`; a record must read back equal from the element it writes.
template <class Record>
void read_back(const xmpp::Element& element) {
  auto read = Record::from_xml(element);
  auto* record = std::get_if<Record>(&read);
  if (!record) return;
  auto again = Record::from_xml(record->to_element());
  auto* copy = std::get_if<Record>(&again);
  if (!copy || !(*copy == *record)) std::abort();
}

// Every element of the tree, to a bounded depth, through the extension element readers.
void read_extensions(const xmpp::Element& element, int depth = 0) {
  namespace langtrans = xmpp::xep::langtrans;
  read_back<xmpp::xep::fallback::Fallback>(element);
  read_back<xmpp::xep::rosterx::RosterExchange>(element);
  read_back<langtrans::LangTrans>(element);
  read_back<langtrans::ApplyTo>(element);
  (void)langtrans::parse(element.children());
  (void)langtrans::parse_fastened(element.children());
  (void)tessarin_proto::link_metadata::parse(element.children());
  (void)tessarin_proto::engine::markers::extract_chat_marker(element);
  (void)tessarin_proto::engine::markers::parse_mds_item(element.attr("id"), &element);
  if (depth < 8) {
    for (const auto& child : element.children()) read_extensions(child, depth + 1);
  }
}

void classify(xmpp::Element stanza) {
  read_extensions(stanza);
  (void)tessarin_proto::link_preview::extract_https_urls(stanza.text(), 16);
  (void)inbound::direct_peer_jid(stanza, kOwn);
  (void)tessarin_proto::engine::origin::validate_carbon_sender(stanza, kOwn);
  (void)inbound::pep::route_pep_event(stanza, kOwn);
  auto ack = inbound::message::AckContext::capture(stanza);
  inbound::message::MessageRouteContext context{.own_bare_jid = std::string(kOwn),
                                                .own_room_nick = "juliet"};
  if (auto built = inbound::message::build_xmpp_message_with_context_inner(stanza, context, true)) {
    (void)ack.build_replies(*built);
  }
  (void)inbound::message::effective_room_jid_for_message(stanza);
  (void)inbound::message::route_forwarded_message_with_context(
      stanza, xmpp::xep::delay::Delay{.stamp = 1700000000}, kOwn, "juliet", std::nullopt);
  if (auto result = xmpp::xep::mam::Result::first_of(stanza)) {
    (void)inbound::message::route_forwarded_message_with_context(
        std::move(result->forwarded.message), std::move(result->forwarded.delay), kOwn, "",
        std::nullopt);
  }
  auto resolved = inbound::InboundStanza::resolve(std::move(stanza), kOwn, database());
  if (!resolved) return;
  using Provenance = inbound::message::MessageProvenance;
  for (std::string_view nick : {"", "juliet"}) {
    (void)inbound::route_stanza_with_context(*resolved, kOwn, nick, Provenance::LiveDirect);
  }
  // The decrypt path routes a plaintext again with the provenance it recorded.
  (void)inbound::route_stanza_with_context(std::move(*resolved), kOwn, "juliet",
                                           Provenance::CarbonSent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tessarin_proto::link_preview::parse_open_graph(bytes);
  xmpp::StreamParser parser;
  parser.feed(kStreamHeader);
  auto events = parser.feed(std::string_view(reinterpret_cast<const char*>(data), size));
  for (auto& event : events) {
    if (auto* received = std::get_if<xmpp::ElementReceived>(&event)) {
      classify(std::move(received->element));
    }
  }
  return 0;
}
