/*
 * Drives one account registration from the connection to a final result. Session::run connects,
 * checks the stream features and fetches the first form, then hands over to rounds, which
 * publishes the form, takes a submission, sends it and, after a rejection, fetches another form
 * and starts again. Both kinds of request find their reply through answer_to, by IQ id. Expected
 * endings travel as IbrTaskResult and broken steps as Failure, which run_ibr_session logs and
 * turns into Failed once the session and its stream are gone.
 */
#include "tessarin_proto/registration_task.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "tessarin_proto/events.hpp"
#include "xmpp/jid.hpp"
#include "xmpp/stanza.hpp"

namespace tessarin_proto::registration {

namespace {

using Stream = xmpp::unauthenticated::Stream;

constexpr std::string_view kTaskLogTarget = "tessarin_proto::registration";

// Kept apart from IbrTaskResult::Failed so that run_ibr_session can tell the two: a Failure is
// logged as an error first, while a Failed returned directly, as for a form without enterable
// fields, is passed on as it is.
struct Failure {
  std::string text;
};

// Waits for the IQ answering `id`; other stanzas are dropped unanswered.
rt::Task<xmpp::unauthenticated::Item> answer_to(Stream& stream, std::string_view id) {
  // A read error or the end of the stream is handed back too, so a caller has to rule out both
  // before it takes the Element. The IQ type is left to the caller: a result and an error with
  // this id both count as the answer. The id is only a view, so the caller's string must live
  // until the wait is over.
  for (;;) {
    xmpp::unauthenticated::Item item = co_await stream.next();
    auto* stanza = std::get_if<xmpp::Element>(&item);
    if (!stanza) co_return item;
    if (xmpp::stanza_kind(*stanza) == xmpp::StanzaKind::Iq && stanza->attr("id") == id) {
      co_return item;
    }
  }
}

xmpp::StanzaError stanza_error(const xmpp::Element& iq) {
  // An error reply without a readable error still yields a value, the default StanzaError, so the
  // callers can build a message from it without a further check.
  auto error = xmpp::StanzaError::of(iq);
  return error ? std::move(*error) : xmpp::StanzaError{};
}

// The registration, up to its outcome; the caller logs failures and closes the channel.
class Session {
 public:
  Session(std::string domain, rt::Addr<events::EventBus> bus,
          rt::mpsc::Receiver<IbrSubmission>& submissions, managed_client::ServerOverride server)
      : domain_(std::move(domain)),
        bus_(std::move(bus)),
        submissions_(submissions),
        server_(std::move(server)) {}

  rt::Task<std::variant<IbrTaskResult, Failure>> run() {
    // The local part "register" only serves to build a JID that checks the domain. An empty domain
    // gives "register@", which does not parse, and the session fails before it opens a connection.
    // The parsed domain is the one passed to the connector below.
    auto placeholder = xmpp::Jid::parse("register@" + domain_);
    if (!placeholder)
      co_return Failure{"invalid server domain: " + placeholder.error().to_string()};
    base::log::debug(kTaskLogTarget, "IBR: starting session with {}", domain_);

    xmpp::connector::Options options{.endpoint = server_.endpoint, .tls = server_.tls};
    options.resolver = managed_client::build_resolver();
    base::log::debug(kTaskLogTarget, "IBR: connecting to {} via TLS", domain_);
    const xmpp::unauthenticated::Settings settings{
        .read_silence = managed_client::kReadSilence,
        .response_limit = managed_client::kResponseLimit};
    auto connecting =
        Stream::connect_starttls(std::string(placeholder->domain()), std::move(options), settings);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return Failure{"connection failed: " + connected.error().to_string()};
    // From here on stream_ holds a value; rounds dereferences it without a check and so must run
    // only after this line.
    stream_.emplace(std::move(*connected));

    base::log::debug(kTaskLogTarget, "IBR: receiving stream features");
    auto features = co_await stream_->read_features();
    if (!features) co_return Failure{"stream features error: " + features.error().to_string()};
    if (!xmpp::unauthenticated::offers(*features, "register", kRegisterFeatureNs)) {
      base::log::info(kTaskLogTarget, "IBR: server does not support in-band registration");
      co_return IbrTaskResult{IbrTaskResult::NotSupported{}};
    }

    base::log::debug(kTaskLogTarget, "IBR: requesting registration fields");
    auto fetching = fetch_form(*stream_, domain_, "ibr-get-1");
    auto form = co_await std::move(fetching);
    if (!form) co_return Failure{form.error().to_string()};
    base::log::debug(kTaskLogTarget, "IBR: received form with {} fields", form->fields.size());
    // A form with nothing to fill in would leave the user stuck. It ends as Failed and not as
    // NotSupported because only Failed carries a message, here the server's own instructions or,
    // without any, the browser hint.
    if (!has_enterable_fields(*form)) {
      base::log::info(kTaskLogTarget,
                      "IBR: server has no enterable fields; treating as unsupported");
      co_return IbrTaskResult{
          IbrTaskResult::Failed{form->instructions.value_or(std::string(kBrowserOnlyMessage))}};
    }
    form_ = std::move(*form);
    co_return co_await rounds();
  }

