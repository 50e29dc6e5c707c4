/*
 * Checks the way from a message to its cached file: which message types give a source, which URL
 * is chosen, which path is planned, and when a file counts as present. The fixture points the
 * cache at a temporary directory, and its helpers build sources and expected directories for one
 * fixed chat. Expected digests are written out as literals, so a change to the hashing or its
 * length shows up here.
 */
#include "tessarin_core/media_cache.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/models/message.hpp"
#include "tessarin_core/paths.hpp"
#include "tessarin_core/test_support.hpp"

namespace {

using namespace tessarin_core;
using namespace tessarin_core::models;
using enums::MessageType;

// The constructor sets the environment before a test computes any path. Members are destroyed in
// reverse order, so env_ goes before the directory its variable names.
class MediaCacheTest : public testing::Test {
 protected:
  MediaCacheTest() { env_.set("XDG_CACHE_HOME", cache_.path().string()); }

  // Dereferences the result without a check, so it may be called only with a type that for_message
  // gives a source for.
  static MediaDownloadSource source(MessageType type, std::string id = "msg-1") {
    XmppMessage message{
        .id = std::move(id), .chat_id = *ChatId::from_str("a@b.example"), .msg_type = type};
    return *MediaDownloadSource::for_message(message);
  }

  // The chat's remote-media directory / the URL's digest (worked out beforehand).
  static std::filesystem::path dir_of(std::string_view digest) {
    return paths::remote_media_cache_dir("a@b.example") / digest;
  }

  test_support::TempDir cache_;
  test_support::ScopedEnv env_;
};

TEST_F(MediaCacheTest, SourcesOnlyForMediaTypes) {
  XmppMessage message{.chat_id = *ChatId::from_str("a@b.example")};
  // These types must give no source, so for_message is called directly instead of through
  // source().
  for (auto type : {MessageType::Text, MessageType::ImageGallery, MessageType::Location}) {
    message.msg_type = type;
    EXPECT_FALSE(MediaDownloadSource::for_message(message).has_value());
  }
  struct Case {
    MessageType type;
    MediaKind kind;
    const char* extension;
  };
  // Voice and Audio share one kind and therefore one extension. Document has none, so a file named
  // after its message id stays bare.
  const Case cases[] = {{MessageType::Image, MediaKind::Image, ".jpg"},
                        {MessageType::Video, MediaKind::Video, ".mp4"},
                        {MessageType::Voice, MediaKind::Audio, ".ogg"},
                        {MessageType::Audio, MediaKind::Audio, ".ogg"},
                        {MessageType::Document, MediaKind::Document, ""},
                        {MessageType::Sticker, MediaKind::Sticker, ".webp"},
                        {MessageType::Contact, MediaKind::ContactCard, ".vcf"}};
  for (const auto& c : cases) {
    EXPECT_EQ(source(c.type).media_kind, c.kind);
    EXPECT_EQ(media_extension(c.kind), c.extension);
  }
}

TEST_F(MediaCacheTest, PicksPlainUrlsFirst) {
  auto s = source(MessageType::Image);
  s.media_path = "aesgcm://host/enc.jpg#key";
  // The address stands in the middle of the text, and only a field that starts with a scheme
  // counts, so the encrypted URL is chosen.
  s.text = "look: no, https://host/x.jpg";
  EXPECT_EQ(media_cache::media_url(s),
            (MediaUrl{MediaUrl::Kind::EncryptedFile, "aesgcm://host/enc.jpg#key"}));
  // link_url comes after media_path, yet it wins: all fields are searched for a plain URL before
  // any is searched for an encrypted one.
  s.link_url = "http://host/plain.jpg";
  EXPECT_EQ(media_cache::media_url(s), (MediaUrl{MediaUrl::Kind::Plain, "http://host/plain.jpg"}));
  s.text = "https://host/text.jpg";
  EXPECT_EQ(media_cache::media_url(s)->url, "http://host/plain.jpg");

  auto none = source(MessageType::Image);
  // An upper-case scheme and a leading space each fail the exact prefix comparison, which leaves
  // no URL, no plan and no cached file.
  none.media_path = "HTTPS://host/x.jpg";
  none.text = " https://host/x.jpg";
  EXPECT_FALSE(media_cache::media_url(none).has_value());
  EXPECT_FALSE(media_cache::download(none).has_value());
  EXPECT_FALSE(media_cache::cached_file(none).has_value());
}

TEST_F(MediaCacheTest, PlansTheLocalFile) {
  constexpr const char* kPhotoUrl = "https://host/files/photo.png?x=1#frag";
  // Digest of the full URL above, with its query and fragment; the file name taken from the same
  // URL drops both.
  constexpr const char* kPhotoDigest = "04324f47d1864ab0e349b4b2e2746574";
  constexpr const char* kDirDigest = "391b3345b8e44a6e0331238c7276d11f";

  auto named = source(MessageType::Image);
  named.media_path = kPhotoUrl;
  named.file_name = "Holiday Photo!.png";
  auto plan = media_cache::download(named);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->url, (MediaUrl{MediaUrl::Kind::Plain, kPhotoUrl}));
  EXPECT_EQ(plan->path, dir_of(kPhotoDigest) / paths::sanitize_file_name("Holiday Photo!.png"));
  EXPECT_TRUE(plan->path.string().starts_with(cache_.path().string()));

  // Without a sender's name the URL's last segment is used: "photo.png?x=1#frag" is cut to
  // "photo.png".
  named.file_name = "";
  EXPECT_EQ(media_cache::download(named)->path, dir_of(kPhotoDigest) / "photo.png");

  auto image = source(MessageType::Image, "msg-7");
  // The trailing slash leaves an empty last segment, so the name falls back to the message id plus
  // the kind's extension.
  image.media_path = "https://host/dir/";
  EXPECT_EQ(media_cache::download(image)->path, dir_of(kDirDigest) / "msg-7.jpg");
  auto document = source(MessageType::Document, "msg-7");
  document.media_path = "https://host/dir/";
  EXPECT_EQ(media_cache::download(document)->path, dir_of(kDirDigest) / "msg-7");
  // Nothing of this id is left once it is made safe, which leads to the last fallback, "download".
  auto anonymous = source(MessageType::Image, "///");
  anonymous.media_path = "https://host/dir/";
  EXPECT_EQ(media_cache::download(anonymous)->path, dir_of(kDirDigest) / "download.jpg");
}

TEST_F(MediaCacheTest, CachedFileNeedsARegularFile) {
  auto s = source(MessageType::Voice, "v1");
  s.media_path = "https://host/dir/";
  auto path = media_cache::download(s)->path;
  EXPECT_FALSE(media_cache::cached_file(s).has_value());
  // Makes a directory at the file's own path, parents included, to show that mere existence is not
  // enough. The remove below deletes only the innermost one, so the parents are there for the
  // write.
  std::filesystem::create_directories(path);
  EXPECT_FALSE(media_cache::cached_file(s).has_value());
  std::filesystem::remove(path);
  test_support::write_text(path, "ogg");
  EXPECT_EQ(media_cache::cached_file(s), path);
}

}  // namespace
