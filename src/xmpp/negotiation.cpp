/*
 * Drives a client's XMPP login as a state machine that touches no socket: each server event goes
 * in and a list of actions for the caller comes out. An event is dispatched by type, then by
 * state_, and phase_ decides what the next features element is used for. The usual path is
 * STARTTLS, authentication by SASL 2 or legacy SASL, resuming or binding a session, then stream
 * management. Handlers append to the shared actions_ list, which the public calls drain before
 * returning. Facts learned on the way, such as the bound JID and the token change, collect in
 * members until online() or fail() packs them into the last action.
 */
#include "xmpp/negotiation.hpp"

#include <fmt/core.h>

#include "xmpp/negotiation_elements.hpp"
#include "xmpp/ns.hpp"
#include "xmpp/sasl/selection.hpp"
#include "xmpp/stanza.hpp"
#include "xmpp/xep/0198_stream_management.hpp"
#include "xmpp/xep/0352_client_state_indication.hpp"
#include "xmpp/xep/0386_bind2.hpp"

namespace xmpp::negotiation {

namespace sm_ns = xep::stream_management;
namespace sasl2 = xep::sasl2;
namespace bind2 = xep::bind2;
namespace fast = xep::fast;

namespace {

// Fixed ids are enough because a negotiation sends at most one bind and one session request, and
// is_answer() matches the reply by id.
constexpr std::string_view kBindId = "bind";
constexpr std::string_view kSessionId = "session";

std::string_view kind_phrase(FailureKind kind) {
  switch (kind) {
    case FailureKind::TlsUnavailable:
      return "TLS unavailable";
    case FailureKind::TlsRefused:
      return "TLS refused";
    case FailureKind::NoMechanism:
      return "no usable authentication mechanism";
    case FailureKind::AuthenticationFailed:
      return "authentication error";
    case FailureKind::ServerNotAuthenticated:
      return "server not authenticated";
    case FailureKind::BindFailed:
      return "resource binding failed";
    case FailureKind::StreamError:
      return "stream error";
    case FailureKind::StreamClosed:
      return "stream closed";
    case FailureKind::ProtocolError:
      return "protocol error";
  }
  // Reached only for a value outside the enumerators, since the switch returns for the listed
  // kinds.
  return "failure";
}

// The text of a stream or stanza error: the one without language, else the first.
std::string error_text(const LangTexts& texts) {
  if (texts.empty()) return "";
  auto it = texts.find("");
  return it != texts.end() ? it->second : texts.begin()->second;
}

std::string describe(const Element& e) {
  return "<" + e.name() + " xmlns='" + e.ns() + "'/>";
}

}  // namespace

std::string SendElement::xml() const {
  return stream_xml(element);
}

// Empty parts are skipped together with their separator: BindFailed with condition "conflict" and
// no text gives "resource binding failed: conflict".
std::string Failed::message() const {
  std::string out(kind_phrase(kind));
  if (!condition.empty()) out += ": " + condition;
  if (!text.empty()) out += ": " + text;
  return out;
}

// The private handlers return nothing: each one queues actions and either moves state_ on, stays
// to wait for more, or ends in fail(). A handler that has called fail() must return at once,
// because anything queued after Failed would still reach the driver.
class Negotiator::Impl {
 public:
  // The initialisers read config_.transport, not the parameter, which has been moved from by then.
  // This relies on config_ being declared before phase_ and tls_. Direct TLS starts out encrypted,
  // so it skips the STARTTLS phase.
  explicit Impl(Config config)
      : config_(std::move(config)),
        phase_(config_.transport == Transport::DirectTls ? Phase::PreAuth : Phase::PreTls),
        tls_(config_.transport == Transport::DirectTls) {}

  // Only the first call opens the stream; a later one finds state_ past Idle and returns an empty
  // list.
  std::vector<Action> start() {
    if (state_ == State::Idle) open_stream();
    return take();
  }

  // Events before start() or after the end are dropped without an action. The event is visited as
  // a mutable lvalue so that a handler can move the received element out of it instead of copying.
  std::vector<Action> handle(StreamEvent event) {
    if (state_ == State::Done || state_ == State::Idle) return {};
    std::visit([this](auto& e) { on(e); }, event);
    return take();
  }

