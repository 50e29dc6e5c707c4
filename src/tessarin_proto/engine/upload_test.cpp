#include "tessarin_proto/engine/upload.hpp"

#include <gtest/gtest.h>

namespace {

using tessarin_core::enums::MessageType;
namespace upload = tessarin_proto::engine::upload;

TEST(Upload, ClassifiesByContentTypeThenSuffix) {
  struct Case {
    std::string_view name;
    std::string_view type;
    MessageType media;
  };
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
  EXPECT_EQ(upload::classify_recognized("doc.PDF"), MessageType::Document);
  EXPECT_EQ(upload::classify_recognized("v.svg"), MessageType::Image);
  EXPECT_EQ(upload::classify_recognized(".md"), MessageType::Document);
  EXPECT_EQ(upload::classify_recognized("a.tar.gz"), std::nullopt);
  EXPECT_EQ(upload::classify_recognized(""), std::nullopt);
}

TEST(Upload, FileNameFromUrl) {
  EXPECT_EQ(upload::file_name_from_url("https://h.example/d/photo.jpg?x=1#f"), "photo.jpg");
  EXPECT_EQ(upload::file_name_from_url("https://h.example/d/"), "");
  EXPECT_EQ(upload::file_name_from_url("aesgcm://h.example/f.pdf#00ff"), "f.pdf");
  EXPECT_EQ(upload::file_name_from_url("name#frag"), "name");
}

}  // namespace
