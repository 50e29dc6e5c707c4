#pragma once

// The independent OMEMO peer (tests/fixtures/omemo_peer/omemo_peer.py) as a child process:
// one JSON request per line in, one JSON answer per line out.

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
  std::string failure(const std::string& what) const;

  std::filesystem::path log_;
  pid_t pid_ = -1;
  FILE* to_peer_ = nullptr;
  FILE* from_peer_ = nullptr;
};

}  // namespace tessarin_test::omemo_peer
