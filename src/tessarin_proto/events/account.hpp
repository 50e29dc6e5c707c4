#pragma once

// Events of the account's connection, sign-in, push registration, in-band registration and
// the import from another client.

#include <string>
#include <string_view>

#include "tessarin_core/connection.hpp"
#include "tessarin_core/enums.hpp"
#include "tessarin_core/models/auth_progress.hpp"
#include "tessarin_data/db/push_validation_state.hpp"
#include "tessarin_proto/registration_form.hpp"
#include "xmpp/auth_negotiation.hpp"

namespace tessarin_proto::events {

// How the stream that just came online was negotiated.
struct AuthNegotiated {
  static constexpr std::string_view kName = "AuthNegotiated";
  xmpp::AuthNegotiation negotiation;
};

// Whether a push registration still has to be removed from the server.
struct PushCleanupPending {
  static constexpr std::string_view kName = "PushCleanupPending";
  bool pending = false;
};

// The push status changed.
struct PushUnavailable {
  static constexpr std::string_view kName = "PushUnavailable";
  tessarin_core::enums::PushStatus status = tessarin_core::enums::PushStatus::Ok;
};

struct PushValidationChanged {
  static constexpr std::string_view kName = "PushValidationChanged";
  tessarin_data::db::push::PushValidationState state =
      tessarin_data::db::push::PushValidationState::NotConfigured;
  std::string message;
};

struct ConnectionChanged {
  static constexpr std::string_view kName = "ConnectionChanged";
  bool connected = false;
  bool resumed = false;
  // The own bare JID; empty when unknown.
  std::string jid;
};

struct ConnectionPhaseChanged {
  static constexpr std::string_view kName = "ConnectionPhaseChanged";
  tessarin_core::connection::ConnectionPhase phase =
      tessarin_core::connection::ConnectionPhase::Disconnected;
};

// The signed-in account's profile finished loading after a connect.
struct ProfileReady {
  static constexpr std::string_view kName = "ProfileReady";
  // The stream was resumed rather than freshly bound.
  bool resumed = false;
};

// The application came back from suspend.
struct ResumedFromSuspend {
  static constexpr std::string_view kName = "ResumedFromSuspend";
};

// The progress of the import from another client.
struct Migration {
  static constexpr std::string_view kName = "Migration";
  bool in_progress = false;
  std::string message;
};

struct AuthProgress {
  static constexpr std::string_view kName = "AuthProgress";
  tessarin_core::models::AuthProgressEvent progress;
};

// A connection attempt failed.
struct LoginFailed {
  static constexpr std::string_view kName = "LoginFailed";
  // The server rejected the credentials.
  bool credentials_rejected = false;
  std::string message;
};

struct RegistrationFormReceived {
  static constexpr std::string_view kName = "RegistrationFormReceived";
  registration::IbrFormData form;
};

struct RegistrationSucceeded {
  static constexpr std::string_view kName = "RegistrationSucceeded";
  std::string jid;
  std::string password;
};

struct RegistrationFailed {
  static constexpr std::string_view kName = "RegistrationFailed";
  std::string error;
};

// The server offers no in-band registration, or no fields to enter.
struct RegistrationNotSupported {
  static constexpr std::string_view kName = "RegistrationNotSupported";
};

}  // namespace tessarin_proto::events
