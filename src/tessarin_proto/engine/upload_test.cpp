/*
 * Checks the upload helpers by comparing their results with fixed values, from classifying a file
 * name to the finished XML of a message. The helpers keep no state between calls, so the tests are
 * independent and can run in any order. Expected XML is passed through the same parser and writer
 * as the real elements, which makes the comparisons exact down to the order of attributes and
 * children. Changing that order in a builder therefore fails a test even where the XML means the
 * same.
 */
#include "tessarin_proto/engine/upload.hpp"

#include <gtest/gtest.h>

#include "xmpp/element.hpp"

namespace {
namespace upload_test {

using tessarin_core::enums::MessageType;
namespace upload = tessarin_proto::engine::upload;

// The text as the element writer writes it (double quotes).
std::string written(const std::string& xml) {
  // Lets the expected XML use single quotes, which need no escaping in C++ literals. The text must
  // be well-formed, as the parse result is unwrapped unchecked.
  return xmpp::Element::parse(xml).value().to_string();
}

TEST(Upload, ClassifiesByContentTypeThenSuffix) {
  struct Case {
    std::string_view name;
    std::string_view type;
    MessageType media;
  };
  // A recognized content type beats the suffix: "x.jpg" sent as text/vcard is a contact. Types
  // match by case and suffixes do not, so "Image/png" is ignored: "a.mp3" falls back to its suffix
  // and gives Audio, and the empty name ends at Document.
  const Case cases[] = {
      {"IMG.JPG", "", MessageType::Image},           {"x.bin", "image/png", MessageType::Image},
      {"x.jpg", "text/vcard", MessageType::Contact}, {"", "Image/png", MessageType::Document},
      {"a.mp3", "Image/png", MessageType::Audio},    {"a.pdf", "", MessageType::Document},
      {"README", "", MessageType::Document},         {"clip.3gp", "", MessageType::Video},
      {"card.vcard", "", MessageType::Contact},      {"x", "video/mp4", MessageType::Video},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload::classify_media(c.name, c.type), c.media) << c.name << " " << c.type;
  }
  // Unlike classify_media, which falls back to Document, this one reports an unknown suffix as
  // nullopt. Just the last suffix counts, so "a.tar.gz" is judged by "gz", and a name that is all
  // suffix, such as ".md", still matches.
  EXPECT_EQ(upload::classify_recognized("doc.PDF"), MessageType::Document);
  EXPECT_EQ(upload::classify_recognized("v.svg"), MessageType::Image);
  EXPECT_EQ(upload::classify_recognized(".md"), MessageType::Document);
  EXPECT_EQ(upload::classify_recognized("a.tar.gz"), std::nullopt);
  EXPECT_EQ(upload::classify_recognized(""), std::nullopt);
}

TEST(Upload, FileNameFromUrl) {
  // Query and fragment are cut off before the last path segment is taken.
  EXPECT_EQ(upload::file_name_from_url("https://h.example/d/photo.jpg?x=1#f"), "photo.jpg");
  // A trailing slash leaves an empty segment, so callers must be ready for an empty name.
  EXPECT_EQ(upload::file_name_from_url("https://h.example/d/"), "");
  EXPECT_EQ(upload::file_name_from_url("aesgcm://h.example/f.pdf#00ff"), "f.pdf");
  EXPECT_EQ(upload::file_name_from_url("name#frag"), "name");
}

TEST(Upload, GuessesTheDeclaredContentType) {
  struct TypeCase {
    std::string_view name;
    std::string_view type;
  };
  // This mapping is separate from the classification above: "clip.3gp" counts as Video there but
  // gets the generic type here. Adding a suffix to one does not add it to the other.
  const TypeCase cases[] = {
      {"P.JPEG", "image/jpeg"},
      {"v.opus", "audio/ogg"},
      {"x.heic", "application/octet-stream"},
      {"a.b", "application/octet-stream"},
      {".png", "image/png"},
      {"card.vcard", "text/vcard"},
      {"m.mkv", "video/x-matroska"},
      {"d.txt", "text/plain"},
      {"clip.3gp", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload::guess_content_type(c.name), c.type) << c.name;
}

TEST(Upload, SlotRequestNamesTypeOnlyWhenGiven) {
  auto plain =
      upload::build_slot_request("upload.example", "upload-slot-1", "a b.jpg", 1234, std::nullopt);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(
      plain->to_string(),
      written("<iq xmlns='jabber:client' type='get' id='upload-slot-1' to='upload.example'>"
              "<request xmlns='urn:xmpp:http:upload:0' filename='a b.jpg' size='1234'/></iq>"));
  // Also shows that a size of 0 is accepted.
  auto typed =
      upload::build_slot_request("upload.example", "i", "f", 0, "application/octet-stream");
  EXPECT_EQ(typed->child("request", "urn:xmpp:http:upload:0")->attr("content-type"),
            "application/octet-stream");
  auto refused = upload::build_slot_request("", "i", "f", 1, std::nullopt);
  ASSERT_FALSE(refused);
  // Compares just the prefix, because the text after the colon comes from the JID parser and may
  // change with it.
  EXPECT_TRUE(refused.error().to_string().starts_with("invalid upload service jid '': "))
      << refused.error().to_string();
}

TEST(Upload, PlainMediaMessageMarksTheUrlInItsBody) {
  const auto id = tessarin_core::controller::LocalMessageId::from_string("m-1").value();
  // An empty address does not parse, so there is no message to fill.
  EXPECT_FALSE(upload::build_media_message_skeleton("", false, id));
  auto group = upload::build_media_message_skeleton("room@muc.example", true, id);
  ASSERT_TRUE(group);
  EXPECT_EQ(
      group->to_string(),
      written("<message xmlns='jabber:client' type='groupchat' to='room@muc.example' id='m-1'>"
              "<origin-id xmlns='urn:xmpp:sid:0' id='m-1'/></message>"));

  struct BodyCase {
    std::string caption;
    std::string body;
    std::string range;
  };
  // The "ä" takes two bytes in UTF-8, so this URL has 25 code points but 26 bytes. A range counted
  // in bytes would end at 26 and fail.
  const std::string url = "https://h.example/f/ä.png";
  const BodyCase cases[] = {
      {"", url, "start='0' end='25'"},
      // Six code points, one of them two bytes long.
      {"héllo!", "héllo!\n" + url, "start='7' end='32'"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh skeleton, as the payloads are appended to the message passed in.
    auto message = upload::build_media_message_skeleton("bob@example", false, id).value();
    upload::attach_media_payloads(message, url, "ä.png", "image/png", 10, std::nullopt, c.caption);
    EXPECT_EQ(message.to_string(),
              written("<message xmlns='jabber:client' type='chat' to='bob@example' id='m-1'>"
                      "<origin-id xmlns='urn:xmpp:sid:0' id='m-1'/><body>" +
                      c.body +
                      "</body><fallback xmlns='urn:xmpp:fallback:0' for='urn:xmpp:sfs:0'><body " +
                      c.range + "/></fallback><x xmlns='jabber:x:oob'><url>" + url +
                      "</url></x><file-sharing xmlns='urn:xmpp:sfs:0' disposition='inline'>"
                      "<file xmlns='urn:xmpp:file:metadata:0'><media-type>image/png</media-type>"
                      "<name>ä.png</name><size>10</size></file><sources><url-data "
                      "xmlns='http://jabber.org/protocol/url-data' target='" +
                      url + "'/></sources></file-sharing></message>"))
        << c.caption;
  }
}

TEST(Upload, FileMetadataHoldsWhatIsKnown) {
  struct MetadataCase {
    std::string what;
    std::string name;
    std::string type;
    std::optional<std::uint64_t> size;
    std::optional<upload::MediaMetadata> metadata;
    std::string children;
  };
  // The children are listed in the order the builder appends them. An empty hash must vanish like
  // an absent one, and a thumbnail must appear even when its dimensions are unknown.
  const MetadataCase cases[] = {
      {"nothing known", "", "", std::nullopt, std::nullopt, ""},
      {"no metadata", "a.pdf", "application/pdf", 7, std::nullopt,
       "<media-type>application/pdf</media-type><name>a.pdf</name><size>7</size>"},
      {"dimensions, hash, no thumbnail", "", "", std::nullopt,
       upload::MediaMetadata{.image_width = 640, .image_height = 480, .sha256 = "AAA="},
       "<width>640</width><height>480</height>"
       "<hash xmlns='urn:xmpp:hashes:2' algo='sha-256'>AAA=</hash>"},
      {"thumbnail of unknown size, empty hash", "", "", std::nullopt,
       upload::MediaMetadata{.sha256 = "", .thumbnail_uri = "data:image/png;base64,AA=="},
       "<thumbnail xmlns='urn:xmpp:thumbs:1' uri='data:image/png;base64,AA==' "
       "media-type='image/png'/>"},
      {"thumbnail with size", "", "", std::nullopt,
       upload::MediaMetadata{
           .thumb_width = 32, .thumb_height = 24, .thumbnail_uri = "data:image/png;base64,AA=="},
       "<thumbnail xmlns='urn:xmpp:thumbs:1' uri='data:image/png;base64,AA==' "
       "media-type='image/png' width='32' height='24'/>"},
  };
  for (const auto& c : cases) {
    const auto file = upload::build_file_metadata_element(c.name, c.type, c.size, c.metadata);
    const std::string open = "<file xmlns='urn:xmpp:file:metadata:0'";
    // With no children the expected element is written self-closed, otherwise with a closing tag.
    EXPECT_EQ(file.to_string(),
              written(c.children.empty() ? open + "/>" : open + ">" + c.children + "</file>"))
        << c.what;
  }
}

TEST(Upload, EncryptedFileSharingNestsKeyIvAndSource) {
  // These are the sizes behind the lengths checked below: 32 bytes make 11 base64 groups of 4, or
  // 44 characters with padding, and 12 bytes make 4 groups, or 16 characters without padding.
  const std::vector<std::uint8_t> key(32, 0xfb);
  const std::vector<std::uint8_t> iv(12, 0x01);
  const auto element = upload::build_encrypted_sfs_element("https://h.example/f/x", "x.jpg",
                                                           "image/jpeg", 3, std::nullopt, key, iv);
  const auto* encrypted =
      element.child("sources", "urn:xmpp:sfs:0")->child("encrypted", "urn:xmpp:esfs:0");
  // Has to be fatal, as the checks below dereference the pointer.
  ASSERT_NE(encrypted, nullptr);
  EXPECT_EQ(encrypted->attr("cipher"), "urn:xmpp:ciphers:aes-256-gcm-nopadding:0");
  EXPECT_EQ(encrypted->child_text("key", "urn:xmpp:esfs:0")->size(), 44u);
  EXPECT_EQ(encrypted->child_text("iv", "urn:xmpp:esfs:0"), "AQEBAQEBAQEBAQEB");
  // The link is looked up inside `encrypted`, which has a `sources` of its own besides the outer
  // one.
  EXPECT_EQ(encrypted->child("sources", "urn:xmpp:sfs:0")
                ->child("url-data", "http://jabber.org/protocol/url-data")
                ->attr("target"),
            "https://h.example/f/x");
  // The file metadata stays beside the `encrypted` element, not within it.
  EXPECT_EQ(element.child("file", "urn:xmpp:file:metadata:0")
                ->child_text("size", "urn:xmpp:file:metadata:0"),
            "3");
  EXPECT_EQ(element.attr("disposition"), "inline");
}

}  // namespace upload_test
}  // namespace
