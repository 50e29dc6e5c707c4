#include "xmpp/parser.hpp"

#include <expat.h>

#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "xmpp/ns.hpp"

namespace xmpp {

namespace {

// Expat joins a namespace and a local name with this; no XML name can contain it.
constexpr char kNsSeparator = '\x01';
// Input is handed to expat in slices of at most this many bytes, and the size limit is
// checked after each, so a top-level element overshoots the limit by at most one slice before
// it is refused.
constexpr std::size_t kSliceBytes = 64 * 1024;

enum class Mode {
  // A stream: a <stream:stream> root whose children are the top-level elements.
  Stream,
  // A document whose root is the one top-level element (Element::parse).
  Document,
};

// The namespace and the local name of a name as expat reports it.
std::pair<std::string_view, std::string_view> split_name(const XML_Char* raw) {
  std::string_view name(raw);
  auto sep = name.rfind(kNsSeparator);
  if (sep == std::string_view::npos) return {{}, name};
  return {name.substr(0, sep), name.substr(sep + 1)};
}

std::string attribute_name(const XML_Char* raw) {
  auto [uri, local] = split_name(raw);
  if (uri.empty()) return std::string(local);
  if (uri == ns::kXml) return fmt::format("xml:{}", local);
  return fmt::format("{{{}}}{}", uri, local);
}

Element make_element(const XML_Char* name, const XML_Char** atts) {
  auto [uri, local] = split_name(name);
  std::vector<Attribute> attributes;
  std::size_t count = 0;
  while (atts[2 * count]) ++count;
  attributes.reserve(count);
  for (; atts[0]; atts += 2) attributes.push_back({attribute_name(atts[0]), atts[1]});
  return Element(std::string(local), std::string(uri), std::move(attributes));
}

bool is_xml_space(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

StreamErrorCondition condition_of(XML_Error code) {
  switch (code) {
    case XML_ERROR_UNBOUND_PREFIX:
      return StreamErrorCondition::BadNamespacePrefix;
    case XML_ERROR_UNDEFINED_ENTITY:
    case XML_ERROR_RECURSIVE_ENTITY_REF:
    case XML_ERROR_EXTERNAL_ENTITY_HANDLING:
    case XML_ERROR_ENTITY_DECLARED_IN_PE:
    case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
      return StreamErrorCondition::RestrictedXml;
    case XML_ERROR_UNKNOWN_ENCODING:
    case XML_ERROR_INCORRECT_ENCODING:
      return StreamErrorCondition::UnsupportedEncoding;
    default:
      return StreamErrorCondition::NotWellFormed;
  }
}

// Builds elements from expat's callbacks and turns them into stream events.
class TreeBuilder {
 public:
  TreeBuilder(Mode mode, ParserLimits limits)
      : mode_(mode), limits_(limits), parser_(XML_ParserCreateNS("UTF-8", kNsSeparator)) {
    if (!parser_) throw std::bad_alloc();
    install();
  }
  ~TreeBuilder() { XML_ParserFree(parser_); }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  void reset() {
    XML_ParserReset(parser_, "UTF-8");
    install();
    stack_.clear();
    content_ns_.clear();
    in_stream_ = false;
    failed_ = false;
    fed_ = 0;
    boundary_ = 0;
  }

  // Parses the bytes and returns the events they complete.
  std::vector<StreamEvent> parse(std::string_view bytes, bool final) {
    std::size_t offset = 0;
    while (!failed_) {
      std::string_view slice = bytes.substr(offset, kSliceBytes);
      offset += slice.size();
      bool last = final && offset == bytes.size();
      if (XML_Parse(parser_, slice.data(), static_cast<int>(slice.size()), last) != XML_STATUS_OK) {
        auto code = XML_GetErrorCode(parser_);
        // An abort is our own stop, whose failure is already recorded.
        if (code != XML_ERROR_ABORTED) {
          fail(condition_of(code), fmt::format("{} at byte {}", XML_ErrorString(code),
                                               XML_GetCurrentByteIndex(parser_)));
        }
        break;
      }
      fed_ += slice.size();
      if (fed_ - boundary_ > limits_.max_stanza_bytes) fail_size(fed_ - boundary_);
      if (offset == bytes.size()) break;
    }
    return std::exchange(events_, {});
  }

  ParserLimits& limits() { return limits_; }
  bool failed() const { return failed_; }

 private:
  void install() {
    XML_SetUserData(parser_, this);
    XML_SetXmlDeclHandler(parser_, &TreeBuilder::on_xml_decl);
    XML_SetStartDoctypeDeclHandler(parser_, &TreeBuilder::on_doctype);
    XML_SetEntityDeclHandler(parser_, &TreeBuilder::on_entity_decl);
    XML_SetProcessingInstructionHandler(parser_, &TreeBuilder::on_processing_instruction);
    XML_SetCommentHandler(parser_, &TreeBuilder::on_comment);
    XML_SetStartNamespaceDeclHandler(parser_, &TreeBuilder::on_namespace_decl);
    XML_SetElementHandler(parser_, &TreeBuilder::on_start, &TreeBuilder::on_end);
    XML_SetCharacterDataHandler(parser_, &TreeBuilder::on_text);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
    // A stream needs every complete stanza at once, not when more bytes happen to follow.
    XML_SetReparseDeferralEnabled(parser_, XML_FALSE);
#endif
  }

  static TreeBuilder& self(void* data) {
    return *static_cast<TreeBuilder*>(data);
  }

  void fail(StreamErrorCondition condition, std::string reason) {
    if (failed_) return;
    failed_ = true;
    events_.push_back(StreamFailed{condition, std::move(reason)});
    XML_StopParser(parser_, XML_FALSE);
  }
  void fail_size(std::uint64_t bytes) {
    fail(StreamErrorCondition::PolicyViolation,
         fmt::format("top-level element of at least {} bytes exceeds the limit of {} bytes", bytes,
                     limits_.max_stanza_bytes));
  }
  // The byte offset just past the current event.
  std::uint64_t event_end() const {
    return static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_)) +
           static_cast<std::uint64_t>(XML_GetCurrentByteCount(parser_));
  }

