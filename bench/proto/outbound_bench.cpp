// build_send_message with every extension a text message can carry, plus writing the stanza,
// beside writing the same tree built beforehand (the floor: what serialisation alone costs);
// and the check of received link metadata over a 4 KiB body beside one scan of the body with
// the link pattern.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/utf8.hpp"
#include "tessarin_core/regex/regex.hpp"
#include "tessarin_core/settings.hpp"
#include "tessarin_proto/engine/outbound.hpp"
#include "tessarin_proto/link_preview.hpp"
#include "xmpp/stanza.hpp"

namespace {

using tessarin_core::controller::LocalMessageId;
using tessarin_core::controller::OutgoingMessageContent;
using tessarin_core::controller::SendMessageCommand;
using tessarin_proto::engine::outbound::ResolvedMention;
namespace models = tessarin_core::models;

// Settings in a directory of the run's own.
struct Environment {
  // The process id in the directory name keeps two runs at the same time from sharing settings.
  // XDG_CONFIG_HOME is set before the first settings call, so that the call already sees the run's
  // own directory.
  Environment() {
    auto dir =
        std::filesystem::temp_directory_path() / ("tessarin-bench-" + std::to_string(::getpid()));
    // An existing directory is no error here; any other failure throws.
    std::filesystem::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    tessarin_core::settings::set_send_typing_notifications(true);
  }
};

// The static is built on the first call and kept until exit, so the benchmarks can each call this,
// in any order, and the set-up still happens once.
const Environment& environment() {
  static const Environment e;
  return e;
}

SendMessageCommand full_command() {
  SendMessageCommand c{.chat_id = models::ChatId::from_str("coven@chat.example").value(),
                       .local_id = LocalMessageId::from_string("m-0123456789").value(),
                       .content = {OutgoingMessageContent::Text{
                           .text = "hi @bob, see https://a.example/page 😀 and @ann"}},
                       .is_group = true};
  c.reply = {.id = "r1", .text = "a quoted\r\nmessage of two lines\n", .participant = "bob@x/y"};
  c.attach_to = "pic1";
  c.timestamp = 1740851100;
  c.lang = "en-US";
  c.translations = {{"de", "hallo", "en", "engine", true}, {"fr", "salut", "en", "", false}};
  c.link_metadata = models::LinkMetadata{"https://a.example/page", "A page", "About it",
                                         "data:image/jpeg;base64,AAAA"};
  return c;
}

// bob and ann match the two @ names in the text of full_command. One has an occupant id and the
// other has none, so both forms are built, next to a group mention.
std::vector<ResolvedMention> mentions() {
  const auto bob = xmpp::BareJid::parse("bob@example.com").value();
  return {
      {models::MentionGroup::Moderators},
      {ResolvedMention::Individual{"bob", "occ-1", bob}},
      {ResolvedMention::Individual{"ann", std::nullopt, xmpp::BareJid::parse("ann@x").value()}}};
}

// The inputs are made before the loop, so an iteration pays for building the tree and writing it.
// The time above BM_WritePrebuiltSendMessage is the cost of building.
void BM_BuildAndWriteSendMessage(benchmark::State& state) {
  environment();
  const auto command = full_command();
  const auto resolved = mentions();
  for (auto _ : state) {
    auto stanza = tessarin_proto::engine::outbound::build_send_message(command, "me@x", resolved);
    benchmark::DoNotOptimize(xmpp::stream_xml(*stanza));
  }
}
BENCHMARK(BM_BuildAndWriteSendMessage);

void BM_WritePrebuiltSendMessage(benchmark::State& state) {
  environment();
  const auto stanza =
      tessarin_proto::engine::outbound::build_send_message(full_command(), "me@x", mentions());
  for (auto _ : state) benchmark::DoNotOptimize(xmpp::stream_xml(*stanza));
}
BENCHMARK(BM_WritePrebuiltSendMessage);

// A 4 KiB body of words with a few links, the metadata naming the last one.
models::XmppMessage received() {
  models::XmppMessage m{.chat_id = models::ChatId::from_str("a@example.com").value()};
  // Each pass adds 63 bytes, so the loop ends after 64 passes at 4032 bytes. The last link adds
  // 27, which makes 4059 and keeps the body under 4 KiB.
  while (m.text.size() < 4096 - 64) {
    m.text += "some words of a long message (https://site" + std::to_string(m.text.size() % 7) +
              ".example/path?x=1). ";
  }
  m.text += "https://target.example/page";
  m.link_metadata = models::LinkMetadata{"https://target.example/page", "T", "", std::nullopt};
  return m;
}

void BM_ValidateReceivedLinkMetadata(benchmark::State& state) {
  const auto m = received();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessarin_proto::link_preview::validate_received_link_metadata(m));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.text.size()));
}
BENCHMARK(BM_ValidateReceivedLinkMetadata);

void BM_OneLinkScanOfTheBody(benchmark::State& state) {
  const auto m = received();
  using tessarin_core::regex::Regex;
  // Compiled once, outside the timed loop. The class excludes only whitespace, angle brackets and
  // quotes, so a match in this body also takes the ")." after the link.
  const auto pattern = Regex::constant(R"((?i)https://[^\s<>"']+)", "bench");
  for (auto _ : state) {
    std::size_t found = 0;
    // The UTF-8 check is timed with the scan; text that fails it is not scanned and counts 0. This
    // body is plain ASCII and gives 65 matches: 64 filler links and the target.
    if (base::is_valid_utf8(m.text)) {
      Regex::Iterator matches(pattern, m.text);
      while (matches.next()) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.text.size()));
}
BENCHMARK(BM_OneLinkScanOfTheBody);

}  // namespace
