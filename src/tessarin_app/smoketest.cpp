/*
 * Drives one scripted session from environment variables to a process exit status. run checks the
 * variables, spawns the script on a separate system thread and blocks until a promise delivers the
 * status. The script, self_test_body, starts the event bus, the session actor and an event logger,
 * logs in, polls for a live Client and passes it to the print steps, then sends a test message if
 * one was asked for. The logger shares that thread, so event lines appear between the report's own
 * lines while the script is suspended.
 */
#include "tessarin_app/smoketest.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "rt/arbiter.hpp"
#include "rt/clock.hpp"
#include "rt/time.hpp"
#include "tessarin_core/controller.hpp"
#include "tessarin_core/debug_text.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/message_lookup.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_session/actor/xmpp_actor.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_app::smoketest {

namespace {

using namespace std::chrono_literals;
namespace events = tessarin_proto::events;
namespace session_messages = tessarin_session::actor::messages;
using tessarin_core::debug_text::quote;
using tessarin_session::session::Client;

// The session wait is a deadline checked once per poll: 45 s at 250 ms allows about 180 polls. The
// two waits below it are fixed pauses that nothing cuts short.
constexpr auto kSessionWait = 45s;
constexpr auto kSessionPoll = 250ms;
constexpr auto kAfterSignIn = 6s;
constexpr auto kAfterTestSend = 8s;
constexpr std::int64_t kRoomHistoryLimit = 50;

// Writes by length, since a string_view need not end in a null byte. The flush makes a line
// visible at once even when the stream is piped, and keeps standard output and standard error
// close to their real order.
void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}
std::string yes_no(bool flag) {
  return flag ? "true" : "false";
}

// The variable's value; none when it is not set or not UTF-8.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Starts from errors only, so that log lines do not drown the report; the filter variable, when
// set, is parsed on top of that.
void init_console_logger() {
  base::log::Builder builder;
  builder.add_directive({.target = std::nullopt, .level = base::log::Level::Error});
  if (auto filter = environment(base::log::kFilterVariable)) builder.parse(*filter);
  (void)base::log::install(builder.build());
}

// Where the session connects: SMOKE_SERVER over STARTTLS, trusting SMOKE_CA_FILE beside the
// system's store; nothing when SMOKE_SERVER is unset.
std::optional<tessarin_session::actor::ServerOverrides> server_from_environment(bool& malformed) {
  // No value can mean two things here: the variable is unset or empty, or its text is wrong.
  // `malformed` tells them apart; it is only ever set to true, so the caller must start it as
  // false.
  auto server = environment("SMOKE_SERVER");
  if (!server || server->empty()) return std::nullopt;
  const auto colon = server->rfind(':');
  unsigned port = 0;
  // The last colon splits host from port: "host.x:5222" has it at index 6, giving the host
  // "host.x" and port 5222. A missing colon, an empty host, port 0 and a port above 65535 are
  // refused, and the upper bound is what keeps the cast to 16 bits below from changing the number.
  if (colon == std::string::npos || colon == 0 ||
      std::sscanf(server->c_str() + colon + 1, "%5u", &port) != 1 || port == 0 || port > 65535) {
    malformed = true;
    return std::nullopt;
  }
  tessarin_proto::managed_client::ServerOverride reach{
      .endpoint = xmpp::dns::Endpoint{server->substr(0, colon), static_cast<std::uint16_t>(port)}};
  if (auto ca = environment("SMOKE_CA_FILE"); ca && !ca->empty()) reach.tls.extra_ca_file = *ca;
  return tessarin_session::actor::ServerOverrides{.starttls = std::move(reach)};
}

// Passed by value into the script's coroutine, which moves the password out into the login message
// and keeps the JID.
struct Credentials {
  std::string jid;
  std::string password;
};

