/*
 * Runs the client side of a SCRAM exchange. The constructor fixes the GS2 header and the bare
 * first message, initial_response sends them, and respond answers the server's challenge with a
 * proof made from the password. Along with the proof, client_final stores the signature the server
 * must return; check_server_final compares it, whether it comes as a second challenge or with the
 * success. step_ tracks how far the exchange has come.
 */
#include "xmpp/sasl/scram.hpp"

#include <charconv>
#include <cstdlib>

#include <stringprep.h>

#include "base/base64.hpp"

namespace xmpp::sasl {

namespace {

std::string_view hash_suffix(Hash hash) {
  switch (hash) {
    case Hash::Sha1:
      return "SHA-1";
    case Hash::Sha256:
      return "SHA-256";
    case Hash::Sha512:
      return "SHA-512";
  }
  return "";
}

// RFC 5802 section 5.1: "=" and "," in a user name are written "=3D" and "=2C".
std::string saslname(std::string_view username) {
  std::string out;
  // A bare "," would end the attribute early, so "a,b=c" becomes "a=2Cb=3Dc".
  for (char c : username) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// SASLprep (RFC 4013) of the password; the password as given when it cannot be prepared
// (prohibited characters), so that the server decides.
std::string normalize(const std::string& password) {
  // stringprep reads a C string and would cut the password at the NUL.
  if (password.find('\0') != std::string::npos) return password;
  char* out = nullptr;
  // The prepared copy is allocated by the library and must be freed on both paths; freeing null is
  // harmless.
  if (stringprep_profile(password.c_str(), &out, "SASLprep", Stringprep_profile_flags(0)) !=
      STRINGPREP_OK) {
    std::free(out);
    return password;
  }
  std::string prepared(out);
  std::free(out);
  return prepared;
}

std::string xor_bytes(std::string_view a, std::string_view b) {
  std::string out(a);
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] ^= b[i];
  return out;
}

// Splits "r=...,s=...,i=..." into its attribute values, checking the names in order.
base::Result<std::vector<std::string_view>> attributes(std::string_view message,
                                                       std::string_view names) {
  std::vector<std::string_view> values;
  for (char name : names) {
    // An attribute missing, out of order or without "=" fails here, as does a message that ends
    // too soon.
    if (message.size() < 2 || message[0] != name || message[1] != '=') {
      return base::fail(std::string("SCRAM message lacks the attribute ") + name);
    }
    const std::size_t end = message.find(',');
    // For "r=abc,s=x" the comma is at 5, so the value is the 5 - 2 = 3 characters from position 2.
    // Only commas split, so base64 padding stays in a value. The views point into the message,
    // which must outlive them, and whatever follows the last wanted attribute is ignored.
    values.push_back(message.substr(2, end == std::string_view::npos ? end : end - 2));
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
  }
  return values;
}

}  // namespace

ScramKeys scram_keys(Hash hash, std::string_view password, std::string_view salt,
                     std::uint32_t iterations) {
  // The costly iterations run once; both keys are single HMACs of the result. A server can keep
  // stored_key, the hash of client_key, to check a proof without holding client_key itself.
  const std::string salted = pbkdf2(hash, password, salt, iterations);
  ScramKeys keys;
  keys.client_key = hmac(hash, salted, "Client Key");
  keys.stored_key = digest(hash, keys.client_key);
  keys.server_key = hmac(hash, salted, "Server Key");
  return keys;
}

Scram::Scram(Hash hash, std::string username, std::string password, std::string client_nonce,
             ScramBinding binding)
    : hash_(hash),
      username_(std::move(username)),
      password_(std::move(password)),
      client_nonce_(std::move(client_nonce)),
      binding_(std::move(binding)) {
  name_ = "SCRAM-" + std::string(hash_suffix(hash_));
  if (binding_.bound) {
    name_ += "-PLUS";
    gs2_header_ = "p=" + std::string(binding_name(binding_.bound->type)) + ",,";
  } else {
    // "y" lets a server that did offer a -PLUS mechanism notice that its list was changed on the
    // way.
    gs2_header_ = binding_.client_supports ? "y,," : "n,,";
  }
  // Kept as a member because the same bytes are sent first and later enter the signed message.
  client_first_bare_ = "n=" + saslname(username_) + ",r=" + client_nonce_;
}

std::string Scram::random_nonce() {
  return base::base64::encode(random_bytes(18));
}

std::string Scram::initial_response() {
  step_ = Step::FirstSent;
  return gs2_header_ + client_first_bare_;
}

base::Result<std::string> Scram::respond(std::string_view challenge) {
  switch (step_) {
    case Step::FirstSent: {
      auto final_message = client_final(challenge);
      // Moves on only when a proof was made, so the second challenge is then read as the
      // server-final message.
      if (final_message) step_ = Step::FinalSent;
      return final_message;
    }
    case Step::FinalSent: {
      auto checked = check_server_final(challenge);
      if (!checked) return checked.error();
      // check_server_final has set Verified by now, so verify_success will accept a success
      // without data.
      return std::string();
    }
    // Covers a challenge before initial_response and one after the server was verified.
    default:
      return base::fail("unexpected SCRAM challenge");
  }
}

base::Result<std::string> Scram::client_final(std::string_view server_first) {
  // "m=" marks an extension the client must understand, so it gets its own error before the
  // attributes are read.
  if (server_first.starts_with("m=")) {
    return base::fail("server requires an unsupported SCRAM extension");
  }
  auto values = attributes(server_first, "rsi");
  if (!values) return values.error().context("server-first SCRAM message");
  const std::string_view nonce = (*values)[0];
  // The nonce must start with the client's, which ties the reply to this exchange, and must add at
  // least one character from the server.
  if (!nonce.starts_with(client_nonce_) || nonce.size() == client_nonce_.size()) {
    return base::fail("server's SCRAM nonce does not extend the client's");
  }
  auto salt = base::base64::decode((*values)[1]);
  if (!salt || salt->empty()) return base::fail("server's SCRAM salt is no base64");
  std::uint32_t iterations = 0;
  const std::string_view count = (*values)[2];
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  // from_chars stops at the first non-digit, so the end check refuses "4096x"; a number too large
  // for 32 bits sets ec.
  if (ec != std::errc() || end != count.data() + count.size() || iterations == 0 ||
      iterations > kMaxScramIterations) {
    return base::fail("server's SCRAM iteration count is not acceptable: " + std::string(count));
  }
  if (iterations < kMinScramIterations) {
    return base::fail("server's SCRAM iteration count " + std::to_string(iterations) +
                      " is below the minimum of " + std::to_string(kMinScramIterations));
  }

  const ScramKeys keys = scram_keys(hash_, normalize(password_), *salt, iterations);
  // The header is repeated under "c=" with any binding data after it, so the server can compare it
  // with what it received first. Without binding, "n,," encodes to "biws".
  std::string channel = gs2_header_;
  if (binding_.bound) channel += binding_.bound->data;
  const std::string without_proof =
      "c=" + base::base64::encode(channel) + ",r=" + std::string(nonce);
  // Both sides must sign identical bytes, so server_first goes in exactly as received, including
  // attributes that were ignored above.
  const std::string auth_message =
      client_first_bare_ + "," + std::string(server_first) + "," + without_proof;
  // The server computes the same HMAC from stored_key, XORs it away to regain client_key, and
  // checks that its hash is stored_key.
  const std::string proof = xor_bytes(keys.client_key, hmac(hash_, keys.stored_key, auth_message));
  expected_server_signature_ = hmac(hash_, keys.server_key, auth_message);
  return without_proof + ",p=" + base::base64::encode(proof);
}

base::Result<void> Scram::check_server_final(std::string_view server_final) {
  // The server may send an error in place of its signature.
  if (server_final.starts_with("e=")) {
    return base::fail("SCRAM server error: " + std::string(server_final.substr(2)));
  }
  auto values = attributes(server_final, "v");
  if (!values) return values.error().context("server-final SCRAM message");
  auto signature = base::base64::decode((*values)[0]);
  if (!signature || !equal_secrets(*signature, expected_server_signature_)) {
    return base::fail("server signature mismatch: the server did not prove it knows the password");
  }
  step_ = Step::Verified;
  return base::ok();
}

base::Result<void> Scram::verify_success(std::optional<std::string_view> data) {
  // The signature was already checked in a challenge, so nothing more is needed. Data that does
  // come is checked again below.
  if (step_ == Step::Verified && (!data || data->empty())) return base::ok();
  if (step_ != Step::FinalSent && step_ != Step::Verified) {
    return base::fail("SCRAM success before the exchange ended");
  }
  if (!data || data->empty()) return base::fail("server sent no SCRAM server signature");
  return check_server_final(*data);
}

}  // namespace xmpp::sasl
