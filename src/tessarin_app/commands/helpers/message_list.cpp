/*
 * Keeps repeats out of message lists and unwanted names out of name lists. The caller of
 * push_unique owns both the list and its `seen` set and must pass the same pair for as long as the
 * list grows. The name filter folds both sides with one helper, so " Ann " and "ann" count as
 * equal.
 */
#include "tessarin_app/commands/helpers/message_list.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

namespace tessarin_app::commands::helpers {
namespace {

// Trimmed of ASCII white space and in lower case.
std::string folded_display_name(std::string_view text) {
  // Taken as unsigned char because std::isspace is undefined for negative values, which the bytes
  // of UTF-8 text can have.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string folded(text);
  std::ranges::transform(folded, folded.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folded;
}

}  // namespace

bool push_unique(std::vector<tessarin_core::models::XmppMessage>& list,
                 std::unordered_set<std::string>& seen,
                 tessarin_core::models::XmppMessage message) {
  const std::array<const std::string*, 3> ids{&message.id, &message.origin_id, &message.stanza_id};
  // All three ids are checked before the first is inserted, so a refused message leaves `seen` as
  // it was.
  for (const std::string* id : ids) {
    if (!id->empty() && seen.contains(*id)) return false;
  }
  for (const std::string* id : ids) {
    if (!id->empty()) seen.insert(*id);
  }
  list.push_back(std::move(message));
  return true;
}

std::vector<std::string> exclude_muc_display_names(std::vector<std::string> names,
                                                   std::optional<std::string_view> first,
                                                   std::optional<std::string_view> second) {
  std::set<std::string> excluded;
  for (const auto& given : {first, second}) {
    if (!given) continue;
    std::string folded = folded_display_name(*given);
    // A given name of nothing but blanks is skipped here; otherwise it would exclude names that
    // are blank themselves.
    if (!folded.empty()) excluded.insert(std::move(folded));
  }
  if (excluded.empty()) return names;
  std::erase_if(
      names, [&](const std::string& name) { return excluded.contains(folded_display_name(name)); });
  return names;
}

}  // namespace tessarin_app::commands::helpers
