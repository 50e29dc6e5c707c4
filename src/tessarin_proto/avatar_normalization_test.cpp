/*
 * Tests the avatar centring twice: first the blocking job function alone, then the whole queue
 * with a real database, event bus and worker. The fixture gives each test its own job paths and an
 * executor to run tasks on. In the queue test, files and images are prepared first, the waits for
 * events are made next, and only then are the jobs released. Since jobs run in order, the
 * announcement of a later job serves as proof that the earlier ones are finished.
 */
#include "tessarin_proto/avatar_normalization.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/log_capture.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_data/db.hpp"
#include "tessarin_data/db/avatar.hpp"
#include "tessarin_proto/events.hpp"
#include "tessarin_proto/events/bus.hpp"

namespace tessarin_proto::avatar_normalization {
namespace {
namespace avatar_normalization_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace stored = tessarin_data::db::avatar_normalization;
using Bytes = std::vector<unsigned char>;
using tessarin_core::test_support::read_text;
using tessarin_core::test_support::write_text;

// A 1 by 1 RGBA PNG.
Bytes tiny_png() {
  const auto decoded = base::base64::decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJg"
      "gg==");
  return Bytes(decoded->begin(), decoded->end());
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Input that the centring refuses, used to reach the failure marker.
constexpr std::string_view kSvg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

class AvatarNormalizationTest : public ::testing::Test {
 protected:
  fs::path centred_dir() const { return dirs_ / "cache" / "centered-v1"; }
  // Copy and marker share one directory, and the original address ends in "/" plus the hash and
  // ".png", which the event filter below relies on.
  AvatarNormalizationJob job(const std::string& hash) const {
    return AvatarNormalizationJob{.account = "me@x",
                                  .hash = hash,
                                  .original_url = "file:///original/" + hash + ".png",
                                  .centered_path = centred_dir() / (hash + ".png"),
                                  .failure_path = centred_dir() / (hash + ".failed")};
  }
  template <class T>
  T block(rt::Task<T> task) {
    return rt::test_support::block_on(system_.executor(), std::move(task));
  }
  // Counts matching lines in the whole capture, so the text must be specific: "avatar svg could"
  // does not match a line about "avatar wk-svg".
  static std::size_t log_lines_with(std::string_view text) {
    std::size_t count = 0;
    for (const std::string& line : base::log::LogCapture::instance().lines()) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  // Declared before the arbiter and therefore destroyed after it.
  tessarin_core::test_support::XdgDirs dirs_;
  rt::Arbiter system_{"avatar-normalization-test"};
};

TEST_F(AvatarNormalizationTest, JobWritesTheCentredCopyOrTheFailureMarker) {
  struct JobCase {
    std::string hash;
    Bytes bytes;
    bool centred;
    const char* error;  // the outermost context, or none
  };
  const std::vector<JobCase> cases = {
      {"good", tiny_png(), true, nullptr},
      {"svg", bytes_of(kSvg), false, nullptr},
      {"blocked", tiny_png(), false, "create centered avatar cache dir"},
  };
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.hash);
    AvatarNormalizationJob j = job(c.hash);
    if (c.error) {
      // A regular file stands where a directory is needed, so creating the directory below it must
      // fail.
      write_text(dirs_ / "file", "");
      j.centered_path = dirs_ / "file" / "centered-v1" / "blocked.png";
    }
    auto outcome = process_normalization_job(j.centered_path, c.bytes, c.hash, j.failure_path);
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->has_value(), c.centred);
    // Exactly one of the two files may exist after a job without error.
    EXPECT_EQ(fs::exists(j.centered_path), c.centred);
    EXPECT_EQ(fs::exists(j.failure_path), !c.centred);
    if (c.centred) {
      EXPECT_EQ(**outcome, j.centered_path);
      EXPECT_TRUE(read_text(j.centered_path).starts_with(kPngSignature));
    } else {
      EXPECT_EQ(read_text(j.failure_path), "");
    }
  }
  EXPECT_EQ(log_lines_with("avatar svg could not be centered; using original bytes: decode avatar "
                           "image"),
            1u);
}

