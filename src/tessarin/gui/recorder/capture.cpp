/*
 * Records audio from a sample source into a WAV file and reports progress and outcome as events.
 * start_capture_thread runs run_capture on a detached thread; run_capture leaves the reading and
 * writing to capture_into, then decides from its failure text and the cancel flag whether the file
 * stays. Inside capture_into each chunk passes from the source through a byte-to-sample conversion
 * into WavWriter, and then a LevelUpdate goes out. The closing event is posted last, after the
 * file was finalised or its removal was tried.
 */
#include "tessarin/gui/recorder/capture.hpp"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "tessarin_core/paths.hpp"

namespace tessarin::gui::recorder {

namespace {

// Owns the stream: the destructor frees the pa_simple given to the constructor, so copying is
// deleted to keep two objects from freeing it twice.
class PulseSource final : public SampleSource {
 public:
  explicit PulseSource(pa_simple* stream) : stream_(stream) {}
  ~PulseSource() override { pa_simple_free(stream_); }
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;

  base::Result<void> read(std::span<std::uint8_t> buffer) override {
    int error = 0;
    // pa_simple_read blocks until the whole buffer is filled, so the loop in capture_into runs at
    // the pace of the microphone and notices a stop only between chunks.
    if (pa_simple_read(stream_, buffer.data(), buffer.size(), &error) < 0) {
      return base::fail(pa_strerror(error));
    }
    return {};
  }

 private:
  pa_simple* stream_;
};

// A WAV file open for writing: PCM 16, mono, 16 kHz; the sizes are set when it is closed.
class WavWriter {
 public:
  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter() {
    // The file is still open here only when capture_into returned early; finalize sets the member
    // to null, which keeps it from being closed twice.
    if (file_) sf_close(file_);
  }

  // Creates or truncates the file and writes its header.
  base::Result<void> create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return base::fail(std::strerror(errno));
    SF_INFO info{};
    info.samplerate = static_cast<int>(kSampleRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // SF_TRUE hands the descriptor to libsndfile, so the later sf_close closes it as well.
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file_) {
      std::string text = sf_strerror(nullptr);
      ::close(fd);
      return base::fail(text);
    }
    return {};
  }

  base::Result<void> append(std::span<const std::int16_t> samples) {
    sf_count_t wanted = static_cast<sf_count_t>(samples.size());
    if (sf_write_short(file_, samples.data(), wanted) != wanted)
      return base::fail(sf_strerror(file_));
    return {};
  }

  // Flushes and writes both sizes into the header.
  base::Result<void> finalize() {
    // Needs a successful create before it. The member is emptied first, so the destructor does
    // nothing whichever way this ends.
    SNDFILE* file = std::exchange(file_, nullptr);
    sf_write_sync(file);
    // The error text and state are taken before sf_close, because the handle is gone afterwards.
    std::string text = sf_strerror(file);
    bool failed = sf_error(file) != SF_ERR_NO_ERROR;
    if (sf_close(file) != 0 || failed) return base::fail(failed ? text : sf_strerror(nullptr));
    return {};
  }

 private:
  SNDFILE* file_ = nullptr;
};

// Everything up to the point where the file is finalised; the failure text when it failed.
std::optional<std::string> capture_into(const RecordingParams& params,
                                        const SourceOpener& open_source,
                                        std::unique_ptr<SampleSource>& source) {
  auto opened = open_source();
  if (!opened) return "Could not open microphone: " + opened.error().message();
  // The source goes into the caller's pointer so that it outlives the local writer, whose
  // destructor closes the file on an early return.
  source = std::move(*opened);
  std::filesystem::path parent = params.path.parent_path();
  if (parent.empty()) return std::string("Recording path has no parent directory");
  std::error_code made;
  std::filesystem::create_directories(parent, made);
  if (made) return "Could not create recording directory: " + made.message();
  WavWriter writer;
  if (auto created = writer.create(params.path); !created) {
    return "Could not create WAV file: " + created.error().message();
  }
  std::array<std::uint8_t, kChunkBytes> buffer{};
  std::vector<std::int16_t> samples(kChunkBytes / 2);
  std::uint64_t total = 0;
  // Only the stop flag ends the loop; cancel is read later by run_capture, so cancelling a running
  // capture takes both flags. A stop that arrives during a read still lets that chunk be written
  // and counted.
  while (!params.stop->load()) {
    if (auto read = source->read(buffer); !read) {
      return "Could not read from microphone: " + read.error().message();
    }
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // The low byte comes first: the bytes 00 80 give 0x8000, which is -32768 as a signed sample.
      samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(buffer[2 * i]) |
                                             (static_cast<std::uint16_t>(buffer[2 * i + 1]) << 8));
    }
    if (auto written = writer.append(samples); !written) {
      return "Failed while writing WAV data: " + written.error().message();
    }
    total += samples.size();
    // The time is derived from the samples written, not from a clock: after three chunks it is
    // 4800 * 1000 / 16000 = 300 ms.
    params.post(
        LevelUpdate{.level = chunk_level(buffer), .duration_ms = total * 1000 / kSampleRate});
  }
  if (auto finalized = writer.finalize(); !finalized) {
    return "Could not finalize recording: " + finalized.error().message();
  }
  return std::nullopt;
}

