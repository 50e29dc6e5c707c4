#pragma once

// The first-in-first-out queue of raw stanzas (`push_raw_stanzas`) that the push helper program
// and the application hand each other: stanzas received while the application was suspended,
// stanzas the application read during a detach, and rows that only record the helper's traffic.
// The helper writes the same table, so the writes that may race with it are immediate
// transactions.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_core/enum_table.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_data::db::push_raw {

// Who wrote a row. The application's own rows ("session") were counted as traffic when read
// live; the helper's are counted when the clean-up removes them.
enum class RawStanzaWriter { Session, Push, PushAccountRecovery };

// The writer of a stored word; an unknown word fails with "invalid value \"word\" for enum
// RawStanzaWriter".
base::Result<RawStanzaWriter> writer_from_word(std::string_view word);

// A row to append.
struct PendingInsert {
  std::string uid;
  std::string chat_id;
  std::string sender_name;
  std::string stanza_xml;
  std::string direction;
  RawStanzaWriter writer = RawStanzaWriter::Session;
};

// An unprocessed row as loaded.
struct PendingRawStanza {
  std::int64_t attempts = 0;
  std::string uid;
  std::string chat_id;
  std::string sender_name;
  std::string stanza_xml;
  RawStanzaWriter writer = RawStanzaWriter::Session;

  bool operator==(const PendingRawStanza&) const = default;
};

// A processed row as loaded for the clean-up.
struct ProcessedRawStanza {
  std::string uid;
  std::string stanza_xml;
  std::string direction;
  RawStanzaWriter writer = RawStanzaWriter::Session;
  std::int64_t created_at = 0;

  bool operator==(const ProcessedRawStanza&) const = default;
};

// Appends the entries, all with the current time, in one immediate transaction; a uid the
// account already has is skipped. Gives the number inserted; an empty list opens no
// transaction. Any failure leaves none of the batch.
rt::Task<base::Result<std::int64_t>> store_pending_batch(Pool pool, std::string account,
                                                         std::vector<PendingInsert> entries);
rt::Task<base::Result<std::int64_t>> count_pending(Pool pool, std::string account);
// The oldest unprocessed rows (by creation time, then insertion), at most `limit`.
rt::Task<base::Result<std::vector<PendingRawStanza>>> load_pending_batch(Pool pool,
                                                                         std::string account,
                                                                         std::int64_t limit);
// Marks the rows processed at that time, all or none; a uid without a row is no error.
rt::Task<base::Result<void>> mark_processed_batch(Pool pool, std::string account,
                                                  std::vector<std::string> uids,
                                                  std::int64_t processed_at);
// The rows processed before the cutoff.
rt::Task<base::Result<std::vector<ProcessedRawStanza>>> load_processed_before(Pool pool,
                                                                              std::string account,
                                                                              std::int64_t cutoff);
// Deletes the rows in one immediate transaction.
rt::Task<base::Result<void>> delete_by_uids(Pool pool, std::string account,
                                            std::vector<std::string> uids);

}  // namespace tessarin_data::db::push_raw

template <>
struct tessarin_core::enums::Table<tessarin_data::db::push_raw::RawStanzaWriter> {
  using E = tessarin_data::db::push_raw::RawStanzaWriter;
  static constexpr std::array<Variant<E>, 3> variants{{
      {E::Session, "Session", "session"},
      {E::Push, "Push", "push"},
      {E::PushAccountRecovery, "PushAccountRecovery", "push-account-recovery"},
  }};
};
