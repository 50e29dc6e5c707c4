#pragma once

// Client of the Speech Note service ("org.mkiol.Speech" on the session bus), which
// translates text for us: whether it is there, which target languages it offers for a
// source language, and the translation of one text.
//
// Each operation opens its own private bus connection and drops it before it ends. The
// blocking forms wait for the bus on their thread; the tasks run them on the blocking pool.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rt/executor.hpp"
#include "tessarin_data/dbus/connection.hpp"
#include "tessarin_data/dbus/value.hpp"

namespace tessarin_data::speech_note::provider {

inline constexpr std::string_view kServiceName = "org.mkiol.Speech";
inline constexpr std::string_view kObjectPath = "/";
inline constexpr std::string_view kInterface = "org.mkiol.Speech";
inline constexpr std::chrono::milliseconds kReplyTimeout{5000};

// Target language code -> id of the model that translates into it ("" when none is given).
using TargetMap = std::map<std::string, std::string>;

// How long the operations wait for the service.
struct Timeouts {
  std::chrono::milliseconds reply = kReplyTimeout;              // a method reply
  std::chrono::milliseconds result = std::chrono::seconds(20);  // the translation result
};

// Whether the service runs now or the bus can start it. Any failure gives false.
bool is_installed();

// The service's object on `connection`, with a method-reply time-out.
dbus::Proxy proxy(dbus::Connection& connection, std::chrono::milliseconds timeout = kReplyTimeout);

// The value's text when it is a text; in a container, the first text found among its
// elements in order (each searched the same way before the next); otherwise none.
std::optional<std::string> first_string(const dbus::Value& value);
// first_string, or "" when it finds none.
std::string model_id(const dbus::Value& value);

// The languages the service translates `source` into. Never fails: an empty source gives
// an empty map without touching the bus, and every failure is logged and gives an empty map.
TargetMap available_targets_blocking(std::string_view source, Timeouts timeouts = {});
// available_targets_blocking on the blocking pool; a failed worker task gives an empty map.
rt::Task<TargetMap> available_targets(std::string source, Timeouts timeouts = {});

// The translation of `text`, or none: when an argument is empty (nothing is asked), when the
// service answers with an empty text, and on every failure (logged as a warning). Only a
// result signal that comes from the service's current owner, from its object, counts.
std::optional<std::string> translate_blocking(std::string_view text, std::string_view source,
                                              std::string_view target, Timeouts timeouts = {});
// translate_blocking on the blocking pool; a failed worker task is logged as a failed
// translation and gives none.
rt::Task<std::optional<std::string>> translate(std::string text, std::string source,
                                               std::string target, Timeouts timeouts = {});

}  // namespace tessarin_data::speech_note::provider
