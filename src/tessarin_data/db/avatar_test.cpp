/*
 * Exercises the avatar store end to end: image rows keyed by hash, the rows that link an account's
 * contacts to a hash, the cache files written from them, and the jobs that ask for a centred copy.
 * Each test runs store coroutines to completion with `block` and then checks the database, the
 * cache directory or the job queue. The queue belongs to the process and not to a test, so the
 * fixture empties it before each test body. The later tests cover concurrent file writes, a bulk
 * lookup of 40,000 entities, and chat lists that carry avatar URLs.
 */
#include "tessarin_data/db/avatar.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tessarin_core/settings.hpp"
#include "tessarin_data/db/avatar_normalization.hpp"
#include "tessarin_data/db/chat_list.hpp"
#include "tessarin_data/db/store_test_support.hpp"

namespace tessarin_data::db::avatar {
namespace {
namespace avatar_test {

using namespace std::literals;
namespace fs = std::filesystem;
namespace normalization = avatar_normalization;
using normalization::AvatarNormalizationJob;
using Bytes = std::vector<unsigned char>;

// The length comes from the view, so data with zero bytes must be passed as an `sv` literal; a
// plain literal would be cut at its first zero byte.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Only the leading signature is that of a PNG; the tail is plain text. That is enough here,
// because these tests check how the type is chosen and never decode the image.
const Bytes kPng = bytes_of("\x89PNG\r\n\x1a\n-png"sv);
const Bytes kGif = bytes_of("GIF89a-gif");

// The queue of this test binary, installed once for the whole process as the worker would.
struct InstalledQueue {
  rt::mpsc::Receiver<AvatarNormalizationJob> receiver;
  rt::Notify signal;
};

// The static is built on the first call, and later calls return the same receiver.
// `set_queue_sender` gives a signal only to the first installer, so an empty result means this
// receiver would never see a job, and the setup throws instead of letting tests pass on an empty
// queue.
InstalledQueue& installed_queue() {
  static InstalledQueue queue = [] {
    auto [sender, receiver] = rt::mpsc::unbounded_channel<AvatarNormalizationJob>();
    std::optional<rt::Notify> signal = normalization::set_queue_sender(std::move(sender));
    if (!signal) throw std::runtime_error("a queue was installed before");
    return InstalledQueue{std::move(receiver), *signal};
  }();
  return queue;
}

// The jobs queued since the last call.
std::vector<AvatarNormalizationJob> queued_jobs() {
  // `try_receive` does not wait: the loop ends as soon as the queue is empty. Jobs are moved out,
  // so a second call in a row returns nothing.
  std::vector<AvatarNormalizationJob> jobs;
  while (auto job = installed_queue().receiver.try_receive()) jobs.push_back(std::move(*job));
  return jobs;
}

class AvatarStoreTest : public test_support::DatabaseTest {
 protected:
  // The first construction installs the queue before any test body can enqueue. Later ones discard
  // jobs left by an earlier test in the same process, such as one that writes files without
  // reading the queue, so that exact job counts hold.
  AvatarStoreTest() { (void)queued_jobs(); }

