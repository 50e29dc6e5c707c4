#pragma once

// The developer self-test: a console mode that signs in to a real account without the QML
// interface, walks through the session layer (contacts, bookmarks, local room history, and a
// one-to-one send on request), reports on standard output (problems on standard error) with
// every published event as an "[EVENT] " line, and ends the process. Module
// tessarin_app::smoketest.
//
// Environment: SMOKE_JID and SMOKE_PW (missing, empty or not UTF-8: status 2), SMOKE_SEND_TO
// (the JID of a one-to-one test message), and, beside what the session would find by DNS,
// SMOKE_SERVER ("host:port" of a STARTTLS server) with SMOKE_CA_FILE (a PEM file to trust beside
// the system's store). Exit status: 0 when every step ran, 1 when the login was refused or no
// session came up within 45 s (or SMOKE_SEND_TO is no JID), 2 without credentials.

#include <string>

#include "rt/actor.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_app::smoketest {

// Prints every event delivered to it as one "[EVENT] " line on standard output.
class EventLogger : public rt::Actor<EventLogger> {
 public:
  void handle(tessarin_proto::events::EventReceived m, Context& ctx);
};

// The text of an event's "[EVENT] " line.
std::string event_line(const tessarin_proto::events::AppEvent& event);

// Runs the self-test and ends the process with its status; never returns.
[[noreturn]] void run();

}  // namespace tessarin_app::smoketest
