/*
 * Opens a sound file with libsndfile just long enough to take its length and rate from the header.
 */
#include "tessarin_core/audio/wav.hpp"

#include <sndfile.h>

namespace tessarin_core::audio {

std::optional<WavLength> wav_length(const std::filesystem::path& file) {
  SF_INFO info{};
  SNDFILE* handle = sf_open(file.c_str(), SFM_READ, &info);
  if (handle == nullptr) return std::nullopt;
  // The values were copied into info, so the handle can be closed before the checks and no return
  // leaks it.
  sf_close(handle);
  // libsndfile opens other formats too (FLAC, Ogg, AIFF, ...): only RIFF WAVE counts.
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) return std::nullopt;
  if (info.frames < 0 || info.samplerate < 0) return std::nullopt;
  return WavLength{.frames = static_cast<std::uint64_t>(info.frames),
                   .sample_rate = static_cast<std::uint32_t>(info.samplerate)};
}

}  // namespace tessarin_core::audio
