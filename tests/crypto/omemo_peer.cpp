#include "omemo_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tessarin_test::omemo_peer {

namespace {

// How long a peer may take to end after its input ends and it is told to stop.
constexpr int kPeerEndLimitMs = 10000;

// One Python process per test process loads the peer's modules once and forks a peer for each
// connection to its socket, so that a peer starts without loading them again (most of the time
// and processor a peer's start took). It ends when the test process closes its input.
class PeerForkServer {
 public:
  static const PeerForkServer& instance() {
    static const PeerForkServer server;
    return server;
  }

  // A stream socket connected to a new peer.
  int connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("omemo peer: socket failed");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
      ::close(fd);
      throw std::runtime_error("omemo peer: the fork server does not answer; see " +
                               (directory_ / "server.log").string());
    }
    return fd;
  }

  PeerForkServer(const PeerForkServer&) = delete;
  PeerForkServer& operator=(const PeerForkServer&) = delete;

 private:
  PeerForkServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-omemo-XXXXXX");
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("omemo peer: mkdtemp failed");
    directory_ = pattern;
    const std::string socket_path = (directory_ / "peers.sock").string();
    if (socket_path.size() >= sizeof address_.sun_path) {
      throw std::runtime_error("omemo peer: socket path too long: " + socket_path);
    }
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, socket_path.c_str(), socket_path.size() + 1);

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("omemo peer: pipe failed");
    }
    const std::string log = (directory_ / "server.log").string();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("omemo peer: fork failed");
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int sink = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (sink >= 0) dup2(sink, 2);
      execl("/usr/bin/python3", "python3", TESSARIN_OMEMO_PEER_SCRIPT, "--fork-server",
            socket_path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    FILE* from_server = fdopen(out[0], "r");
    char line[64] = {};
    const bool ready = fgets(line, sizeof line, from_server) && std::strcmp(line, "ready\n") == 0;
    fclose(from_server);
    if (!ready) throw std::runtime_error("omemo peer: the fork server did not start; see " + log);
  }

  ~PeerForkServer() {
    close(input_);  // the server ends with its input
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::filesystem::path directory_;
  sockaddr_un address_{};
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace

OmemoPeer::OmemoPeer(std::filesystem::path log) : log_(std::move(log)) {
  const int fd = PeerForkServer::instance().connect();
  const int writing = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (writing < 0) {
    close(fd);
    throw std::runtime_error("omemo peer: dup failed");
  }
  to_peer_ = fdopen(writing, "w");
  from_peer_ = fdopen(fd, "r");
  // The first line tells the peer where its diagnostics go; it answers with its process id.
  const nlohmann::json started = request_raw(log_.string());
  pid_ = started.at("pid").get<pid_t>();
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

OmemoPeer::~OmemoPeer() {
  if (to_peer_) fclose(to_peer_);  // end of input: the peer exits
  if (from_peer_) fclose(from_peer_);
  if (pidfd_ >= 0) {
    pollfd ended{.fd = pidfd_, .events = POLLIN, .revents = 0};
    if (poll(&ended, 1, 0) == 0) {
      syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0);
      poll(&ended, 1, kPeerEndLimitMs);
    }
    close(pidfd_);
  }
}

nlohmann::json OmemoPeer::request(const nlohmann::json& message) {
  auto reply = request_raw(message.dump());
  if (reply.contains("error")) {
    throw std::runtime_error(failure("omemo peer: " + reply["error"].get<std::string>()));
  }
  return reply;
}

nlohmann::json OmemoPeer::request_raw(const std::string& text) {
  const std::string line = text + "\n";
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
  return nlohmann::json::parse(answer);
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