  static void on_xml_decl(void* data, const XML_Char*, const XML_Char* encoding, int) {
    if (encoding && !equals_ignoring_ascii_case(encoding, "UTF-8")) {
      self(data).fail(StreamErrorCondition::UnsupportedEncoding,
                      fmt::format("encoding {} is not UTF-8", encoding));
    }
  }
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    self(data).fail(StreamErrorCondition::RestrictedXml, "document type declaration");
  }
  static void on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    self(data).fail(StreamErrorCondition::RestrictedXml, "entity declaration");
  }
  static void on_processing_instruction(void* data, const XML_Char*, const XML_Char*) {
    self(data).fail(StreamErrorCondition::RestrictedXml, "processing instruction");
  }
  static void on_comment(void* data, const XML_Char*) {
    self(data).fail(StreamErrorCondition::RestrictedXml, "comment");
  }

  static void on_namespace_decl(void* data, const XML_Char* prefix, const XML_Char* uri) {
    auto& b = self(data);
    // Declarations reported before the root element starts belong to the stream header.
    if (b.mode_ == Mode::Stream && !b.in_stream_ && !prefix) b.content_ns_ = uri ? uri : "";
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto& b = self(data);
    if (b.failed_) return;
    if (b.mode_ == Mode::Stream && !b.in_stream_) {
      b.open_stream(name, atts);
      return;
    }
    if (b.stack_.size() >= b.limits_.max_depth) {
      b.fail(StreamErrorCondition::PolicyViolation,
             fmt::format("elements nested deeper than {}", b.limits_.max_depth));
      return;
    }
    if (b.stack_.empty())
      b.boundary_ = static_cast<std::uint64_t>(XML_GetCurrentByteIndex(b.parser_));
    b.stack_.push_back(make_element(name, atts));
  }

  void open_stream(const XML_Char* name, const XML_Char** atts) {
    auto [uri, local] = split_name(name);
    if (uri != ns::kStream) {
      fail(StreamErrorCondition::InvalidNamespace,
           fmt::format("stream element in namespace '{}'", uri));
      return;
    }
    if (local != "stream") {
      fail(StreamErrorCondition::BadFormat, fmt::format("stream root element <{}>", local));
      return;
    }
    in_stream_ = true;
    boundary_ = event_end();
    events_.push_back(StreamOpened{make_element(name, atts), std::move(content_ns_)});
  }

  static void on_end(void* data, const XML_Char*) {
    auto& b = self(data);
    if (b.failed_) return;
    if (b.stack_.empty()) {  // </stream:stream>
      b.in_stream_ = false;
      b.boundary_ = b.event_end();
      b.events_.push_back(StreamClosed{});
      return;
    }
    Element done = std::move(b.stack_.back());
    b.stack_.pop_back();
    if (!b.stack_.empty()) {
      b.stack_.back().append(std::move(done));
      return;
    }
    std::uint64_t end = b.event_end();
    if (end - b.boundary_ > b.limits_.max_stanza_bytes) {
      b.fail_size(end - b.boundary_);
      return;
    }
    b.boundary_ = end;
    b.events_.push_back(ElementReceived{std::move(done)});
  }

  static void on_text(void* data, const XML_Char* s, int len) {
    auto& b = self(data);
    if (b.failed_) return;
    std::string_view text(s, static_cast<std::size_t>(len));
    if (!b.stack_.empty()) {
      b.stack_.back().append_text(text);
    } else if (is_xml_space(text)) {
      b.boundary_ = b.event_end();  // a keepalive between top-level elements
    } else {
      b.fail(StreamErrorCondition::BadFormat, "text between top-level elements");
    }
  }

  Mode mode_;
  ParserLimits limits_;
  XML_Parser parser_;
  std::vector<StreamEvent> events_;
  // The open elements of the top-level element being parsed, outermost first.
  std::vector<Element> stack_;
  std::string content_ns_;
  bool in_stream_ = false;
  bool failed_ = false;
  // Bytes handed to expat since the start or the last reset.
  std::uint64_t fed_ = 0;
  // Where the current top-level element began, or where the last one (or the stream header,
  // or whitespace after them) ended; what follows counts against the size limit.
  std::uint64_t boundary_ = 0;
};

}  // namespace