std::atomic<std::uint64_t> recording_sequence{0};

}  // namespace

RecordingHandle RecordingHandle::create() {
  return {std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false)};
}

base::Result<std::unique_ptr<SampleSource>> open_pulse_source() {
  pa_sample_spec spec{.format = PA_SAMPLE_S16LE, .rate = kSampleRate, .channels = 1};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "Tessarin", PA_STREAM_RECORD, nullptr, "Voice message",
                                    &spec, nullptr, nullptr, &error);
  if (!stream) return base::fail(pa_strerror(error));
  return std::unique_ptr<SampleSource>(new PulseSource(stream));
}

float chunk_level(std::span<const std::uint8_t> little_endian_samples) {
  int peak = 0;
  for (std::size_t i = 0; i + 1 < little_endian_samples.size(); i += 2) {
    auto sample =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(little_endian_samples[i]) |
                                  (static_cast<std::uint16_t>(little_endian_samples[i + 1]) << 8));
    // Widened to int before the negation, since 32768 does not fit into 16 bits.
    int magnitude = sample < 0 ? -static_cast<int>(sample) : static_cast<int>(sample);
    peak = std::max(peak, magnitude);
  }
  return static_cast<float>(peak) / 32768.0F;
}

void run_capture(RecordingParams params, const SourceOpener& open_source) {
  std::unique_ptr<SampleSource> source;
  std::optional<std::string> failure = capture_into(params, open_source, source);
  // The stream is closed after the file was finalised, on every path.
  source.reset();
  // A failure wins over a cancel: when both hold, the file goes and RecordingFailed is posted.
  if (failure || params.cancel->load()) {
    delete_recording(params.path);
    if (failure) {
      params.post(RecordingFailed{.message = std::move(*failure)});
    } else {
      params.post(RecordingCancelled{});
    }
    return;
  }
  params.post(RecordingFinished{.path = params.path.string()});
}

void start_capture_thread(RecordingParams params) {
  try {
    // The lambda captures a copy, so params.post is still usable in the catch block when the
    // thread cannot be started.
    std::thread([params]() mutable {
      run_capture(std::move(params), &open_pulse_source);
    }).detach();
  } catch (const std::system_error& error) {
    params.post(
        RecordingFailed{.message = std::string("Could not start recording: ") + error.what()});
  }
}

std::filesystem::path generate_recording_path() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The counter keeps two paths made within the same millisecond apart, and the process id does so
  // for two processes, as in voice-1700000000000-4242-0.wav and then -1.wav.
  std::uint64_t sequence = recording_sequence.fetch_add(1);
  std::string name = "voice-" + std::to_string(millis < 0 ? 0 : millis) + "-" +
                     std::to_string(::getpid()) + "-" + std::to_string(sequence) + ".wav";
  return tessarin_core::paths::outgoing_audio_cache_dir() / name;
}

void delete_recording(const std::filesystem::path& path) {
  // A path outside the cache is left alone without a message, so a caller may pass a path it did
  // not generate.
  if (!tessarin_core::paths::is_outgoing_audio_cache_file(path)) return;
  std::error_code removed;
  std::filesystem::remove(path, removed);
  if (removed) {
    base::log::warn(kRecorderTarget, "could not remove recorded audio {}: {}", path.string(),
                    removed.message());
  }
}

}  // namespace tessarin::gui::recorder