  // Ignored unless a StartTls action is outstanding. tls_ has to be set before open_stream(),
  // which reads it to decide whether the header may carry the account. RestartStream goes first so
  // that the parser is reset before the new header is written.
  std::vector<Action> on_tls_established() {
    if (state_ != State::AwaitTls) return {};
    tls_ = true;
    phase_ = Phase::PreAuth;
    actions_.push_back(RestartStream{});
    open_stream();
    return take();
  }

  bool finished() const { return state_ == State::Done; }

 private:
  // Names the answer being waited for. A STARTTLS login with legacy SASL runs Idle, AwaitHeader,
  // AwaitFeatures, AwaitProceed, AwaitTls, AwaitHeader, AwaitFeatures, Sasl, AwaitHeader,
  // AwaitFeatures, AwaitBind, then AwaitSession and AwaitEnabled where needed, and Done. SASL 2
  // goes from Sasl2 to AwaitSasl2Features without a new header.
  enum class State : std::uint8_t {
    Idle,
    AwaitHeader,
    AwaitFeatures,
    AwaitProceed,
    AwaitTls,
    Sasl,
    Sasl2,
    AwaitSasl2Features,
    AwaitResumed,
    AwaitBind,
    AwaitSession,
    AwaitEnabled,
    Done,
  };
  // Which features the next <stream:features/> brings.
  enum class Phase : std::uint8_t { PreTls, PreAuth, PostAuth };

  // Leaves actions_ empty, so an action is handed to the driver once.
  std::vector<Action> take() { return std::exchange(actions_, {}); }

  void send(Element e) { actions_.push_back(SendElement{std::move(e)}); }

  void open_stream() {
    std::optional<std::string_view> from;
    // A named string, because `from` is only a view and must stay valid until stream_header() has
    // run.
    const std::string account = config_.jid.to_bare().str();
    // The account is named only on an encrypted stream; the plain header before STARTTLS does not
    // reveal who is connecting.
    if (tls_) from = account;
    actions_.push_back(SendText{stream_header(config_.jid.domain(), from)});
    state_ = State::AwaitHeader;
  }

  // Ends the negotiation. The order matters to the driver: stream error, closing tag, then Failed,
  // on which it closes the socket. fast_update_ and retry_with_password_ are copied here, so
  // callers must set them before calling.
  void fail(FailureKind kind, std::string condition, std::string text,
            std::optional<StreamError> stream_error = std::nullopt) {
    if (stream_error) send(stream_error->to_element());
    actions_.push_back(SendText{std::string(kStreamClose)});
    actions_.push_back(
        Failed{kind, std::move(condition), std::move(text), fast_update_, retry_with_password_});
    state_ = State::Done;
  }

  void protocol_error(std::string text, std::optional<StreamError> stream_error = std::nullopt) {
    fail(FailureKind::ProtocolError, "", std::move(text), std::move(stream_error));
  }

  void unexpected(const Element& e) {
    protocol_error("unexpected " + describe(e) + " during stream negotiation");
  }

  // ---- Stream events ----

  void on(StreamOpened& opened) {
    if (state_ != State::AwaitHeader) return protocol_error("unexpected second stream header");
    if (opened.content_ns != ns::kClient) {
      StreamError error;
      error.condition = StreamErrorCondition::InvalidNamespace;
      return protocol_error("server's stream is not a jabber:client stream", error);
    }
    auto version = opened.header.attr("version");
    // Accepts any minor version of 1: "1.0" and "1.1" pass, while a missing version, "0.9" or
    // "2.0" ends the negotiation.
    if (!version || !version->starts_with("1.")) {
      return protocol_error("server does not offer XMPP 1.0 streams");
    }
    state_ = State::AwaitFeatures;
  }

  void on(StreamClosed&) { fail(FailureKind::StreamClosed, "", "server closed the stream"); }

  // The parser gave up on the server's XML, so the client reports the error to the server as well
  // as to the caller. A stream error received from the server is only passed to the caller.
  void on(StreamFailed& failed) {
    StreamError error;
    error.condition = failed.condition;
    fail(FailureKind::ProtocolError, std::string(condition_name(failed.condition)), failed.reason,
         error);
  }