// The coroutine holds a reference to the client, so the client must outlive the task;
// self_test_body awaits it in the frame that owns the client. A failed read is reported and does
// not change the exit status.
rt::Task<void> print_contacts(const Client& client) {
  auto loading = client.get_contacts();
  auto contacts = co_await std::move(loading);
  if (!contacts) {
    err("[SMOKE] get_contacts failed: " + contacts.error().to_string() + "\n");
    co_return;
  }
  out("\n==================== CONTACTS (roster) ====================\n");
  if (contacts->empty()) out("(none)\n");
  for (const auto& contact : *contacts) {
    out("  jid=" + contact.jid + " display_name=" + quote(contact.name) +
        " avatar=" + quote(contact.photo) + "\n");
  }
  out(fmt::format("total contacts: {}\n", contacts->size()));
}

// The bookmarked rooms, listed; empty when they cannot be read.
rt::Task<std::vector<std::string>> print_bookmarks(const Client& client) {
  auto loading = client.get_groups();
  auto groups = co_await std::move(loading);
  auto again = client.get_groups();
  auto autojoin = co_await std::move(again);
  // The heading waits until the reads are done. Nothing suspends from here to the end, so event
  // lines from the logger on the same thread cannot split the list.
  out("\n==================== MUC BOOKMARKS ====================\n");
  std::vector<std::string> rooms;
  if (!groups) {
    err("[SMOKE] get_groups failed: " + groups.error().to_string() + "\n");
  } else {
    if (groups->empty()) out("(none)\n");
    for (const auto& group : *groups) {
      out("  jid=" + group.jid + " name=" + quote(group.name) + " nick=" + quote(group.nick) +
          " autojoin=" + yes_no(group.autojoin) + "\n");
      rooms.push_back(group.jid);
    }
    out(fmt::format("total bookmarks: {}\n", groups->size()));
  }
  if (autojoin) {
    std::size_t count = 0;
    // Adds the flag as 0 or 1: three rooms with flags true, false, true count as 2.
    for (const auto& group : *autojoin) count += group.autojoin;
    out(fmt::format("autojoin groups: {}\n", count));
  }
  co_return rooms;
}

// Prefers the nick, then the sender's full id; a message without a sender gives an empty name, so
// its line reads "[time] : text".
std::string sender_text(const tessarin_core::models::XmppMessage& message) {
  if (!message.sender_id) return "";
  if (auto nick = message.sender_id->nick()) return *nick;
  return message.sender_id->str();
}

// Both references must stay valid until the task ends, as it suspends once per room. An empty room
// list prints just the heading.
rt::Task<void> print_room_messages(const Client& client, const std::vector<std::string>& rooms) {
  out("\n==================== MUC MESSAGES ====================\n");
  for (const auto& room : rooms) {
    auto reading = client.history_get_for_session(room, kRoomHistoryLimit, {});
    auto history = co_await std::move(reading);
    if (!history) {
      err("  history read failed: " + history.error().to_string() + "\n");
      // One unreadable room does not stop the others from being listed.
      continue;
    }
    out(fmt::format("  {} message(s) in local history:\n", history->size()));
    for (const auto& message : *history) {
      out(fmt::format("    [{}] {}: {}\n", message.timestamp_unix, sender_text(message),
                      message.text));
    }
  }
}

// Stores an outgoing one-to-one text message as queued, for the send flow to claim.
rt::Task<base::Result<bool>> store_queued(const Client& client, tessarin_core::models::ChatId chat,
                                          std::string id, std::string text, std::int64_t at) {
  tessarin_core::models::XmppMessage message{.id = std::move(id), .chat_id = std::move(chat)};
  message.is_outgoing = true;
  message.send_status = tessarin_core::enums::SendStatus::Queued;
  message.timestamp_unix = at;
  message.msg_type = tessarin_core::enums::MessageType::Text;
  message.text = std::move(text);
  auto opening = tessarin_data::db::open();
  auto pool = co_await std::move(opening);
  // The pool stays in this frame until the insert has finished.
  if (!pool) co_return std::move(pool.error());
  auto inserting =
      tessarin_data::db::message::insert_message(*pool, client.account(), std::move(message));
  co_return co_await std::move(inserting);
}

