/*
 * Maps HT-SHA-256 mechanism names to their channel binding and runs the one-round exchange: the
 * first message proves the token to the server, and the success data must prove it back. The two
 * HMACs start with different role words, so one side's proof cannot be returned as the other's.
 */
#include "xmpp/sasl/hashed_token.hpp"

#include "xmpp/sasl/crypto.hpp"

namespace xmpp::sasl {

std::optional<std::optional<ChannelBinding>> hashed_token_binding(std::string_view mechanism) {
  constexpr std::string_view kPrefix = "HT-SHA-256-";
  if (!mechanism.starts_with(kPrefix)) return std::nullopt;
  const std::string_view suffix = mechanism.substr(kPrefix.size());
  // std::in_place fills the outer optional with an empty inner one: a known mechanism without
  // binding. Plain std::nullopt would read as an unknown mechanism.
  if (suffix == "NONE") return std::optional<std::optional<ChannelBinding>>(std::in_place);
  if (suffix == "ENDP") return ChannelBinding::TlsServerEndPoint;
  if (suffix == "UNIQ") return ChannelBinding::TlsUnique;
  if (suffix == "EXPR") return ChannelBinding::TlsExporter;
  return std::nullopt;
}

HashedToken::HashedToken(std::string mechanism, std::string username, std::string token,
                         std::string binding_data)
    : mechanism_(std::move(mechanism)),
      username_(std::move(username)),
      token_(std::move(token)),
      binding_data_(std::move(binding_data)) {}

std::string HashedToken::initial_response() {
  std::string out = username_;
  out.push_back('\0');
  out += hmac(Hash::Sha256, token_, "Initiator" + binding_data_);
  return out;
}

base::Result<std::string> HashedToken::respond(std::string_view) {
  return base::fail(mechanism_ + " has no challenges");
}

base::Result<void> HashedToken::verify_success(std::optional<std::string_view> data) {
  // Absent data fails just like a wrong HMAC, so a bare success is not accepted.
  if (!data || !equal_secrets(*data, hmac(Hash::Sha256, token_, "Responder" + binding_data_))) {
    return base::fail("server did not prove it holds the token");
  }
  return base::ok();
}

}  // namespace xmpp::sasl
