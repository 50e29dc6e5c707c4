/*
 * Checks extract_media by building message payloads as XML strings and comparing the whole result.
 * The small builders nest into each other: url_data gives a plain source, esfs wraps one as an
 * encrypted source, and sfs puts file metadata and sources into a file-sharing element. The first
 * test is a table that pins the order of preference and the fallbacks, the second the refused URL
 * schemes, the third the warning for an unsupported cipher.
 */
#include "tessarin_proto/engine/inbound/message_media.hpp"

#include <gtest/gtest.h>

#include "base/log_capture.hpp"
#include "xmpp/xml_test_support.hpp"

namespace {

using tessarin_core::enums::MessageType;
using tessarin_proto::engine::inbound::message::extract_media;
using tessarin_proto::engine::inbound::message::ParsedMedia;
using xmpp::test_support::message_with;

const std::string kPhoto = "https://upload.example/a1/photo.jpg";

std::string oob(std::string_view url) {
  return "<x xmlns='jabber:x:oob'><url>" + std::string(url) + "</url></x>";
}

std::string sfs(std::string_view file, std::string_view sources) {
  return "<file-sharing xmlns='urn:xmpp:sfs:0'>" + std::string(file) + "<sources>" +
         std::string(sources) + "</sources></file-sharing>";
}

std::string url_data(std::string_view url) {
  return "<url-data xmlns='http://jabber.org/protocol/url-data' target='" + std::string(url) +
         "'/>";
}

// The IV is fixed, and only cipher, key and URL vary. A case that reuses kKey therefore expects
// kFragment after the '#'.
std::string esfs(std::string_view cipher, std::string_view key, std::string_view url) {
  return "<encrypted xmlns='urn:xmpp:esfs:0' cipher='" + std::string(cipher) + "'><key>" +
         std::string(key) + "</key><iv>AAECAwQFBgcICQoL</iv><sources xmlns='urn:xmpp:sfs:0'>" +
         url_data(url) + "</sources></encrypted>";
}

// The name differs from the file names in the URLs used with it, so a result of "summer.jpg" shows
// that the metadata won over the URL. With f.bin as the URL, the Image kind can only come from
// this metadata.
const std::string kFile =
    "<file xmlns='urn:xmpp:file:metadata:0'><media-type>image/jpeg</media-type>"
    "<name>summer.jpg</name><size>3032449</size>"
    "<thumbnail xmlns='urn:xmpp:thumbs:1' uri='https://upload.example/t.jpg' width='96'/>"
    "</file>";
// 32 bytes of 0x01 and 12 bytes 0..11 as the hexadecimal fragment of an aesgcm:// URL.
const std::string kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// The IV comes first with 24 digits, then the key with 64, which makes 88 in all.
const std::string kFragment = "000102030405060708090a0b" + [] {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "01";
  return hex;
}();
const std::string kCipher = "urn:xmpp:ciphers:aes-256-gcm-nopadding:0";

TEST(ExtractMedia, SourcesInOrderOfPreference) {
  struct Case {
    const char* name;
    std::string payloads;
    std::string text;
    // Filled by position in the cases: kind, media_path, image_source, file_name, media_type,
    // thumbnail, body_is_url. A member added in the middle of ParsedMedia shifts all that follow
    // it.
    std::optional<ParsedMedia> media;
  };
  // In the aes-128 case the same sources element also holds a usable plain URL, yet doc.pdf is
  // expected: an unusable encrypted source rules out its plain neighbour and hands over to
  // out-of-band data. The clip.webm case has no metadata, so its name and kind come from the URL.
  const Case cases[] = {
      {"stateless file sharing with metadata", sfs(kFile, url_data(kPhoto)), kPhoto,
       ParsedMedia{MessageType::Image, kPhoto, "", "summer.jpg", "image/jpeg",
                   "https://upload.example/t.jpg", true}},
      {"file sharing without file metadata", sfs("", url_data("https://h.example/x/clip.webm")),
       "look",
       ParsedMedia{MessageType::Video, "https://h.example/x/clip.webm", "", "clip.webm", "", "",
                   false}},
      {"encrypted file sharing", sfs(kFile, esfs(kCipher, kKey, "https://h.example/e/f.bin")), "",
       ParsedMedia{MessageType::Image, "", "aesgcm://h.example/e/f.bin#" + kFragment, "summer.jpg",
                   "image/jpeg", "https://upload.example/t.jpg", false}},
      {"another cipher falls back to out-of-band data",
       sfs("", esfs("urn:xmpp:ciphers:aes-128-gcm-nopadding:0", kKey, kPhoto) + url_data(kPhoto)) +
           oob("https://h.example/doc.pdf"),
       "",
       ParsedMedia{MessageType::Document, "https://h.example/doc.pdf", "", "doc.pdf", "", "",
                   false}},
      {"a key that is not base64 falls back to the body",
       sfs("", esfs(kCipher, "not base64!", kPhoto)), kPhoto,
       ParsedMedia{MessageType::Image, kPhoto, "", "photo.jpg", "", "", true}},
      {"out-of-band data", oob(" " + kPhoto + "\n"), kPhoto,
       ParsedMedia{MessageType::Image, kPhoto, "", "photo.jpg", "", "", true}},
      {"out-of-band URL other than the body", oob(kPhoto), "see this",
       ParsedMedia{MessageType::Image, kPhoto, "", "photo.jpg", "", "", false}},
      {"an empty out-of-band URL is passed over", oob("") + oob(kPhoto), "",
       ParsedMedia{MessageType::Image, kPhoto, "", "photo.jpg", "", "", false}},
      {"bare image link", "", "  " + kPhoto + "\n",
       ParsedMedia{MessageType::Image, kPhoto, "", "photo.jpg", "", "", true}},
      {"link followed by a word", "", kPhoto + " nice", std::nullopt},
      {"link with a non-breaking space", "",
       "https://h.example/a\xC2\xA0"
       "b.jpg",
       std::nullopt},
      {"link to a page", "", "https://example.org/news", std::nullopt},
      {"aesgcm link of any kind", "", "aesgcm://h.example/f.xyz#00ff",
       ParsedMedia{MessageType::Document, "", "aesgcm://h.example/f.xyz#00ff", "f.xyz", "", "",
                   true}},
      {"too short", "", "http:/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = message_with(c.payloads);
    // The defaulted comparison covers each member, so a URL placed in the wrong one of media_path
    // and image_source fails the case.
    EXPECT_EQ(extract_media(m.children(), c.text), c.media) << c.name;
  }
}

TEST(ExtractMedia, OnlyWebAndAesgcmUrlsAreFetched) {
  // The last entry differs from an accepted URL only in the case of its scheme.
  const char* refused[] = {"file:///home/user/.ssh/id_rsa", "ftp://h.example/a.jpg",
                           "data:image/png;base64,AAAA", "smb://h/a.jpg", "HTTPS://h/a.jpg"};
  for (const char* url : refused) {
    // The same URL is offered as file sharing, as out-of-band data and, in the next call, as the
    // body. The result is empty only if all three sources refuse it.
    auto m = message_with(sfs("", url_data(url)) + oob(url));
    EXPECT_EQ(extract_media(m.children(), url), std::nullopt) << url;
  }
  // A thumbnail of another scheme is dropped; the file itself is kept.
  auto m = message_with(
      sfs("<file xmlns='urn:xmpp:file:metadata:0'><thumbnail uri='file:///etc/passwd'/></file>",
          url_data(kPhoto)));
  auto media = extract_media(m.children(), "");
  // Stops the test here when there is no result, since the lines below dereference it.
  ASSERT_TRUE(media.has_value());
  EXPECT_EQ(media->thumbnail, "");
  EXPECT_EQ(media->media_path, kPhoto);
}

TEST(ExtractMedia, WarnsAboutAnUnsupportedCipher) {
  // Has to exist before extract_media runs, or the warning would not be captured.
  base::log::ScopedLogCapture log;
  auto m = message_with(sfs("", esfs("urn:xmpp:ciphers:chacha20", kKey, kPhoto)));
  // There is no out-of-band element and the body is empty, so nothing can stand in for the refused
  // source.
  EXPECT_EQ(extract_media(m.children(), ""), std::nullopt);
  const auto lines = log.lines();
  // Exactly one line is expected; the assertion also guards the access to lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("unsupported esfs cipher 'urn:xmpp:ciphers:chacha20', ignoring "
                          "encrypted source"),
            std::string::npos);
}

}  // namespace
