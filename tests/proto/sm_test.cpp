// The stream-management state as the owner task stores and loads it, the session resource,
// the group-chat filter file and the gateways, on the process-wide database and directories.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "base/log_capture.hpp"
#include "data_dirs.hpp"
#include "on_loop.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_core/time.hpp"
#include "tessarin_proto/sm.hpp"
#include "tessarin_proto/sm/push_gateways.hpp"
#include "tessarin_proto/sm/push_groupchat_filter.hpp"
#include "tessarin_proto/sm/resource.hpp"

namespace tessarin_proto::sm {
namespace {

namespace fs = std::filesystem;

class SmTest : public tessarin_test::proto::OnLoop<> {
 protected:
  // Parent directories are created first because an ofstream doesn't create them itself. The
  // stream is a temporary that closes at the end of the statement, so the text is in the file when
  // this returns and the code under test can read it at once.
  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
};

// The age is in seconds and is turned into a timestamp by subtracting it from the current time: an
// age of 300 gives a state saved 300 seconds ago. The other fields are fixed, so two states differ
// only by age and maximum.
SmState saved(std::int64_t age, std::optional<std::uint32_t> max) {
  return SmState{.previd = "A",
                 .inbound_h = 4,
                 .outbound_h = 2,
                 .location = "[::1]:5223",
                 .max_resume_secs = max,
                 .saved_at = tessarin_core::time::now_unix() - age};
}

TEST_F(SmTest, AStateResumesUntilTheServersMaximumAgeAndStaysStoredAfter) {
  const std::string account = "resume@example.org";
  // The limit is inclusive: age 300 with maximum 300 still resumes, while 301 below is refused.
  block(store(account, saved(300, 300)));
  EXPECT_EQ(block(load_resumable(account)), saved(300, 300));
  EXPECT_EQ(block(load_resumable(account))->to_snapshot().previd, "A");

  block(clear(account));
  block(store(account, saved(301, 300)));
  // The capture has to exist before the load, since the load is what logs the expiry.
  base::log::ScopedLogCapture log;
  EXPECT_EQ(block(load_resumable(account)), std::nullopt);
  const auto lines = log.lines();
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [](const std::string& line) {
                                    return line.find(
                                               "SM state expired by server max; will do a "
                                               "fresh bind (age=301s, max=300s)") !=
                                           std::string::npos;
                                  }),
            1);
  // The raw load ignores the age, which shows that the refusal above left the stored state in
  // place.
  EXPECT_EQ(block(load_raw(account)), saved(301, 300));

  // Without a maximum any age resumes.
  block(clear(account));
  block(store(account, saved(1'000'000, std::nullopt)));
  EXPECT_TRUE(block(load_resumable(account)));
  block(clear(account));
  EXPECT_EQ(block(load_raw(account)), std::nullopt);
}

TEST_F(SmTest, TheResourceComesFromTheEnvironmentTheFileOrIsMadeOnce) {
  const fs::path file = tessarin_core::paths::config_dir() / "resource";
  // Without a file left from an earlier run, the first call below has to make a name.
  fs::remove(file);
  tessarin_core::test_support::ScopedEnv env;
  // A value of only blanks counts as unset, so it doesn't become the resource.
  env.set("TESSARIN_RESOURCE", "  ");

  const std::string made = resolve_session_resource();
  // The prefix is 9 characters long, so a made name has 9 + 22 = 31.
  ASSERT_EQ(made.size(), std::string("tessarin.").size() + 22);
  EXPECT_TRUE(made.starts_with("tessarin."));
  // The search starts at index 9, just past the prefix's dot, which is not in the allowed set.
  EXPECT_EQ(
      made.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 9),
      std::string::npos);
  // The made name is written to the file, and that is why the second call returns the same one.
  EXPECT_EQ(read_resource_file(file), made);
  EXPECT_EQ(resolve_session_resource(), made);

  // Another process's file wins; the environment overrides both.
  write(file, "  other.resource\n");
  // Surrounding blanks and the newline are stripped from the file's text, as they are from the
  // environment value below.
  EXPECT_EQ(resolve_session_resource(), "other.resource");
  env.set("TESSARIN_RESOURCE", " from-env ");
  EXPECT_EQ(resolve_session_resource(), "from-env");
  // The environment value is used without being written back to the file.
  EXPECT_EQ(read_resource_file(file), "other.resource");
  EXPECT_EQ(session_resource(), session_resource());
}

TEST_F(SmTest, TheGroupchatFilterIsOnlyOnForAOne) {
  // A missing file means the filter is off.
  fs::remove(groupchat_filter_path());
  EXPECT_FALSE(block(groupchat_filter()));
  block(set_groupchat_filter(true));
  EXPECT_TRUE(block(groupchat_filter()));
  block(set_groupchat_filter(false));
  EXPECT_FALSE(block(groupchat_filter()));
  // Near misses such as "true" and "01" leave the filter off, as does an empty file.
  for (std::string_view content : {"1\n", "true", "01", ""}) {
    write(groupchat_filter_path(), content);
    EXPECT_EQ(block(groupchat_filter()), content == "1\n") << '"' << content << '"';
  }
}

TEST_F(SmTest, GatewaysComeFromTheTableOrOnceFromTheLegacyFile) {
  const fs::path legacy = tessarin_core::paths::cache_dir() / "push-gateways.json";
  // The domains are deliberately out of alphabetical order: the importing call returns them in
  // file order, later calls in sorted order, so the two results show which source answered.
  write(legacy, R"(["b.example","a.example"])");
  EXPECT_EQ(block(gateways("gw@example.org")),
            (std::vector<std::string>{"b.example", "a.example"}));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(block(gateways("gw@example.org")),
            (std::vector<std::string>{"a.example", "b.example"}));

  // Setting replaces the stored list rather than adding to it.
  block(set_gateways("gw@example.org", {"c.example"}));
  EXPECT_EQ(block(gateways("gw@example.org")), std::vector<std::string>{"c.example"});

  // An account without stored gateways makes the legacy file be read again. Unparsable content
  // yields an empty list, and the file is still removed.
  write(legacy, "not json");
  EXPECT_TRUE(block(gateways("none@example.org")).empty());
  EXPECT_FALSE(fs::exists(legacy));

  const std::vector<std::string> domains{"gw.example"};
  // The resource part is ignored, but a JID with a local part is no gateway service, and the
  // domain comparison is case-sensitive.
  EXPECT_TRUE(is_gateway_service_jid("gw.example/nick", domains));
  EXPECT_TRUE(is_gateway_service_jid("gw.example", domains));
  EXPECT_FALSE(is_gateway_service_jid("user@gw.example/x", domains));
  EXPECT_FALSE(is_gateway_service_jid("GW.example", domains));
}

}  // namespace
}  // namespace tessarin_proto::sm
