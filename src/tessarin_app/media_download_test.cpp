/*
 * Checks the vCard name rules on literal cards and the cache probe on a temporary folder. The
 * download tests use an address that refuses connections, so a result shows whether the network
 * was tried.
 */
#include "tessarin_app/media_download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"

namespace {
namespace media_download_test {

namespace fs = std::filesystem;
using tessarin_app::media_download::parsed_vcard_display_name;
using tessarin_core::media_cache::MediaDownload;
using tessarin_core::models::MediaUrl;

// Covers folding, escapes and the fall back from a blank FN to N. " orphan" continues no line and
// is dropped, and the lone backslash after "C" survives.
TEST(VcardDisplayName, FormattedNameFirstThenStructuredName) {
  const struct {
    const char* card;
    std::optional<std::string> name;
  } cases[] = {
      {"BEGIN:VCARD\r\nfn;charset=utf-8:Jane Doe\r\nEND:VCARD\r\n", "Jane Doe"},
      {"BEGIN:VCARD\nN:Doe;Jane;;;\nEND:VCARD", "Jane Doe"},
      {"FN:   \nN:Doe\n", "Doe"},
      {"FN:Ja\n ne\n", "Jane"},
      {"FN:Ja\r\n\tne", "Jane"},
      {" orphan\nFN:A\\, B\\nC\\", "A, B\nC\\"},
      {"FNX:no\nNICKNAME:x\n", std::nullopt},
      {"N:;;;;\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed_vcard_display_name(c.card), c.name) << c.card;
}

// Port 1 on loopback refuses: a download that went to the network would fail there.
constexpr const char* kUnreachableUrl = "https://127.0.0.1:1/file.jpg";

// Runs one download to its end on a private event loop. The loop is declared after the folder and
// so is destroyed before it.
class DownloadToCache : public ::testing::Test {
 protected:
  base::Result<tessarin_app::media_download::CachedMedia> download(fs::path target) {
    return rt::test_support::block_on(
        loop_.executor(),
        tessarin_app::media_download::download_to_cache(
            MediaDownload{MediaUrl{MediaUrl::Kind::Plain, kUnreachableUrl}, std::move(target)}));
  }

  tessarin_core::test_support::TempDir dir_;
  rt::Arbiter loop_{"media-download-test"};
};

TEST_F(DownloadToCache, ARegularFileIsAHitWithoutTraffic) {
  const fs::path target = dir_.path() / "chat" / "digest" / "file.jpg";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "cached";
  // Success alone proves the hit, since a fetch from this URL would fail.
  auto hit = download(target);
  ASSERT_TRUE(hit) << hit.error().to_string();
  EXPECT_EQ(hit->file_url, "file://" + target.string());
  EXPECT_EQ(hit->bytes, 0u);
}

TEST_F(DownloadToCache, AFolderThatCannotBeMadeEndsTheDownload) {
  // A regular file named "chat" makes it impossible to create "chat/digest" beneath it.
  std::ofstream(dir_.path() / "chat") << "a file where the chat's folder belongs";
  auto failed = download(dir_.path() / "chat" / "digest" / "file.jpg");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "create remote media cache directory");
}

TEST_F(DownloadToCache, ALinkIsNoHitAndAFailedFetchLeavesItAlone) {
  const fs::path target = dir_.path() / "file.jpg";
  std::ofstream(dir_.path() / "elsewhere") << "not the download";
  // The link leads to an existing regular file, so a probe that followed links would wrongly
  // report a hit.
  fs::create_symlink(dir_.path() / "elsewhere", target);
  auto failed = download(target);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), std::string("download media from ") + kUnreachableUrl);
  EXPECT_TRUE(fs::is_symlink(target));
  // The two entries are the link and "elsewhere": the failed fetch left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

}  // namespace media_download_test
}  // namespace
