#pragma once

// XEP-0155: Stanza Session Negotiation, by which two clients agree whether a conversation is
// end-to-end encrypted and with which OMEMO version: the parsed negotiation messages, and
// reading a received message, one with a thread whose feature-negotiation form has the
// FORM_TYPE urn:xmpp:ssn.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "xmpp/element.hpp"

namespace xmpp::xep::ssn {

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

inline constexpr std::string_view kFeatureNegNs = "http://jabber.org/protocol/feature-neg";
inline constexpr std::string_view kFormType = "urn:xmpp:ssn";
// The project's own URI: it names the OMEMO version field of the negotiation form.
inline constexpr std::string_view kProjectUri = "https://tessarin.quarrystone.org";
// The var of the version field: the project URI in braces, then "omemo".
inline constexpr std::string_view kOmemoVersionVar = "{https://tessarin.quarrystone.org}omemo";

// The negotiation message a received message is; nothing for a message without thread, one
// whose first feature-negotiation payload does not read as a negotiation form, and the
// acknowledgements and cancellations this client does not act on.
std::optional<SsnStanza> parse(const xmpp::Element& message);

// A boolean field value: true when the first value is exactly "true" or "1".
bool is_true(const std::vector<std::string>& values);

}  // namespace xmpp::xep::ssn
