/*
 * Keeps one position in a small text file and avoids rewriting it for tiny moves. A store
 * validates the position, compares it with the one remembered (or, at first, the one in the file)
 * and replaces the file only after a large enough move. Reading goes the other way: the text is
 * split into two pieces, each is parsed as a number, and the pair must pass the same range check.
 */
#include "tessarin_core/last_position.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/runtime_fs.hpp"

namespace tessarin_core::last_position {

namespace {

constexpr double kMinimumMove = 0.001;

std::optional<double> parse_number(std::string_view text) {
  // from_chars takes a minus sign but no plus sign, so a leading plus is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole piece must be used up: "52,5" stops at the comma and is refused. "inf" and "nan" do
  // parse here; is_valid turns them away later.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void append_number(std::string& out, double value) {
  char buffer[512];  // fixed notation of any double fits
  auto end =
      std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::fixed).ptr;
  out.append(buffer, end);
}

Memory& process_memory() {
  static Memory memory;
  return memory;
}

}  // namespace

bool is_valid(const Position& p) {
  // Comparisons with not-a-number are false, so it fails here too.
  return std::abs(p.latitude) <= 90.0 && std::abs(p.longitude) <= 180.0;
}

std::filesystem::path file_path() {
  return paths::cache_dir() / "last-position";
}

std::string format(const Position& position) {
  std::string out;
  append_number(out, position.latitude);
  out += ' ';
  append_number(out, position.longitude);
  out += '\n';
  return out;
}

std::optional<Position> parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, at = 0;
  bool in_piece = false;
  // A piece is added when the white space after it is met, and the loop ends at the second one. In
  // "52.5 13.4" the first piece is added at offset 4, while the second runs to the end of the text
  // and is added after the loop.
  while (at < text.size() && pieces.size() < 2) {
    auto c = base::decode_scalar(text.substr(at));
    bool space = base::is_white_space(c.value);
    if (in_piece && space) pieces.push_back(text.substr(start, at - start));
    if (!in_piece && !space) start = at;
    in_piece = !space;
    at += c.length;
  }
  if (in_piece && pieces.size() < 2) pieces.push_back(text.substr(start));
  if (pieces.size() < 2) return std::nullopt;
  auto latitude = parse_number(pieces[0]);
  auto longitude = parse_number(pieces[1]);
  if (!latitude || !longitude) return std::nullopt;
  Position position{*latitude, *longitude};
  if (!is_valid(position)) return std::nullopt;
  return position;
}

std::optional<Position> load_from(const std::filesystem::path& file) {
  auto content = runtime_fs::read_file_if_exists(file);
  if (!content || !*content || !base::is_valid_utf8(**content)) return std::nullopt;
  return parse(**content);
}

void Memory::store(const std::filesystem::path& file, double latitude, double longitude) {
  const Position position{latitude, longitude};
  if (!is_valid(position)) return;
  // Held across the comparison and the write, so that concurrent calls on one Memory cannot decide
  // from an outdated position.
  std::lock_guard lock(mutex_);
  // The file is read only while nothing is remembered. The remembered position is not tied to a
  // path, so one Memory should serve one file.
  auto previous = written_ ? written_ : load_from(file);
  if (previous && std::abs(latitude - previous->latitude) < kMinimumMove &&
      std::abs(longitude - previous->longitude) < kMinimumMove) {
    written_ = previous;
    return;
  }
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  // After a failed write the old reference stays, so the next call that is far enough from it
  // tries again.
  if (runtime_fs::replace_file(file, format(position))) written_ = position;
}

std::optional<Position> load() {
  return load_from(file_path());
}

void store(double latitude, double longitude) {
  process_memory().store(file_path(), latitude, longitude);
}

}  // namespace tessarin_core::last_position