  void on(ElementReceived& received) {
    Element& e = received.element;
    // Tested ahead of the state checks, so that a stream error is reported with the server's own
    // condition and not as an unexpected element.
    if (e.is("error", ns::kStream)) {
      auto error = StreamError::parse(e);
      if (!error) return fail(FailureKind::StreamError, "", error.error().to_string());
      return fail(FailureKind::StreamError, std::string(condition_name(error->condition)),
                  error_text(error->texts));
    }
    if (state_ == State::AwaitHeader) return protocol_error("element before the stream header");
    // The bind and session states look at stanzas themselves, since the answer they wait for is an
    // IQ.
    if (stanza_kind(e) && !(state_ == State::AwaitBind || state_ == State::AwaitSession)) {
      return on_stanza(std::move(e));
    }
    // Once sm_ exists, its elements may arrive between the negotiation's own, for instance while
    // the features after SASL 2 are still due. The two excluded states expect an element of this
    // namespace as their answer.
    if (e.ns() == sm_ns::kNs && sm_ && state_ != State::AwaitResumed &&
        state_ != State::AwaitEnabled) {
      return on_sm(e);
    }
    switch (state_) {
      case State::AwaitFeatures:
        return is_features(e) ? on_features(e) : unexpected(e);
      case State::AwaitProceed:
        return on_starttls_answer(e);
      case State::Sasl:
        return on_sasl(e);
      case State::Sasl2:
        return on_sasl2(e);
      case State::AwaitSasl2Features:
        if (!is_features(e)) return unexpected(e);
        record_features(e);
        return after_authentication();
      case State::AwaitResumed:
        return on_resume_answer(e);
      case State::AwaitBind:
        return on_bind_answer(e);
      case State::AwaitSession:
        return on_session_answer(e);
      case State::AwaitEnabled:
        return on_enable_answer(e);
      // Covers AwaitTls among others: an element that arrives between the server's agreement to
      // STARTTLS and the finished handshake ends the negotiation.
      default:
        return unexpected(e);
    }
  }

  // A stanza that arrives once the stream is bound: kept for the stream loop, and counted when
  // stream management already runs.
  void on_stanza(Element stanza) {
    // Without a bound JID no session exists that a stanza could belong to, so an early one is a
    // protocol error.
    if (!bound_jid_) return unexpected(stanza);
    if (sm_) sm_->count_received();
    stanzas_.push_back(std::move(stanza));
  }

  void on_sm(const Element& e) {
    auto handled = sm_->handle(e);
    if (!handled) return protocol_error(error_text(handled.error().texts), handled.error());
    // Not every handled element calls for a reply; one without it changes only the session's own
    // state.
    if (handled->reply) send(std::move(*handled->reply));
  }

  // ---- Features ----

  void on_features(const Element& features) {
    // The same element means different things by phase: before TLS only STARTTLS is looked at,
    // before authentication only the mechanisms, and afterwards what the session needs.
    switch (phase_) {
      case Phase::PreTls:
        if (!features.has_child("starttls", ns::kTls)) {
          return fail(FailureKind::TlsUnavailable, "",
                      "server does not offer STARTTLS; refusing to authenticate on an "
                      "unencrypted stream");
        }
        send(starttls());
        state_ = State::AwaitProceed;
        return;
      case Phase::PreAuth:
        return authenticate(features);
      case Phase::PostAuth:
        record_features(features);
        return after_authentication();
    }
  }

  // Keeps what the session needs of the features of the authenticated stream.
  void record_features(const Element& features) {
    // Kept whole, as offers() and on_bind_answer() consult it after this event is gone. The limits
    // and the other features are rebuilt here, but sm_offered_ and csi_offered_ are only ever
    // raised, because start_sasl2() may already have set them from inline offers.
    last_features_ = features;
    features_.others.clear();
    features_.limits = {};
    for (const auto& child : features.children()) {
      if (sm_ns::is_feature(child)) {
        sm_offered_ = true;
      } else if (xep::stream_limits::is_feature(child)) {
        // Limits that do not parse leave the defaults in place and do not fail the login.
        if (auto limits = xep::stream_limits::Limits::parse(child)) features_.limits = *limits;
      } else if (child.ns() != ns::kTls && child.ns() != ns::kSasl && child.ns() != sasl2::kNs &&
                 child.ns() != ns::kBind && child.ns() != kSessionNs &&
                 child.ns() != kChannelBindingNs) {
        if (xep::csi::is_feature(child)) csi_offered_ = true;
        if (child.is("ver", kRosterVersioningNs)) features_.rosterver = true;
        features_.others.push_back(child);
      }
    }
  }

