// The voice recorder object on the GUI thread: its refusals, and whole recordings from a private
// PulseAudio daemon whose default source is a sine of half the full scale.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QVariant>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "bridge_env.hpp"
#include "fixtures/process/process.hpp"
#include "tessarin/gui/recorder.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"

namespace tessarin_test::bridge {
namespace {
namespace recorder_test {

using tessarin::gui::TessarinRecorder;

// Runs the recorder object on the GUI thread against the sound server named by PULSE_SERVER, and
// checks its state, its signals and the WAV file it leaves. PrivatePulse starts a daemon and
// points that variable at it, so it has to exist before a recording starts. Refusals and the
// recording flag show as soon as the call returns, while sound, completion and connection errors
// arrive through the event loop and are awaited with pump_until. The variable is shared by the
// whole process, so it is unset again after use.
std::unique_ptr<TessarinRecorder> connected_recorder() {
  auto recorder = std::make_unique<TessarinRecorder>();
  recorder->setProperty("registry", QVariant::fromValue<QObject*>(&registry()));
  EXPECT_TRUE(pump_until([&] { return recorder->ready(); }));
  return recorder;
}

// Connecting proves that a server is listening, which the mere presence of the socket file would
// not. A missing path just makes connect fail, so this can be polled from the start.
bool socket_accepts(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  // At most one byte less than the field is copied, so the zeroed structure keeps its terminating
  // null.
  text.copy(address.sun_path, sizeof(address.sun_path) - 1);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// A private sound server: a sine source at 16 kHz is the default source, reached through
// PULSE_SERVER while it lives.
class PrivatePulse {
 public:
  PrivatePulse() {
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before the daemon reads it.
    std::ofstream(dir_ / "server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_.string()
        << "\n"
        << "load-module module-sine-source rate=16000 source_name=sine\n"
        << "set-default-source sine\n";
    // HOME and XDG_RUNTIME_DIR point into the temporary directory and -n skips the default script,
    // which keeps the user's own sound setup out of the test. The negative idle time keeps the
    // daemon running while no client is connected.
    auto started = tessarin_test::process::spawn(
        {"env", "HOME=" + dir_.path().string(), "XDG_RUNTIME_DIR=" + dir_.path().string(),
         "pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no",
         "--exit-idle-time=-1", "--use-pid-file=no"},
        dir_ / "server.log");
    // After a failed spawn pid_ stays -1 and up_ stays false, so the destructor stops nothing and
    // the test fails on up().
    if (!started) return;
    pid_ = *started;
    up_ = tessarin_test::process::wait_for(std::chrono::seconds(20),
                                           [&] { return socket_accepts(socket_); });
    setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
  }
  ~PrivatePulse() {
    unsetenv("PULSE_SERVER");
    // The server is stopped in the destructor body, before the members, and with them its
    // directory, are destroyed.
    if (pid_ > 0) tessarin_test::process::stop(pid_, std::chrono::seconds(5));
  }
  bool up() const { return up_; }
  std::string log() const { return tessarin_test::process::read_text_file(dir_ / "server.log"); }

 private:
  // Must stay declared ahead of socket_, whose initialiser uses it.
  tessarin_core::test_support::TempDir dir_;
  std::filesystem::path socket_ = dir_ / "native";
  pid_t pid_ = -1;
  bool up_ = false;
};

// Reads four bytes as a little-endian number, starting from the highest: 80 25 00 00 in hex gives
// 0x2580, or 9600. The cast to unsigned char keeps bytes above 0x7F from being sign-extended. The
// caller makes sure that at + 3 is inside the string.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(Recorder, RefusesBeforeItIsConnectedAndOutsideTheAudioCache) {
  TessarinRecorder unconnected;
  unconnected.start();
  EXPECT_EQ(unconnected.errorString(), "Audio recorder is not ready");
  EXPECT_FALSE(unconnected.recording());

  auto recorder = connected_recorder();
  QString audio = QString::fromStdString(tessarin_core::paths::outgoing_audio_cache_dir().string());
  // In turn: a directory outside the cache, a wrong extension, a URL with no path, and a
  // subdirectory of the cache. All four give the same message.
  for (const QString& path : {QStringLiteral("/tmp/voice.wav"), audio + "/voice.mp3",
                              QStringLiteral("file://"), audio + "/sub/voice.wav"}) {
    // Cleared each round, so that a message left by the previous path cannot pass for this one's.
    recorder->write_error_string(QString());
    recorder->startRecording(path);
    EXPECT_EQ(recorder->errorString(), "Recording path must be inside Tessarin's audio cache")
        << path.toStdString();
    EXPECT_FALSE(recorder->recording());
  }
  // Stopping or clearing while idle touches nothing on disk.
  recorder->stop();
  recorder->clearOutput();
  EXPECT_FALSE(recorder->readyToSend());
}

TEST(Recorder, RecordsTheDefaultSourceIntoAWavFile) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.up()) << pulse.log();
  auto recorder = connected_recorder();
  QString path = QString::fromStdString(
      (tessarin_core::paths::outgoing_audio_cache_dir() / "voice-test.wav").string());
  QSignalSpy ready(recorder.get(), &TessarinRecorder::recordingReady);
  recorder->startRecording("file://" + path);
  EXPECT_TRUE(recorder->recording());
  // The path was given as a file URL and is reported back as a plain path.
  EXPECT_EQ(recorder->outputFile(), path);
  // A second start while recording changes nothing.
  QSignalSpy file_changes(recorder.get(), &TessarinRecorder::outputFileChanged);
  recorder->start();
  EXPECT_EQ(file_changes.count(), 0);

