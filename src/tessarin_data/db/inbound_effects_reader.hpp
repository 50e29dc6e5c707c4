#pragma once

// Who read or reacted to a message, and a read marker to apply to the stored messages. Part
// of tessarin_data::db::inbound_effects.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessarin_core/enums.hpp"

namespace tessarin_data::db::inbound_effects {

struct Reader {
  // A room occupant, known by nick and, when the room gives one, its stable occupant id.
  struct Occupant {
    std::string nick;
    std::optional<std::string> occupant_id;
    bool operator==(const Occupant&) const = default;
  };
  // A contact in a one-to-one chat.
  struct Contact {
    std::string jid;
    std::string name;
    bool operator==(const Contact&) const = default;
  };

  std::variant<Occupant, Contact> value;

  // An empty occupant id gives none.
  static Reader occupant(std::string_view nick, std::string_view occupant_id) {
    return {Occupant{std::string(nick),
                     occupant_id.empty() ? std::nullopt : std::optional<std::string>(occupant_id)}};
  }
  static Reader contact(std::string_view jid, std::string_view name) {
    return {Contact{std::string(jid), std::string(name)}};
  }

  bool operator==(const Reader&) const = default;
};

struct InboundReaction;

// A marker to apply; its texts are borrowed from the record it was made from.
struct ReadMarker {
  // A reaction of someone else reads the chat up to the reacted message: the marker with the
  // reaction's reader, `Read`, its chat and its target.
  static ReadMarker from(const InboundReaction& reaction);

  std::optional<Reader> reader;
  tessarin_core::enums::ReadReceipt receipt = tessarin_core::enums::ReadReceipt::None;
  std::string_view chat_id;
  std::string_view marker_id;

  bool operator==(const ReadMarker&) const = default;
};

}  // namespace tessarin_data::db::inbound_effects