  std::string write(const std::string& hash, const std::string& mime, const Bytes& data,
                    bool room_occupant = false, const std::string& account = "me@x") {
    return block(write_cache_file(account, hash, mime, data, room_occupant)).value();
  }
  // The cache folder of "me@x", in which the '@' has become '_'.
  fs::path account_dir() const { return cache_dir() / "avatars" / "me_x"; }
  // A failed ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
  // test goes on. The same holds for `show`.
  void store(const std::string& hash, const std::string& mime, const Bytes& data) {
    ASSERT_TRUE(block(store_avatar_data(pool(), hash, mime, data)));
  }
  void show(const std::string& jid, const std::string& hash) {
    ASSERT_TRUE(block(set_entity_avatar(pool(), "me@x", jid, hash)));
  }
};

// A recognised signature overrides the declared type; without one the declared type is stored
// unchanged, even when it is empty.
TEST_F(AvatarStoreTest, StoredTypeFollowsTheBytesThenTheDeclaredType) {
  struct MimeCase {
    std::string declared;
    Bytes data;
    std::string stored;
  };
  // The two RIFF rows differ at byte 8: "WEBP" there makes the data image/webp, while "WAVE" is
  // not recognised, so "Image/PNG" is kept with its capitals. Both need the `sv` suffix for their
  // zero bytes.
  const std::vector<MimeCase> cases = {
      {"image/jpg", kPng, "image/png"},
      {"image/png", bytes_of("\xff\xd8\xff\xe0"), "image/jpeg"},
      {"", bytes_of("GIF87a...."), "image/gif"},
      {"image/png", kGif, "image/gif"},
      {"image/png", bytes_of("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp"},
      {"image/svg+xml", bytes_of("<svg xmlns='http://www.w3.org/2000/svg'/>"), "image/svg+xml"},
      {"application/octet-stream", bytes_of("\x01\x02"), "application/octet-stream"},
      {"Image/PNG", bytes_of("RIFF\x10\0\0\0WAVE"sv), "Image/PNG"},
      {"", {}, ""},
  };
  // Each case gets its own hash, h0 to h8, so no case overwrites the row of another.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string hash = "h" + std::to_string(i);
    store(hash, cases[i].declared, cases[i].data);
    EXPECT_EQ(query_text("SELECT mime FROM avatars WHERE hash = '" + hash + "'"), cases[i].stored);
  }
  // The extension lookup compares exact case and falls back to "png": "image/jpeg" gives "jpg",
  // but "IMAGE/JPEG" gives "png".
  for (const auto& [mime, extension] :
       std::vector<std::pair<std::string, std::string>>{{"image/jpeg", "jpg"},
                                                        {"image/jpg", "jpg"},
                                                        {"image/gif", "gif"},
                                                        {"image/webp", "webp"},
                                                        {"image/svg+xml", "svg"},
                                                        {"image/png", "png"},
                                                        {"IMAGE/JPEG", "png"},
                                                        {"", "png"}}) {
    EXPECT_EQ(mime_extension(mime), extension) << mime;
  }
}

TEST_F(AvatarStoreTest, EntitiesNameImagesThatMayBeMissing) {
  show("bob@x", "h1");
  show("bob@x", "h2");
  ASSERT_TRUE(block(set_entity_avatar(pool(), "you@x", "bob@x", "h1")));
  // Three calls leave two rows: the second call for me@x replaced h1 by h2, and you@x has a row of
  // its own for the same contact.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM entity_avatar"), "2");
  EXPECT_EQ(block(entity_hash(pool(), "me@x", "bob@x")).value(), "h2");
  EXPECT_EQ(block(entity_hash(pool(), "me@x", "ann@x")).value(), std::nullopt);
  // The entity names its hash before the image is there.
  EXPECT_FALSE(block(has_avatar_data(pool(), "h2")).value());
  // A hash without image data is no error: the lookup succeeds with an empty URL and creates no
  // directory.
  EXPECT_EQ(block(avatar_file_url(pool(), "me@x", "bob@x")).value(), "");
  EXPECT_FALSE(fs::exists(account_dir()));

  // Storing the same hash again replaces both type and bytes, and the table keeps a single row.
  store("h2", "image/png", kPng);
  store("h2", "image/gif", kGif);
  EXPECT_EQ(query_text("SELECT mime || ':' || CAST(data AS TEXT) FROM avatars"),
            "image/gif:GIF89a-gif");
  // Clearing forgets the entity's avatar, never the image; clearing nothing succeeds.
  ASSERT_TRUE(block(clear_entity_avatar(pool(), "me@x", "bob@x")));
  ASSERT_TRUE(block(clear_entity_avatar(pool(), "me@x", "bob@x")));
  EXPECT_EQ(block(entity_hash(pool(), "me@x", "bob@x")).value(), std::nullopt);
  EXPECT_TRUE(block(has_avatar_data(pool(), "h2")).value());
  EXPECT_EQ(block(entity_hash(pool(), "you@x", "bob@x")).value(), "h1");
}

TEST_F(AvatarStoreTest, CacheFileTakesItsExtensionFromTheBytesAndIsWrittenOnce) {
  // The declared type is JPEG but the bytes are PNG, so the file is expected to end in ".png".
  const std::string url = write("abc123", "image/jpeg", kPng);
  const fs::path original = account_dir() / "original" / "abc123.png";
  EXPECT_EQ(url, "file://" + original.string());
  EXPECT_EQ(tessarin_core::test_support::read_text(original),
            std::string(kPng.begin(), kPng.end()));
  // A file that is there is taken as it is.
  tessarin_core::test_support::write_text(original, "kept");
  EXPECT_EQ(write("abc123", "image/png", kPng), url);
  EXPECT_EQ(tessarin_core::test_support::read_text(original), "kept");
  // Another account gets its own copy; a hash that is made safe to nothing is "default".
  EXPECT_EQ(write("abc123", "image/png", kPng, false, "Ann.Lee@example.org/phone"),
            "file://" +
                (cache_dir() / "avatars" / "Ann.Lee_example.org_phone" / "original" / "abc123.png")
                    .string());
  EXPECT_EQ(write("//", "image/svg+xml", bytes_of("<svg/>")),
            "file://" + (account_dir() / "original" / "default.svg").string());
  // Only the final files are left: no temporary file stays beside them.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(account_dir() / "original")) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"abc123.png", "default.svg"}));
}

TEST_F(AvatarStoreTest, CentringIsQueuedUntilItsCopyOrMarkerExists) {
  struct JobCase {
    bool room_occupant;
    bool setting;
    const char* existing;  // in centered-v1, or none
    bool queued;
  };
  // Without the occupant flag an image is queued even with the setting off; an occupant's image
  // needs the setting on. A finished copy (ff.png) or a failure marker (ff.failed) stops the job
  // in either case.
  const std::vector<JobCase> cases = {
      {false, false, nullptr, true},     {true, false, nullptr, false},
      {true, true, nullptr, true},       {false, false, "ff.png", false},
      {false, true, "ff.failed", false}, {true, true, "ff.failed", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const JobCase& c = cases[i];
    tessarin_core::settings::set_normalize_muc_occupant_avatars(c.setting);
    // Removes the copy or marker of the previous case, which would otherwise suppress this one.
    fs::remove_all(account_dir() / "centered-v1");
    if (c.existing)
      tessarin_core::test_support::write_text(account_dir() / "centered-v1" / c.existing, "");
    // The original stays on disk from the first case on, so the third case also shows that a job
    // is queued when the original did not have to be written.
    const std::string url = write("ff", "image/png", kPng, c.room_occupant);
    const auto jobs = queued_jobs();
    // Must be an ASSERT, because the checks below index `jobs[0]`.
    ASSERT_EQ(jobs.size(), c.queued ? 1u : 0u);
    if (!c.queued) continue;
    EXPECT_EQ(jobs[0].account, "me@x");
    EXPECT_EQ(jobs[0].hash, "ff");
    EXPECT_EQ(jobs[0].original_url, url);
    EXPECT_EQ(jobs[0].centered_path, account_dir() / "centered-v1" / "ff.png");
    EXPECT_EQ(jobs[0].failure_path, account_dir() / "centered-v1" / "ff.failed");
  }
  // The centred directory is the worker's to create.
  fs::remove_all(account_dir() / "centered-v1");
  (void)write("ee", "image/png", kPng);
  EXPECT_FALSE(fs::exists(account_dir() / "centered-v1"));
}

TEST_F(AvatarStoreTest, QueueIsInstalledOnceAndReleasedOnce) {
  InstalledQueue& first = installed_queue();
  auto [sender, receiver] = rt::mpsc::unbounded_channel<AvatarNormalizationJob>();
  EXPECT_EQ(normalization::set_queue_sender(std::move(sender)), std::nullopt);
  // The refused sender is dropped: its queue has ended, and jobs still reach the first queue.
  EXPECT_TRUE(receiver.is_ended());
  // Only the hash is set, which is enough to be queued: enqueueing is tested here apart from any
  // file.
  normalization::enqueue_avatar_normalization(AvatarNormalizationJob{.hash = "x"});
  EXPECT_EQ(queued_jobs().size(), 1u);
  // Releases store one start, however many there are.
  normalization::release_avatar_normalization();
  normalization::release_avatar_normalization();
  // The first check consumes the stored start, so the second finds none.
  EXPECT_TRUE(first.signal.try_notified());
  EXPECT_FALSE(first.signal.try_notified());
}

// A URL is swapped only if it is a file URL inside an "original" directory and the centred PNG of
// the same stem exists. Only the last extension is replaced: "ab.cd.jpg" leads to "ab.cd.png".
TEST_F(AvatarStoreTest, PreferredUrlIsTheCentredCopyOnceItExists) {
  const std::string original = "file://" + (account_dir() / "original" / "ab.cd.jpg").string();
  const std::string centred = "file://" + (account_dir() / "centered-v1" / "ab.cd.png").string();
  const std::string elsewhere = "file://" + (account_dir() / "other" / "ab.cd.jpg").string();
  tessarin_core::test_support::write_text(account_dir() / "other" / "ab.cd.jpg", "");
  tessarin_core::test_support::write_text(account_dir() / "centered-v1" / "x.png", "");
  // At this point "ab.cd.png" does not exist, so even the URL in "original" comes back unchanged.
  // The others have the wrong directory, scheme or form, or are empty.
  for (const std::string& url :
       {original, elsewhere, std::string("https://example.org/original/x.png"),
        std::string("/original/x.png"), std::string("file://original/x.png"), std::string()}) {
    EXPECT_EQ(normalization::preferred_avatar_url(url), url);
  }
  tessarin_core::test_support::write_text(account_dir() / "centered-v1" / "ab.cd.png", "");
  EXPECT_EQ(normalization::preferred_avatar_url(original), centred);
}

TEST_F(AvatarStoreTest, WritesOfOneFileAtOnceBothSucceed) {
  const fs::path target = cache_dir() / "race" / "same.png";
  fs::create_directories(target.parent_path());
  // Each buffer repeats one letter, so a file mixed from both writers would equal neither.
  const Bytes a(100'000, 'a');
  const Bytes b(100'000, 'b');
  // From the second round on the target already exists, so the rounds cover replacing a file as
  // well as creating it.
  for (int round = 0; round < 20; ++round) {
    // Both threads wait on the latch until the other has arrived, which makes their writes likely
    // to overlap.
    std::latch start(2);
    base::Result<void> first = base::ok();
    base::Result<void> second = base::ok();
    std::thread one([&] {
      start.arrive_and_wait();
      first = normalization::atomic_write(target, a);
    });
    std::thread two([&] {
      start.arrive_and_wait();
      second = normalization::atomic_write(target, b);
    });
    // The results are plain variables set by the threads; they may be read only after both joins.
    one.join();
    two.join();
    EXPECT_TRUE(first && second);
    const std::string written = tessarin_core::test_support::read_text(target);
    EXPECT_TRUE(written == std::string(a.begin(), a.end()) ||
                written == std::string(b.begin(), b.end()));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
  // Without its directory nothing can be written.
  auto missing = normalization::atomic_write(cache_dir() / "absent" / "x.png", a);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "write temporary avatar cache file");
}

TEST_F(AvatarStoreTest, BulkLookupOfManyEntitiesBindsEachJidOnce) {
  // Creates c0@x to c39999@x. Those with i % 1000 = 7 (c7, c1007 and so on, 40 in all) name the
  // hash 'gone', which has no image; the rest share h0, h1 and h2 by i % 3.
  exec(R"(
    INSERT INTO avatars (hash, mime, data) VALUES
      ('h0', 'image/png', x'89504E470D0A1A0A00'), ('h1', 'image/gif', x'474946383961'),
      ('h2', 'image/webp', x'00');
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999)
    INSERT INTO entity_avatar (account, jid, hash)
    SELECT 'me@x', 'c' || i || '@x', CASE WHEN i % 1000 = 7 THEN 'gone' ELSE 'h' || (i % 3) END
    FROM n;
  )");
  // Adds a duplicate, an empty name and an unknown one to the 40,000 stored names, none of which
  // may add an entry to the result.
  std::vector<std::string> jids;
  for (int i = 0; i < 40'000; ++i) jids.push_back("c" + std::to_string(i) + "@x");
  jids.push_back("c1@x");
  jids.push_back("");
  jids.push_back("stranger@x");
  const auto urls =
      block(avatar_file_urls_bulk_with_policy(pool(), "me@x", std::move(jids), false)).value();
  // Entities whose image is missing, or without a row, are absent.
  EXPECT_EQ(urls.size(), 40'000u - 40u);
  const std::string original = "file://" + (account_dir() / "original").string();
  EXPECT_EQ(urls.at("c0@x"), original + "/h0.png");
  EXPECT_EQ(urls.at("c1@x"), original + "/h1.gif");
  // The single byte of h2 matches no signature, so "webp" comes from its stored type.
  EXPECT_EQ(urls.at("c2@x"), original + "/h2.webp");
  EXPECT_FALSE(urls.contains("c7@x"));
  EXPECT_FALSE(urls.contains("stranger@x"));
  // One centring job per image, not per entity.
  EXPECT_EQ(queued_jobs().size(), 3u);
  EXPECT_TRUE(block(avatar_file_urls_bulk_with_policy(pool(), "me@x", {"", ""}, false))->empty());
}

TEST_F(AvatarStoreTest, ChatLoadsCarryTheirAvatars) {
  exec(R"(
    INSERT INTO accounts (jid) VALUES ('me@x');
    INSERT INTO chats (account, id, is_group, last_ts) VALUES
      ('me@x', 'bob@x', 0, 3), ('me@x', 'room@muc.x', 1, 2), ('me@x', 'room@muc.x/ann', 0, 1),
      ('me@x', 'eve@x', 0, 0);
    INSERT INTO avatars (hash, mime, data) VALUES
      ('hb', 'image/png', x'01'), ('hr', 'image/gif', x'474946383961'), ('ha', 'image/png', x'02');
    INSERT INTO entity_avatar (account, jid, hash) VALUES
      ('me@x', 'bob@x', 'hb'), ('me@x', 'room@muc.x', 'hr'), ('me@x', 'room@muc.x/ann', 'ha');
  )");
  // Set explicitly because another test in this process switches it on and off.
  tessarin_core::settings::set_normalize_muc_occupant_avatars(false);
  const auto chats = block(chat::load_chats(pool(), "me@x")).value();
  std::vector<std::string> photos;
  // The expected order follows last_ts from 3 down to 0. A chat without a photo adds an empty file
  // name, hence "eve@x=".
  for (const auto& listed : chats) {
    photos.push_back(listed.id.str() + "=" +
                     fs::path(listed.photo.value_or("")).filename().string());
  }
  EXPECT_EQ(photos, (std::vector<std::string>{"bob@x=hb.png", "room@muc.x=hr.gif",
                                              "room@muc.x/ann=ha.png", "eve@x="}));
  // The occupant's image is not centred without the setting.
  std::vector<std::string> queued;
  for (const auto& job : queued_jobs()) queued.push_back(job.hash);
  std::ranges::sort(queued);
  EXPECT_EQ(queued, (std::vector<std::string>{"hb", "hr"}));
  // Loading a single chat must give the occupant's photo just as the list does.
  const auto one = block(chat::load_chat(pool(), "me@x", "room@muc.x/ann")).value();
  EXPECT_EQ(fs::path(one.value().photo.value()).filename(), "ha.png");
}

}  // namespace avatar_test
}  // namespace
}  // namespace tessarin_data::db::avatar
