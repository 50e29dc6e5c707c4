// Link previews against a local HTTPS server (tests/proto/link_preview_server.py) with a
// certificate the test makes and trusts: the preview of a page with its thumbnail, redirects,
// the size and type cut-offs, the time-out, and the guard refusing every private destination
// before anything connects.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include <filesystem>
#include <fstream>

#include "fixtures/process/process.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_core/test_support.hpp"
#include "tessarin_proto/link_preview.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = tessarin_test::process;
using namespace tessarin_proto::link_preview;
using namespace std::chrono_literals;

// Runs link-preview fetches against one Python HTTPS server shared by the whole suite, and checks
// the sizes, titles, images and error texts that come back. SetUpTestSuite makes the certificate
// and the image, starts the server and reads its port. Tests then build addresses with url() and
// settings with options(), whose resolver stands in for DNS. The fetches run on the fixture's
// arbiter while the test thread blocks for the result. Directory, process id and port are static,
// so they must be in place before a test body runs.
class LinkPreviewServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tessarin_core::test_support::TempDir();
    const fs::path d = dir_->path();
    // The certificate is self-signed, so the client can accept it only through the ca_file set in
    // options(). It names preview.test and metadata.test but not evil.test. The key is left
    // unencrypted because the server is started with no passphrase.
    auto made = process::run(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=preview.test", "-addext",
         "subjectAltName=DNS:preview.test,DNS:metadata.test", "-keyout", (d / "key.pem").native(),
         "-out", (d / "cert.pem").native()},
        d / "openssl.out", 60s);
    ASSERT_TRUE(made) << made.error().to_string();
    // 512 by 384 is twice the 256 by 192 that the page test expects of the thumbnail, so that
    // check covers a scale-down that keeps the 4:3 shape.
    QImage image(512, 384, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    ASSERT_TRUE(image.save(QString::fromStdString((d / "img.jpg").native()), "JPEG"));
    auto pid = process::spawn({"/usr/bin/python3", SERVER_SCRIPT, (d / "cert.pem").native(),
                               (d / "key.pem").native(), (d / "img.jpg").native()},
                              d / "server.out");
    ASSERT_TRUE(pid) << pid.error().to_string();
    // Stored before the wait below, so that teardown can still stop the process if the server
    // never reports its port.
    pid_ = *pid;
    // Waits for the line end and not just for some output: a half-written port, such as 80 of
    // 8080, would otherwise be parsed as a whole number.
    ASSERT_TRUE(process::wait_for(30s, [&] {
      return process::read_text_file(d / "server.out").find('\n') != std::string::npos;
    })) << process::read_text_file(d / "server.out");
    port_ = std::stoi(process::read_text_file(d / "server.out"));
  }

  static void TearDownTestSuite() {
    // The id stays 0 when setup ended before the spawn, and then nothing is stopped. The server
    // goes before the directory, which holds its certificate, key, image and output.
    if (pid_ > 0) process::stop(pid_, 5s);
    delete dir_;
  }

  // Names resolve to the loopback server, except the ones whose answer a test names.
  static FetchOptions options(bool admit, std::vector<std::string> answer = {"127.0.0.1"}) {
    FetchOptions o;
    o.ca_file = (dir_->path() / "cert.pem").native();
    o.admit_loopback_v4 = admit;
    o.resolve = [answer](const std::string& host) -> base::Result<std::vector<IpAddress>> {
      std::vector<std::string> texts =
          host == "metadata.test" ? std::vector<std::string>{"169.254.169.254"} : answer;
      std::vector<IpAddress> out;
      // The parse result is used unchecked, so the answers must be valid address literals.
      for (const auto& t : texts) out.push_back(*IpAddress::parse(t));
      return out;
    };
    return o;
  }

  static std::string url(std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  // The text must parse as a URL, because the result is taken unchecked. The refusals that tests
  // look for therefore have to come from the fetch itself.
  PreviewResult<FetchedLinkMetadata> preview(const std::string& text, FetchOptions o) {
    return rt::test_support::block_on(arbiter_.executor(),
                                      fetch_link_preview(Url::parse(text).value(), std::move(o)));
  }
  PreviewResult<FetchedBody> fetch(const std::string& text, std::size_t limit, bool image) {
    return rt::test_support::block_on(
        arbiter_.executor(), fetch_bounded(Url::parse(text).value(), limit, image, options(true)));
  }
  // The connections the server accepted so far.
  int connections() {
    // The server gives its count as a page title, so asking is itself a connection and raises the
    // number by one. A failed request gives -1, which a caller must rule out before comparing
    // counts.
    auto count = preview(url("preview.test", "/count"), options(true));
    return count ? std::stoi(count->title) : -1;
  }

  rt::Arbiter arbiter_{"preview-test"};
  static inline tessarin_core::test_support::TempDir* dir_ = nullptr;
  static inline pid_t pid_ = 0;
  static inline int port_ = 0;
};

