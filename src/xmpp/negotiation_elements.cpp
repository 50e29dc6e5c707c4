/*
 * Builds the elements a client sends while negotiating its stream and reads the ones it receives,
 * as functions without shared state. The stream header is built as raw text because its tag stays
 * open for the whole stream, which a complete Element could not express. SASL data passes through
 * callers as raw bytes: base64 is added when an element is built and removed when one is read.
 */
#include "xmpp/negotiation_elements.hpp"

#include "base/base64.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/stanza.hpp"

namespace xmpp::negotiation {

namespace {

// An attribute value between double quotes.
std::string quoted(std::string_view value) {
  std::string out = "\"";
  // Escaping covers the double quote too, so a quote inside the value cannot end the attribute:
  // r"1 is written as r&quot;1.
  append_escaped(out, value, true);
  out.push_back('"');
  return out;
}

Element sasl_element(std::string_view name, std::string_view data) {
  Element e{std::string(name), std::string(ns::kSasl)};
  if (!data.empty()) e.append_text(base::base64::encode(data));
  return e;
}

}  // namespace

std::string stream_header(std::string_view domain, std::optional<std::string_view> from) {
  std::string out =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' to=" +
      quoted(domain);
  if (from) out += " from=" + quoted(*from);
  out += " version='1.0' xml:lang='en'>";
  return out;
}

bool is_features(const Element& e) {
  return e.is("features", ns::kStream);
}

Element starttls() {
  return Element("starttls", std::string(ns::kTls));
}

std::vector<std::string> sasl_mechanisms(const Element& mechanisms) {
  std::vector<std::string> out;
  for (const auto& mechanism : mechanisms.children("mechanism", ns::kSasl)) {
    out.push_back(mechanism.text());
  }
  return out;
}

Element sasl_auth(std::string_view mechanism, std::string_view initial_response) {
  // An empty initial response is a single "=" (RFC 6120 section 6.4.2).
  Element auth = sasl_element("auth", initial_response);
  // sasl_element added no text in this case, so "=" becomes the whole content.
  if (initial_response.empty()) auth.append_text("=");
  return std::move(auth).set_attr("mechanism", std::string(mechanism));
}

Element sasl_response(std::string_view data) {
  return sasl_element("response", data);
}

base::Result<std::optional<std::string>> sasl_data(const Element& e) {
  const std::string text = e.text();
  // Absent and empty data stay distinct for the caller: no text gives nullopt, "=" gives an empty
  // string.
  if (text.empty()) return std::optional<std::string>();
  // Empty data is a single "=" (RFC 6120 section 6.4.2).
  if (text == "=") return std::optional<std::string>(std::string());
  auto data = base::base64::decode(text);
  if (!data) return base::fail("SASL <" + e.name() + "/> data is no base64");
  return std::optional<std::string>(std::move(*data));
}

base::Result<SaslFailure> SaslFailure::parse(const Element& failure) {
  if (!failure.is("failure", ns::kSasl)) return base::fail("not a SASL <failure/>");
  SaslFailure out;
  for (const auto& child : failure.children()) {
    // The condition is the name of the child element itself. <text/> is passed over wherever it
    // stands, and so are children of other namespaces.
    if (child.ns() == ns::kSasl && child.name() != "text") {
      out.condition = child.name();
      break;
    }
  }
  if (out.condition.empty()) return base::fail("SASL failure has no condition");
  out.text = failure.child_text("text", ns::kSasl);
  return out;
}

Element bind_request(std::string id, std::string_view resource) {
  Element bind("bind", std::string(ns::kBind));
  // Without a <resource/> the server chooses the resource itself.
  if (!resource.empty()) {
    bind.append(Element("resource", std::string(ns::kBind)).append_text(resource));
  }
  return make_iq(IqType::Set, std::move(id)).append(std::move(bind));
}

base::Result<Jid> bound_jid(const Element& result) {
  const Element* bind = result.child("bind", ns::kBind);
  // A missing <bind/> and a <bind/> without <jid/> both end in the same error below.
  auto text = bind ? bind->child_text("jid", ns::kBind) : std::nullopt;
  if (!text) return base::fail("bind result has no JID");
  return Jid::parse(*text).context("bound JID");
}

Element session_request(std::string id) {
  return make_iq(IqType::Set, std::move(id)).append(Element("session", std::string(kSessionNs)));
}

bool session_required(const Element& session) {
  return !session.has_child("optional", kSessionNs);
}

sasl::ServerBindings channel_bindings(const Element& feature) {
  std::vector<sasl::ChannelBinding> out;
  for (const auto& binding : feature.children("channel-binding", kChannelBindingNs)) {
    // Children without a type or with an unknown one are skipped, so the result can be empty
    // although the feature was announced.
    if (auto type = binding.attr("type")) {
      if (auto known = sasl::binding_from_name(*type)) out.push_back(*known);
    }
  }
  return out;
}

}  // namespace xmpp::negotiation
