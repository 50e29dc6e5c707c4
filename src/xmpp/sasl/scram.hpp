#pragma once

// SCRAM (RFC 5802) with SHA-1, SHA-256 (RFC 7677) and SHA-512, each also as the -PLUS variant
// with channel binding. The server's final message proves that it knows the password's keys;
// a mismatch fails the authentication.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xmpp/sasl/crypto.hpp"
#include "xmpp/sasl/mechanism.hpp"

namespace xmpp::sasl {

// The keys derived from a password (RFC 5802 section 3).
struct ScramKeys {
  std::string client_key;
  std::string stored_key;
  std::string server_key;
};

// SaltedPassword = PBKDF2(password, salt, iterations) and the keys made from it. The
// password is used as given (normalise it first).
ScramKeys scram_keys(Hash hash, std::string_view password, std::string_view salt,
                     std::uint32_t iterations);

// The smallest iteration count accepted from a server: fewer would make the proof the client
// sends cheap to guess the password from for whoever reads it (RFC 7677 asks for 4096).
inline constexpr std::uint32_t kMinScramIterations = 4096;
// The largest iteration count accepted from a server: more would stall the device.
inline constexpr std::uint32_t kMaxScramIterations = 1'000'000;

// How the client stands on channel binding (the GS2 header's flag, RFC 5802 section 6).
struct ScramBinding {
  // The -PLUS variant: bind to this data ("p=type").
  std::optional<ChannelBindingData> bound;
  // Without binding: the client could bind but the server offers no -PLUS mechanism ("y");
  // otherwise "n".
  bool client_supports = false;
};

class Scram final : public Mechanism {
 public:
  // `username` is the account's local part; the password is normalised with SASLprep (RFC
  // 4013) when it can be, and used as given otherwise. `client_nonce` is printable ASCII
  // without ","; random_nonce() makes one.
  Scram(Hash hash, std::string username, std::string password, std::string client_nonce,
        ScramBinding binding = {});

  // 18 random bytes in base64.
  static std::string random_nonce();

  std::string_view name() const override { return name_; }
  std::string initial_response() override;
  // The client-final message for the server-first message. A challenge after that carries the
  // server-final message (some servers send it so): it is checked and answered with nothing.
  base::Result<std::string> respond(std::string_view challenge) override;
  base::Result<void> verify_success(std::optional<std::string_view> data) override;

 private:
  base::Result<std::string> client_final(std::string_view server_first);
  base::Result<void> check_server_final(std::string_view server_final);

  enum class Step : std::uint8_t { Start, FirstSent, FinalSent, Verified };

  Hash hash_;
  std::string name_;
  std::string username_;
  std::string password_;
  std::string client_nonce_;
  ScramBinding binding_;
  std::string gs2_header_;
  std::string client_first_bare_;
  std::string expected_server_signature_;
  Step step_ = Step::Start;
};

}  // namespace xmpp::sasl
