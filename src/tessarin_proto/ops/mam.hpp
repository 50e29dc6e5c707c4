#pragma once

// One archive page query as its callers describe it. Part of tessarin_proto::ops.

#include <string>

namespace tessarin_proto::ops::mam {

struct MamRequest {
  // The archive to query (a room); empty: the account's own archive.
  std::string archive;
  // The archive id before which the page ends; empty: the newest page.
  std::string before;
  // The contact the page is filtered to; empty: no filter.
  std::string with;
  // The account's bare JID.
  std::string account;
  // An archive id the caller expects on the page; empty: none.
  std::string anchor;

  bool operator==(const MamRequest&) const = default;
};

}  // namespace tessarin_proto::ops::mam
