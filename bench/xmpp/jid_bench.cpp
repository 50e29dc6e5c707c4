// Normalising the parts of a JID: a node of soft hyphens (each maps to nothing, which makes
// the preparation slow on long input) against a plain node of the same size in bytes, at the
// largest input taken and at a megabyte, which is refused before it is prepared.

#include <benchmark/benchmark.h>

#include <string>

#include "xmpp/jid.hpp"

namespace {

std::string soft_hyphens(std::size_t bytes) {
  std::string node;
  while (node.size() + 2 <= bytes) node += "\xC2\xAD";
  node.resize(bytes, 'a');
  return node + "@example.org";
}

std::string plain(std::size_t bytes) {
  return std::string(bytes, 'a') + "@example.org";
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(xmpp::Jid::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_JidParse_SoftHyphens(benchmark::State& state) {
  parse(state, soft_hyphens(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_JidParse_SoftHyphens)->Arg(xmpp::Jid::kMaxPartInputBytes)->Arg(1 << 20);

void BM_JidParse_PlainSameSize(benchmark::State& state) {
  parse(state, plain(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_JidParse_PlainSameSize)->Arg(xmpp::Jid::kMaxPartInputBytes)->Arg(1 << 20);

}  // namespace
