#pragma once

// The archive page query that every archive reader sends the session actor; its handler comes
// with the group-chat and archive commands.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "tessarin_proto/engine/mam.hpp"
#include "tessarin_proto/models.hpp"
#include "tessarin_proto/ops/mam.hpp"

namespace tessarin_session::actor::messages {

struct QueryMam {
  // Absent: the page goes backward from the request's `before`.
  std::optional<tessarin_proto::engine::mam::StartFrom> start_from;
  // How long to wait for the page; 0: 20 s.
  std::uint64_t timeout_secs = 0;
  tessarin_proto::ops::mam::MamRequest request;
  // Time bounds as decimal Unix seconds; empty: none.
  std::string start;
  std::string end;
  // The result set's maximum, as the caller gave it.
  std::int32_t page_size = 0;

  using Reply = base::Result<tessarin_proto::models::MamSyncResult>;
};

}  // namespace tessarin_session::actor::messages
