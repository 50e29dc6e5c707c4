/*
 * Tests label verification with freshly generated identities: first what verify_with logs, then
 * the verdicts of a whole batch run through the coroutine interface.
 */
#include "tessarin_crypto/omemo/label.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/log_capture.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_crypto/omemo/session.hpp"

namespace {
namespace label_test {

using namespace tessarin_crypto::omemo;

TEST(LabelVerification, OnlyADecodedSignatureThatFailsIsLogged) {
  auto protocol = session::SignalProtocol::create();
  ASSERT_TRUE(protocol);
  auto identity = protocol->generate_identity(true, 0);
  ASSERT_TRUE(identity);
  auto& capture = base::log::LogCapture::instance();
  // The capture is a shared instance that may already hold lines, so only those after this mark
  // are examined.
  const std::size_t before = capture.size();
  EXPECT_FALSE(label::verify_with(*protocol, identity->identity_public, "Phone", "not base64!"));
  for (const auto& line : capture.lines_since(before)) {
    EXPECT_EQ(line.find("label signature rejected"), std::string::npos) << line;
  }
  // 63 bytes of 'x' make valid base64 but a signature one byte short of 64. It therefore passes
  // decoding, fails verification and must be logged with its decoded length.
  const std::string short_sig = base::base64::encode(std::string(63, 'x'));
  EXPECT_FALSE(label::verify_with(*protocol, identity->identity_public, "Phone", short_sig));
  bool logged = false;
  for (const auto& line : capture.lines_since(before)) {
    logged |= line.find("XEP-0384 label signature rejected: identity_key_len=32 sig_len=63") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(LabelVerification, BatchVerdicts) {
  auto protocol = session::SignalProtocol::create();
  ASSERT_TRUE(protocol);
  auto identity = protocol->generate_identity(true, 0);
  auto scalar = protocol->own_identity_private_scalar(identity->identity_key_pair.view());
  ASSERT_TRUE(identity && scalar);
  auto good = label::sign_label(scalar->view(), "Desk");
  ASSERT_TRUE(good);
  // All three reuse one signature. Only the first matches: the second changes the label, and the
  // third has a key of the right length that did not sign it.
  std::vector<label::LabelCheck> checks = {
      {"Desk", *good, identity->identity_public, 1},
      {"Desk2", *good, identity->identity_public, 2},
      {"Desk", *good, std::vector<std::uint8_t>(32, 0xff), 3},
  };
  rt::Arbiter loop("label-test");
  auto verified = rt::test_support::block_on(loop.executor(), label::verify_labels(checks));
  EXPECT_EQ(verified, (std::set<std::uint32_t>{1}));
  // An empty batch returns before any work is sent to the pool.
  auto none = rt::test_support::block_on(loop.executor(), label::verify_labels({}));
  EXPECT_TRUE(none.empty());
}

}  // namespace label_test
}  // namespace
