#pragma once

// The table `sm_state`: per account, what it takes to resume the XMPP stream with stream
// management (XEP-0198) after the connection owner task has let it go. The application and the
// push helper program read and write the same row; store_no_regress keeps a stale writer from
// moving the inbound count of a session backwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"
#include "xmpp/sm.hpp"

namespace tessarin_data::db::sm {

inline constexpr std::string_view kLogTarget = "tessarin_data::db::sm";

// A fresh bind that lowers the stored inbound count by more than this is worth a warning.
inline constexpr std::uint32_t kFreshBindWarnGap = 1000;

// What an account stores to resume its stream; the owner task reaches it through
// tessarin_proto::sm.
struct SmState {
  // The resumption id of the stream-management session.
  std::string previd;
  // Stanzas received from the server in that session: the h the client reports.
  std::uint32_t inbound_h = 0;
  // Stanzas sent in that session as acknowledged.
  std::uint32_t outbound_h = 0;
  // A count kept with the state; the application always writes 0.
  std::uint32_t muc_count = 0;
  // Where the server asked to reconnect to resume, if it did.
  std::optional<std::string> location;
  // How long the server keeps the session resumable, if it said.
  std::optional<std::uint32_t> max_resume_secs;
  // When the row was written, Unix seconds.
  std::int64_t saved_at = 0;

  // The snapshot the client library resumes from: previd, counters, location and maximum
  // resumption time (no stanzas to send again).
  xmpp::sm::Snapshot to_snapshot() const;

  bool operator==(const SmState&) const = default;
};

// The row: the account's bare JID and its state.
struct SmRow {
  std::string account;
  SmState state;

  bool operator==(const SmRow&) const = default;
};

// The account's row, if any. A column that is not an integer where the schema says so is a
// broken database: std::logic_error.
rt::Task<base::Result<std::optional<SmRow>>> load(Pool pool, std::string account);

// Writes the row unless it would lower the inbound count of the same session, all inside one
// immediate transaction so that the push helper's writer waits:
// - same previd, stored inbound h greater: refused (logged at info), the row stays as it was;
// - same previd, same inbound h: the counts stay (the larger outbound h is kept) and saved_at,
//   location, max_resume_secs and muc_count are refreshed, so a quiet session that is saved
//   again does not look expired;
// - same previd, greater inbound h: written, keeping the larger outbound h;
// - another previd (a fresh bind): written as given; a drop of the inbound h by more than
//   kFreshBindWarnGap is logged as a warning.
// A refused row is a success too.
rt::Task<base::Result<void>> store_no_regress(Pool pool, SmRow row);

// Deletes the account's row.
rt::Task<base::Result<void>> clear(Pool pool, std::string account);

}  // namespace tessarin_data::db::sm