 private:
  rt::Task<std::variant<IbrTaskResult, Failure>> rounds() {
    for (;;) {
      // Puts earlier input back into the new form by field name, replacing a value the server may
      // have filled in. In the first round carried_ is empty and the form stays as received.
      for (IbrFormField& field : form_.fields) {
        if (auto carried = carried_.find(field.var); carried != carried_.end()) {
          field.value = carried->second;
        }
      }
      form_.retry_error = pending_error_;
      bus_.do_send(
          events::PublishEvent::from(events::AppEvent{events::RegistrationFormReceived{form_}}));

      // The wait has no time limit of its own. An empty optional means the channel is closed,
      // which is the only way to Cancelled.
      std::optional<IbrSubmission> submission = co_await submissions_.receive();
      if (!submission) co_return IbrTaskResult{IbrTaskResult::Cancelled{}};
      // Must happen before form_ is replaced below, since is_carryover judges each name by the
      // form the user answered. A later round overwrites the value of an earlier one.
      for (const auto& [name, value] : submission->fields) {
        if (is_carryover(name, form_)) carried_.insert_or_assign(name, value);
      }

      const std::string id = "ibr-set-" + std::to_string(round_);
      xmpp::Element iq = build_submission_iq(form_, submission->fields, id);
      base::log::debug(kTaskLogTarget, "IBR: sending registration submission");
      auto sent = co_await stream_->send(iq);
      if (!sent) {
        co_return Failure{"failed to send registration submission: " + sent.error().to_string()};
      }
      auto answer = co_await answer_to(*stream_, id);
      if (auto* error = std::get_if<xmpp::unauthenticated::ReadError>(&answer)) {
        co_return Failure{"stream error during submission: " + error->description};
      }
      if (std::holds_alternative<xmpp::unauthenticated::StreamEnd>(answer)) {
        co_return Failure{"stream closed before submission result received"};
      }
      const xmpp::Element& result = std::get<xmpp::Element>(answer);
      const std::optional<xmpp::IqType> type = xmpp::iq_type(result);
      // A reply whose type is missing or unknown matches neither comparison and ends the session
      // as a Failure; only a proper error reply leads to another round.
      if (type == xmpp::IqType::Result) co_return succeeded(*submission);
      if (type != xmpp::IqType::Error) {
        co_return Failure{"unexpected IQ response type for submission"};
      }

      std::string message = error_message(stanza_error(result));
      base::log::warn(kTaskLogTarget, "IBR: registration rejected: {}", message);
      pending_error_ = std::move(message);
      ++round_;
      // The round number has gone up already, so this request and the next submission share it. A
      // failure to get the new form ends the session, and the rejection message is then not shown
      // with a form.
      auto fetching = fetch_form(*stream_, domain_, "ibr-get-" + std::to_string(round_));
      auto fresh = co_await std::move(fetching);
      if (!fresh) co_return Failure{fresh.error().to_string()};
      form_ = std::move(*fresh);
    }
  }

  IbrTaskResult succeeded(const IbrSubmission& submission) const {
    auto value_of = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [field, value] : submission.fields) {
        if (field == name) return value;
      }
      return std::nullopt;
    };
    std::string jid = value_of("username").value_or("user") + "@" + domain_;
    base::log::info(kTaskLogTarget, "IBR: registration succeeded for {}", jid);
    return IbrTaskResult{
        IbrTaskResult::Succeeded{std::move(jid), value_of("password").value_or("")}};
  }

