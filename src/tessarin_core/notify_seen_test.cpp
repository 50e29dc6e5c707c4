#include "tessarin_core/notify_seen.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "tessarin_core/test_support.hpp"

namespace ns = tessarin_core::notify_seen;
using ns::MessageKeyFields;
using ns::SeenMap;
using tessarin_core::runtime_fs::FileLock;
using tessarin_core::test_support::read_text;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;
using tessarin_core::test_support::write_text;

namespace {

constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct SeenStoreTest : ::testing::Test {
  TempDir dir;
  ScopedEnv env;
  std::filesystem::path cache;
  SeenStoreTest() {
    env.set("XDG_CACHE_HOME", dir.path().string());
    cache = dir / "vuzedid-tessarin";
  }
  SeenMap stored() {
    SeenMap map;
    auto json = nlohmann::json::parse(read_text(ns::store_path()));
    for (const auto& [k, v] : json.items()) map[k] = v.get<std::uint64_t>();
    return map;
  }
};

TEST(LockNames, PrefixAndHash) {
  EXPECT_EQ(ns::decrypt_lock_filename(""), std::string("decrypt--") + kEmptySha256 + ".lock");
  auto name = ns::decrypt_lock_filename("alice@example.org/\xC3\xA9-x:y z");
  EXPECT_TRUE(name.starts_with("decrypt-alice_example_org___x_y_-")) << name;
  EXPECT_TRUE(name.ends_with(".lock"));
  EXPECT_EQ(name.size(), std::string("decrypt-").size() + 24 + 1 + 64 + 5);

  // Only the first 24 characters make the prefix; the hash covers the whole key.
  const std::string base(24, 'k');
  auto a = ns::decrypt_lock_filename(base + "a");
  auto b = ns::decrypt_lock_filename(base + "b");
  EXPECT_EQ(a.substr(0, 8 + 24 + 1), "decrypt-" + base + "-");
  EXPECT_EQ(b.substr(0, 8 + 24 + 1), "decrypt-" + base + "-");
  EXPECT_NE(a, b);

  // Two-byte characters give one "_" each and count as one character.
  EXPECT_TRUE(ns::decrypt_lock_filename(std::string(30, 'x').replace(0, 1, "\xC3\xA9"))
                  .starts_with("decrypt-_" + std::string(23, 'x') + "-"));

  auto v2 = ns::omemo_store_lock_filename("bob@example.org", "urn:xmpp:omemo:2");
  auto legacy = ns::omemo_store_lock_filename("bob@example.org", "eu.siacs.conversations.axolotl");
  EXPECT_TRUE(v2.starts_with("omemo-store-bob_example_org-"));
  EXPECT_EQ(v2.substr(0, 28), legacy.substr(0, 28));
  EXPECT_NE(v2, legacy);
  // SHA-256 of "a", a zero byte, "b".
  EXPECT_EQ(ns::omemo_store_lock_filename("a", "b"),
            "omemo-store-a-59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138.lock");
}

TEST(MessageKeys, IdsThenContentDigest) {
  EXPECT_EQ(ns::message_key({"a@b", "s1", "o1", "c@d", "hi"}), "a@b s1");
  EXPECT_EQ(ns::message_key({"a@b", "", "o1", "c@d", "hi"}), "a@b o1");

  auto key = ns::message_key({"a@b", "", "", "c@d", "hi"});
  EXPECT_TRUE(key.starts_with("a@b content:"));
  EXPECT_EQ(key.size(), std::string("a@b content:").size() + 64);
  // Surrounding white space of the text does not count; the sender does.
  EXPECT_EQ(ns::message_key({"a@b", "", "", "c@d", " \n hi\t"}), key);
  EXPECT_NE(ns::message_key({"a@b", "", "", "e@f", "hi"}), key);
  EXPECT_NE(ns::message_key({"a@b", "", "", std::nullopt, "hi"}), key);
  // No sender hashes as an empty field, with its zero length.
  EXPECT_EQ(ns::message_key({"a@b", "", "", std::nullopt, "hi"}),
            ns::message_key({"a@b", "", "", "", "hi"}));
  // Length prefixes keep field boundaries apart.
  EXPECT_NE(ns::message_key({"a@b", "", "", "x", "yz"}),
            ns::message_key({"a@b", "", "", "xy", "z"}));
}

TEST(Prune, AgeLimitThenCount) {
  const std::uint64_t now = 1'000'000;
  SeenMap map{{"old", now - 172801}, {"edge", now - 172800}, {"future", now + 50}};
  ns::prune(map, now);
  EXPECT_EQ(map, (SeenMap{{"edge", now - 172800}, {"future", now + 50}}));

  SeenMap many;
  for (std::uint64_t i = 0; i < 501; ++i) many["k" + std::to_string(i)] = now - 1000 + i;
  ns::prune(many, now);
  EXPECT_EQ(many.size(), 500u);
  EXPECT_FALSE(many.contains("k0"));
  EXPECT_TRUE(many.contains("k1"));
}

TEST(AttentionSlot, FreeAfterTheWindow) {
  const std::uint64_t now = 1'000'000;
  const auto key = ns::attention_slot_key("x@y");
  EXPECT_EQ(key, "xep-0224-alert:x@y");
  EXPECT_TRUE(ns::attention_slot_free({}, key, now));
  EXPECT_FALSE(ns::attention_slot_free({{key, now - 599}}, key, now));
  EXPECT_TRUE(ns::attention_slot_free({{key, now - 600}}, key, now));
  EXPECT_FALSE(ns::attention_slot_free({{key, now + 10}}, key, now));  // future: age 0
}

TEST_F(SeenStoreTest, CheckAndMark) {
  EXPECT_TRUE(ns::check_and_mark("chat m1"));  // no file yet
  EXPECT_FALSE(ns::check_and_mark("chat m1"));
  EXPECT_TRUE(ns::check_and_mark("chat m2"));
  auto map = stored();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_NEAR(static_cast<double>(map["chat m1"]), static_cast<double>(now_secs()), 5);
  const auto text = read_text(ns::store_path());
  EXPECT_EQ(text, nlohmann::json::parse(text).dump());  // compact, no line end

  // A second sighting refreshes the stored time.
  write_text(ns::store_path(), R"({"chat m1": 5})");
  EXPECT_FALSE(ns::check_and_mark("chat m1"));
  EXPECT_GT(stored()["chat m1"], 5u);
}

TEST_F(SeenStoreTest, DamagedContentReadsAsEmpty) {
  for (std::string content :
       {"", "  \n", "[1,2]", R"({"a":-1})", R"({"a":1.5})", "{", "{} x", R"({"a":"1"})"}) {
    write_text(ns::store_path(), content);
    EXPECT_TRUE(ns::check_and_mark("k")) << content;
    EXPECT_EQ(read_text(ns::store_path()), R"({"k":)" + std::to_string(stored()["k"]) + "}")
        << content;
  }
  // A repeated member: the later one counts.
  write_text(ns::store_path(), R"({"a":1,"a":7})");
  auto lock = FileLock::acquire(ns::store_path(), LOCK_EX);
  ASSERT_TRUE(lock);
  EXPECT_EQ(ns::read_seen_map(*lock), (SeenMap{{"a", 7}}));
}

TEST_F(SeenStoreTest, StoreFailuresAnswerTrue) {
  write_text(ns::store_path(), "{\"k\":1,\"bad\":\"\xFF\"}");  // not UTF-8: a read error
  EXPECT_TRUE(ns::check_and_mark("k"));
  std::filesystem::remove(ns::store_path());
  std::filesystem::create_directory(ns::store_path());  // cannot be opened for writing
  EXPECT_TRUE(ns::check_and_mark("k"));
  EXPECT_TRUE(ns::check_and_mark("k"));
}

TEST_F(SeenStoreTest, CapsTheStoreAt500) {
  SeenMap map;
  const auto now = now_secs();
  for (std::uint64_t i = 0; i < 500; ++i) map["k" + std::to_string(i)] = now - 1000 + i;
  {
    auto lock = FileLock::acquire(ns::store_path(), LOCK_EX);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(ns::write_seen_map(*lock, map));
  }
  EXPECT_TRUE(ns::check_and_mark("new"));
  auto after = stored();
  EXPECT_EQ(after.size(), 500u);
  EXPECT_FALSE(after.contains("k0"));
  EXPECT_TRUE(after.contains("new"));
}

TEST_F(SeenStoreTest, AttentionClaims) {
  const auto now = now_secs();
  const auto key = ns::attention_slot_key("x@y");
  write_text(ns::store_path(), R"({")" + key + R"(":)" + std::to_string(now - 10) + "}");
  auto none = ns::claim_attention_alert_inner("x@y");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Long ago: a claim, which keeps the store locked until it is dropped.
  write_text(ns::store_path(), R"({")" + key + R"(":1000})");
  {
    auto claim = ns::claim_attention_alert_inner("x@y");
    ASSERT_TRUE(claim && claim->has_value());
    EXPECT_FALSE(FileLock::try_acquire_blocking(ns::store_path())->has_value());
  }
  EXPECT_EQ(stored()[key], 1000u);  // dropped without recording: unchanged

  auto claim = ns::claim_attention_alert_inner("x@y");
  ASSERT_TRUE(claim && claim->has_value());
  ASSERT_TRUE(std::move(**claim).record());
  EXPECT_NEAR(static_cast<double>(stored()[key]), static_cast<double>(now), 5);
  EXPECT_TRUE(FileLock::try_acquire_blocking(ns::store_path())->has_value());  // released
  EXPECT_FALSE(ns::claim_attention_alert_inner("x@y")->has_value());
}

TEST_F(SeenStoreTest, TypedLocksAndTheConnectIntent) {
  auto io = ns::IoLock::try_acquire_blocking();
  ASSERT_TRUE(io && io->has_value());
  EXPECT_TRUE(std::filesystem::exists(cache / "io.lock"));
  EXPECT_FALSE(ns::IoLock::try_acquire_blocking()->has_value());

  auto decrypt = ns::DecryptLock::acquire_blocking("k");
  ASSERT_TRUE(decrypt);
  EXPECT_TRUE(std::filesystem::exists(cache / ns::decrypt_lock_filename("k")));
  EXPECT_FALSE(ns::DecryptLock::try_acquire_blocking("k")->has_value());
  EXPECT_TRUE(ns::DecryptLock::try_acquire_blocking("other")->has_value());

  auto store = ns::OmemoStoreLock::acquire_blocking("a@b", "urn:xmpp:omemo:2");
  ASSERT_TRUE(store);
  EXPECT_TRUE(
      std::filesystem::exists(cache / ns::omemo_store_lock_filename("a@b", "urn:xmpp:omemo:2")));

  ns::mark_connect_intent_blocking();
  auto written = std::stoll(read_text(cache / "connect-intent"));
  EXPECT_NEAR(static_cast<double>(written), static_cast<double>(now_secs()), 5);
  ns::clear_connect_intent_blocking();
  EXPECT_FALSE(std::filesystem::exists(cache / "connect-intent"));
  ns::clear_connect_intent_blocking();  // nothing to delete: no complaint
}

}  // namespace
