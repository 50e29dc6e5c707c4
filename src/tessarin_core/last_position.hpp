#pragma once

// The device's last known position, kept in "last-position" in the cache directory so that it
// survives a restart. The file is rewritten only when the position has moved by at least
// 0.001 degree in latitude or longitude since the position last written (or found there).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessarin_core::last_position {

struct Position {
  double latitude;
  double longitude;
  bool operator==(const Position&) const = default;
};

// Both finite, the latitude within ±90 and the longitude within ±180.
bool is_valid(const Position& position);

// The file's position; none when it is missing, unreadable or invalid.
std::optional<Position> load();
// Records the position when it is valid and has moved; failures are silent and the next call
// tries again.
void store(double latitude, double longitude);

// cache_dir/last-position
std::filesystem::path file_path();

// "52.52 13.405\n": each number in the shortest form that reads back as the same double, with
// neither exponent nor a fraction part for whole values.
std::string format(const Position& position);
// The first two white-space separated numbers of the text, when they form a valid position.
std::optional<Position> parse(std::string_view text);

// The position last written to a file, and the writing. The process has one of these for the
// cache directory's file; tests make their own.
class Memory {
 public:
  void store(const std::filesystem::path& file, double latitude, double longitude);

 private:
  std::mutex mutex_;
  std::optional<Position> written_;
};

std::optional<Position> load_from(const std::filesystem::path& file);

}  // namespace tessarin_core::last_position
