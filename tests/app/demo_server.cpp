// The throw-away server of `scripts/run --demo`: the fixture Prosody for the domain localhost
// on the standard client ports of loopback (5222 STARTTLS, 5223 TLS), with in-band
// registration and two demo accounts under fresh random passwords. Prints one
// "account=JID password=PASSWORD" line per account and a "ca=FILE" line with the certificate to
// trust, then serves until SIGTERM or SIGINT, and removes everything when it stops.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "fixtures/prosody/prosody.hpp"

namespace {

// Sixteen letters and digits from the kernel's random source.
std::string demo_password() {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string password;
  while (password.size() < 16 && random) {
    unsigned char byte = static_cast<unsigned char>(random.get());
    // Bytes beyond the largest multiple of the alphabet's size would favour its first letters.
    constexpr unsigned kSize = sizeof(kAlphabet) - 1;
    if (byte >= 256 - 256 % kSize) continue;
    password.push_back(kAlphabet[byte % kSize]);
  }
  return password;
}

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto server = tessarin_test::Prosody::start(
      {.registration = true, .client_ports = std::pair<std::uint16_t, std::uint16_t>{5222, 5223}});
  if (!server) {
    std::fprintf(stderr, "demo server: %s\n", server.error().to_string().c_str());
    return 1;
  }
  for (const char* user : {"alice", "bob"}) {
    std::string password = demo_password();
    if (password.size() < 16) {
      std::fprintf(stderr, "demo server: no random source\n");
      return 1;
    }
    if (auto registered = server->register_account(user, password); !registered) {
      std::fprintf(stderr, "demo server: %s\n", registered.error().to_string().c_str());
      return 1;
    }
    std::printf("account=%s@%s password=%s\n", user, std::string(server->domain()).c_str(),
                password.c_str());
  }
  std::printf("ca=%s\n", server->ca_file().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
