#pragma once

// What a peer-to-peer file transfer is to the user: its phase, its transport and the status the
// file transfer actor sends after every change. Module tessarin_file_transfer::product.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tessarin_file_transfer::product {

// The first three are running phases (a transfer is active while its phase is below
// Completed); the last three are final.
enum class Phase : std::uint8_t {
  Offered = 0,
  Negotiating = 1,
  Transferring = 2,
  Completed = 3,
  Failed = 4,
  Cancelled = 5,
};

enum class TransportKind : std::uint8_t { S5b, Ibb };

// One transfer, copied whole whenever it is sent.
struct Status {
  // The Jingle session id: the transfer's id towards the user interface.
  std::string sid;
  // The peer as the actor gives it; the chat is the part before the first "/".
  std::string peer;
  // The sanitised file name of the offer.
  std::string name;
  std::string media_type;
  std::uint64_t total = 0;
  std::uint64_t transferred = 0;
  // The transfer's local file; for an incoming one, the saved file once complete.
  std::optional<std::filesystem::path> local_path;
  std::optional<std::string> error;
  bool outgoing = false;
  // None until the transport is chosen or learned.
  std::optional<TransportKind> transport;
  Phase phase = Phase::Offered;

  bool operator==(const Status&) const = default;
};

}  // namespace tessarin_file_transfer::product