TEST_F(AvatarNormalizationTest, QueuedJobsWaitForTheReleaseAndReachTheBus) {
  auto bus = rt::start<events::EventBus>(system_.executor());
  auto pool = block(tessarin_data::db::open()).value();
  // wk-old and wk-missing are left out on purpose: the first needs no image because its copy
  // exists, the second covers an image that is not stored.
  for (const auto& [hash, bytes] :
       std::vector<std::pair<std::string, Bytes>>{{"wk-good", tiny_png()},
                                                  {"wk-again", tiny_png()},
                                                  {"wk-svg", bytes_of(kSvg)},
                                                  {"wk-failed", tiny_png()}}) {
    ASSERT_TRUE(
        block(tessarin_data::db::avatar::store_avatar_data(pool, hash, "image/png", bytes)));
  }
  // This text is no PNG, so a rebuilt copy would be noticed when the file is read back.
  write_text(job("wk-old").centered_path, "old");
  write_text(job("wk-failed").failure_path, "");

  start_avatar_normalization_queue(system_.executor(), bus);
  // A second start finds the queue installed and starts nothing.
  start_avatar_normalization_queue(system_.executor(), bus);
  // The slash before the hash makes the filter match the whole file name, not just its ending.
  const auto announced = [&](std::string hash) {
    return events::await_event(
        bus,
        [hash = std::move(hash)](const events::AppEvent& event) {
          const auto* normalized = event.get_if<events::AvatarNormalized>();
          return normalized && normalized->original_url.ends_with("/" + hash + ".png");
        },
        20s);
  };
  // Both waits are made before the release, because wk-old runs first and its event has already
  // passed when it is awaited below, after the one for wk-good.
  auto old_announced = announced("wk-old");
  auto good_announced = announced("wk-good");
  // wk-good must stay last, as its event is taken as the sign that the other four are done.
  for (const char* hash : {"wk-old", "wk-failed", "wk-missing", "wk-svg", "wk-good"}) {
    stored::enqueue_avatar_normalization(job(hash));
  }
  // The jobs are queued but the ready signal is not given yet, so no copy may exist.
  EXPECT_FALSE(fs::exists(job("wk-good").centered_path));
  stored::release_avatar_normalization();

  // Jobs run in queue order: once the last is announced, every other has run.
  const auto good = block(std::move(good_announced));
  ASSERT_TRUE(good);
  const auto* normalized = (*good)->get_if<events::AvatarNormalized>();
  EXPECT_EQ(normalized->account, "me@x");
  EXPECT_EQ(normalized->normalized_url, "file://" + job("wk-good").centered_path.string());
  EXPECT_TRUE(read_text(job("wk-good").centered_path).starts_with(kPngSignature));
  // A copy made before is announced again and left as it is.
  const auto old = block(std::move(old_announced));
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)->get_if<events::AvatarNormalized>()->normalized_url,
            "file://" + job("wk-old").centered_path.string());
  EXPECT_EQ(read_text(job("wk-old").centered_path), "old");
  // A marked failure is not tried again; an image that is not stored leaves nothing.
  EXPECT_FALSE(fs::exists(job("wk-failed").centered_path));
  EXPECT_FALSE(fs::exists(job("wk-missing").centered_path));
  EXPECT_FALSE(fs::exists(job("wk-missing").failure_path));
  EXPECT_TRUE(fs::exists(job("wk-svg").failure_path));
  // The summary is logged after the last event is sent, so it has to be polled for. All five jobs
  // were queued before the release, giving a batch of 1 + 4, and skipped jobs count as processed
  // too.
  EXPECT_TRUE(rt::test_support::eventually(
      [] { return log_lines_with("avatar normalization: processed 5/5 jobs") == 1; }));

  // The image that could not be centred is not tried again when queued again.
  auto again_announced = announced("wk-again");
  stored::enqueue_avatar_normalization(job("wk-svg"));
  // Queued behind wk-svg, so its announcement shows that wk-svg has been handled; the warning
  // count staying at 1 then proves the marker was honoured.
  stored::enqueue_avatar_normalization(job("wk-again"));
  ASSERT_TRUE(block(std::move(again_announced)));
  EXPECT_EQ(log_lines_with("avatar wk-svg could not be centered"), 1u);
  // A missing image and an existing marker are quiet outcomes, not errors.
  EXPECT_EQ(log_lines_with("avatar normalization job failed"), 0u);
  block(tessarin_data::db::close());
}

}  // namespace avatar_normalization_test
}  // namespace
}  // namespace tessarin_proto::avatar_normalization
