#pragma once

// Centred copies of cached avatar images: the process-wide queue of centring jobs and its start
// signal, the image work the centring worker runs (decode, centre the visible pixels, encode as
// PNG), the write-then-rename file write of every avatar cache file, and the swap of an
// original's URL for its centred copy once that exists. Module
// tessarin_data::db::avatar_normalization. The image decoding is QtGui's, kept inside the source
// file: bytes go in and come out, no Qt type appears here.
//
// The queue: the worker installs its sending end once (set_queue_sender) and waits for the start
// signal; cache writes put jobs on it without waiting (enqueue_avatar_normalization), which are
// dropped while no queue is installed or after it closed; release_avatar_normalization gives the
// signal, which is stored when the worker does not wait yet.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"

namespace tessarin_data::db::avatar_normalization {

// A request to centre one cached image of one account.
struct AvatarNormalizationJob {
  std::string account;
  // The avatar hash as stored, not made safe for a file name.
  std::string hash;
  // file:// URL of the original image file.
  std::string original_url;
  // <account's avatar directory>/centered-v1/<stem>.png
  std::filesystem::path centered_path;
  // <account's avatar directory>/centered-v1/<stem>.failed
  std::filesystem::path failure_path;
};

using JobSender = rt::mpsc::UnboundedSender<AvatarNormalizationJob>;

// Installs the queue's sending end and gives the start signal to wait on; none (the sender
// dropped) when a queue is installed already.
std::optional<rt::Notify> set_queue_sender(JobSender sender);
// Queues the job without waiting; dropped when no queue is installed or its receiver is gone.
void enqueue_avatar_normalization(AvatarNormalizationJob job);
// Gives the start signal once a queue is installed; before that it does nothing.
void release_avatar_normalization();

// The stored bytes of the image with this hash (through the process-wide write pool); none when
// it is not stored.
rt::Task<base::Result<std::optional<std::vector<unsigned char>>>> load_avatar_blob(
    std::string hash);

// A picture of 8-bit RGBA pixels, row by row, 4 bytes a pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> pixels;
};

// Moves the picture within its canvas so that the box of its visible pixels (alpha 16 or more)
// sits in the middle, never beyond the canvas; pixels with any alpha move along, those pushed
// off the canvas are dropped.
void center_visible_pixels(RgbaImage& image);
// Decodes a raster image (at most 4096 by 4096 pixels, the size read before decoding), centres
// it and encodes it as PNG. Errors: "detect avatar image format", "decode avatar image" (also
// for SVG and any other format that is not a raster image), "encode centered avatar PNG".
base::Result<std::vector<unsigned char>> centered_avatar_png(std::span<const unsigned char> bytes);

// Writes the bytes beside the path under a name unique in the machine (the extension replaced
// by "tmp-<pid>-<counter>") and renames that over the path. A rename that fails while a file is
// at the path counts as success (another writer put it there). Errors: "write temporary avatar
// cache file", "publish avatar cache file". Blocks.
base::Result<void> atomic_write(const std::filesystem::path& path,
                                std::span<const unsigned char> bytes);

// The file URL of the centred copy when the URL names an original avatar file
// (".../original/<stem>.<ext>") whose copy exists; else the URL unchanged. One metadata call.
std::string preferred_avatar_url(std::string_view url);

}  // namespace tessarin_data::db::avatar_normalization