  // ---- TLS ----

  void on_starttls_answer(const Element& e) {
    if (e.is("proceed", ns::kTls)) {
      actions_.push_back(StartTls{});
      state_ = State::AwaitTls;
    } else if (e.is("failure", ns::kTls)) {
      fail(FailureKind::TlsRefused, "", "server refused STARTTLS");
    } else {
      unexpected(e);
    }
  }

  // ---- Authentication ----

  std::string username() const { return std::string(config_.jid.node()); }

  // Tries SASL 2 first. If its offer does not parse or holds no usable mechanism, nothing has been
  // sent yet, so legacy SASL can still be tried on the same features. Stored tokens play no part
  // in the legacy path.
  void authenticate(const Element& features) {
    sasl::ServerBindings server_bindings;
    if (const Element* cb = features.child("sasl-channel-binding", kChannelBindingNs)) {
      server_bindings = channel_bindings(*cb);
    }
    if (const Element* authentication = features.child("authentication", sasl2::kNs)) {
      auto offer = sasl2::Authentication::parse(*authentication);
      if (offer && start_sasl2(*offer, server_bindings)) return;
    }
    if (const Element* mechanisms = features.child("mechanisms", ns::kSasl)) {
      mechanism_ = sasl::choose_password_mechanism(sasl_mechanisms(*mechanisms), username(),
                                                   config_.password, config_.channel_binding,
                                                   server_bindings);
      if (mechanism_) {
        negotiation_.authentication = AuthNegotiation::LegacySasl{std::string(mechanism_->name())};
        send(sasl_auth(mechanism_->name(), mechanism_->initial_response()));
        state_ = State::Sasl;
        return;
      }
    }
    fail(FailureKind::NoMechanism, "", "the server offers no mechanism this client supports");
  }

  // A clock before 1970 gives 0 rather than wrapping to a huge unsigned number. A time of
  // 1700000000.5 seconds gives 1700000000500.
  std::uint64_t token_count() const {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(config_.now.time_since_epoch());
    return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
  }

  // Builds one request that authenticates and, where offered, also resumes, binds and enables
  // stream management, which saves round trips. Returns false with nothing queued when no
  // mechanism fits, so that the caller can fall back.
  bool start_sasl2(const sasl2::Authentication& offer, const sasl::ServerBindings& bindings) {
    std::optional<fast::Feature> fast_offer;
    if (const Element* f = offer.inline_feature("fast", fast::kNs)) {
      if (auto parsed = fast::Feature::parse(*f)) fast_offer = std::move(*parsed);
    }
    const auto& credential = config_.fast_credential;
    // The comparison is strict: a token that expires exactly at config_.now is no longer used.
    if (credential && fast_offer && config_.now < credential->expiry) {
      mechanism_ =
          sasl::choose_token_mechanism(credential->mechanism, fast_offer->mechanisms, username(),
                                       credential->token, config_.channel_binding, bindings);
      using_token_ = mechanism_ != nullptr;
    }
    // Reached with no mechanism when there is no usable token or the server does not offer the
    // token's mechanism; the password is the fallback within the same request.
    if (!mechanism_) {
      mechanism_ = sasl::choose_password_mechanism(offer.mechanisms, username(), config_.password,
                                                   config_.channel_binding, bindings);
    }
    if (!mechanism_) return false;

    sasl2::Authenticate request{
        std::string(mechanism_->name()), mechanism_->initial_response(), config_.user_agent, {}};
    if (using_token_) {
      request.payloads.push_back(
          fast::Use{token_count(), config_.invalidate_fast_token}.to_element());
    } else if (config_.request_fast_token && fast_offer) {
      // Remembered until success, because take_token() needs the mechanism to store beside the
      // token.
      requested_token_mechanism_ =
          sasl::token_request_mechanism(fast_offer->mechanisms, config_.channel_binding, bindings);
      if (requested_token_mechanism_) {
        request.payloads.push_back(fast::RequestToken{*requested_token_mechanism_}.to_element());
      }
    }
    // Must come before inline_resume is worked out, which reads sm_offered_.
    if (offer.inline_feature("sm", sm_ns::kNs)) sm_offered_ = true;
    const bool inline_resume = config_.resume && config_.inline_sm && sm_offered_;
    if (inline_resume) {
      request.payloads.push_back(
          sm_ns::Resume{config_.resume->inbound_h, config_.resume->previd}.to_element());
      // Keeps after_authentication() from asking a second time when the server refuses the inline
      // attempt.
      resume_attempted_ = true;
    }
    // A session to resume without inline resumption is resumed after authentication, which
    // binding inside SASL 2 would rule out.
    const Element* bind_offer = offer.inline_feature("bind", bind2::kNs);
    // When resumption and binding go in one request, a refused resumption can still come back with
    // a newly bound session. An offer that does not parse still leads to a bind request, only
    // without extra payloads.
    if (bind_offer && (!config_.resume || inline_resume)) {
      auto bind_feature = bind2::Feature::parse(*bind_offer);
      bind2::Request bind{config_.bind2_tag, {}};
      if (bind_feature && bind_feature->offers(sm_ns::kNs)) {
        sm_offered_ = true;
        if (config_.inline_sm) bind.payloads.push_back(sm_ns::Enable{}.to_element());
      }
      if (bind_feature && bind_feature->offers(xep::csi::kNs)) csi_offered_ = true;
      request.payloads.push_back(bind.to_element());
    }
    negotiation_.authentication =
        AuthNegotiation::Sasl2{std::string(mechanism_->name()), using_token_};
    send(request.to_element());
    state_ = State::Sasl2;
    return true;
  }

