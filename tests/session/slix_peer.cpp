/*
 * Drives an XMPP client in a child Python process, with one directory carrying all traffic between
 * the two. Commands go out as JSON files under control, and the child's reports come back in
 * events.jsonl, which is read afresh on each poll. Sending only leaves a command behind, so a
 * caller that needs its effect waits for a matching event. The object holding the process id stops
 * the child when destroyed.
 */
#include "slix_peer.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "fixtures/process/process.hpp"
#include "test_dir.hpp"

namespace tessarin_test::session {

base::Result<SlixPeer> SlixPeer::start(std::string jid, std::string password, const Prosody& server,
                                       const std::filesystem::path& dir,
                                       const nlohmann::json& options) {
  // Also creates dir itself, which must exist before the child's output file is opened there.
  std::filesystem::create_directories(dir / "control");
  auto pid =
      process::spawn({"/usr/bin/python3", (test_dir() / "slix_peer.py").string(), std::move(jid),
                      std::move(password), std::string(server.address()),
                      std::to_string(server.ports().c2s), server.ca_file().string(),
                      (dir / "control").string(), (dir / "events.jsonl").string(), options.dump()},
                     dir / "output.txt");
  if (!pid) return std::move(pid.error());
  return SlixPeer(*pid, dir);
}

// A throw after a successful start still ends the child, because the local result is destroyed on
// the way out.
SlixPeer SlixPeer::online(std::string_view user, std::string_view password, const Prosody& server,
                          const std::filesystem::path& dir, const nlohmann::json& options) {
  auto started = start(std::string(user) + "@" + std::string(server.domain()),
                       std::string(password), server, dir, options);
  if (!started) throw std::runtime_error(started.error().to_string());
  if (auto up = started->wait_online(); !up) throw std::runtime_error(up.error().to_string());
  return std::move(*started);
}

SlixPeer::~SlixPeer() {
  // A moved-from peer holds -1 and must not stop the process its successor owns.
  if (pid_ > 0) process::stop(pid_, std::chrono::seconds(5));
}

// The command counter goes along, since numbering from 0 again would reuse names such as cmd-0.
SlixPeer::SlixPeer(SlixPeer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      dir_(std::move(other.dir_)),
      next_command_(other.next_command_) {}

std::vector<nlohmann::json> SlixPeer::events() const {
  std::vector<nlohmann::json> events;
  // Until the file exists the stream fails to open, and the result is empty rather than an error.
  std::ifstream in(dir_ / "events.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    // A line still being written is read next time.
    if (event.is_discarded()) break;
    events.push_back(std::move(event));
  }
  return events;
}

std::string SlixPeer::output() const {
  return process::read_text_file(dir_ / "output.txt");
}

base::Result<void> SlixPeer::wait_for(
    const std::function<bool(const std::vector<nlohmann::json>&)>& condition,
    std::chrono::milliseconds limit) {
  // Each poll passes the whole history, so an event from before the wait can already meet the
  // condition.
  if (process::wait_for(limit, [&] { return condition(events()); })) return base::ok();
  return base::fail("the peer did not get there in time; its output:\n" + output());
}

// Written as cmd-0.tmp, then renamed to cmd-0, so the final name never shows half a command. The
// temporary stream closes at the end of its statement, before the rename.
void SlixPeer::command(const nlohmann::json& command) {
  const auto name = "cmd-" + std::to_string(next_command_++);
  const auto written = dir_ / "control" / (name + ".tmp");
  std::ofstream(written) << command.dump();
  std::filesystem::rename(written, dir_ / "control" / name);
}

void SlixPeer::send_chat(const std::string& to, const std::vector<std::string>& bodies) {
  command({{"op", "send"}, {"to", to}, {"bodies", bodies}});
}

void SlixPeer::send_raw(const std::vector<std::string>& stanzas) {
  command({{"op", "raw"}, {"stanzas", stanzas}});
}

// The presence goes first because entering creates the room and makes the peer its owner; the
// empty submitted form then accepts the default settings and unlocks it.
base::Result<void> SlixPeer::open_room(const std::string& room, const std::string& nick) {
  const std::string occupant = room + "/" + nick;
  send_raw(
      {"<presence to='" + occupant + "'><x xmlns='http://jabber.org/protocol/muc'/></presence>",
       "<iq type='set' to='" + room +
           "' id='cfg'><query xmlns='http://jabber.org/protocol/muc#owner'><x"
           " xmlns='jabber:x:data' type='submit'/></query></iq>"});
  return wait_for([&](const auto& events) {
    for (const auto& e : events) {
      if (e["event"] == "presence" && e["from"] == occupant) return true;
    }
    return false;
  });
}

base::Result<void> SlixPeer::show_real_jids(const std::string& room) {
  ask("<iq type='set' to='" + room +
      "' id='whois'><query xmlns='http://jabber.org/protocol/muc#owner'><x"
      " xmlns='jabber:x:data' type='submit'><field var='FORM_TYPE'><value>"
      "http://jabber.org/protocol/muc#roomconfig</value></field><field"
      " var='muc#roomconfig_whois'><value>anyone</value></field></x></query></iq>");
  return wait_for([](const auto& events) {
    return std::ranges::any_of(
        events, [](const auto& e) { return e["event"] == "iq" && e["type"] == "result"; });
  });
}

void SlixPeer::ask(const std::string& iq) {
  command({{"op", "iq"}, {"stanza", iq}});
}

void SlixPeer::subscribe(const std::string& to) {
  command({{"op", "subscribe"}, {"to", to}});
}

void SlixPeer::quit() {
  command({{"op", "quit"}});
}

}  // namespace tessarin_test::session
