/*
 * Checks the client-side counting of stream management: numbering sent stanzas, releasing them as
 * the server acknowledges them, and carrying the state over to a new stream. The session tests
 * drive a session through record_sent, count_received and acknowledge, then look at what is still
 * unacknowledged. For resumption, a Snapshot and the count reported by the server go into
 * Session::resume, which yields a new session and the stanzas to resend. The last tests cover the
 * JSON form of a snapshot and input that it must refuse.
 */
#include "xmpp/sm.hpp"

#include <gtest/gtest.h>

namespace {
namespace sm_test {

using namespace xmpp::sm;
using xmpp::Element;
using xmpp::StreamErrorCondition;
namespace sm_ns = xmpp::xep::stream_management;

// The id, the 300 seconds and the JID given here come back in the snapshot that
// ResumesDroppingWhatTheServerHandled inspects.
Session enabled_session() {
  return Session(sm_ns::Enabled{"sm-1", true, 300, std::nullopt}, "juliet@example.org/balcony");
}

std::vector<std::uint32_t> seqs(const std::vector<UnackedStanza>& stanzas) {
  std::vector<std::uint32_t> out;
  for (const auto& s : stanzas) out.push_back(s.seq);
  return out;
}

Element parse(std::string_view xml) {
  return Element::parse(xml).value();
}

TEST(SmSession, CountsAndAcknowledges) {
  Session session = enabled_session();
  EXPECT_TRUE(session.resumable());
  EXPECT_EQ(session.record_sent("<message id='1'/>"), 1u);
  EXPECT_EQ(session.record_sent("<message id='2'/>"), 2u);
  EXPECT_EQ(session.record_sent("<message id='3'/>"), 3u);
  session.count_received();
  session.count_received();

  // The h in the answer is the inbound count, 2 after two count_received calls. The three stanzas
  // sent play no part in it.
  auto r = session.handle(parse("<r xmlns='urn:xmpp:sm:3'/>"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply->to_string(), R"(<a xmlns="urn:xmpp:sm:3" h="2"/>)");

  // An h of 2 covers the numbers 1 and 2, so both leave the queue together with their XML and only
  // 3 stays.
  auto a = session.handle(parse("<a xmlns='urn:xmpp:sm:3' h='2'/>"));
  ASSERT_TRUE(a);
  EXPECT_EQ(seqs(a->acknowledged->stanzas), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(a->acknowledged->stanzas[1].xml, "<message id='2'/>");
  EXPECT_EQ(session.acked_h(), 2u);
  ASSERT_EQ(session.unacked().size(), 1u);

  // The same count again acknowledges nothing new.
  EXPECT_TRUE(session.acknowledge(2)->stanzas.empty());
  EXPECT_EQ(seqs(session.acknowledge(3)->stanzas), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(session.unacked().empty());
}

TEST(SmSession, RefusesAcknowledgementsOutsideWhatWasSent) {
  Session session = enabled_session();
  for (int i = 0; i < 5; ++i) session.record_sent("<iq/>");
  ASSERT_TRUE(session.acknowledge(3));

  // Five stanzas are sent and three acknowledged, so the valid counts run from 3 to 5. A count of
  // 6 is refused, and the error carries both numbers.
  auto too_high = session.acknowledge(6);
  ASSERT_FALSE(too_high);
  EXPECT_EQ(too_high.error().condition, StreamErrorCondition::UndefinedCondition);
  EXPECT_EQ(too_high.error().app_condition->to_string(),
            R"(<handled-count-too-high xmlns="urn:xmpp:sm:3" h="6" send-count="5"/>)");

  // A count behind the acknowledged 3 is refused as well, but with no application element, since
  // handled-count-too-high would not fit.
  auto backwards = session.acknowledge(2);
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().condition, StreamErrorCondition::UndefinedCondition);
  EXPECT_FALSE(backwards.error().app_condition);

  EXPECT_FALSE(session.handle(parse("<a xmlns='urn:xmpp:sm:3' h='x'/>")));
  EXPECT_FALSE(session.handle(parse("<enabled xmlns='urn:xmpp:sm:3'/>")));
  // Refused input leaves the state as it was: 3 acknowledged, with 4 and 5 still waiting.
  EXPECT_EQ(session.acked_h(), 3u);
  EXPECT_EQ(session.unacked().size(), 2u);
}

TEST(SmSession, CountsWrapAroundModulo2To32) {
  // A session resumed just below the wrap point: the server has handled every stanza.
  Snapshot snapshot{"sm-1", 0xFFFFFFFFu, 0xFFFFFFFEu, std::nullopt, std::nullopt, {}, {}, 0};
  // The reported count equals the snapshot's outbound_h, so the session starts with nothing
  // unacknowledged.
  auto resumed = Session::resume(snapshot, 0xFFFFFFFEu);
  ASSERT_TRUE(resumed);
  Session& session = resumed->session;
  session.count_received();
  EXPECT_EQ(session.inbound_h(), 0u);
  // A stanza's number is the outbound count after adding one, so 0xFFFFFFFE is followed by
  // 0xFFFFFFFF, then 0, then 1.
  EXPECT_EQ(session.record_sent("<message id='a'/>"), 0xFFFFFFFFu);
  EXPECT_EQ(session.record_sent("<message id='b'/>"), 0u);
  EXPECT_EQ(session.record_sent("<message id='c'/>"), 1u);

  // As a plain number 0 is less than the acknowledged 0xFFFFFFFE, but modulo 2^32 it is two steps
  // ahead, so it releases two stanzas. An ordinary less-than test would refuse it.
  EXPECT_EQ(seqs(session.acknowledge(0)->stanzas), (std::vector<std::uint32_t>{0xFFFFFFFFu, 0}));
  // With 0 acknowledged and 1 sent last, 2 lies beyond the window and 0xFFFFFFFF behind it.
  EXPECT_FALSE(session.acknowledge(2));
  EXPECT_FALSE(session.acknowledge(0xFFFFFFFFu));
  EXPECT_EQ(seqs(session.acknowledge(1)->stanzas), (std::vector<std::uint32_t>{1}));
}

TEST(SmSession, ResumesDroppingWhatTheServerHandled) {
  Session session = enabled_session();
  for (int i = 1; i <= 4; ++i) session.record_sent("<message id='" + std::to_string(i) + "'/>");
  session.count_received();
  ASSERT_TRUE(session.acknowledge(1));
  // The dereference needs a resumable session; one that is not gives no snapshot.
  Snapshot snapshot = *session.snapshot(1700000000);
  EXPECT_EQ(snapshot.previd, "sm-1");
  EXPECT_EQ(snapshot.inbound_h, 1u);
  EXPECT_EQ(snapshot.outbound_h, 4u);
  EXPECT_EQ(snapshot.max_resume_secs, 300u);
  EXPECT_EQ(snapshot.bound_jid, "juliet@example.org/balcony");
  EXPECT_EQ(seqs(snapshot.unacked), (std::vector<std::uint32_t>{2, 3, 4}));

  // The server's 2 is ahead of the acknowledged 1, so stanza 2 is dropped and only 3 and 4 are
  // sent again.
  auto resumed = Session::resume(snapshot, 2);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->resend, (std::vector<std::string>{"<message id='3'/>", "<message id='4'/>"}));
  // Resent stanzas keep their numbers and are not counted twice: the count stays 4 and the next
  // new stanza becomes 5.
  EXPECT_EQ(resumed->session.outbound_h(), 4u);
  EXPECT_EQ(resumed->session.inbound_h(), 1u);
  EXPECT_EQ(seqs({resumed->session.unacked().begin(), resumed->session.unacked().end()}),
            (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(resumed->session.record_sent("<message id='5'/>"), 5u);

  EXPECT_TRUE(Session::resume(snapshot, 4)->resend.empty());
  EXPECT_FALSE(Session::resume(snapshot, 5));  // never sent
  EXPECT_FALSE(Session::resume(snapshot, 0));  // went back behind the acknowledged 1

  // A failed resumption loses what the server did not report as handled.
  EXPECT_EQ(seqs(lost_stanzas(snapshot, 3)), (std::vector<std::uint32_t>{4}));
  // With no count from the server, every stanza still unacknowledged is taken as lost.
  EXPECT_EQ(seqs(lost_stanzas(snapshot, std::nullopt)), (std::vector<std::uint32_t>{2, 3, 4}));
}

TEST(SmSession, ResumesFromCountersAlone) {
  // Stored counters without stanzas: nothing to resend, and the count goes on from the
  // server's h.
  Snapshot snapshot{"sm-1", 9, 20, "host:5223", 600, {}, std::nullopt, 0};
  auto resumed = Session::resume(snapshot, 17);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->resend.empty());
  EXPECT_EQ(resumed->session.outbound_h(), 17u);
  EXPECT_EQ(resumed->session.snapshot(0)->location, "host:5223");
  // The stored outbound count of 20 remains the upper limit even when no stanzas were stored.
  EXPECT_FALSE(Session::resume(snapshot, 21));

  Session plain(sm_ns::Enabled{std::nullopt, false, std::nullopt, std::nullopt}, std::nullopt);
  EXPECT_FALSE(plain.resumable());
  EXPECT_EQ(plain.snapshot(0), std::nullopt);
}

TEST(SmSnapshot, RoundTripsThroughJson) {
  // The values strain the format: quotes that need escaping, the largest 32-bit count, a non-ASCII
  // character and a negative time. The stanzas 6 and 7 end at outbound_h 7, as from_json demands.
  Snapshot snapshot{"sm-\"1\"",
                    4294967295u,
                    7,
                    "example.org:5223",
                    300,
                    {{6, "<message id='6'><body>caf\xC3\xA9</body></message>"}, {7, "<iq/>"}},
                    "juliet@example.org/balcony",
                    -5};
  const std::string json = snapshot.to_json();
  EXPECT_TRUE(json.starts_with("{\"previd\":\"sm-\\\"1\\\"\",\"inbound_h\":4294967295,"));
  EXPECT_EQ(Snapshot::from_json(json).value(), snapshot);

  // Absent optional values are written as null, and reading null must give them back as absent.
  Snapshot bare{"x", 0, 0, std::nullopt, std::nullopt, {}, std::nullopt, 1};
  EXPECT_EQ(bare.to_json(),
            "{\"previd\":\"x\",\"inbound_h\":0,\"outbound_h\":0,\"location\":null,"
            "\"max_resume_secs\":null,\"unacked\":[],\"bound_jid\":null,\"saved_at\":1}");
  EXPECT_EQ(Snapshot::from_json(bare.to_json()).value(), bare);
}

TEST(SmSnapshot, RefusesBrokenJson) {
  // The count 4294967296 is 2^32, one more than 32 bits can hold.
  for (std::string_view bad : {
           "",
           "[]",
           "{\"inbound_h\":0,\"outbound_h\":0,\"saved_at\":0}",
           "{\"previd\":\"x\",\"inbound_h\":4294967296,\"outbound_h\":0,\"saved_at\":0}",
           "{\"previd\":\"x\",\"inbound_h\":-1,\"outbound_h\":0,\"saved_at\":0}",
           "{\"previd\":\"x\",\"inbound_h\":\"1\",\"outbound_h\":0,\"saved_at\":0}",
           "{\"previd\":\"x\",\"inbound_h\":0,\"outbound_h\":0}",
           "{\"previd\":\"x\",\"inbound_h\":0,\"outbound_h\":0,\"saved_at\":0,\"location\":5}",
           // The stanzas must end at outbound_h and count up by one.
           "{\"previd\":\"x\",\"inbound_h\":0,\"outbound_h\":3,\"saved_at\":0,"
           "\"unacked\":[{\"seq\":1,\"xml\":\"<a/>\"},{\"seq\":2,\"xml\":\"<b/>\"}]}",
           "{\"previd\":\"x\",\"inbound_h\":0,\"outbound_h\":3,\"saved_at\":0,"
           "\"unacked\":[{\"seq\":1,\"xml\":\"<a/>\"},{\"seq\":3,\"xml\":\"<b/>\"}]}",
       }) {
    SCOPED_TRACE(bad);
    auto parsed = Snapshot::from_json(bad);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().to_string().starts_with("stream-management snapshot: "));
  }
}

}  // namespace sm_test
}  // namespace