  // Answers a challenge, or fails; false when the negotiation failed.
  bool answer_challenge(const base::Result<std::string>& data, bool sasl2_profile) {
    // The failure kinds differ on purpose: undecodable data is a protocol error, while a challenge
    // that the mechanism rejects means the server has not proved itself.
    if (!data) {
      protocol_error(data.error().to_string());
      return false;
    }
    auto response = mechanism_->respond(*data);
    if (!response) {
      fail(FailureKind::ServerNotAuthenticated, "", response.error().to_string());
      return false;
    }
    send(sasl2_profile ? sasl2::response(*response) : sasl_response(*response));
    return true;
  }

  // On false the failure is already queued, so the caller only has to return. It runs before
  // anything else in a success is believed.
  bool verify_server(std::optional<std::string_view> data) {
    auto verified = mechanism_->verify_success(data);
    if (!verified) fail(FailureKind::ServerNotAuthenticated, "", verified.error().to_string());
    return verified.has_value();
  }

  void on_sasl(const Element& e) {
    if (e.is("challenge", ns::kSasl)) {
      auto data = sasl_data(e);
      if (!data) return protocol_error(data.error().to_string());
      // A challenge without data is answered as an empty string.
      answer_challenge(data->value_or(""), false);
    } else if (e.is("success", ns::kSasl)) {
      auto data = sasl_data(e);
      if (!data) return protocol_error(data.error().to_string());
      if (!verify_server(*data)) return;
      // Legacy SASL starts a new stream on success. phase_ must change first, or the next features
      // would be taken as another offer to authenticate.
      phase_ = Phase::PostAuth;
      actions_.push_back(RestartStream{});
      open_stream();
    } else if (e.is("failure", ns::kSasl)) {
      auto failure = SaslFailure::parse(e);
      if (!failure) return fail(FailureKind::AuthenticationFailed, "", failure.error().to_string());
      fail(FailureKind::AuthenticationFailed, failure->condition, failure->text.value_or(""));
    } else {
      unexpected(e);
    }
  }

  void on_sasl2(const Element& e) {
    if (e.is("challenge", sasl2::kNs)) {
      answer_challenge(sasl2::challenge_data(e), true);
    } else if (e.is("success", sasl2::kNs)) {
      auto success = sasl2::Success::parse(e);
      if (!success) return protocol_error(success.error().to_string());
      if (!verify_server(success->additional_data)) return;
      on_sasl2_success(*success);
    } else if (e.is("failure", sasl2::kNs)) {
      auto failure = sasl2::Failure::parse(e);
      // A refused token is dropped; the password may still work.
      if (using_token_) {
        fast_update_ = fast::CredentialRemoved{};
        retry_with_password_ = true;
      }
      if (!failure) return fail(FailureKind::AuthenticationFailed, "", failure.error().to_string());
      fail(FailureKind::AuthenticationFailed, failure->condition, failure->text.value_or(""));
    } else if (e.is("continue", sasl2::kNs)) {
      auto cont = sasl2::Continue::parse(e);
      if (!cont) return protocol_error(cont.error().to_string());
      if (!verify_server(cont->additional_data)) return;
      std::string tasks;
      // The separator is added from the second task on: tasks "a" and "b" give "a, b".
      for (const auto& task : cont->tasks) tasks += (tasks.empty() ? "" : ", ") + task;
      fail(FailureKind::AuthenticationFailed, "",
           "the server asks for authentication tasks this client does not support: " + tasks);
    } else {
      unexpected(e);
    }
  }

