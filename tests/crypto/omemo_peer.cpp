#include "omemo_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessarin_test::omemo_peer {

OmemoPeer::OmemoPeer(std::filesystem::path log) : log_(std::move(log)) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int sink = log_.empty() ? open("/dev/null", O_WRONLY)
                                  : open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (sink >= 0) dup2(sink, 2);
    execl("/usr/bin/python3", "python3", TESSARIN_OMEMO_PEER_SCRIPT, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  to_peer_ = fdopen(in[1], "w");
  from_peer_ = fdopen(out[0], "r");
}

OmemoPeer::~OmemoPeer() {
  if (to_peer_) fclose(to_peer_);  // end of input: the peer exits
  if (from_peer_) fclose(from_peer_);
  if (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status, 0);
    }
  }
}

nlohmann::json OmemoPeer::request(const nlohmann::json& message) {
  const std::string line = message.dump() + "\n";
  if (fputs(line.c_str(), to_peer_) < 0 || fflush(to_peer_) != 0) {
    throw std::runtime_error(failure("omemo peer input closed"));
  }
  std::string answer;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, from_peer_) != nullptr) {
    answer += buffer;
    if (!answer.empty() && answer.back() == '\n') break;
  }
  if (answer.empty()) throw std::runtime_error(failure("omemo peer ended"));
  auto reply = nlohmann::json::parse(answer);
  if (reply.contains("error")) {
    throw std::runtime_error(failure("omemo peer: " + reply["error"].get<std::string>()));
  }
  return reply;
}

std::string OmemoPeer::failure(const std::string& what) const {
  if (log_.empty()) return what;
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  std::string log = text.str();
  constexpr std::size_t kTail = 4000;
  if (log.size() > kTail) log = log.substr(log.size() - kTail);
  return what + "\n--- peer log (end) ---\n" + log;
}

}  // namespace tessarin_test::omemo_peer
