#pragma once

// The voice recorder's capture: a thread of its own reads 100 ms chunks of 16 kHz mono 16-bit
// samples from a sample source (the default PulseAudio source through the simple API), writes
// them to a WAV file (libsndfile, PCM 16) and posts the input level and the elapsed time after
// every chunk. Two shared atomic flags, stop and cancel, are its only link back: the GUI thread
// sets them, the capture reads them. Part of the module tessarin::gui::recorder.
//
//   RecordingHandle handle = RecordingHandle::create();
//   start_capture_thread({.path = path, .stop = handle.stop, .cancel = handle.cancel,
//                         .post = [actor](RecorderEvent e) { actor.do_send(...); }});
//   handle.stop->store(true);     // finish: RecordingFinished with the path
//
// The capture ends with exactly one of RecordingFinished, RecordingCancelled or RecordingFailed;
// a cancelled or failed recording's file is deleted first.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace tessarin::gui::recorder {

inline constexpr std::string_view kRecorderTarget = "tessarin::gui::recorder";
inline constexpr std::size_t kChunkBytes = 3200;
inline constexpr std::uint32_t kSampleRate = 16000;

struct LevelUpdate {
  float level = 0.0F;
  std::uint64_t duration_ms = 0;
};
struct RecordingFinished {
  std::string path;
};
struct RecordingCancelled {};
struct RecordingFailed {
  std::string message;
};
using RecorderEvent =
    std::variant<LevelUpdate, RecordingFinished, RecordingCancelled, RecordingFailed>;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct RecordingHandle {
  SharedFlag stop;
  SharedFlag cancel;
  static RecordingHandle create();
};

// Where the samples come from: fills the whole buffer with little-endian 16-bit samples or fails
// with the source's error text.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual base::Result<void> read(std::span<std::uint8_t> buffer) = 0;
};

// Opens a source; fails with the source's error text.
using SourceOpener = std::function<base::Result<std::unique_ptr<SampleSource>>()>;

// The default PulseAudio record stream: 16 kHz, mono, S16LE, application "Tessarin", stream
// "Voice message".
base::Result<std::unique_ptr<SampleSource>> open_pulse_source();

struct RecordingParams {
  std::filesystem::path path;
  SharedFlag stop;
  SharedFlag cancel;
  // Posts an event to the recorder's model actor without waiting.
  std::function<void(RecorderEvent)> post;
};

// The capture's whole run, on the calling thread.
void run_capture(RecordingParams params, const SourceOpener& open_source);

// Runs the capture on a detached thread with the PulseAudio source. When no thread can be
// started the recording fails at once ("Could not start recording: " and the reason).
void start_capture_thread(RecordingParams params);

// The peak of the chunk's samples scaled to 0.0..1.0 (-32768 counts as 32768).
float chunk_level(std::span<const std::uint8_t> little_endian_samples);

// A new path in the outgoing audio directory: "voice-<unix ms>-<pid>-<sequence>.wav".
std::filesystem::path generate_recording_path();

// Removes a recording when it lies in the outgoing audio directory; a missing file is no error,
// other failures are logged as warnings.
void delete_recording(const std::filesystem::path& path);

}  // namespace tessarin::gui::recorder