// Returns the process status: 1 for a refused login, a session that does not appear or a bad
// target, otherwise 0. Failures of the contact, bookmark and history reads are printed and leave
// it at 0.
rt::Task<int> self_test_body(rt::Executor system, Credentials credentials,
                             tessarin_session::actor::ServerOverrides server,
                             std::optional<std::string> send_to) {
  auto bus = rt::start<events::EventBus>(system);
  auto session = rt::start<tessarin_session::actor::XmppActor>(system, bus, std::move(server));
  auto logger = rt::start<EventLogger>(system);
  // The logger subscribes before the login is sent, so that the events of signing in are printed
  // too.
  bus.do_send(events::SubscribeEvents<EventLogger>{logger});

  out("[SMOKE] logging in as " + credentials.jid + " ...\n");
  auto logging_in = session.send(session_messages::LoginProfile{
      .jid = credentials.jid, .password = std::move(credentials.password)});
  auto login = co_await std::move(logging_in);
  // Two different failures: here the actor gave no answer, while below it answered and turned the
  // login down.
  if (!login) {
    err("[SMOKE] LoginProfile mailbox error: " + login.error().to_string() + "\n");
    co_return 1;
  }
  if (!login->success) {
    err("[SMOKE] LoginProfile rejected: " + login->message + "\n");
    co_return 1;
  }
  out("[SMOKE] LoginProfile accepted\n");

  const rt::Instant deadline = rt::now() + kSessionWait;
  std::optional<Client> client;
  while (true) {
    // An accepted login does not yet mean a live session, hence the polling. The deadline is
    // tested before the session, so one that appears during the last sleep before the deadline
    // still counts as a timeout.
    if (rt::now() >= deadline) {
      err(fmt::format("[SMOKE] TIMEOUT: no active session after {}s\n", kSessionWait.count()));
      co_return 1;
    }
    if (auto live = Client::session()) {
      client.emplace(std::move(*live));
      break;
    }
    co_await rt::sleep(kSessionPoll);
  }
  out("[SMOKE] session established\n");
  // The listings below show what is there after this pause; no event is awaited to tell that the
  // data is complete.
  co_await rt::sleep(kAfterSignIn);

  auto contacts = print_contacts(*client);
  co_await std::move(contacts);
  auto bookmarks = print_bookmarks(*client);
  const std::vector<std::string> rooms = co_await std::move(bookmarks);
  auto room_messages = print_room_messages(*client, rooms);
  co_await std::move(room_messages);

  if (send_to) {
    // Checked only now, so a bad target ends the run with status 1 after the listings were
    // printed. A variable set to an empty string also comes this way, since environment returns it
    // as a value.
    const auto target = tessarin_core::models::ChatId::from_str(*send_to);
    if (!target) {
      err("SMOKE_SEND_TO is a JID\n");
      co_return 1;
    }
    // One id and one timestamp go into both the stored row and the command, so that the two
    // describe the same message; the id is also part of the text, which lets a person match the
    // echo.
    const auto local_id = tessarin_core::controller::LocalMessageId::from_unique("smoke");
    const std::string body = "smoketest hello " + local_id.str();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    out("\n[SMOKE] sending 1:1 to " + *send_to + " (origin-id " + local_id.str() +
        "); expect exactly ONE echo + no carbon dup\n");
    // The send flow sends stored rows only, as the send command of the chat view stores them
    // first: the message is stored as queued before it is handed to the session.
    auto storing = store_queued(*client, *target, local_id.str(), body, now);
    if (auto stored = co_await std::move(storing); !stored) {
      err("[SMOKE] storing the test message failed: " + stored.error().to_string() + "\n");
    }
    tessarin_core::controller::SendMessageCommand command{
        .chat_id = *target,
        .local_id = local_id,
        .content =
            tessarin_core::controller::OutgoingMessageContent{
                tessarin_core::controller::OutgoingMessageContent::Text{.text = body}},
        .timestamp = now};
    // do_send brings back no result, so the outcome shows only in what is printed during the pause
    // below.
    session.do_send(session_messages::SendMessage{std::move(command)});
    // The echo of the message and any duplicate arrive as event lines meanwhile.
    co_await rt::sleep(kAfterTestSend);
    out("[SMOKE] send test done\n");
  }

  out("\n[SMOKE] done\n");
  co_return 0;
}

}  // namespace

