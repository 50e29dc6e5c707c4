// Feeds arbitrary bytes through the XML stream parser and, for every stanza that comes out,
// through the whole inbound engine: context resolution against a real (migrated) database,
// dispatch and classification (live, as a decrypted carbon and as an archived message), the
// publish-subscribe router, the acknowledgement capture and the message record builder. Any crash,
// sanitizer report or exception is a finding.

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
#include "tessarin_proto/engine/origin.hpp"
#include "xmpp/parser.hpp"
#include "xmpp/xep/0313_message_archive_management.hpp"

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

void classify(xmpp::Element stanza) {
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