  void on_sasl2_success(const sasl2::Success& success) {
    auto identity = Jid::parse(success.authorization_identifier);
    if (!identity)
      return protocol_error(identity.error().context("authorization identifier").to_string());
    // Done before resuming and binding, either of which may call fail(). Since fail() copies
    // fast_update_, a new token still reaches the caller when the rest goes wrong.
    take_token(success);
    if (const Element* resumed = success.payload("resumed", sm_ns::kNs)) {
      if (!apply_resumed(*resumed, *identity)) return;
      negotiation_.stream_management = AuthNegotiation::StreamManagement::InlineResumed;
    } else if (const Element* failed = success.payload("failed", sm_ns::kNs)) {
      // Not fatal: the steps below take up a session bound in the same answer, or the legacy bind
      // follows once the features arrive.
      note_resume_failed(*failed);
    }
    if (const Element* bound = success.payload("bound", bind2::kNs)) {
      bound_jid_ = *identity;
      negotiation_.binding = AuthNegotiation::Binding::Bind2;
      if (auto answers = bind2::Bound::parse(*bound)) {
        if (const Element* enabled = answers->payload("enabled", sm_ns::kNs)) {
          if (auto parsed = sm_ns::Enabled::parse(*enabled)) {
            // From here on_stanza() counts what arrives, including stanzas that come before the
            // features.
            sm_.emplace(*parsed, bound_jid_->str());
            negotiation_.stream_management = AuthNegotiation::StreamManagement::InlineFresh;
          }
        } else if (answers->payload("failed", sm_ns::kNs)) {
          // Makes enable_sm() skip a second request after this refusal.
          inline_enable_failed_ = true;
        }
      }
    } else if (const Element* failed = success.payload("failed", bind2::kNs)) {
      auto error = bind2::Failed::parse(*failed);
      std::string condition;
      std::string text;
      if (error && error->error) {
        condition = std::string(condition_name(error->error->condition));
        text = error_text(error->error->texts);
      }
      return fail(FailureKind::BindFailed, condition, text);
    }
    // No stream restart here: the server sends the new features on the same stream. Without a
    // bound or resumed session by then, after_authentication() goes on to resume or bind.
    state_ = State::AwaitSasl2Features;
  }

  // A token the server issued (requested, or renewed on its own) replaces the stored one; a
  // token used with the invalidation flag is gone.
  void take_token(const sasl2::Success& success) {
    if (const Element* token = success.payload("token", fast::kNs)) {
      std::optional<std::string> mechanism = requested_token_mechanism_;
      // A token renewed during a token login was not requested, so it keeps the mechanism of the
      // credential in use.
      if (!mechanism && using_token_) mechanism = config_.fast_credential->mechanism;
      auto parsed = fast::Token::parse(*token);
      if (mechanism && parsed) {
        fast_update_ = fast::Credential{*mechanism, parsed->token, parsed->expiry};
        // Returning here keeps the removal below from overwriting the new credential.
        return;
      }
    }
    if (using_token_ && config_.invalidate_fast_token) fast_update_ = fast::CredentialRemoved{};
  }

  // ---- Resumption ----

  bool apply_resumed(const Element& e, std::optional<Jid> identity) {
    auto resumed = sm_ns::Resumed::parse(e);
    if (!resumed) {
      protocol_error(resumed.error().to_string());
      return false;
    }
    const sm::Snapshot& snapshot = *config_.resume;
    if (resumed->previd != snapshot.previd) {
      protocol_error("server resumed session " + resumed->previd + ", not " + snapshot.previd);
      return false;
    }
    auto resumption = sm::Session::resume(snapshot, resumed->h);
    if (!resumption) {
      protocol_error(error_text(resumption.error().texts), resumption.error());
      return false;
    }
    // The stanzas go out again as the XML text already stored, ahead of the Online action, so they
    // precede whatever the stream loop sends.
    for (auto& xml : resumption->resend) actions_.push_back(SendText{std::move(xml)});
    sm_ = std::move(resumption->session);
    resumed_ = true;
    server_h_ = resumed->h;
    bound_jid_ = resumed_jid(std::move(identity), snapshot);
    return true;
  }