TEST_F(LinkPreviewServer, PageWithTitleDescriptionAndThumbnail) {
  auto p = preview(url("preview.test", "/page"), options(true));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->url, url("preview.test", "/page"));
  EXPECT_EQ(p->title, "A & B");
  EXPECT_EQ(p->description, "About it");
  ASSERT_TRUE(p->thumbnail);
  QImage thumb;
  ASSERT_TRUE(thumb.loadFromData(reinterpret_cast<const uchar*>(p->thumbnail->data()),
                                 static_cast<int>(p->thumbnail->size()), "JPEG"));
  EXPECT_EQ(thumb.size(), QSize(256, 192));
}

TEST_F(LinkPreviewServer, ResponsesAndTheirVerdicts) {
  struct Case {
    std::string_view path;
    std::size_t limit;
    bool image;
    // The body's size on success, else the error.
    std::variant<std::size_t, std::string> result;
  };
  const std::string prefix = "invalid link-preview response: ";
  // The pairs sit on both sides of a limit: four redirects pass and five fail, an image of 1048576
  // bytes passes and one byte more fails. An over-long page is different: it succeeds with exactly
  // kPageLimit bytes. A redirect is checked like a first address, and metadata.test is refused
  // even though loopback is admitted here.
  const Case cases[] = {
      {"/redirect/4", kPageLimit, false, std::size_t{0}},
      {"/redirect/5", kPageLimit, false, prefix + "too many redirects"},
      {"/text", kPageLimit, false, prefix + "unsupported Content-Type"},
      {"/status", kPageLimit, false, prefix + "HTTP status is not 200"},
      {"/announced-big", kImageLimit, true, prefix + "body is too large"},
      {"/image/1048577", kImageLimit, true, prefix + "body is too large"},
      {"/image/1048576", kImageLimit, true, std::size_t{1048576}},
      {"/no-head-end", kPageLimit, false, std::size_t{kPageLimit}},
      {"/to-private", kPageLimit, false, "link-preview destination is not public"},
      {"/to-metadata", kPageLimit, false,
       "link-preview request failed: unsafe address for metadata.test"},
      {"/to-http", kPageLimit, false, "invalid link-preview URL"},
  };
  for (const auto& c : cases) {
    auto got = fetch(url("preview.test", c.path), c.limit, c.image);
    if (const auto* size = std::get_if<std::size_t>(&c.result)) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().to_string();
      // A size of 0 in the table means that the fetch must succeed but its length is not compared.
      if (*size != 0) {
        EXPECT_EQ(got->body.size(), *size) << c.path;
      }
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().to_string(), std::get<std::string>(c.result)) << c.path;
    }
  }
  auto redirected = fetch(url("preview.test", "/redirect/4"), kPageLimit, false);
  EXPECT_EQ(redirected->final_url.str(), url("preview.test", "/page"));
  // A page cut off at the limit still gives a preview from the part that was read.
  auto long_page = preview(url("preview.test", "/no-head-end"), options(true));
  ASSERT_TRUE(long_page);
  EXPECT_EQ(long_page->title, "Long");
}

TEST_F(LinkPreviewServer, SlowPageTimesOut) {
  auto got = fetch(url("preview.test", "/slow"), kPageLimit, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LinkPreviewError::Kind::Request);
  EXPECT_TRUE(got.error().to_string().starts_with("link-preview request failed: "))
      << got.error().to_string();
}

TEST_F(LinkPreviewServer, HostileDestinationsNeverConnect) {
  struct Case {
    std::string url;
    std::vector<std::string> answer;
    std::string error;
  };
  const std::string unsafe = "link-preview request failed: unsafe address for evil.test";
  const std::string not_public = "link-preview destination is not public";
  const Case cases[] = {
      {url("evil.test", "/page"), {"127.0.0.1"}, unsafe},
      {url("evil.test", "/page"), {"::1"}, unsafe},
      {url("evil.test", "/page"), {"10.0.0.1"}, unsafe},
      {url("evil.test", "/page"), {"169.254.169.254"}, unsafe},
      {url("evil.test", "/page"), {"::ffff:127.0.0.1"}, unsafe},
      {url("evil.test", "/page"), {"93.184.216.34", "127.0.0.1"}, unsafe},
      {url("2130706433", "/page"), {}, not_public},
      {url("0x7f.1", "/page"), {}, not_public},
      {url("[::ffff:7f00:1]", "/page"), {}, not_public},
      {url("127.0.0.1", "/page"), {}, not_public},
  };
  const int before = connections();
  ASSERT_GE(before, 0);
  // The addresses carry the server's real port, so a loopback case that got through would connect
  // and raise the count.
  for (const auto& c : cases) {
    auto got = preview(c.url, options(false, c.answer));
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().to_string(), c.error) << c.url;
  }
  // Only the count request itself reached the server.
  EXPECT_EQ(connections(), before + 1);
}

}  // namespace