struct StreamParser::Impl : TreeBuilder {
  using TreeBuilder::TreeBuilder;
};

StreamParser::StreamParser(ParserLimits limits)
    : impl_(std::make_unique<Impl>(Mode::Stream, limits)) {}
StreamParser::~StreamParser() = default;
StreamParser::StreamParser(StreamParser&&) noexcept = default;
StreamParser& StreamParser::operator=(StreamParser&&) noexcept = default;

std::vector<StreamEvent> StreamParser::feed(std::string_view bytes) {
  return impl_->parse(bytes, false);
}

void StreamParser::reset() {
  impl_->reset();
}

void StreamParser::set_max_stanza_bytes(std::size_t bytes) {
  impl_->limits().max_stanza_bytes = bytes;
}

const ParserLimits& StreamParser::limits() const {
  return impl_->limits();
}

bool StreamParser::failed() const {
  return impl_->failed();
}

// Element::parse lives here to share the hardened expat set-up of the stream parser.
base::Result<Element> Element::parse(std::string_view xml) {
  // Stored or test XML is already in memory: only the depth is limited.
  TreeBuilder builder(Mode::Document,
                      {.max_stanza_bytes = std::numeric_limits<std::size_t>::max()});
  auto events = builder.parse(xml, true);
  // A failure comes last, possibly after the root element (trailing junk).
  if (auto* failed = std::get_if<StreamFailed>(&events.back())) {
    return base::fail("invalid XML: " + failed->reason);
  }
  return std::move(std::get<ElementReceived>(events.front()).element);
}

}  // namespace xmpp