  // The JID of a resumed session: the authenticated identity when the server names the full
  // JID, else the one the session was bound to, else the one configured.
  Jid resumed_jid(std::optional<Jid> identity, const sm::Snapshot& snapshot) const {
    if (identity && identity->is_full()) return std::move(*identity);
    // Also reached when the identity is a bare JID, which lacks the resource. A stored JID that
    // does not parse falls through to the configured one.
    if (snapshot.bound_jid) {
      if (auto stored = Jid::parse(*snapshot.bound_jid)) return std::move(*stored);
    }
    return config_.jid;
  }

  void note_resume_failed(const Element& e) {
    auto failed = sm_ns::Failed::parse(e);
    ResumeFailure failure;
    failure.condition = failed ? std::string(failed->condition_name()) : "undefined-condition";
    if (failed) failure.h = failed->h;
    // Uses failure.h, so the count must be filled in first; it stays empty when the server gave
    // none or its answer did not parse.
    failure.lost = sm::lost_stanzas(*config_.resume, failure.h);
    resume_failure_ = std::move(failure);
  }

  void on_resume_answer(const Element& e) {
    if (e.is("resumed", sm_ns::kNs)) {
      // The standalone answer is parsed without an identity, so the JID comes from the snapshot or
      // the configuration.
      if (!apply_resumed(e, std::nullopt)) return;
      negotiation_.stream_management = AuthNegotiation::StreamManagement::StandaloneResumed;
      return online();
    }
    if (e.is("failed", sm_ns::kNs)) {
      note_resume_failed(e);
      return start_bind();
    }
    unexpected(e);
  }

  // ---- After authentication ----

  bool offers(std::string_view name, std::string_view ns) const {
    return last_features_ && last_features_->has_child(name, ns);
  }

  // Takes the shortest way left: a resumed session is complete, one bound inside SASL 2 lacks at
  // most stream management, and otherwise a standalone resumption is tried once before binding.
  void after_authentication() {
    if (resumed_) return online();
    if (bound_jid_) return enable_sm();
    if (config_.resume && !resume_attempted_ && offers("sm", sm_ns::kNs)) {
      send(sm_ns::Resume{config_.resume->inbound_h, config_.resume->previd}.to_element());
      resume_attempted_ = true;
      state_ = State::AwaitResumed;
      return;
    }
    start_bind();
  }

  void start_bind() {
    if (!offers("bind", ns::kBind)) return protocol_error("the server offers no resource binding");
    send(bind_request(std::string(kBindId), config_.jid.resource()));
    state_ = State::AwaitBind;
  }

  // The error of an IQ answer as condition and text.
  std::pair<std::string, std::string> iq_error(const Element& iq) {
    auto error = StanzaError::of(iq);
    // With an empty condition, Failed::message() shows only the parse error's text.
    if (!error) return {"", error.error().to_string()};
    return {std::string(condition_name(error->condition)), error_text(error->texts)};
  }

  // An IQ of type get or set is not an answer, even if its id happens to match.
  bool is_answer(const Element& e, std::string_view id) const {
    return stanza_kind(e) == StanzaKind::Iq && e.attr("id") == id &&
           (iq_type(e) == IqType::Result || iq_type(e) == IqType::Error);
  }

  void on_bind_answer(const Element& e) {
    if (!is_answer(e, kBindId)) return unexpected(e);
    if (iq_type(e) == IqType::Error) {
      auto [condition, text] = iq_error(e);
      return fail(FailureKind::BindFailed, condition, text);
    }
    auto jid = bound_jid(e);
    if (!jid) return protocol_error(jid.error().to_string());
    bound_jid_ = std::move(*jid);
    negotiation_.binding = AuthNegotiation::Binding::Legacy;
    // last_features_ holds a value here, because start_bind() enters this state only after
    // offers() has found the bind feature in it.
    const Element* session = last_features_->child("session", kSessionNs);
    // A session feature that is absent or not required costs no round trip.
    if (session && session_required(*session)) {
      send(session_request(std::string(kSessionId)));
      state_ = State::AwaitSession;
      return;
    }
    enable_sm();
  }