  std::string domain_;
  rt::Addr<events::EventBus> bus_;
  // Refers to the parameter of run_ibr_session, which must outlive the session and is still needed
  // after it for closing and draining.
  rt::mpsc::Receiver<IbrSubmission>& submissions_;
  managed_client::ServerOverride server_;
  std::optional<Stream> stream_;
  IbrFormData form_;
  // Makes the IQ ids of each round distinct. The first round uses ibr-get-1 and ibr-set-1, and
  // after one rejection come ibr-get-2 and ibr-set-2, so a late reply to an old request is not
  // taken for the current one.
  std::uint64_t round_ = 1;
  // What the user typed into required text fields, for the fresh form after a rejection.
  std::map<std::string, std::string, std::less<>> carried_;
  // Empty until the first rejection, then overwritten by each further one, so the form shows the
  // latest message.
  std::optional<std::string> pending_error_;
};

}  // namespace

rt::Task<IbrTaskResult> run_ibr_session(std::string server_domain, rt::Addr<events::EventBus> bus,
                                        rt::mpsc::Receiver<IbrSubmission> submissions,
                                        managed_client::ServerOverride server) {
  // Declared outside the block so that the outcome survives the session, whose end drops the
  // stream before the channel is closed.
  std::variant<IbrTaskResult, Failure> outcome;
  {
    // The stream is dropped with the session, without a closing stream tag.
    Session session(std::move(server_domain), std::move(bus), submissions, std::move(server));
    outcome = co_await session.run();
  }
  // Submissions sent from now on fail at the sender.
  submissions.close();
  // Takes out and discards what was queued before the close, since no round is left to use it.
  while (submissions.try_receive()) {
  }
  if (auto* failure = std::get_if<Failure>(&outcome)) {
    base::log::error(kTaskLogTarget, "IBR: session failed: {}", failure->text);
    co_return IbrTaskResult{IbrTaskResult::Failed{std::move(failure->text)}};
  }
  co_return std::get<IbrTaskResult>(std::move(outcome));
}

rt::Task<base::Result<IbrFormData>> fetch_form(Stream& stream, std::string_view server_domain,
                                               std::string id) {
  xmpp::Element query = xmpp::make_iq(xmpp::IqType::Get, id);
  // A domain that does not parse leaves the request without an address instead of failing it.
  if (auto to = xmpp::Jid::parse(server_domain)) query.set_attr("to", to->str());
  query.append(xmpp::Element("query", std::string(kRegisterNs)));
  auto sent = co_await stream.send(query);
  if (!sent) co_return base::fail("failed to send fields query: " + sent.error().to_string());

  auto answer = co_await answer_to(stream, id);
  if (auto* error = std::get_if<xmpp::unauthenticated::ReadError>(&answer)) {
    co_return base::fail("stream error while waiting for form: " + error->description);
  }
  if (std::holds_alternative<xmpp::unauthenticated::StreamEnd>(answer)) {
    co_return base::fail("stream closed before registration form received");
  }
  const xmpp::Element& result = std::get<xmpp::Element>(answer);
  const std::optional<xmpp::IqType> type = xmpp::iq_type(result);
  if (type == xmpp::IqType::Error) {
    co_return base::fail("server error: " + condition_title(stanza_error(result)));
  }
  // The first child is taken as the query. A result without any child has no form to read and is
  // refused together with unexpected types.
  const xmpp::Element* payload = result.children().first();
  if (type != xmpp::IqType::Result || !payload) {
    co_return base::fail("unexpected IQ response type for form request");
  }
  BobData bob;
  // Gathered from the whole payload, because the image data may lie outside the form that refers
  // to it; resolving has to wait until normalize_form has found the CAPTCHA fields.
  collect_bob_data(*payload, bob);
  auto form = normalize_form(*payload, server_domain);
  if (!form) co_return form.error();
  resolve_captchas(*form, bob);
  co_return std::move(*form);
}

}  // namespace tessarin_proto::registration
