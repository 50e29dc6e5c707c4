#pragma once

// The parsed messages of stanza session negotiation (XEP-0155), by which two clients agree
// whether a conversation is end-to-end encrypted and with which OMEMO version. Part of
// tessarin_proto::ssn.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessarin_proto::ssn {

// Wire words "none" and "e2e".
enum class SsnSecurity { NotRequired, EndToEndEncryption };

// Wire values "urn:xmpp:omemo:2" and "eu.siacs.conversations.axolotl".
enum class SsnOmemoVersion { Omemo2, OmemoLegacy };

// What one side offers, in wire order (the order matters when choosing; duplicates stay).
struct SsnOffer {
  std::vector<SsnSecurity> security;
  std::vector<SsnOmemoVersion> omemo;

  bool operator==(const SsnOffer&) const = default;
};

struct SsnAgreement {
  SsnSecurity security = SsnSecurity::NotRequired;
  std::optional<SsnOmemoVersion> omemo;

  bool operator==(const SsnAgreement&) const = default;
};

// The answer carried by a response.
struct SsnAnswer {
  struct Accepted {
    SsnAgreement agreement;
    bool operator==(const Accepted&) const = default;
  };
  // The peer accepted but gave no security value this client knows.
  struct Unusable {
    bool operator==(const Unusable&) const = default;
  };
  struct Declined {
    bool operator==(const Declined&) const = default;
  };

  std::variant<Accepted, Unusable, Declined> value;

  bool operator==(const SsnAnswer&) const = default;
};

// The message thread shared by every message of one negotiation.
struct SsnThread {
  std::string id;
  std::optional<std::string> parent;

  bool operator==(const SsnThread&) const = default;
};

// One negotiation message; every kind carries its thread.
struct SsnStanza {
  struct Request {
    SsnThread thread;
    SsnOffer offer;
    bool unknown_required = false;
    bool operator==(const Request&) const = default;
  };
  struct Response {
    SsnThread thread;
    SsnAnswer answer;
    bool operator==(const Response&) const = default;
  };
  struct Completion {
    SsnThread thread;
    bool accepted = false;
    bool operator==(const Completion&) const = default;
  };
  struct Continue {
    SsnThread thread;
    // A validated JID resource.
    std::string resource;
    bool operator==(const Continue&) const = default;
  };
  struct Renegotiate {
    SsnThread thread;
    bool operator==(const Renegotiate&) const = default;
  };
  struct Terminate {
    SsnThread thread;
    bool operator==(const Terminate&) const = default;
  };

  std::variant<Request, Response, Completion, Continue, Renegotiate, Terminate> value;

  bool operator==(const SsnStanza&) const = default;
};

}  // namespace tessarin_proto::ssn
