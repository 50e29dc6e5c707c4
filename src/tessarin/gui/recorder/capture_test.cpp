// The capture loop on given samples: levels, durations, the WAV file and its sizes, the deletes
// of cancelled and failed recordings, and a write that fails.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tessarin/gui/recorder/capture.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"

namespace {
namespace capture_test {

using namespace tessarin::gui::recorder;

// Serves the given chunks (each one sample repeated 1600 times), then asks to stop.
class GivenSamples final : public SampleSource {
 public:
  // With fail_after set, the stop flag is never raised, so the read after the last chunk fails
  // with "boom" instead.
  GivenSamples(std::vector<std::int16_t> chunks, SharedFlag stop, bool fail_after = false)
      : chunks_(std::move(chunks)), stop_(std::move(stop)), fail_after_(fail_after) {}

  base::Result<void> read(std::span<std::uint8_t> buffer) override {
    if (next_ == chunks_.size()) return base::fail("boom");
    // Going through the unsigned type keeps the bit pattern of negative samples: -32768 becomes
    // 0x8000 and is stored as 00 80.
    auto value = static_cast<std::uint16_t>(chunks_[next_++]);
    for (std::size_t i = 0; i + 1 < buffer.size(); i += 2) {
      buffer[i] = static_cast<std::uint8_t>(value & 0xff);
      buffer[i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    // The flag is raised while the last chunk is being served. The capture checks it only before
    // the next read, so this chunk is still written and reported.
    if (next_ == chunks_.size() && !fail_after_) stop_->store(true);
    return {};
  }

 private:
  std::vector<std::int16_t> chunks_;
  SharedFlag stop_;
  bool fail_after_;
  std::size_t next_ = 0;
};

// What one run left behind: its events in the order they were posted, and the path it was told to
// record to.
struct CaptureRun {
  std::vector<RecorderEvent> events;
  std::filesystem::path path;
};

// Runs a whole capture on the calling thread, so all events are in the result on return and the
// lambdas may hold references to locals. Both flags are set before the run starts; the path is a
// fresh one from the cache unless the test gives its own.
CaptureRun capture(std::vector<std::int16_t> chunks, bool stop_first = false, bool cancel = false,
                   bool fail_read = false, std::filesystem::path path = generate_recording_path()) {
  CaptureRun run{.path = path};
  RecordingHandle handle = RecordingHandle::create();
  handle.stop->store(stop_first);
  handle.cancel->store(cancel);
  SourceOpener opener = [&]() -> base::Result<std::unique_ptr<SampleSource>> {
    return std::unique_ptr<SampleSource>(new GivenSamples(chunks, handle.stop, fail_read));
  };
  run_capture({.path = path,
               .stop = handle.stop,
               .cancel = handle.cancel,
               .post = [&](RecorderEvent event) { run.events.push_back(std::move(event)); }},
              opener);
  return run;
}

// Reads a little-endian number as the WAV header stores it: 24 00 00 00 gives 36. The caller makes
// sure that four bytes follow the offset.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// A file that cannot be opened gives an empty string, which the size checks in the tests then
// catch.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// In a child process: a file size limit makes the third chunk's write fail.
[[noreturn]] void capture_past_a_size_limit() {
  // By default this signal ends the process when the limit is passed; ignored, it lets the write
  // return an error that the capture can report.
  std::signal(SIGXFSZ, SIG_IGN);
  // 44 header bytes and two chunks of 3200 make 6444 bytes, so the third chunk is the first that
  // does not fit.
  rlimit limit{.rlim_cur = 44 + 2 * 3200, .rlim_max = RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &limit);
  CaptureRun run = capture(std::vector<std::int16_t>(10, 3));
  const auto* failed = std::get_if<RecordingFailed>(&run.events.back());
  // Three events are expected: a level update for each of the two chunks that fitted, then the
  // failure.
  bool ok = failed && failed->message.starts_with("Failed while writing WAV data: ") &&
            !std::filesystem::exists(run.path) && run.events.size() == 3;
  // The exit code carries the verdict to the parent process, which checks it through EXPECT_EXIT.
  std::exit(ok ? 0 : 1);
}

// The directories are a fixture member, so they are set up before each test body and torn down
// after it.
class CaptureTest : public ::testing::Test {
 protected:
  tessarin_core::test_support::XdgDirs dirs;
};

TEST_F(CaptureTest, LevelsAndDurationsFollowTheChunks) {
  struct Case {
    std::vector<std::int16_t> chunks;
    std::vector<float> levels;
  };
  // The levels are the peak over 32768, so 16384 gives 0.5 and only -32768 reaches 1.0; the second
  // case also shows that a level falls again with a quieter chunk.
  const std::vector<Case> cases{
      {{-32768}, {1.0F}},
      {{32767, 16384, 0}, {32767.0F / 32768.0F, 0.5F, 0.0F}},
      {{-16384, 100}, {0.5F, 100.0F / 32768.0F}},
  };
  for (const Case& c : cases) {
    CaptureRun run = capture(c.chunks);
    // One update for each chunk and one closing event.
    ASSERT_EQ(run.events.size(), c.levels.size() + 1);
    for (std::size_t i = 0; i < c.levels.size(); ++i) {
      const auto& update = std::get<LevelUpdate>(run.events[i]);
      EXPECT_FLOAT_EQ(update.level, c.levels[i]);
      EXPECT_EQ(update.duration_ms, 100 * (i + 1));
    }
    EXPECT_EQ(std::get<RecordingFinished>(run.events.back()).path, run.path.string());
  }
}

TEST_F(CaptureTest, TwentyFiveChunksMakeTwoAndAHalfSecondsOfWav) {
  CaptureRun run = capture(std::vector<std::int16_t>(25, 7));
  ASSERT_EQ(run.events.size(), 26u);
  // Index 24 is the last of the 25 updates, at 25 * 100 ms; index 25 is the closing event.
  EXPECT_EQ(std::get<LevelUpdate>(run.events[24]).duration_ms, 2500u);
  std::string bytes = file_bytes(run.path);
  std::uint32_t data = 25 * 3200;
  // 25 chunks of 3200 bytes are 80000 bytes of samples, 80044 with the header.
  ASSERT_EQ(bytes.size(), 44 + data);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first eight bytes: 80044 - 8 = 80036.
  EXPECT_EQ(u32_at(bytes, 4), data + 36);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(bytes, 16), 16u);
  EXPECT_EQ(u32_at(bytes, 20), 0x00010001u);  // PCM, one channel
  EXPECT_EQ(u32_at(bytes, 24), 16000u);
  // Bytes per second: 16000 samples of two bytes each.
  EXPECT_EQ(u32_at(bytes, 28), 32000u);
  EXPECT_EQ(u32_at(bytes, 32), 0x00100002u);  // block align 2, 16 bits
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32_at(bytes, 40), data);
  // The first sample is 7, stored as 07 00, so its low byte follows the header directly.
  EXPECT_EQ(bytes[44], 7);
}

TEST_F(CaptureTest, AStopBeforeTheFirstReadLeavesAHeaderOnlyAndStillFinishes) {
  // With stop already set the loop body never runs, so the source is opened but not read and no
  // level is posted.
  CaptureRun run = capture({1000}, /*stop_first=*/true);
  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RecordingFinished>(run.events[0]));
  std::string bytes = file_bytes(run.path);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(u32_at(bytes, 4), 36u);
  EXPECT_EQ(u32_at(bytes, 40), 0u);
}

TEST_F(CaptureTest, CancelledAndFailedCapturesLeaveNoFile) {
  // Cancel is set from the start, yet both chunks are recorded until the source raises stop; only
  // then is the flag looked at and the file removed.
  CaptureRun cancelled = capture({5, 5}, false, /*cancel=*/true);
  EXPECT_TRUE(std::holds_alternative<RecordingCancelled>(cancelled.events.back()));
  EXPECT_FALSE(std::filesystem::exists(cancelled.path));

  // The first chunk succeeds and the second read fails, so there is a partly written file to
  // delete.
  CaptureRun failed = capture({5}, false, false, /*fail_read=*/true);
  ASSERT_TRUE(std::holds_alternative<RecordingFailed>(failed.events.back()));
  EXPECT_EQ(std::get<RecordingFailed>(failed.events.back()).message,
            "Could not read from microphone: boom");
  EXPECT_FALSE(std::filesystem::exists(failed.path));

  // A bare file name has no parent path, which ends the capture before a file is created.
  CaptureRun parentless = capture({5}, false, false, false, "voice.wav");
  EXPECT_EQ(std::get<RecordingFailed>(parentless.events.back()).message,
            "Recording path has no parent directory");

  // Built by hand because capture always hands over an opener that succeeds. The failure comes
  // before the directory and the file are made and is the only event.
  std::vector<RecorderEvent> events;
  RecordingHandle handle = RecordingHandle::create();
  std::filesystem::path path = generate_recording_path();
  run_capture({.path = path,
               .stop = handle.stop,
               .cancel = handle.cancel,
               .post = [&](RecorderEvent e) { events.push_back(std::move(e)); }},
              []() -> base::Result<std::unique_ptr<SampleSource>> { return base::fail("no mic"); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<RecordingFailed>(events[0]).message, "Could not open microphone: no mic");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(CaptureTest, AWriteThatFailsEndsTheCaptureWithoutAFile) {
  // Run in a child process, because the size limit and the ignored signal apply to the whole
  // process.
  EXPECT_EXIT(capture_past_a_size_limit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CaptureTest, GeneratedPathsAreUniqueAndDeletesStayInTheAudioCache) {
  std::set<std::filesystem::path> paths;
  // The calls can fall into the same millisecond; the sequence number still keeps the names
  // distinct.
  for (int i = 0; i < 5; ++i) paths.insert(generate_recording_path());
  EXPECT_EQ(paths.size(), 5u);
  for (const auto& path : paths) {
    EXPECT_TRUE(tessarin_core::paths::is_outgoing_audio_cache_file(path));
    EXPECT_TRUE(path.filename().string().starts_with("voice-"));
  }
  // This file lies outside the audio cache, so delete_recording has to leave it in place.
  std::filesystem::path outside = dirs / "keep.wav";
  std::ofstream(outside) << "x";
  delete_recording(outside);
  EXPECT_TRUE(std::filesystem::exists(outside));
  delete_recording(*paths.begin());  // missing: no error
}

}  // namespace capture_test
}  // namespace
