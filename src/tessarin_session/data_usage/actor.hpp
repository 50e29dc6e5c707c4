#pragma once

// The data-usage actor: counts every stanza and media transfer into hour buckets in memory and
// adds them to the usage tables every 30 s, when it stops and when asked to. It lives on the
// worker arbiter; senders never wait for a record, so the classification and the byte count
// happen here, off the thread that carries the socket.
//
// Writes run as tasks on the actor's executor while the actor fills a fresh set of buckets, so
// two writes may be in flight at once; they only add to the stored counts, so the order in
// which they land does not matter. A failed write is logged and its batch is lost; a write
// without analytics consent drops its batch silently.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/actor.hpp"
#include "rt/clock.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_session/data_usage/aggregate.hpp"
#include "tessarin_session/data_usage/classify.hpp"
#include "tessarin_session/data_usage/messages.hpp"
#include "tessarin_session/data_usage/persist.hpp"

namespace tessarin_session::data_usage {

class DataUsageActor : public rt::Actor<DataUsageActor> {
 public:
  static constexpr rt::Duration kFlushInterval = std::chrono::seconds(30);

  // Writes go to the database that `pool_source` gives, every `flush_every` from the start.
  explicit DataUsageActor(PoolSource pool_source = &tessarin_data::db::open,
                          rt::Duration flush_every = kFlushInterval);

  void started(Context& ctx);
  // One more timer flush.
  void stopped(Context& ctx);

  // Classified and counted under "xmpp", with the serialised stanza's length when the message
  // carries no byte count.
  void handle(RecordStanza message, Context& ctx);
  // Counted now under "http" and "media".
  void handle(RecordHttpUsage message, Context& ctx);
  // Writes the pending buckets (with none, only prunes); replies when the write has ended,
  // whether it succeeded or not.
  rt::Task<void> handle(FlushDataUsage message, Context& ctx);
  // As FlushDataUsage, then acknowledges on the message's channel; a closed channel is ignored.
  void handle(FlushDataUsageAndAck message, Context& ctx);

  // Adds `bytes` and one event to the bucket of the record's hour and classification; a
  // record of 0 bytes or without account is dropped.
  void record(std::string account, std::string_view transport, bool outgoing, Classification what,
              std::int64_t at, std::uint64_t bytes);
  // Takes the pending buckets into a write detached on `executor`; nothing without buckets.
  void flush(const rt::Executor& executor);

  const Buckets& pending() const { return pending_; }

 private:
  PoolSource pool_source_;
  rt::Duration flush_every_;
  Buckets pending_;
};

}  // namespace tessarin_session::data_usage
