#pragma once

// The length of a WAV file, read from its header with libsndfile. Module tessarin_core::audio.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tessarin_core::audio {

struct WavLength {
  // Samples per channel.
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const WavLength&) const = default;
};

// Blocking. None when the file cannot be opened or is not a WAV file.
std::optional<WavLength> wav_length(const std::filesystem::path& file);

}  // namespace tessarin_core::audio
