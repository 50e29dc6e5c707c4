/*
 * Runs the disco#info, capability and client-name lookups against a test database and a scripted
 * requester, and checks the returned value, the number of queries sent, the rows left behind and
 * the log lines. Answers are queued before the lookups and taken in order, and `asked` grows with
 * each query until a test clears it. Within one test the database rows carry over from step to
 * step, so the order of the steps matters where the tables are not cleared.
 */
#include "tessarin_proto/ops/liveness.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/log_capture.hpp"
#include "rt/test_support.hpp"
#include "tessarin_data/db/disco.hpp"
#include "tessarin_data/db/store_test_support.hpp"
#include "tessarin_proto/ops/iq_test_support.hpp"
#include "xmpp/xep/0115_caps.hpp"

namespace tessarin_proto::ops::liveness {
namespace {
namespace liveness_test {

// The SQL and the log texts below spell this JID out, so a change here must be made there too.
constexpr const char* kPeer = "bob@x/phone";

using tessarin_proto::test_support::ScriptedRequester;

// Texts are pasted in unescaped, so features must not hold quotes or markup characters. The
// default identity is an ordinary client; a test that needs a gateway or a nameless identity
// passes its own.
std::string disco_xml(const std::vector<std::string>& features,
                      std::string identity =
                          "<identity category='client' type='phone' "
                          "name=' Peer '/>") {
  std::string xml = "<query xmlns='http://jabber.org/protocol/disco#info'>" + identity;
  for (const auto& feature : features) xml += "<feature var='" + feature + "'/>";
  return xml + "</query>";
}

// Uses the same hash function as the code under test, so the tests show when a set is stored, not
// how the digest is formed.
std::string ver_of(const std::string& xml) {
  return xmpp::xep::caps::sha1_ver(
      DiscoInfoResult::parse(xmpp::Element::parse(xml).value()).value());
}

// Each lookup helper runs one coroutine to its end, so a test can check the database and the
// requester right after the call.
class LivenessTest : public tessarin_data::db::test_support::DatabaseTest {
 protected:
  base::Result<std::optional<DiscoInfoResult>> lookup(std::string entity, DiscoCachePolicy policy,
                                                      bool with_db = true) {
    std::optional<tessarin_data::db::Pool> db;
    if (with_db) db = pool();
    return block(cached_or_live_disco(requester_, db, std::move(entity), policy));
  }
  std::optional<CapsFeatures> caps(const std::string& ver) {
    return block(caps_features(requester_, pool(), "me@x", kPeer, ver));
  }
  std::optional<std::string> client_name(const std::string& ver) {
    return block(
        resolve_resource_client_name(requester_, pool(), "me@x", "bob@x", "phone", kPeer, ver));
  }
  // Takes any query that yields text, not just counts. A result without a value reads "null",
  // which no expectation here uses, so it shows up as a mismatch.
  std::string count(const std::string& sql) { return query_text(sql).value_or("null"); }

