#pragma once

// An independent XMPP client for the session's tests: slixmpp (Debian's python3-slixmpp) run
// by /usr/bin/python3 as a child process, driven through command files, reporting what it
// received as JSON lines (slix_peer.py).
//
//   auto peer = SlixPeer::start("bob@localhost", "pw", server, work_dir);
//   ASSERT_TRUE(peer->wait_online());
//   peer->send_chat("alice@localhost", {"m1", "m2"});
//   peer->wait_for([](const auto& events) { ... });

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "fixtures/prosody/prosody.hpp"

namespace tessarin_test::session {

class SlixPeer {
 public:
  // `options` as slix_peer.py reads them (a JSON object).
  static base::Result<SlixPeer> start(std::string jid, std::string password, const Prosody& server,
                                      const std::filesystem::path& dir,
                                      const nlohmann::json& options = nlohmann::json::object());
  // Starts the peer as `user` of the server's domain and waits until it is online; throws with
  // its output when it does not get there.
  static SlixPeer online(std::string_view user, std::string_view password, const Prosody& server,
                         const std::filesystem::path& dir,
                         const nlohmann::json& options = nlohmann::json::object());
  ~SlixPeer();
  SlixPeer(SlixPeer&& other) noexcept;
  SlixPeer& operator=(SlixPeer&&) = delete;

  // Every event it wrote so far, in order.
  std::vector<nlohmann::json> events() const;
  // Waits until its events satisfy `condition`; an error with its output when they do not in
  // time.
  base::Result<void> wait_for(
      const std::function<bool(const std::vector<nlohmann::json>&)>& condition,
      std::chrono::milliseconds limit = std::chrono::seconds(60));
  base::Result<void> wait_online() {
    return wait_for([](const auto& events) {
      for (const auto& e : events) {
        if (e["event"] == "online") return true;
      }
      return false;
    });
  }

  void send_chat(const std::string& to, const std::vector<std::string>& bodies);
  // Stanzas as XML text (the stream's namespace is the default), in order.
  void send_raw(const std::vector<std::string>& stanzas);
  // Enters `room` as `nick`, creating it as an instant room, and waits for its own presence
  // there.
  base::Result<void> open_room(const std::string& room, const std::string& nick);
  // As the owner of `room`, has it show every occupant's real JID to everyone, and waits for
  // the room's answer.
  base::Result<void> show_real_jids(const std::string& room);
  // An IQ as XML text with the stream's namespace and its own id; the answer comes as an
  // {"event": "iq"} record.
  void ask(const std::string& iq);
  void subscribe(const std::string& to);
  void quit();

 private:
  SlixPeer(pid_t pid, std::filesystem::path dir) : pid_(pid), dir_(std::move(dir)) {}
  void command(const nlohmann::json& command);
  std::string output() const;

  pid_t pid_ = -1;
  std::filesystem::path dir_;
  int next_command_ = 0;
};

}  // namespace tessarin_test::session
