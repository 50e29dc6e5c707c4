/*
 * Writes small sound files with libsndfile into a temporary directory and reads their length back
 * through wav_length. One test covers a real WAV file, the other the inputs that must give none.
 */
#include "tessarin_core/audio/wav.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <string>
#include <vector>

#include "tessarin_core/test_support.hpp"

namespace {
namespace wav_test {

using tessarin_core::audio::wav_length;
using tessarin_core::audio::WavLength;

// The ASSERT below returns from this helper only, so a test goes on after a failed write and then
// fails on its own expectation.
void write_sound(const std::filesystem::path& file, int format, int channels, int rate,
                 int frames) {
  SF_INFO info{.samplerate = rate, .channels = channels, .format = format};
  SNDFILE* handle = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(handle, nullptr) << sf_strerror(nullptr);
  // One short per channel and frame: 11200 stereo frames need 22400 samples, yet the length read
  // back stays 11200.
  std::vector<short> samples(static_cast<std::size_t>(frames * channels), 100);
  sf_write_short(handle, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(handle);
}

TEST(WavLength, AWavFileGivesItsFramesPerChannelAndRate) {
  tessarin_core::test_support::TempDir dir;
  const auto file = dir.path() / "voice.wav";
  write_sound(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 11200);
  EXPECT_EQ(wav_length(file), (WavLength{.frames = 11200, .sample_rate = 8000}));
}

TEST(WavLength, OtherSoundFormatsMissingAndDamagedFilesGiveNone) {
  tessarin_core::test_support::TempDir dir;
  const auto aiff = dir.path() / "voice.aiff";
  write_sound(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, 800);
  const auto text = dir.path() / "note.wav";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // wav_length opens it.
  std::ofstream(text) << "RIFF but not really a wave";
  EXPECT_EQ(wav_length(aiff), std::nullopt);
  EXPECT_EQ(wav_length(text), std::nullopt);
  EXPECT_EQ(wav_length(dir.path() / "absent.wav"), std::nullopt);
}

}  // namespace wav_test
}  // namespace