  ScriptedRequester requester_;
};

TEST_F(LivenessTest, CachedDiscoInfoIsTrustedByPolicyAndQueriedOtherwise) {
  const std::string cached = disco_xml({"urn:a"});
  const std::string fresh = disco_xml({"urn:b"});
  struct DiscoCase {
    const char* name;
    // The row before the lookup: none, features only (no info XML), or parsable.
    enum { None, FeaturesOnly, Parsable, Broken } row;
    DiscoCachePolicy policy;
    // One entry per query: XML is the payload, an empty string an answer without payload, and a
    // leading "!" a failure whose error text follows.
    std::vector<std::string> answers;
    // The features of the result; "none" for no result, "error: ..." for a failure.
    std::string result;
    std::size_t asked;
    // Text that the log must contain; an empty one checks nothing.
    std::string log;
  };
  const std::vector<DiscoCase> cases = {
      {"cache first trusts the row",
       DiscoCase::Parsable,
       DiscoCachePolicy::CacheFirst,
       {},
       "urn:a",
       0,
       ""},
      {"refresh asks",
       DiscoCase::Parsable,
       DiscoCachePolicy::Refresh,
       {fresh},
       "urn:b",
       1,
       "(policy=Refresh had_cached_row=true cached_parsed=true)"},
      {"a row of features only is no result",
       DiscoCase::FeaturesOnly,
       DiscoCachePolicy::CacheFirst,
       {fresh},
       "urn:b",
       1,
       "(policy=CacheFirst had_cached_row=true cached_parsed=false)"},
      {"refresh falls back on a failure",
       DiscoCase::Parsable,
       DiscoCachePolicy::Refresh,
       {"!iq round-trip timed out"},
       "urn:a",
       1,
       ""},
      {"refresh falls back on an empty answer",
       DiscoCase::Parsable,
       DiscoCachePolicy::Refresh,
       {""},
       "urn:a",
       1,
       ""},
      {"a malformed answer is never replaced",
       DiscoCase::Parsable,
       DiscoCachePolicy::Refresh,
       {"<query xmlns='jabber:iq:version'/>"},
       "error: malformed disco#info: ",
       1,
       ""},
      {"an empty answer without a usable row",
       DiscoCase::Broken,
       DiscoCachePolicy::CacheFirst,
       {""},
       "none",
       1,
       "cached disco for bob@x/phone is invalid: cached disco xml parse failed: "},
      {"a failure without a row",
       DiscoCase::None,
       DiscoCachePolicy::Refresh,
       {"!iq round-trip timed out"},
       "error: iq round-trip timed out",
       1,
       "(policy=Refresh had_cached_row=false cached_parsed=false)"},
  };
  for (const DiscoCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A row left by the previous case would otherwise decide this one.
    exec("DELETE FROM disco_cache");
    if (c.row == DiscoCase::FeaturesOnly) {
      exec("INSERT INTO disco_cache (entity, features_json) VALUES ('bob@x/phone', '[\"urn:a\"]')");
    } else if (c.row == DiscoCase::Parsable || c.row == DiscoCase::Broken) {
      // "<query" is cut off, so the Broken row has XML that fails at the first parsing stage.
      const std::string xml = c.row == DiscoCase::Parsable ? cached : "<query";
      auto stored = block(tessarin_data::db::disco::cache_disco_info(pool(), kPeer, "", {"urn:a"},
                                                                     std::nullopt, xml));
      ASSERT_TRUE(stored);
    }
    // A fresh capture per case, so a line logged by an earlier case cannot meet this one's
    // expectation.
    base::log::ScopedLogCapture logs;
    requester_.asked.clear();
    requester_.answers.assign(c.answers.begin(), c.answers.end());

    auto found = lookup(kPeer, c.policy);
    std::string result;
    if (!found) {
      result = "error: " + found.error().to_string();
    } else if (!*found) {
      result = "none";
    } else {
      for (const auto& f : (*found)->features) result += f;
    }
    EXPECT_TRUE(result.starts_with(c.result)) << result;
    EXPECT_EQ(requester_.asked.size(), c.asked);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

TEST_F(LivenessTest, ALiveAnswerIsCachedSortedUnderItsNodeKeepingAnEarlierName) {
  // Repeated and unordered features, a blank name first.
  requester_.answers = {
      "<query xmlns='http://jabber.org/protocol/disco#info'>"
      "<identity category='client' type='pc' name='  '/>"
      "<identity category='client' type='pc' name=' Second '/>"
      "<feature var='urn:z'/><feature var='urn:a'/><feature var='urn:z'/></query>",
      disco_xml({"urn:b"}, "<identity category='client' type='pc'/>"),
      "<query xmlns='http://jabber.org/protocol/disco#info' node='n'/>"};
  ASSERT_TRUE(lookup(kPeer, DiscoCachePolicy::Refresh));
  // Joining with || gives NULL if one part is NULL, so the match also shows that all three columns
  // are set.
  EXPECT_EQ(count("SELECT features_json || '|' || display_name || '|' || ver FROM disco_cache"),
            R"(["urn:a","urn:z"]|Second|)");
  // No name now: the earlier one stays.
  ASSERT_TRUE(lookup(kPeer, DiscoCachePolicy::Refresh));
  EXPECT_EQ(count("SELECT features_json || '|' || display_name FROM disco_cache"),
            R"(["urn:b"]|Second)");
  // The cached info reads back as what was received.
  auto again = lookup(kPeer, DiscoCachePolicy::CacheFirst);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->features, std::vector<std::string>{"urn:b"});
  // Two queries for three lookups: the CacheFirst one was answered by the row.
  EXPECT_EQ(requester_.asked.size(), 2u);
  // An answer under a node is stored there, where lookups never find it.
  ASSERT_TRUE(lookup("room@x", DiscoCachePolicy::Refresh));
  EXPECT_EQ(count("SELECT node FROM disco_cache WHERE entity = 'room@x'"), "n");
  // Without a database nothing is written; an entity that is no JID asks nothing.
  requester_.answers = {disco_xml({"urn:c"})};
  ASSERT_TRUE(lookup("other@x", DiscoCachePolicy::CacheFirst, false));
  EXPECT_EQ(count("SELECT count(*) FROM disco_cache WHERE entity = 'other@x'"), "0");
  auto invalid = lookup("", DiscoCachePolicy::CacheFirst);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "invalid disco entity ''");
  // Two queries for the peer, one for room@x and one for other@x; the empty entity added none.
  EXPECT_EQ(requester_.asked.size(), 4u);
}

TEST_F(LivenessTest, CapabilitiesAreStoredOnlyWhenTheyHashToTheirVer) {
  const std::string answer = disco_xml({"urn:b", "urn:a"});
  const std::string ver = ver_of(answer);
  base::log::ScopedLogCapture logs;

  // A ver that verifies: stored, then answered from the table without a query.
  requester_.answers = {answer};
  EXPECT_EQ(caps(ver), (CapsFeatures{{"urn:a", "urn:b"}, false}));
  EXPECT_EQ(count("SELECT group_concat(feature) FROM entity_caps WHERE ver = '" + ver + "'"),
            "urn:a,urn:b");
  EXPECT_EQ(caps(ver), (CapsFeatures{{"urn:a", "urn:b"}, false}));
  // The second lookup read the table, so the count stays at one.
  EXPECT_EQ(requester_.asked.size(), 1u);
  EXPECT_FALSE(logs.contains("do not hash to"));

  // One that does not: the answer's features, nothing stored, asked again next time.
  requester_.answers = {answer, answer};
  EXPECT_EQ(caps("forged="), (CapsFeatures{{"urn:a", "urn:b"}, false}));
  EXPECT_EQ(caps("forged="), (CapsFeatures{{"urn:a", "urn:b"}, false}));
  // One query from the verified part plus two here, as nothing was stored between them.
  EXPECT_EQ(requester_.asked.size(), 3u);
  EXPECT_TRUE(logs.contains("caps for bob@x/phone do not hash to forged=; not stored"));
  EXPECT_EQ(count("SELECT count(*) FROM entity_caps WHERE ver = 'forged='"), "0");

  // An empty ver asks every time and says nothing of the hash; a gateway says so.
  {
    // Needs its own capture, because the outer one already holds the "do not hash to" line of the
    // forged value.
    base::log::ScopedLogCapture empty_ver_logs;
    requester_.answers = {disco_xml({"urn:a"}, "<identity category='gateway' type='irc'/>")};
    EXPECT_EQ(caps(""), (CapsFeatures{{"urn:a"}, true}));
    EXPECT_EQ(count("SELECT count(*) FROM entity_caps WHERE ver = ''"), "0");
    EXPECT_FALSE(empty_ver_logs.contains("do not hash to"));
  }

  // A failed query: with the entity's cached disco#info its answer, without it none and one
  // debug line.
  requester_.answers = {"!iq round-trip timed out"};
  // The cached row is the gateway answer of the block above, hence "urn:a" alone and the gateway
  // flag. It does not hash to "other=", so the next lookup finds no stored set.
  EXPECT_EQ(caps("other="), (CapsFeatures{{"urn:a"}, true}));
  // Takes the fallback away, so the failure itself shows.
  exec("DELETE FROM disco_cache");
  requester_.answers = {"!iq round-trip timed out"};
  EXPECT_EQ(caps("other="), std::nullopt);
  EXPECT_TRUE(logs.contains("caps disco for bob@x/phone failed: iq round-trip timed out"));
}

// The capabilities are asked first and the version second, so the answers of each case are listed
// in that order.
TEST_F(LivenessTest, AClientNameIsAskedOnlyOfAResourceThatSpeaksTheProtocol) {
  const std::string speaks = disco_xml({"jabber:iq:version"});
  const std::string version =
      "<query xmlns='jabber:iq:version'><name>Peer</name><version>1.2</version>"
      "<os>Plan 9</os></query>";
  struct NameCase {
    const char* name;
    std::string stored;  // the app_name row before; "-" for no row
    std::vector<std::string> answers;
    std::optional<std::string> result;
    // 0 is a stored name, 1 a stop after the capabilities, 2 a version query as well.
    std::size_t asked;
    std::string row;  // the row after: "name|version|os", "-" for none
  };
  const std::vector<NameCase> cases = {
      {"a stored name answers", "Old", {}, "Old", 0, "Old|0|"},
      {"asked and stored", "-", {speaks, version}, "Peer", 2, "Peer|1.2|Plan 9"},
      {"a stored empty name asks again", "", {speaks, version}, "Peer", 2, "Peer|1.2|Plan 9"},
      {"without the feature", "-", {disco_xml({"urn:xmpp:ping"})}, std::nullopt, 1, "-"},
      {"a gateway",
       "-",
       {disco_xml({"jabber:iq:version"}, "<identity category='gateway' type='irc'/>")},
       std::nullopt,
       1,
       "-"},
      {"an empty name is stored but no name",
       "-",
       {speaks, "<query xmlns='jabber:iq:version'><name/><version>1</version></query>"},
       std::nullopt,
       2,
       "|1|"},
      {"an answer that is no version",
       "-",
       {speaks, "<query xmlns='urn:other'/>"},
       std::nullopt,
       2,
       "-"},
      {"an empty answer", "-", {speaks, ""}, std::nullopt, 2, "-"},
      {"the query fails", "-", {speaks, "!iq round-trip timed out"}, std::nullopt, 2, "-"},
      {"no capabilities", "-", {"!iq round-trip timed out"}, std::nullopt, 1, "-"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without clearing disco_cache, the "no capabilities" case would fall back on the disco#info
    // of an earlier case and go on to the version query.
    exec("DELETE FROM software_version; DELETE FROM disco_cache");
    if (c.stored != "-") {
      // Leaves os NULL, which the check below reads as empty: "Old|0|".
      exec(
          "INSERT INTO software_version (account, jid, resource, app_name, app_version)"
          " VALUES ('me@x', 'bob@x', 'phone', '" +
          c.stored + "', '0')");
    }
    base::log::ScopedLogCapture logs;
    requester_.asked.clear();
    requester_.answers.assign(c.answers.begin(), c.answers.end());
    // An empty ver: the capabilities are asked of the resource every time.
    EXPECT_EQ(client_name(""), c.result);
    EXPECT_EQ(requester_.asked.size(), c.asked);
    // Only here is there a second query to look at; it must go to the full JID, since a bare one
    // names no single client.
    if (c.asked == 2) {
      EXPECT_NE(requester_.asked[1].find("to=\"bob@x/phone\""), std::string::npos);
      EXPECT_NE(requester_.asked[1].find("<query xmlns=\"jabber:iq:version\"/>"),
                std::string::npos);
    }
    // max makes the query yield one row even when no row matches; its NULL then becomes "-". The
    // inner coalesce keeps a NULL os from turning the whole text into NULL.
    EXPECT_EQ(count("SELECT coalesce(max(app_name || '|' || app_version || '|' || "
                    "coalesce(os, '')), '-') FROM software_version WHERE account = 'me@x' AND "
                    "jid = 'bob@x' AND resource = 'phone'"),
              c.row);
    // The line must appear in that one case and in no other. The case is picked by its name, so
    // renaming it breaks this check.
    EXPECT_EQ(logs.contains("version query for bob@x/phone failed: iq round-trip timed out"),
              std::string(c.name) == "the query fails");
  }
}

}  // namespace liveness_test
}  // namespace
}  // namespace tessarin_proto::ops::liveness
