/*
 * Runs the page-head reader, the link extraction, the check of received metadata and the thumbnail
 * maker on fixed inputs, without fetching anything. Most tests walk a table of inputs and expected
 * results and stream the input or a label into the assertion, so a failure names its case. The
 * thumbnail test first encodes its own images through a Qt buffer and then decodes the JPEG it
 * gets back to measure it.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "tessarin_core/models/message.hpp"
#include "tessarin_proto/link_preview.hpp"

namespace {

using namespace tessarin_proto::link_preview;

// The expected OpenGraphData lists title, description and image in that order; nullopt stands for
// a page that yields no preview.
TEST(OpenGraph, PagesAndWhatTheyGive) {
  using R = std::optional<OpenGraphData>;
  struct Case {
    std::string_view name;
    std::string page;
    R result;
  };
  // Each case fixes one rule of the reader. Without a head end the whole page is read, so a tag in
  // the body still supplies the image; "</head >" with a space does end the head. In the last case
  // the literals are split because b is a hex digit and would otherwise join the \xff escape.
  const Case cases[] = {
      {"og title wins", R"(<head><title>T</title><meta property="og:title" content="OG"></head>)",
       OpenGraphData{"OG", {}, {}}},
      {"title tag", "<head><TITLE lang=en>\n Plain   title\n</TITLE></head>",
       OpenGraphData{"Plain title", {}, {}}},
      {"no title", "<head><meta name=description content=d></head>", std::nullopt},
      {"blank title", "<head><title> \n </title></head>", std::nullopt},
      {"mixed-case property", R"(<meta property="OG:Title" content="x">)",
       OpenGraphData{"x", {}, {}}},
      {"leading space", R"(<meta property=" og:title" content="x"><title>t</title>)",
       OpenGraphData{"t", {}, {}}},
      {"property before name",
       R"(<title>t</title><meta property="og:description" name="description" content="d">)",
       OpenGraphData{"t", "d", {}}},
      {"og description later wins",
       R"(<title>t</title><meta name="description" content="plain"><meta property="og:description" content="og">)",
       OpenGraphData{"t", "og", {}}},
      {"first non-blank image",
       R"(<title>t</title><meta property="og:image" content="  "><meta property='og:image' content=' /a.png '><meta property=og:image content=/b.png>)",
       OpenGraphData{"t", {}, "/a.png"}},
      {"after the head", "<head><title>t</title></head ><meta property=og:image content=/x.png>",
       OpenGraphData{"t", {}, {}}},
      {"no head end", "<title>t</title><p>body</p><meta property=og:image content=/x.png>",
       OpenGraphData{"t", {}, "/x.png"}},
      {"entities", R"(<meta property="og:title" content="A &amp; B &amp;lt;">)",
       OpenGraphData{"A & B &lt;", {}, {}}},
      {"invalid bytes",
       "<title>a\xff"
       "b</title>",
       OpenGraphData{"a\xEF\xBF\xBD"
                     "b",
                     {},
                     {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_open_graph(c.page), c.result) << c.name;
}

TEST(OpenGraph, EntitiesAndCleaning) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The first and last rows decode. An upper-case X, a surrogate, a number beyond 32 bits and an
  // unknown name must all come back unchanged, and "&amp;lt;" may lose only one layer.
  const Case cases[] = {
      {"&#x41;&#65;", "AA"},
      {"&#X41;", "&#X41;"},
      {"&#xD800;", "&#xD800;"},
      {"&#99999999999;", "&#99999999999;"},
      {"&nbsp;", "&nbsp;"},
      {"&amp;lt;", "&lt;"},
      {"&lt;&gt;&quot;&#39;", "<>\"'"},
      {"&#x1F600;", "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
  // Each piece cleans to "line word ", ten characters, so thirty of them give 299 once the
  // trailing space is dropped. That is long enough for the cut at 200 to take effect.
  std::string long_title;
  for (int i = 0; i < 30; ++i) long_title += "line\n\t word ";
  const std::string cleaned = clean_text(long_title);
  EXPECT_EQ(cleaned.size(), 200u);
  EXPECT_EQ(cleaned.find('\n'), std::string::npos);
  EXPECT_EQ(cleaned.substr(0, 15), "line word line ");
}

TEST(LinkPreviewLinks, HttpsLinksOfAText) {
  // Of five addresses two remain. The first loses ")." and the second, without its comma, is the
  // same URL; the http one does not match the pattern, the loopback address fails validation, and
  // the last loses its "!".
  auto urls = extract_https_urls(
      "see (https://a.example/x). and HTTPS://a.example/x, http://b.example "
      "https://127.0.0.1/ https://c.example/?q=1!",
      10);
  std::vector<std::string> texts;
  for (const auto& u : urls) texts.push_back(u.str());
  EXPECT_EQ(texts, (std::vector<std::string>{"https://a.example/x", "https://c.example/?q=1"}));
  // Both links are acceptable, so only the limit can reduce the result to one.
  EXPECT_EQ(extract_https_urls("https://a.example https://b.example", 1).size(), 1u);
}

TEST(LinkPreviewLinks, ReceivedMetadataMustNameALinkOfTheBody) {
  using E = ReceivedLinkMetadataError;
  struct Case {
    std::string_view about;
    std::string_view text;
    bool outgoing;
    std::optional<E> error;
  };
  // The first two rows differ in the final slash on either side and must still match, since an
  // empty path is written as "/". The next two have the same texts and differ only in direction:
  // an outgoing message is not checked. In the last the address is in the body, yet NotPublic is
  // reported because the URL is judged first.
  const Case cases[] = {
      {"https://a.example", "look https://a.example/", false, std::nullopt},
      {"https://a.example/", "look https://a.example", false, std::nullopt},
      {"https://b.example/", "look https://a.example", false, E::NotInBody},
      {"https://b.example/", "look https://a.example", true, std::nullopt},
      {"gemini://a.example/", "gemini://a.example/", false, E::InvalidUrl},
      {"http://a.example/", "http://a.example/", false, E::InvalidUrl},
      {"https://10.0.0.1/", "https://10.0.0.1/", false, E::NotPublic},
  };
  for (const auto& c : cases) {
    tessarin_core::models::XmppMessage m{
        .chat_id = tessarin_core::models::ChatId::from_str("a@example.com").value()};
    m.text = std::string(c.text);
    m.is_outgoing = c.outgoing;
    m.link_metadata = tessarin_core::models::LinkMetadata{std::string(c.about), "t", "", {}};
    auto verdict = validate_received_link_metadata(m);
    // Success is mapped to nullopt so that both outcomes compare with the one expected field.
    EXPECT_EQ(verdict ? std::nullopt : std::optional(verdict.error()), c.error) << c.about;
  }
  EXPECT_EQ(to_string(E::NotInBody), "URL is not present in the message body");
}

// The string is built with an explicit size because image data may contain zero bytes.
std::string encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

TEST(LinkPreviewThumbnail, SizesAndLimits) {
  struct Case {
    int width, height;
    std::optional<QSize> result;
  };
  // 4000x1000 shrinks by 256/4000 to 256x64. 200x100 already fits and is not enlarged. 9000x10 has
  // only 90,000 pixels but is refused for its side, which is over 8192.
  const Case cases[] = {
      {4000, 1000, QSize(256, 64)},
      {200, 100, QSize(200, 100)},
      {9000, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    QImage image(c.width, c.height, QImage::Format_ARGB32);
    // A transparent source also takes the thumbnail through the conversion that drops the alpha
    // channel.
    image.fill(Qt::transparent);
    auto jpeg = normalize_thumbnail(encoded(image, "PNG"));
    // Must be an ASSERT: past this point c.result is dereferenced whenever there is a JPEG.
    ASSERT_EQ(jpeg.has_value(), c.result.has_value()) << c.width;
    if (!jpeg) continue;
    QImage out;
    ASSERT_TRUE(out.loadFromData(reinterpret_cast<const uchar*>(jpeg->data()),
                                 static_cast<int>(jpeg->size()), "JPEG"));
    EXPECT_EQ(out.size(), *c.result);
  }
  EXPECT_FALSE(normalize_thumbnail("not an image").has_value());
}

}  // namespace
