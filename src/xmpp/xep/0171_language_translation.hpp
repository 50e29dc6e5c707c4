#pragma once

// XEP-0171 language translation descriptors (<x xmlns='urn:xmpp:langtrans'/> holding
// <translation/> elements) and the XEP-0422 fastening that attaches a translated body to an
// earlier message (<apply-to id/> holding one such <x/> and <external name='body'/>, or, beside
// an encrypted payload, a shell <apply-to id shell='true'/> without children). The records
// with their readers and writers, and the scans of a message's payloads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xmpp/element.hpp"
#include "xmpp/element_record.hpp"

namespace xmpp::xep::langtrans {

inline constexpr std::string_view kNs = "urn:xmpp:langtrans";

// One descriptor: the language of one body of the same message and where it came from.
struct Translation {
  std::string destination_lang;
  std::optional<std::string> source_lang;
  std::optional<std::string> engine;
  std::optional<bool> reviewed;

  static record::Read<Translation> from_xml(Element element);
  // The attributes in field order; the optional ones only when present.
  Element to_element() const;

  bool operator==(const Translation&) const = default;
};

// <x/>: the descriptors of one message, in order.
struct LangTrans {
  std::vector<Translation> translations;

  static record::Read<LangTrans> from_xml(Element element);
  Element to_element() const;

  bool operator==(const LangTrans&) const = default;
};

// <external name/> of the fastening namespace: names the payload of the fastening message.
struct External {
  std::string name;

  static record::Read<External> from_xml(Element element);
  Element to_element() const;

  bool operator==(const External&) const = default;
};

// <apply-to id/> holding exactly one <x/> and one <external/>.
struct ApplyTo {
  std::string id;
  LangTrans translation;
  External external;

  static record::Read<ApplyTo> from_xml(Element element);
  Element to_element() const;

  bool operator==(const ApplyTo&) const = default;
};

// <apply-to id shell/> without children: only written.
struct ApplyToShell {
  std::string id;
  bool shell = true;

  Element to_element() const;
};

// The descriptors of the first <x/> that reads (possibly none); empty when none reads.
std::vector<Translation> parse(xmpp::ElementRange payloads);

// The first <apply-to/> that reads decides: its id and its one descriptor, when its external
// payload is the body and its <x/> holds exactly one descriptor; nothing otherwise.
std::optional<std::pair<std::string, Translation>> parse_fastened(xmpp::ElementRange payloads);

}  // namespace xmpp::xep::langtrans