  void on_session_answer(const Element& e) {
    if (!is_answer(e, kSessionId)) {
      // The JID is already bound, so other stanzas may arrive before the answer; they are queued
      // for the stream loop.
      if (stanza_kind(e)) return on_stanza(Element(e));
      return unexpected(e);
    }
    if (iq_type(e) == IqType::Error) {
      auto [condition, text] = iq_error(e);
      return fail(FailureKind::BindFailed, condition, "session establishment failed: " + text);
    }
    enable_sm();
  }

  // Goes straight online when stream management already runs, was refused inside Bind 2 or is not
  // offered.
  void enable_sm() {
    if (!sm_ && !inline_enable_failed_ && offers("sm", sm_ns::kNs)) {
      send(sm_ns::Enable{}.to_element());
      state_ = State::AwaitEnabled;
      return;
    }
    online();
  }

  void on_enable_answer(const Element& e) {
    if (e.is("enabled", sm_ns::kNs)) {
      auto enabled = sm_ns::Enabled::parse(e);
      if (!enabled) return protocol_error(enabled.error().to_string());
      // Counting starts here: stanzas queued while waiting for this answer found sm_ empty and
      // were not counted.
      sm_.emplace(*enabled, bound_jid_->str());
      negotiation_.stream_management = AuthNegotiation::StreamManagement::StandaloneFresh;
      return online();
    }
    // Refusal is not fatal; the session goes on without stream management.
    if (e.is("failed", sm_ns::kNs)) return online();
    unexpected(e);
  }

  // Every path here has set bound_jid_, by resuming or by binding. The feature flags are filled in
  // first because features_ is moved into the result. The members moved out are not used again, as
  // Done stops further events.
  void online() {
    features_.sm = sm_offered_ || sm_.has_value();
    features_.csi = csi_offered_;
    Online out{*bound_jid_,    resumed_,           resume_attempted_,          std::move(features_),
               std::move(sm_), server_h_,          std::move(resume_failure_), negotiation_,
               fast_update_,   std::move(stanzas_)};
    actions_.push_back(std::move(out));
    state_ = State::Done;
  }

  // Must stay declared ahead of phase_ and tls_, whose initialisers read it.
  Config config_;
  State state_ = State::Idle;
  Phase phase_ = Phase::PreTls;
  bool tls_ = false;
  std::vector<Action> actions_;

  // Set before state_ becomes Sasl or Sasl2, so the handlers of those states may dereference it.
  // It lives through the whole exchange because the same object answers the challenges and checks
  // the server's final data.
  std::unique_ptr<sasl::Mechanism> mechanism_;
  bool using_token_ = false;
  bool retry_with_password_ = false;
  std::optional<std::string> requested_token_mechanism_;
  // Empty means the caller's stored credential stays as it is.
  std::optional<fast::CredentialUpdate> fast_update_;
  AuthNegotiation negotiation_;

  std::optional<Element> last_features_;
  StreamFeatures features_;
  bool sm_offered_ = false;
  bool csi_offered_ = false;
  bool inline_enable_failed_ = false;

  // Doubles as the sign that a session exists: on_stanza() and after_authentication() test it.
  std::optional<Jid> bound_jid_;
  std::optional<sm::Session> sm_;
  bool resume_attempted_ = false;
  bool resumed_ = false;
  // Stays 0 unless the session was resumed.
  std::uint32_t server_h_ = 0;
  std::optional<ResumeFailure> resume_failure_;
  std::vector<Element> stanzas_;
};

Negotiator::Negotiator(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
// Defaulted here and not in the header, since unique_ptr needs the complete Impl to destroy it.
Negotiator::~Negotiator() = default;
// A moved-from Negotiator holds a null impl_, so it may only be destroyed or assigned to; the
// other members dereference the pointer unchecked.
Negotiator::Negotiator(Negotiator&&) noexcept = default;
Negotiator& Negotiator::operator=(Negotiator&&) noexcept = default;

std::vector<Action> Negotiator::start() {
  return impl_->start();
}

std::vector<Action> Negotiator::handle(StreamEvent event) {
  return impl_->handle(std::move(event));
}

std::vector<Action> Negotiator::on_tls_established() {
  return impl_->on_tls_established();
}

bool Negotiator::finished() const {
  return impl_->finished();
}

}  // namespace xmpp::negotiation
