/*
 * Matches the server's offered mechanism names against fixed preference lists and builds the first
 * usable mechanism. For a password, the channel binding is looked up once, then bound SCRAM,
 * unbound SCRAM and PLAIN are tried in that order. For a token, the mechanism is already fixed,
 * and only its availability is decided. The search for a mechanism to request a token for runs
 * that same decision on each candidate, so both follow one set of rules. Nothing is kept between
 * calls.
 */
#include "xmpp/sasl/selection.hpp"

#include <algorithm>
#include <array>

#include "xmpp/sasl/hashed_token.hpp"
#include "xmpp/sasl/plain.hpp"
#include "xmpp/sasl/scram.hpp"

namespace xmpp::sasl {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// An absent list accepts every type, whereas a list that is present but empty accepts none.
bool server_accepts(const ServerBindings& server_bindings, ChannelBinding type) {
  return !server_bindings || std::find(server_bindings->begin(), server_bindings->end(), type) !=
                                 server_bindings->end();
}

// The data of `type` when the server accepts the type and the connection gives it.
std::optional<std::string> binding_data(ChannelBinding type, const ChannelBindingSource& bindings,
                                        const ServerBindings& server_bindings) {
  // The source may be empty, so it is tested before it is called. The connection is not asked for
  // data of a type the server would refuse.
  if (!bindings || !server_accepts(server_bindings, type)) return std::nullopt;
  return bindings(type);
}

// The binding for a SCRAM -PLUS variant: tls-exporter before tls-server-end-point.
std::optional<ChannelBindingData> scram_binding(const ChannelBindingSource& bindings,
                                                const ServerBindings& server_bindings) {
  // tls-unique is not tried for SCRAM, so a server that accepts only that type leads to an unbound
  // exchange.
  for (ChannelBinding type : {ChannelBinding::TlsExporter, ChannelBinding::TlsServerEndPoint}) {
    if (auto data = binding_data(type, bindings, server_bindings)) {
      return ChannelBindingData{type, std::move(*data)};
    }
  }
  return std::nullopt;
}

// The order is the preference, because both loops in choose_password_mechanism take the first
// offered entry. Names are stored without -PLUS, which is appended for the bound variants.
constexpr std::array<std::pair<std::string_view, Hash>, 3> kScram{{
    {"SCRAM-SHA-512", Hash::Sha512},
    {"SCRAM-SHA-256", Hash::Sha256},
    {"SCRAM-SHA-1", Hash::Sha1},
}};

}  // namespace

std::unique_ptr<Mechanism> choose_password_mechanism(const std::vector<std::string>& offered,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const ChannelBindingSource& bindings,
                                                     const ServerBindings& server_bindings) {
  auto binding = scram_binding(bindings, server_bindings);
  // Looks at every SCRAM -PLUS name, including hashes absent from kScram, since the flag computed
  // below depends on what the server offers and not on what this client can use.
  const bool server_offers_plus = std::any_of(offered.begin(), offered.end(), [](const auto& m) {
    return m.starts_with("SCRAM-") && m.ends_with("-PLUS");
  });
  if (binding) {
    for (const auto& [name, hash] : kScram) {
      if (contains(offered, std::string(name) + "-PLUS")) {
        // Only the hash is passed on; the binding data is what makes this the -PLUS variant.
        // Moving out of `binding` inside the loop is sound because the function returns at once,
        // so the has_value() test below still sees it intact.
        return std::make_unique<Scram>(hash, username, password, Scram::random_nonce(),
                                       ScramBinding{std::move(binding), false});
      }
    }
  }
  // A client that could bind says so when the server offers no -PLUS variant, so that a
  // server that does offer one detects a downgrade.
  const ScramBinding unbound{std::nullopt, binding.has_value() && !server_offers_plus};
  // `unbound` carries the flag only if binding data was found and no -PLUS was offered. With data
  // for tls-exporter and an offer of just SCRAM-SHA-1, the first message starts with "y,,";
  // without data it starts with "n,,".
  for (const auto& [name, hash] : kScram) {
    if (contains(offered, name)) {
      return std::make_unique<Scram>(hash, username, password, Scram::random_nonce(), unbound);
    }
  }
  if (contains(offered, "PLAIN")) return std::make_unique<Plain>(username, password);
  return nullptr;
}

std::unique_ptr<Mechanism> choose_token_mechanism(const std::string& mechanism,
                                                  const std::vector<std::string>& offered,
                                                  const std::string& username,
                                                  const std::string& token,
                                                  const ChannelBindingSource& bindings,
                                                  const ServerBindings& server_bindings) {
  // Two levels of optional: the outer one is empty when the name is no hashed-token mechanism, the
  // inner one when the mechanism needs no channel binding.
  auto binding = hashed_token_binding(mechanism);
  if (!binding || !contains(offered, mechanism)) return nullptr;
  std::string data;
  if (*binding) {
    auto bound = binding_data(**binding, bindings, server_bindings);
    // There is no fallback to a mechanism without binding: the caller named this one, so missing
    // data means no mechanism.
    if (!bound) return nullptr;
    data = std::move(*bound);
  }
  return std::make_unique<HashedToken>(mechanism, username, token, std::move(data));
}

std::optional<std::string> token_request_mechanism(const std::vector<std::string>& offered,
                                                   const ChannelBindingSource& bindings,
                                                   const ServerBindings& server_bindings) {
  for (std::string_view name :
       {"HT-SHA-256-EXPR", "HT-SHA-256-ENDP", "HT-SHA-256-UNIQ", "HT-SHA-256-NONE"}) {
    const std::string mechanism(name);
    // Used purely as a probe with an empty user name and token; the mechanism built here is
    // discarded and only its name is returned.
    if (choose_token_mechanism(mechanism, offered, "", "", bindings, server_bindings)) {
      return mechanism;
    }
  }
  return std::nullopt;
}

}  // namespace xmpp::sasl