// Tries the event kinds that carry details worth showing and returns at the first match.
std::string event_line(const events::AppEvent& event) {
  if (const auto* changed = event.get_if<events::ConnectionChanged>()) {
    return "ConnectionChanged { connected: " + yes_no(changed->connected) +
           ", jid: " + changed->jid + " }";
  }
  if (const auto* ready = event.get_if<events::ProfileReady>()) {
    return "ProfileReady { resumed: " + yes_no(ready->resumed) + " }";
  }
  if (const auto* received = event.get_if<events::MessageReceived>()) {
    return "MessageReceived(" + received->message.chat_id.str() + ")";
  }
  if (const auto* updated = event.get_if<events::ChatUpdated>()) {
    return "ChatUpdated(" + updated->chat.id.str() + ")";
  }
  if (const auto* started = event.get_if<events::SyncStarted>()) {
    return "SyncStarted(" + std::string(tessarin_core::enums::variant_name(started->sync_type)) +
           ")";
  }
  if (const auto* finished = event.get_if<events::SyncFinished>()) {
    return "SyncFinished(" + std::string(tessarin_core::enums::variant_name(finished->sync_type)) +
           ")";
  }
  if (const auto* reset = event.get_if<events::ChatListReset>()) {
    return fmt::format("ChatListReset({} chats)", reset->chats.size());
  }
  // Other kinds still get a line, made of their bare name, so a new event needs no change here.
  return std::string(event.name());
}

void EventLogger::handle(events::EventReceived m, Context&) {
  out("[EVENT] " + event_line(*m.event) + "\n");
}

void run() {
  init_console_logger();
  auto jid = environment("SMOKE_JID");
  auto password = environment("SMOKE_PW");
  if (!jid || jid->empty() || !password || password->empty()) {
    err("smoketest: set SMOKE_JID and SMOKE_PW\n");
    std::exit(2);
  }
  bool malformed = false;
  auto server = server_from_environment(malformed);
  if (malformed) {
    err("smoketest: SMOKE_SERVER is host:port\n");
    std::exit(2);
  }
  std::promise<int> status;
  std::future<int> ended = status.get_future();
  // The system thread runs the bus, the session and the logger; it ends with the process.
  auto* system = new rt::Arbiter("smoke-system");
  // The lambda captures nothing and takes its values as parameters, because a coroutine keeps its
  // own copies of by-value parameters, while captures stay in the lambda object.
  auto whole = [](rt::Executor executor, Credentials credentials,
                  tessarin_session::actor::ServerOverrides server,
                  std::optional<std::string> send_to, std::promise<int> status) -> rt::Task<void> {
    auto running = self_test_body(std::move(executor), std::move(credentials), std::move(server),
                                  std::move(send_to));
    status.set_value(co_await std::move(running));
  };
  rt::spawn(system->executor(),
            whole(system->executor(), Credentials{std::move(*jid), std::move(*password)},
                  server.value_or(tessarin_session::actor::ServerOverrides{}),
                  environment("SMOKE_SEND_TO"), std::move(status)));
  // Blocks this thread until the script has set its status. std::exit does not unwind this
  // function's locals.
  std::exit(ended.get());
}

}  // namespace tessarin_app::smoketest
