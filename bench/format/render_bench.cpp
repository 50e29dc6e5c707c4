// MessageRenderer::render against cmark-gfm alone on the same body. Each body has two
// benchmarks, BM_Render/<body> and BM_Cmark/<body>; the renderer parses the body for the places
// no splice may enter (when it can hold any), splices links, pills and highlights, parses the
// result for its HTML (unless nothing was spliced into a single block) and sanitises, and must
// stay within 8 times cmark-gfm's time on every body (compare the pairs).

#include <benchmark/benchmark.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tessarin_core/format.hpp"

namespace {

namespace format = tessarin_core::format;
namespace models = tessarin_core::models;

std::string fill(std::string_view part, std::size_t size) {
  std::string out;
  while (out.size() + part.size() <= size) out += part;
  return out;
}

struct Body {
  std::string name;
  std::string text;
};

std::vector<Body> bodies() {
  std::vector<Body> out = {
      {"typical_links",
       "Have a look at https://example.org/docs/page?id=42 and example.com, "
       "or ask romeo@montague.lit!"},
      {"typical_mention", "Alice, could you check this with bob before tomorrow?"},
      {"typical_quote", "> Did you see the release notes?\n>> yes\nI did, they look **fine**."},
      {"typical_code", "Try this:\n```sh\ncurl -s https://example.org | jq .\n```\nthen `ls`"},
  };
  const std::pair<const char*, std::string_view> classes[] = {
      {"quote_markers", ">"},
      {"unclosed_b", "<b>"},
      {"link_openers", "[a]("},
      {"plus_a", "+a"},
      {"links", "https://e.example/p "},
      {"bare_domains", "a.com "},
      {"backticks", "`x``"},
      {"comments", "<!--"},
      {"nicks", "Alice bob "},
      {"one_word_nicks", "bob"},
      {"closing_brackets", "https://e.example/)"},
      {"emphasis", "*a_"},
      {"lines", "a\n"},
  };
  for (const auto& [name, part] : classes) {
    for (const std::size_t kib : {16, 64}) {
      out.push_back({std::string(name) + "_" + std::to_string(kib) + "k", fill(part, kib * 1024)});
    }
  }
  return out;
}

struct Room {
  models::RoomOccupants occupants;
  format::NickHighlighter highlighter;
  std::vector<xmpp::BareJid> known;
};

const Room& room() {
  static const Room room = [] {
    Room r;
    r.occupants.room = *xmpp::BareJid::parse("chat@rooms.example");
    r.occupants.occupants = {
        {.nick = "Alice", .bare_jid = *xmpp::BareJid::parse("alice@example.org"), .present = true},
        {.nick = "bob", .present = true},
    };
    r.highlighter = format::NickHighlighter({"Alice", "bob"}, r.occupants);
    r.known = {*xmpp::BareJid::parse("romeo@montague.lit")};
    return r;
  }();
  return room;
}

void render(benchmark::State& state, const std::string& body) {
  const Room& r = room();
  const format::MessageRenderer renderer(r.occupants, r.highlighter, r.known);
  const models::MentionData mentions;
  for (auto _ : state) benchmark::DoNotOptimize(renderer.render(body, mentions));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void cmark_alone(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    char* html = cmark_markdown_to_html(body.data(), body.size(), CMARK_OPT_DEFAULT);
    benchmark::DoNotOptimize(html);
    std::free(html);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

const bool registered = [] {
  for (const auto& body : bodies()) {
    benchmark::RegisterBenchmark(("BM_Render/" + body.name).c_str(), render, body.text);
    benchmark::RegisterBenchmark(("BM_Cmark/" + body.name).c_str(), cmark_alone, body.text);
  }
  return true;
}();

}  // namespace
