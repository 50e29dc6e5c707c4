/*
 * Works through queued avatar jobs one after another, turning each stored image into a centred
 * copy on disk or leaving a marker that it cannot be centred. The start function installs the
 * sending end of the queue and hands the receiving end to a detached worker, which stays idle
 * until the ready signal. For each job the worker looks at the disk first, then loads the image,
 * centres it and publishes an event when a copy exists. The result files are the only memory
 * between runs: whichever is found decides whether a job is done again.
 */
#include "tessarin_proto/avatar_normalization.hpp"

#include <chrono>
#include <deque>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "rt/blocking.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_proto::avatar_normalization {
namespace {

namespace fs = std::filesystem;
namespace stored = tessarin_data::db::avatar_normalization;
using events::AppEvent;

constexpr std::string_view kNormalizationLogTarget = "tessarin_proto::avatar_normalization";
constexpr auto kPauseBetweenJobs = std::chrono::milliseconds(50);

// What is at the job's two result paths already.
enum class JobFiles { Neither, Centred, Failed };

// The copy is looked for first, so it wins if both files exist. A failed check counts as absent,
// and the job then goes on to the work.
JobFiles existing_job_files(const AvatarNormalizationJob& job) {
  std::error_code ignored;
  if (fs::exists(job.centered_path, ignored)) return JobFiles::Centred;
  if (fs::exists(job.failure_path, ignored)) return JobFiles::Failed;
  return JobFiles::Neither;
}

// One job: the event to publish, nothing, or the error to log. File checks and image work run
// on the blocking pool, the image read on the database pool.
rt::Task<base::Result<std::optional<AppEvent>>> normalize_queued_avatar(
    const AvatarNormalizationJob& job) {
  // Three layers: the outer optional is filled once the work has run, the result tells whether it
  // failed, and the inner optional is empty when only the failure marker was written.
  std::optional<base::Result<std::optional<fs::path>>> outcome;
  try {
    // The lambda holds the job by reference, which is sound because this coroutine awaits it
    // before going on and the worker loop keeps the job alive meanwhile.
    auto checking = rt::spawn_blocking([&] { return existing_job_files(job); });
    const JobFiles files = co_await std::move(checking);
    // An image centred before is announced again, without being rebuilt.
    if (files == JobFiles::Centred) co_return normalized_event(job, job.centered_path);
    if (files == JobFiles::Failed) co_return std::nullopt;
    auto loading = stored::load_avatar_blob(job.hash);
    auto blob = co_await std::move(loading);
    if (!blob) co_return std::move(blob.error());
    // No stored image: nothing is published and no marker is written, so the same job can succeed
    // if it is queued again later.
    if (!*blob) co_return std::nullopt;
    auto working = rt::spawn_blocking([&] {
      return process_normalization_job(job.centered_path, **blob, job.hash, job.failure_path);
    });
    outcome.emplace(co_await std::move(working));
  } catch (const std::exception& failure) {
    // An exception from any step becomes an ordinary error here, so one bad job does not end the
    // worker loop.
    co_return base::fail(std::string("avatar normalization task panicked: ") + failure.what());
  }
  if (!*outcome) co_return std::move(outcome->error());
  if (!**outcome) co_return std::nullopt;
  co_return normalized_event(job, ***outcome);
}

}  // namespace

void start_avatar_normalization_queue(rt::Executor executor, rt::Addr<events::EventBus> bus) {
  auto [sender, receiver] = rt::mpsc::unbounded_channel<AvatarNormalizationJob>();
  // Gives none when a queue is already installed; the new receiver is then dropped and no second
  // worker starts.
  std::optional<rt::Notify> ready = stored::set_queue_sender(std::move(sender));
  if (!ready) return;
  rt::spawn_detached(std::move(executor),
                     run_normalization_queue(std::move(receiver), *ready, std::move(bus)));
}

rt::Task<void> run_normalization_queue(rt::mpsc::Receiver<AvatarNormalizationJob> jobs,
                                       rt::Notify ready, rt::Addr<events::EventBus> bus) {
  co_await ready.notified();
  // The jobs taken off the queue but not handled yet: their number is the batch's rest.
  std::deque<AvatarNormalizationJob> waiting;
  const auto take_waiting = [&] {
    while (auto more = jobs.try_receive()) waiting.push_back(std::move(*more));
  };
  std::size_t processed = 0;
  std::size_t batch_total = 0;
  for (;;) {
    std::optional<AvatarNormalizationJob> job;
    if (!waiting.empty()) {
      job = std::move(waiting.front());
      waiting.pop_front();
    } else {
      auto receiving = jobs.receive();
      // Reached only when nothing is waiting, so ending the worker on a closed queue loses no job.
      job = co_await std::move(receiving);
      if (!job) co_return;
    }
    take_waiting();
    // A batch is the job in hand plus those waiting when it starts: one taken with four behind it
    // gives 5. Later arrivals do not raise that total; if two come in meanwhile, they form a new
    // batch of 2 after the fifth job.
    if (processed == batch_total) {
      processed = 0;
      batch_total = 1 + waiting.size();
    }
    auto normalizing = normalize_queued_avatar(*job);
    auto outcome = co_await std::move(normalizing);
    if (!outcome) {
      base::log::warn(kNormalizationLogTarget, "avatar normalization job failed: {}",
                      outcome.error().to_string());
    } else if (*outcome) {
      bus.do_send(events::PublishEvent::from(std::move(**outcome)));
    }
    ++processed;
    // Jobs that arrived during the work are taken in before the check, so the summary is logged
    // only when the queue has run dry, and the pause applies only between jobs.
    take_waiting();
    if (waiting.empty()) {
      base::log::info(kNormalizationLogTarget, "avatar normalization: processed {}/{} jobs",
                      processed, batch_total);
    } else {
      co_await rt::sleep(kPauseBetweenJobs);
    }
  }
}

base::Result<std::optional<fs::path>> process_normalization_job(
    const fs::path& centered_path, std::span<const unsigned char> bytes, std::string_view hash,
    const fs::path& failure_path) {
  std::error_code error;
  fs::create_directories(centered_path.parent_path(), error);
  if (error) return base::fail(error.message()).context("create centered avatar cache dir");
  auto png = stored::centered_avatar_png(bytes);
  if (png) {
    auto written = stored::atomic_write(centered_path, *png);
    // No failure marker is left for a write error, so queueing the avatar again repeats the
    // attempt.
    if (!written) return std::move(written.error()).context("write centered avatar cache file");
    return centered_path;
  }
  base::log::warn(kNormalizationLogTarget,
                  "avatar {} could not be centered; using original bytes: {}", hash,
                  png.error().to_string());
  // Only the marker's existence is tested later, so it needs no content.
  auto marked = stored::atomic_write(failure_path, {});
  if (!marked) return std::move(marked.error()).context("write avatar normalization failure");
  return std::nullopt;
}

AppEvent normalized_event(const AvatarNormalizationJob& job, const fs::path& centered_path) {
  return events::AvatarNormalized{.account = job.account,
                                  .original_url = job.original_url,
                                  .normalized_url = "file://" + centered_path.string()};
}

}  // namespace tessarin_proto::avatar_normalization
