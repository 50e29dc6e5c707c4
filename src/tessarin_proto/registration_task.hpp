#pragma once

// The in-band registration task (XEP-0077): one asynchronous task that owns a short-lived
// encrypted stream of its own, separate from the connection owner task. It connects with
// STARTTLS, checks that the server offers registration, fetches the form, hands it to the user
// interface as RegistrationFormReceived, waits for the user's answer, submits it, and after a
// rejection fetches a fresh form (with the rejection message and the required text fields the
// user typed filled in again) and asks again, without a limit on the rounds. Part of
// tessarin_proto::registration; log lines begin "IBR: ".
//
// The session actor starts, feeds and stops it: it keeps the sending end of the submission
// channel, and dropping it ends the task as Cancelled while the task waits for an answer.

#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/mpsc.hpp"
#include "tessarin_proto/events/bus.hpp"
#include "tessarin_proto/managed_client.hpp"
#include "tessarin_proto/registration.hpp"
#include "xmpp/unauthenticated_stream.hpp"

namespace tessarin_proto::registration {

// The stream feature that announces in-band registration.
inline constexpr std::string_view kRegisterFeatureNs = "http://jabber.org/features/iq-register";
inline constexpr std::string_view kBrowserOnlyMessage =
    "This server requires a web browser to register.";

struct IbrTaskResult {
  // The account was created: its bare JID and the password that was submitted.
  struct Succeeded {
    std::string jid;
    std::string password;
    bool operator==(const Succeeded&) const = default;
  };
  // The message for the user.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  // The server does not offer in-band registration.
  struct NotSupported {
    bool operator==(const NotSupported&) const = default;
  };
  // The submission channel was closed while the task waited for an answer.
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };

  std::variant<Succeeded, Failed, NotSupported, Cancelled> value;
  bool operator==(const IbrTaskResult&) const = default;
};

// Runs one registration with the server of `server_domain`. Never fails otherwise: every
// error becomes Failed. `server` points the stream elsewhere than DNS does (tests, a private
// server); empty in normal use.
rt::Task<IbrTaskResult> run_ibr_session(std::string server_domain, rt::Addr<events::EventBus> bus,
                                        rt::mpsc::Receiver<IbrSubmission> submissions,
                                        managed_client::ServerOverride server = {});

// One form request on an open stream: the normalised form with its inline CAPTCHA images
// resolved, or the error text.
rt::Task<base::Result<IbrFormData>> fetch_form(xmpp::unauthenticated::Stream& stream,
                                               std::string_view server_domain, std::string id);

}  // namespace tessarin_proto::registration
