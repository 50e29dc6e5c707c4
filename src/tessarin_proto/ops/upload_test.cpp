/*
 * Tests the choice between upload and peer-to-peer transfer, and the service discovery that feeds
 * it. The choice is a plain function run over a table. Discovery runs as a coroutine against a
 * scripted requester: each case loads the answers in the order they will be used, blocks until the
 * task ends and then looks at the result and at the requests recorded. The helpers upload_info,
 * form, size_field and items build the XML for those answers.
 */
#include "tessarin_proto/ops/upload.hpp"

#include <gtest/gtest.h>

#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"
#include "tessarin_proto/ops/iq_test_support.hpp"

namespace {
namespace ops_upload_test {

namespace upload = tessarin_proto::ops::upload;
using upload::AttachmentTransport;

// Each case gives the service, the file size, whether a Jingle resource is online, whether
// peer-to-peer was asked for, and whether there is a group or a caption.
TEST(UploadTransport, PrefersUploadAndKeepsGroupsAndCaptionsOffPeerToPeer) {
  const std::optional<upload::UploadService> none;
  // An unset limit and a limit of 0 are different: the first accepts any size, the second only an
  // empty file.
  const std::optional<upload::UploadService> unlimited = upload::UploadService{"up.example", {}};
  const std::optional<upload::UploadService> limit100 = upload::UploadService{"up.example", 100};
  const std::optional<upload::UploadService> limit0 = upload::UploadService{"up.example", 0};
  const std::string no_transport = "no compatible attachment transport is available";
  const std::string no_jingle = "no compatible online Jingle resource";
  const std::string not_p2p = "peer-to-peer transfer does not support groups or captions";
  struct ChoiceCase {
    const char* what;
    // A reference to one of the named optionals above, which outlive the table.
    const std::optional<upload::UploadService>& service;
    std::uint64_t size;
    bool jingle;
    bool p2p;
    bool group;
    bool caption;
    std::optional<AttachmentTransport> result;
    std::string error;
  };
  // The limit is inclusive: 100 bytes fit a limit of 100, and 101 fall back to Jingle if a
  // resource is online. A group gets no such fallback. When peer-to-peer is asked for, a usable
  // service doesn't matter: a group or caption is refused even with a resource online, and without
  // a resource there is no retreat to upload.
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

// With `feature` false the result is still well formed but doesn't describe an upload service,
// which makes discovery go on to the next entity.
std::string upload_info(std::string_view forms, bool feature = true) {
  return "<query xmlns='http://jabber.org/protocol/disco#info'>"
         "<identity category='store' type='file'/>" +
         std::string(feature ? "<feature var='urn:xmpp:http:upload:0'/>" : "") +
         std::string(forms) + "</query>";
}

// The hidden FORM_TYPE field is what tells an upload form from any other, so the tests can vary it
// apart from the fields.
std::string form(std::string_view form_type, std::string_view fields) {
  return "<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' type='hidden'><value>" +
         std::string(form_type) + "</value></field>" + std::string(fields) + "</x>";
}

std::string size_field(std::string_view value) {
  return "<field var='max-file-size'><value>" + std::string(value) + "</value></field>";
}

std::string items(std::initializer_list<std::string_view> jids) {
  std::string xml = "<query xmlns='http://jabber.org/protocol/disco#items'>";
  for (auto jid : jids) xml += "<item jid='" + std::string(jid) + "' name='x'/>";
  return xml + "</query>";
}

// gtest makes a new fixture for each test, but the cases of one table share requester_, so its
// state has to be reset between them.
class UploadDiscoveryTest : public ::testing::Test {
 protected:
  // Runs the coroutine on the loop's executor and returns its result, so the tests read as
  // ordinary calls.
  template <class T>
  T block(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

  rt::Arbiter loop_{"xmpp-system"};
  tessarin_proto::ops::test_support::ScriptedRequester requester_;
};

// Compares the requests as well as the result, since the order of asking and stopping at the first
// service are part of the behaviour.
TEST_F(UploadDiscoveryTest, AsksTheDomainThenItsItemsInOrder) {
  struct DiscoveryCase {
    const char* what;
    std::string own_jid;
    std::vector<std::string> answers;
    std::optional<upload::UploadService> service;
    std::string error;
    // The targets asked, in order.
    std::vector<std::string> asked;
  };
  // Serves twice: as an entity without the upload feature, and as a payload of the wrong kind
  // where disco#items is expected.
  const std::string nothing = upload_info("", false);
  // An answer that starts with "!" is a failed request and an empty one a result without payload.
  // In "second item after an error" the domain has no feature, its items are a, b and c, a fails
  // and b offers the service. So four requests go out and c is not asked. The two cases with an
  // unusable JID need no answers, because they end before any request.
  const DiscoveryCase cases[] = {
      {"the domain is the service",
       "me@example.org",
       {upload_info("")},
       upload::UploadService{"example.org", std::nullopt},
       "",
       {"example.org"}},
      {"no @", "example.org", {}, std::nullopt, "own jid has no domain: example.org", {}},
      {"ends in @", "me@", {}, std::nullopt, "invalid domain jid '': ", {}},
      {"second item after an error",
       "me@example.org",
       {nothing, items({"a.example.org", "b.example.org", "c.example.org"}), "!iq error: nope",
        upload_info(form("urn:xmpp:http:upload:0", size_field("+2048")))},
       upload::UploadService{"b.example.org", 2048},
       "",
       {"example.org", "example.org", "a.example.org", "b.example.org"}},
      {"no items",
       "me@example.org",
       {nothing, items({})},
       std::nullopt,
       "no XEP-0363 HTTP upload service found on example.org",
       {"example.org", "example.org"}},
      {"items request fails",
       "me@example.org",
       {nothing, "!iq error: forbidden"},
       std::nullopt,
       "iq error: forbidden",
       {"example.org", "example.org"}},
      {"items result without payload",
       "me@example.org",
       {nothing, ""},
       std::nullopt,
       "no disco#items result from example.org",
       {"example.org", "example.org"}},
      {"items result of another kind",
       "me@example.org",
       {nothing, nothing},
       std::nullopt,
       "malformed disco#items: not a disco#items query",
       {"example.org", "example.org"}},
  };
  for (const auto& c : cases) {
    // Both lists are reset, so that requests or unused answers of one case don't reach the next.
    requester_.asked.clear();
    requester_.answers.assign(c.answers.begin(), c.answers.end());
    auto found = block(upload::discover_upload_service_info(requester_, c.own_jid));
    if (c.service) {
      ASSERT_TRUE(found) << c.what << ": " << found.error().to_string();
      EXPECT_EQ(*found, *c.service) << c.what;
    } else {
      ASSERT_FALSE(found) << c.what;
      // Compared as a prefix, because the message for a bad JID ends with the parser's own text.
      EXPECT_TRUE(found.error().to_string().starts_with(c.error))
          << c.what << ": " << found.error().to_string();
    }
    // Has to stop the test on a mismatch, as the loop below indexes both lists by the same count.
    ASSERT_EQ(requester_.asked.size(), c.asked.size()) << c.what;
    for (std::size_t i = 0; i < c.asked.size(); ++i) {
      const auto iq = xmpp::Element::parse(requester_.asked[i]).value();
      EXPECT_EQ(iq.attr("to"), c.asked[i]) << c.what << " " << i;
      // The query's namespace tells which kind of request it was, and the id's prefix must agree
      // with it.
      const bool items_request = iq.has_child("query", "http://jabber.org/protocol/disco#items");
      EXPECT_TRUE(iq.attr("id")->starts_with(items_request ? "disco-items" : "disco-info"))
          << c.what << " " << i;
    }
  }
}

// Feeds the same forms to upload_service_from_disco and to upload_size_limit, and pins down where
// their answers differ.
TEST_F(UploadDiscoveryTest, ServiceAndUploadReadTheSizeLimitEachTheirOwnWay) {
  const std::string upload_ns = "urn:xmpp:http:upload:0";
  struct LimitCase {
    const char* what;
    std::string forms;
    // As discovery announces it, and as the upload checks against it.
    std::optional<std::uint64_t> announced;
    std::uint64_t checked;
  };
  // A value that can't be used is announced as 0 but checked as the default, 104857600. "-1"
  // followed by a form with 2048 shows the search going on: discovery stops at the first form with
  // 0, the check reaches 2048. "overflow" is one more than the largest 64-bit value. A form of
  // another type is ignored by discovery, yet its 5 is used by the check.
  const LimitCase cases[] = {
      {"digits", form(upload_ns, size_field("10485760")), 10485760, 10485760},
      {"plus sign", form(upload_ns, size_field("+7")), 7, 7},
      {"minus one, then a later form",
       form(upload_ns, size_field("-1")) + form(upload_ns, size_field("2048")), 0, 2048},
      {"a letter", form(upload_ns, size_field("12a")), 0, 104857600},
      {"empty value", form(upload_ns, size_field("")), 0, 104857600},
      {"no value", form(upload_ns, "<field var='max-file-size'/>"), 0, 104857600},
      {"overflow", form(upload_ns, size_field("18446744073709551616")), 0, 104857600},
      {"largest", form(upload_ns, size_field("18446744073709551615")), 18446744073709551615ull,
       18446744073709551615ull},
      {"another form type", form("urn:other", size_field("5")), std::nullopt, 5},
      {"only a later upload form has it", form(upload_ns, "") + form(upload_ns, size_field("9")),
       std::nullopt, 9},
      {"no form", "", std::nullopt, 104857600},
  };
  for (const auto& c : cases) {
    const auto info =
        xmpp::xep::disco::DiscoInfo::parse(xmpp::Element::parse(upload_info(c.forms)).value())
            .value();
    const auto service = upload::upload_service_from_disco("up.example", info);
    // Every case has the feature, so a service must come back whatever its forms say.
    ASSERT_TRUE(service) << c.what;
    EXPECT_EQ(service->max_file_size, c.announced) << c.what;
    requester_.answers = {upload_info(c.forms)};
    EXPECT_EQ(block(upload::upload_size_limit(requester_, "up.example")), c.checked) << c.what;
  }
  // A failed or empty answer leaves the default.
  for (const std::string& answer : {std::string("!iq error: x"), std::string()}) {
    requester_.answers = {answer};
    EXPECT_EQ(block(upload::upload_size_limit(requester_, "up.example")), 104857600u);
  }
}

}  // namespace ops_upload_test
}  // namespace
