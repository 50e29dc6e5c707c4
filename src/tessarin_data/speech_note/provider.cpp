/*
 * Talks to the Speech Note service on the session bus to list the target languages of a source
 * language, translate text and tell whether the service is installed. The blocking functions do
 * the work, and the task versions run them through run_blocking. Inside, failures travel as
 * base::Result; the public translation and target functions log them and give an empty map or no
 * text. A translation takes two stages: the call returns a task id, and the text arrives later in
 * a signal carrying that id.
 */
#include "tessarin_data/speech_note/provider.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "tessarin_core/runtime_fs_task.hpp"
#include "tessarin_data/dbus/bus.hpp"

namespace tessarin_data::speech_note::provider {
namespace {

constexpr std::string_view kSpeechNoteLogTarget = "tessarin_data::speech_note::provider";
// This limit applies to each of the two queries in is_installed separately, so together they may
// wait about two seconds.
constexpr std::chrono::seconds kInstalledTimeout{1};

std::optional<std::string> first_string_in(const std::vector<dbus::Value>& values) {
  for (const auto& v : values) {
    if (auto found = first_string(v)) return found;
  }
  return std::nullopt;
}

// The unique name of the service's current owner, starting the service when the bus can.
base::Result<std::string> service_owner(dbus::Connection& connection,
                                        std::chrono::milliseconds timeout) {
  // A running owner is used at once. Any failure of this lookup leads to a start attempt, after
  // which the name is looked up again, because the caller needs the owner's unique name and the
  // start call does not supply it.
  if (auto owner = dbus::get_name_owner(connection, kServiceName, timeout)) return owner;
  if (auto started = dbus::start_service_by_name(connection, kServiceName, timeout); !started) {
    return std::move(started).error();
  }
  return dbus::get_name_owner(connection, kServiceName, timeout);
}

void log_no_targets(std::string_view source, std::string_view error) {
  base::log::debug(kSpeechNoteLogTarget, "speech note: no targets for {}: {}", source, error);
}

void log_failed_translation(std::string_view source, std::string_view target,
                            std::string_view error) {
  base::log::warn(kSpeechNoteLogTarget, "speech note: {} to {} failed: {}", source, target, error);
}

base::Result<TargetMap> fetch_targets(std::string_view source, const Timeouts& timeouts) {
  auto connection = dbus::Connection::session();
  if (!connection) return std::move(connection).error();
  auto reply = proxy(*connection, timeouts.reply).call("MntGetOutLangs", {dbus::Value(source)});
  if (!reply) return std::move(reply).error();
  auto langs = dbus::arg<dbus::Dict>(*reply, 0);
  if (!langs) return std::move(langs).error();
  // This check protects the loop below, which dereferences get_if<std::string> on each key; with
  // another key type that pointer would be null.
  if (langs->key_signature != "s") {
    return base::fail("MntGetOutLangs gave a dictionary keyed by '" + langs->key_signature + "'");
  }
  TargetMap targets;
  for (const auto& entry : langs->entries) {
    // The value is reduced to the first string found in it, or to empty text when it holds none,
    // so a language stays listed even without a model id.
    targets[*entry.key.get_if<std::string>()] = model_id(entry.value);
  }
  return targets;
}

base::Result<std::optional<std::string>> run_translation(std::string_view text,
                                                         std::string_view source,
                                                         std::string_view target,
                                                         const Timeouts& timeouts) {
  auto connection = dbus::Connection::session();
  if (!connection) return std::move(connection).error();
  auto owner = service_owner(*connection, timeouts.reply);
  if (!owner) return std::move(owner).error();

  // Subscribed before the call, so the result cannot be missed. Only the service's current
  // owner, speaking for its object, may deliver the result: the bus filters by the rule, and
  // the same rule is checked again here for signals sent straight to this connection.
  dbus::MatchRule rule;
  rule.sender = *owner;
  rule.path = kObjectPath;
  rule.interface = kInterface;
  rule.member = "MntTranslateFinished";
  auto results = dbus::Subscription::add(*connection, std::move(rule), timeouts.reply);
  if (!results) return std::move(results).error();

  auto reply =
      proxy(*connection, timeouts.reply)
          .call("MntTranslate", {dbus::Value(text), dbus::Value(source), dbus::Value(target)});
  if (!reply) return std::move(reply).error();
  auto task = dbus::arg<std::int32_t>(*reply, 0);
  if (!task) return std::move(task).error();
  // Zero counts as a valid task id; only negative numbers mean refusal.
  if (*task < 0) return base::fail("speech note refused the translation");

  // The deadline is set once, outside the loop, so skipped signals do not extend the wait. With a
  // limit of 10 seconds, an unrelated signal after 4 leaves 6 for the next wait.
  const auto deadline = std::chrono::steady_clock::now() + timeouts.result;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the difference is negative, and the clamp turns it into a wait
    // of zero.
    auto signal = results->next(std::max(left, std::chrono::milliseconds(0)));
    // The two levels differ: a failed result means the connection broke, while a successful but
    // empty one means the time ran out.
    if (!signal) return base::fail("speech note connection lost: " + signal.error().to_string());
    if (!*signal) return base::fail("speech note timed out translating");
    auto args = (*signal)->args();
    if (!args) continue;
    // Argument 4 holds the task id and argument 2 the translated text. Signals that cannot be read
    // or that belong to another task are skipped, and the loop keeps waiting.
    auto id = dbus::arg<std::int32_t>(*args, 4);
    if (!id || *id != *task) continue;
    auto translated = dbus::arg<std::string>(*args, 2);
    // An empty or unreadable text for the right task ends the wait as a success without a value,
    // so the caller gives no translation and logs no failure.
    if (!translated || translated->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*translated));
  }
}

}  // namespace

