#pragma once

// The supported-extensions table compiled into the program, generated at build time from the
// published extension documents and the program's own support list (supported_xeps.tsv): one
// text blob, and the records and their display blocks as offsets into it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessarin::gui::xep_table {

// A piece of kText.
struct TextRef {
  std::uint32_t offset;
  std::uint32_t size;
};

struct GeneratedBlock {
  TextRef kind;  // "heading", "paragraph", "code", "list" or "tableRow"
  TextRef text;
  TextRef caption;
  std::uint32_t level;
};

struct GeneratedXep {
  TextRef number;  // "0004"
  TextRef name;
  TextRef abstract;
  TextRef official_status;
  TextRef type;
  TextRef support_status;  // "complete" or "partial"
  TextRef support_version;
  TextRef support_note;
  std::uint32_t first_block;
  std::uint32_t block_count;
};

extern const char kText[];
extern const GeneratedBlock kBlocks[];
extern const GeneratedXep kXeps[];
extern const std::size_t kXepCount;
extern const std::size_t kBlockCount;

inline std::string_view text_of(TextRef ref) {
  return {kText + ref.offset, ref.size};
}

}  // namespace tessarin::gui::xep_table
