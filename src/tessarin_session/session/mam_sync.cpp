// The session client's archive page for the history loader, and the page's span in the
// archive ledger.

#include <charconv>
#include <utility>

#include "base/log.hpp"
#include "rt/actor.hpp"
#include "tessarin_data/db/mam_range.hpp"
#include "tessarin_session/session/client.hpp"

namespace tessarin_session::session {
namespace {

// Used when `rsm_max` is missing, is not a whole number or does not fit 32 bits.
constexpr std::int32_t kDefaultMamPageSize = 30;
constexpr std::uint64_t kMamQueryTimeoutSecs = 20;

// A missing key and an empty value look the same to the caller.
std::string filter_text(const std::map<std::string, std::string>& filters, const char* key) {
  auto found = filters.find(key);
  return found == filters.end() ? std::string() : found->second;
}

}  // namespace

// Zero and negative sizes are passed on; only unreadable text gives the default. "+7" gives 7,
// "+-5" gives 30.
std::int32_t mam_page_size(const std::map<std::string, std::string>& filters) {
  auto found = filters.find("rsm_max");
  std::string_view text = found == filters.end() ? std::string_view() : found->second;
  // from_chars takes a "-" but no "+"; one sign at most.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) {
    return kDefaultMamPageSize;
  }
  std::int32_t value = 0;
  // Parsing stops at the first character that is no digit, so "12x" yields 12 with `end` before
  // the x. The check on `end` turns that into the default.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return kDefaultMamPageSize;
  return value;
}

// Sends one query, waits for the page and notes its span in the ledger when the page qualifies.
rt::Task<base::Result<tessarin_proto::models::MamSyncResult>> Client::mam_sync_for_session(
    std::string archive_jid, std::string own_archive_jid,
    std::map<std::string, std::string> filters) const {
  const std::string before = filter_text(filters, "rsm_before");
  const std::string after = filter_text(filters, "rsm_after");
  const std::string with = filter_text(filters, "mam_with");
  const std::string start = filter_text(filters, "mam_start");
  actor::messages::QueryMam query{
      .start_from = after.empty() ? std::nullopt
                                  : std::optional(tessarin_proto::engine::mam::StartFrom{
                                        tessarin_proto::engine::mam::StartFrom::AfterId{after}}),
      .timeout_secs = kMamQueryTimeoutSecs,
      .request = {.archive = archive_jid,
                  .before = before,
                  .with = with,
                  .account = own_archive_jid,
                  .anchor = {}},
      .start = start,
      .end = {},
      .page_size = mam_page_size(filters),
  };
  // Fails with the same context as a send to a closed mailbox, so callers need not tell the two
  // apart.
  if (!recipients_.query_mam) {
    co_return base::fail(std::string(rt::kMailboxClosed)).context("QueryMam mailbox error");
  }
  auto sending = recipients_.query_mam->send(std::move(query));
  auto replied = co_await std::move(sending);
  // The outer result tells whether the message was delivered and answered; the inner one is the
  // answer, whose error passes unchanged.
  if (!replied) co_return std::move(replied.error()).context("QueryMam mailbox error");
  if (!*replied) co_return std::move(replied->error());
  tessarin_proto::models::MamSyncResult result = std::move(**replied);

  // A page filtered by contact leaves out other messages, so its ends do not enclose a span
  // without gaps. Ends without id or time cannot be placed in the ledger.
  const bool recordable = with.empty() && !result.first_id.empty() && !result.last_id.empty() &&
                          result.first_ts > 0 && result.last_ts > 0;
  if (!recordable) co_return result;
  const std::string archive = archive_jid.empty() ? own_archive_jid : archive_jid;
  // `before` lets the ledger join this page to the range it was paged back from. A complete page
  // counts as the archive's start only without `mam_start`, since with it the page is complete
  // merely back to that time.
  auto recording = tessarin_data::db::mam_range::record_backward_page(
      write_pool_, own_archive_jid, archive, before,
      tessarin_data::db::mam_range::PageSpan{
          .from_id = result.first_id,
          .from_ts = result.first_ts,
          .to_id = result.last_id,
          .to_ts = result.last_ts,
          .reached_archive_start = result.complete && start.empty(),
      });
  // A failed record costs only the ledger entry: it is logged and the fetched page is still
  // returned.
  if (auto recorded = co_await std::move(recording); !recorded) {
    base::log::warn(kLogTarget, "MAM range record for {} failed: {}", archive,
                    recorded.error().to_string());
  }
  co_return result;
}

}  // namespace tessarin_session::session