// The service counts as installed when it is running or when the bus could start it. The query
// does not start it, and a bus error at any point gives false.
bool is_installed() {
  auto connection = dbus::Connection::session();
  if (!connection) return false;
  auto running = dbus::name_has_owner(*connection, kServiceName, kInstalledTimeout);
  if (!running) return false;
  if (*running) return true;
  auto activatable = dbus::list_activatable_names(*connection, kInstalledTimeout);
  return activatable && std::ranges::find(*activatable, kServiceName) != activatable->end();
}

dbus::Proxy proxy(dbus::Connection& connection, std::chrono::milliseconds timeout) {
  return dbus::Proxy(connection, std::string(kServiceName), std::string(kObjectPath),
                     std::string(kInterface), timeout);
}

// Searches depth first and in order, descending into variants, arrays, structs and dictionaries. A
// struct of the number 7 and a variant holding "x" gives "x". In a dictionary entry the key comes
// before the value, so a string key wins over its value.
std::optional<std::string> first_string(const dbus::Value& value) {
  if (const auto* text = value.get_if<std::string>()) return *text;
  if (const auto* variant = value.get_if<dbus::Variant>()) return first_string(*variant->value);
  if (const auto* array = value.get_if<dbus::Array>()) return first_string_in(array->items);
  if (const auto* fields = value.get_if<dbus::Struct>()) return first_string_in(fields->fields);
  if (const auto* dict = value.get_if<dbus::Dict>()) {
    for (const auto& entry : dict->entries) {
      if (auto found = first_string_in({entry.key, entry.value})) return found;
    }
  }
  return std::nullopt;
}

std::string model_id(const dbus::Value& value) {
  return first_string(value).value_or("");
}

TargetMap available_targets_blocking(std::string_view source, Timeouts timeouts) {
  // An empty source is answered before any connection is opened, and nothing is logged.
  if (source.empty()) return {};
  auto targets = fetch_targets(source, timeouts);
  if (!targets) {
    log_no_targets(source, targets.error().to_string());
    return {};
  }
  return std::move(*targets);
}

// The jobs below are named before they are awaited: GCC 12 destroys a closure that is a
// temporary of a co_await expression twice.

rt::Task<TargetMap> available_targets(std::string source, Timeouts timeouts) {
  if (source.empty()) co_return TargetMap{};
  // The source is copied into the job, not moved, because the failure log below still needs it.
  auto job = [source, timeouts] { return available_targets_blocking(source, timeouts); };
  auto targets = co_await tessarin_core::runtime_fs::run_blocking(std::move(job));
  // This branch covers a failure of the worker run itself. Bus errors were already logged inside
  // the job and arrive here as an empty map.
  if (!targets) {
    log_no_targets(source, targets.error().message);
    co_return TargetMap{};
  }
  co_return std::move(*targets);
}

std::optional<std::string> translate_blocking(std::string_view text, std::string_view source,
                                              std::string_view target, Timeouts timeouts) {
  if (text.empty() || source.empty() || target.empty()) return std::nullopt;
  auto translated = run_translation(text, source, target, timeouts);
  if (!translated) {
    log_failed_translation(source, target, translated.error().to_string());
    return std::nullopt;
  }
  // Success can still mean no text, since the inner optional is passed on as it is.
  return std::move(*translated);
}

rt::Task<std::optional<std::string>> translate(std::string text, std::string source,
                                               std::string target, Timeouts timeouts) {
  if (text.empty() || source.empty() || target.empty()) co_return std::nullopt;
  // The text can be moved because it is not used again here, whereas both languages are copied for
  // the log message after the await.
  auto job = [text = std::move(text), source, target, timeouts] {
    return translate_blocking(text, source, target, timeouts);
  };
  auto translated = co_await tessarin_core::runtime_fs::run_blocking(std::move(job));
  if (!translated) {
    log_failed_translation(source, target, translated.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*translated);
}

}  // namespace tessarin_data::speech_note::provider
