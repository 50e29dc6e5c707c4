/*
 * Sends the username and password in one message. Any challenge is an error, and verify_success
 * accepts whatever arrives because PLAIN gives the server no means to prove itself.
 */
#include "xmpp/sasl/plain.hpp"

namespace xmpp::sasl {

Plain::Plain(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {}

std::string Plain::initial_response() {
  std::string out;
  out.push_back('\0');
  out += username_;
  out.push_back('\0');
  out += password_;
  return out;
}

base::Result<std::string> Plain::respond(std::string_view) {
  return base::fail("PLAIN has no challenges");
}

base::Result<void> Plain::verify_success(std::optional<std::string_view>) {
  return base::ok();
}

}  // namespace xmpp::sasl