  ASSERT_TRUE(pump_until([&] { return recorder->duration() >= 300; }));
  // The source is a sine at half the full scale, so its peak level is 0.5.
  EXPECT_NEAR(recorder->level(), 0.5, 0.01);
  // The duration advances in steps of 100 ms, matching the 3200-byte blocks checked in the file
  // below.
  EXPECT_EQ(recorder->duration() % 100, 0);
  recorder->stop();
  ASSERT_TRUE(pump_until([&] { return ready.count() == 1; }));
  EXPECT_FALSE(recorder->recording());
  EXPECT_TRUE(recorder->readyToSend());
  EXPECT_EQ(recorder->level(), 0.0F);
  EXPECT_EQ(recorder->errorString(), "");

  std::ifstream in(path.toStdString(), std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(bytes.size(), 44u);
  // The header takes 44 bytes and the rest is sound, at 32 bytes per millisecond; 3200 bytes are
  // thus 100 ms.
  std::uint32_t data = static_cast<std::uint32_t>(bytes.size() - 44);
  EXPECT_EQ(data % 3200, 0u);
  // The RIFF size leaves out its own first 8 bytes, so it is the data plus 36: 300 ms of sound
  // give 9600 and 9636.
  EXPECT_EQ(u32_at(bytes, 4), data + 36);
  EXPECT_EQ(u32_at(bytes, 40), data);
  // The file may hold more sound than the duration last shown, but never less.
  EXPECT_GE(static_cast<qlonglong>(data / 32), recorder->duration());

  // Clearing the finished recording deletes it.
  recorder->clearOutput();
  EXPECT_FALSE(std::filesystem::exists(path.toStdString()));
  EXPECT_EQ(recorder->outputFile(), "");
  EXPECT_EQ(recorder->duration(), 0);
}

TEST(Recorder, AnUnreachableServerLeavesNoFile) {
  tessarin_core::test_support::TempDir nowhere;
  // Nothing ever listens at this path. It is set before the recorder is made, so the recording
  // cannot reach another server.
  setenv("PULSE_SERVER", ("unix:" + (nowhere / "none").string()).c_str(), 1);
  auto recorder = connected_recorder();
  recorder->start();
  // The path is kept now because the failure empties outputFile(), and the last check still needs
  // it.
  QString path = recorder->outputFile();
  ASSERT_TRUE(pump_until([&] { return !recorder->recording(); }));
  unsetenv("PULSE_SERVER");
  EXPECT_EQ(recorder->errorString(), "Could not open microphone: Connection refused");
  EXPECT_EQ(recorder->outputFile(), "");
  EXPECT_FALSE(std::filesystem::exists(path.toStdString()));
}

}  // namespace recorder_test
}  // namespace
}  // namespace tessarin_test::bridge
