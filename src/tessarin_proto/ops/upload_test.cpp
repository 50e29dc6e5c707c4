#include "tessarin_proto/ops/upload.hpp"

#include <gtest/gtest.h>

namespace {
namespace ops_upload_test {

namespace upload = tessarin_proto::ops::upload;
using upload::AttachmentTransport;

TEST(UploadTransport, PrefersUploadAndKeepsGroupsAndCaptionsOffPeerToPeer) {
  const std::optional<upload::UploadService> none;
  const std::optional<upload::UploadService> unlimited = upload::UploadService{"up.example", {}};
  const std::optional<upload::UploadService> limit100 = upload::UploadService{"up.example", 100};
  const std::optional<upload::UploadService> limit0 = upload::UploadService{"up.example", 0};
  const std::string no_transport = "no compatible attachment transport is available";
  const std::string no_jingle = "no compatible online Jingle resource";
  const std::string not_p2p = "peer-to-peer transfer does not support groups or captions";
  struct ChoiceCase {
    const char* what;
    const std::optional<upload::UploadService>& service;
    std::uint64_t size;
    bool jingle;
    bool p2p;
    bool group;
    bool caption;
    std::optional<AttachmentTransport> result;
    std::string error;
  };
  const ChoiceCase cases[] = {
      {"at the limit", limit100, 100, false, false, false, false, AttachmentTransport::Upload, ""},
      {"over the limit, jingle", limit100, 101, true, false, false, false,
       AttachmentTransport::Jingle, ""},
      {"over the limit, no jingle", limit100, 101, false, false, false, false, std::nullopt,
       no_transport},
      {"limit 0, empty file", limit0, 0, false, false, false, false, AttachmentTransport::Upload,
       ""},
      {"limit 0, one byte", limit0, 1, false, false, false, false, std::nullopt, no_transport},
      {"no limit, huge", unlimited, ~0ull, false, false, true, true, AttachmentTransport::Upload,
       ""},
      {"group, no service", none, 1, true, false, true, false, std::nullopt, no_transport},
      {"caption, p2p", unlimited, 1, true, true, false, true, std::nullopt, not_p2p},
      {"group, p2p", none, 1, true, true, true, false, std::nullopt, not_p2p},
      {"p2p with resource", unlimited, 1, true, true, false, false, AttachmentTransport::Jingle,
       ""},
      {"p2p without resource", unlimited, 1, false, true, false, false, std::nullopt, no_jingle},
      {"no service, jingle", none, 1, true, false, false, false, AttachmentTransport::Jingle, ""},
  };
  for (const auto& c : cases) {
    auto chosen =
        upload::select_attachment_transport(c.service, c.size, c.jingle, c.p2p, c.group, c.caption);
    if (c.result) {
      ASSERT_TRUE(chosen) << c.what << ": " << chosen.error().to_string();
      EXPECT_EQ(*chosen, *c.result) << c.what;
    } else {
      ASSERT_FALSE(chosen) << c.what;
      EXPECT_EQ(chosen.error().to_string(), c.error) << c.what;
    }
  }
}

}  // namespace ops_upload_test
}  // namespace
