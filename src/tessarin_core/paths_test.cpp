/*
 * Checks the path functions against exact expected paths under a controlled environment. The
 * fixture cases set HOME and the XDG variables and compare results without touching the disk. The
 * cleaning of names is driven by a table, and the last test moves real files inside a temporary
 * directory. As paths are computed anew at each call, a test can change a variable halfway and see
 * the effect at once.
 */
#include "tessarin_core/paths.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/test_support.hpp"

namespace paths = tessarin_core::paths;
using std::filesystem::path;
using tessarin_core::test_support::ScopedEnv;
using tessarin_core::test_support::TempDir;

namespace {
namespace paths_test {

// HOME set to /home/u and no XDG variables.
struct PathsTest : ::testing::Test {
  ScopedEnv env;
  // Clears the variables so that the settings of whoever runs the tests cannot change the results;
  // a test then sets just the ones it is about.
  PathsTest() {
    env.set("HOME", "/home/u");
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_PICTURES_DIR",
          "XDG_VIDEOS_DIR", "XDG_MUSIC_DIR", "XDG_DOWNLOAD_DIR"}) {
      env.unset(name);
    }
  }
};

TEST_F(PathsTest, BaseDirectoriesFallBackToHome) {
  EXPECT_EQ(paths::config_dir(), path("/home/u/.config/vuzedid-tessarin"));
  EXPECT_EQ(paths::cache_dir(), path("/home/u/.cache/vuzedid-tessarin"));
  EXPECT_EQ(paths::data_dir(), path("/home/u/.local/share/vuzedid-tessarin"));
  EXPECT_EQ(paths::pictures_dir(), path("/home/u/Pictures"));
  EXPECT_EQ(paths::videos_dir(), path("/home/u/Videos"));
  EXPECT_EQ(paths::music_dir(), path("/home/u/Music"));
  EXPECT_EQ(paths::download_dir(), path("/home/u/Downloads"));

  // With HOME gone as well, "." takes its place and the paths become relative.
  env.unset("HOME");
  EXPECT_EQ(paths::config_dir(), path("./.config/vuzedid-tessarin"));
  EXPECT_EQ(paths::download_dir(), path("./Downloads"));
}

TEST_F(PathsTest, XdgVariablesWhenSetAndNotEmpty) {
  // An empty variable counts as unset, both for the base directories and for the user's own.
  env.set("XDG_CACHE_HOME", "");
  EXPECT_EQ(paths::cache_dir(), path("/home/u/.cache/vuzedid-tessarin"));
  env.set("XDG_PICTURES_DIR", "");
  EXPECT_EQ(paths::pictures_dir(), path("/home/u/Pictures"));

  env.set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(paths::config_dir(), path("/cfg/vuzedid-tessarin"));
  // A variable that already names the application's directory is not extended again.
  env.set("XDG_DATA_HOME", "/d/vuzedid-tessarin");
  EXPECT_EQ(paths::data_dir(), path("/d/vuzedid-tessarin"));
  env.set("XDG_DATA_HOME", "/d/vuzedid-tessarin/");
  // Path comparison tells a trailing slash from none, so this shows that the base comes back
  // exactly as given.
  EXPECT_EQ(paths::data_dir(), path("/d/vuzedid-tessarin/"));
  env.set("XDG_DOWNLOAD_DIR", "$HOME/dl");  // taken as it is, no expansion
  EXPECT_EQ(paths::download_dir(), path("$HOME/dl"));
}

TEST_F(PathsTest, FilesInTheCacheDirectory) {
  env.set("XDG_CACHE_HOME", "/c");
  const path cache("/c/vuzedid-tessarin");
  EXPECT_EQ(paths::io_lock_path(), cache / "io.lock");
  EXPECT_EQ(paths::connect_intent_path(), cache / "connect-intent");
  EXPECT_EQ(paths::push_received_path(), cache / "push-received.json");
  EXPECT_EQ(paths::generated_contact_cache_dir(), cache / "outgoing-contacts");
  EXPECT_EQ(paths::outgoing_audio_cache_dir(), cache / "outgoing-audio");
  EXPECT_EQ(paths::chat_cache_path("alice@example.org"),
            cache / "chat-list" / "alice_example.org.bin");
  EXPECT_EQ(paths::remote_media_cache_dir("room@muc.example/nick"),
            cache / "downloads" / "remote-media" / "room_muc.example_nick");
  // Both characters become "_" and are trimmed away, which leaves nothing, so "default" steps in.
  EXPECT_EQ(paths::remote_media_cache_dir("@@"), cache / "downloads" / "remote-media" / "default");
  EXPECT_EQ(paths::sent_recording_path("a@b", "/x/y/rec.wav"),
            cache / "downloads" / "remote-media" / "a_b" / "sent" / "rec.wav");
  // Neither a root nor a path ending in ".." has a file name to keep.
  EXPECT_EQ(paths::sent_recording_path("a@b", "/"), std::nullopt);
  EXPECT_EQ(paths::sent_recording_path("a@b", "/x/.."), std::nullopt);
}

