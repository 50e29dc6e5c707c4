#pragma once

// The centring worker of cached avatars: one task that waits for the start signal and then
// takes the queued jobs (tessarin_data::db::avatar_normalization) one at a time, writes each
// image's centred PNG copy (or its failure marker) on the blocking pool and announces a copy in
// place with AvatarNormalized. Jobs of one batch are 50 ms apart. Module
// tessarin_proto::avatar_normalization.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "rt/actor.hpp"
#include "rt/executor.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"

namespace tessarin_proto::events {
class AppEvent;
class EventBus;
}  // namespace tessarin_proto::events

namespace tessarin_proto::avatar_normalization {

using tessarin_data::db::avatar_normalization::AvatarNormalizationJob;

// Installs the process's job queue and starts its worker on the executor, detached; does
// nothing when a queue is installed already (one worker a process).
void start_avatar_normalization_queue(rt::Executor executor,
                                      rt::Addr<tessarin_proto::events::EventBus> bus);

// The worker: waits once for the start signal, then handles the jobs in queue order until the
// queue has ended. A failed job is logged and dropped, never retried here.
rt::Task<void> run_normalization_queue(rt::mpsc::Receiver<AvatarNormalizationJob> jobs,
                                       rt::Notify ready,
                                       rt::Addr<tessarin_proto::events::EventBus> bus);

// Blocking: creates the centred copy's directory, centres the image and writes the copy, giving
// its path. An image that cannot be centred gets the empty failure marker instead (and none).
// Errors: "create centered avatar cache dir", "write centered avatar cache file", "write avatar
// normalization failure".
base::Result<std::optional<std::filesystem::path>> process_normalization_job(
    const std::filesystem::path& centered_path, std::span<const unsigned char> bytes,
    std::string_view hash, const std::filesystem::path& failure_path);

// AvatarNormalized for the job's account and original, with the copy's file URL.
tessarin_proto::events::AppEvent normalized_event(const AvatarNormalizationJob& job,
                                                  const std::filesystem::path& centered_path);

}  // namespace tessarin_proto::avatar_normalization
