#pragma once

// The independent OMEMO peer (tests/fixtures/omemo_peer/omemo_peer.py) as a process of its own,
// forked by one server process per test process that loaded the peer's modules once: one JSON
// request per line in, one JSON answer per line out, over a Unix socket.

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tessarin_test::omemo_peer {

class OmemoPeer {
 public:
  // The peer's diagnostics go to `log` when given (and end the text of a failed request),
  // else nowhere.
  explicit OmemoPeer(std::filesystem::path log = {});
  OmemoPeer(const OmemoPeer&) = delete;
  OmemoPeer& operator=(const OmemoPeer&) = delete;
  ~OmemoPeer();

  // The answer; throws when the peer fails or answers with an error.
  nlohmann::json request(const nlohmann::json& message);

 private:
  // One line out, the answer's line parsed; throws when the peer ended.
  nlohmann::json request_raw(const std::string& text);
  std::string failure(const std::string& what) const;

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int pidfd_ = -1;  // the peer is not our child: its end is watched through this
  FILE* to_peer_ = nullptr;
  FILE* from_peer_ = nullptr;
};

}  // namespace tessarin_test::omemo_peer