TEST(Sanitize, FileNames) {
  // The two expected results differ only where the cleaned name is empty: sanitize_path_component
  // then gives "default".
  struct Case {
    std::string text;
    std::string file_name;
    std::string component;
  };
  const Case cases[] = {
      {"alice@example.org/phone", "alice_example.org_phone", "alice_example.org_phone"},
      {"__ a_b __", "a_b", "a_b"},
      {"\xC3\xA9t\xC3\xA9", "t", "t"},  // été: each accented letter is one "_", trimmed at the ends
      {"x\xF0\x9F\x98\x80y", "x_y", "x_y"},  // a four-byte character is one "_"
      {"a__b", "a__b", "a__b"},              // runs inside stay
      {"@/ ", "", "default"},
      {"", "", "default"},
      // Names made only of dots would name the directory itself or its parent.
      {".", "", "default"},
      {"..", "", "default"},
      {"_.._", "", "default"},
      {"...", "", "default"},
      {"._.", "._.", "._."},
      {".hidden", ".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    // The input is printed on failure, since the line number is the same for every row.
    EXPECT_EQ(paths::sanitize_file_name(c.text), c.file_name) << c.text;
    EXPECT_EQ(paths::sanitize_path_component(c.text), c.component) << c.text;
  }
}

TEST(Paths, UrlsAndLocalPaths) {
  // The space stays a space; nothing is percent-encoded.
  EXPECT_EQ(paths::file_url("/a b/c.jpg"), "file:///a b/c.jpg");
  EXPECT_TRUE(paths::is_local_path("/"));
  EXPECT_TRUE(paths::is_local_path("file:///x"));
  // A relative path does not count as local, only one that begins with a slash or the file scheme.
  EXPECT_FALSE(paths::is_local_path("x/y"));
  EXPECT_FALSE(paths::is_local_path(""));
  EXPECT_FALSE(paths::is_local_path("https://example.org/x"));
}

TEST(Paths, OutgoingAudioFilesAndTheirMove) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_CACHE_HOME", dir.path().string());
  const path audio = paths::outgoing_audio_cache_dir();
  EXPECT_TRUE(paths::is_outgoing_audio_cache_file(audio / "r.wav"));
  // The doubled slash separates like a single one when paths are compared.
  EXPECT_TRUE(paths::is_outgoing_audio_cache_file(dir / "vuzedid-tessarin//outgoing-audio/r.wav"));
  // The extension is matched with its case.
  EXPECT_FALSE(paths::is_outgoing_audio_cache_file(audio / "r.WAV"));
  // The file must lie directly in the directory, so one level deeper is refused.
  EXPECT_FALSE(paths::is_outgoing_audio_cache_file(audio / "sub" / "r.wav"));
  EXPECT_FALSE(paths::is_outgoing_audio_cache_file(audio / "r.ogg"));
  // A bare name has no parent directory to compare.
  EXPECT_FALSE(paths::is_outgoing_audio_cache_file("r.wav"));

  // A file elsewhere is left where it is.
  const path elsewhere = dir / "other.wav";
  tessarin_core::test_support::write_text(elsewhere, "x");
  auto moved = paths::move_sent_recording(elsewhere, dir / "t" / "other.wav");
  // Refusing the file is a normal answer, not an error: the result holds a value, and that value
  // is false.
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(*moved);
  EXPECT_TRUE(std::filesystem::exists(elsewhere));

  // A recording moves, its target's directories created on the way.
  const path source = audio / "r.wav";
  tessarin_core::test_support::write_text(source, "RIFF");
  // The recording has a file name, so the optional holds a path: the account's directory, then
  // sent/r.wav.
  const path target = *paths::sent_recording_path("a@b", source);
  moved = paths::move_sent_recording(source, target);
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(*moved);
  // Gone from the old place and whole in the new one: a move, not a copy.
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_EQ(tessarin_core::test_support::read_text(target), "RIFF");

  // A target directory that cannot be created is an error and nothing moves.
  tessarin_core::test_support::write_text(source, "RIFF");
  // A regular file stands where a directory would be needed, so creating blocker/sub must fail.
  tessarin_core::test_support::write_text(dir / "blocker", "");
  moved = paths::move_sent_recording(source, dir / "blocker" / "sub" / "r.wav");
  EXPECT_FALSE(moved.has_value());
  // The error is returned before the rename is tried, which is why the recording is still there.
  EXPECT_TRUE(std::filesystem::exists(source));
}

}  // namespace paths_test
}  // namespace
