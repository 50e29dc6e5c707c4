/*
 * Checks from_payload in three groups: words that need no data, shapes that must give no job, and
 * the data of the three kinds that carry some. Jobs are compared whole, so a field filled for the
 * wrong kind fails too.
 */
#include "tessarin_core/push_job.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {
namespace push_job_test {

using namespace tessarin_core::push_job;

std::optional<PushJob> read(const char* json) {
  return PushJob::from_payload(nlohmann::json::parse(json));
}

TEST(PushJob, ReadsEveryJobWord) {
  for (const auto& v : tessarin_core::enums::Table<PushJobKind>::variants) {
    // Without a challenge this word gives no job, so the two tests below cover it.
    if (v.value == PushJobKind::RegistrationChallenge) continue;
    // The extra keys, one beside "type" and one beside "message", must not disturb the reading.
    auto job = PushJob::from_payload({{"message", {{"type", v.word}, {"extra", 1}}}, {"x", 2}});
    ASSERT_TRUE(job.has_value()) << v.word;
    EXPECT_EQ(*job, PushJob{.kind = v.value}) << v.word;
  }
}

TEST(PushJob, RejectsOtherShapes) {
  // The second case holds the job as JSON text inside a string, which is not parsed again. The
  // word cases show that case and spaces count. The challenges are one too short, one too long,
  // two with a character outside the alphabet and a number.
  const char* cases[] = {
      R"({"type":"xmpp-wake"})",
      R"({"message":"{\"type\":\"xmpp-wake\"}"})",
      R"({"message":{"type":"Xmpp-wake"}})",
      R"({"message":{"type":" xmpp-wake"}})",
      R"({"message":{"type":1}})",
      R"({"message":{}})",
      R"([1])",
      R"({"message":{"type":"registration-challenge"}})",
      R"({"message":{"type":"registration-challenge","challenge":"AAAAAAAAAAAAAAAAAAAAA"}})",
      R"({"message":{"type":"registration-challenge","challenge":"AAAAAAAAAAAAAAAAAAAAAAA"}})",
      R"({"message":{"type":"registration-challenge","challenge":"AAAAAAAAAAAAAAAAAAAAA+"}})",
      R"({"message":{"type":"registration-challenge","challenge":"AAAAAAAAAAAAAAAAAAAAA/"}})",
      R"({"message":{"type":"registration-challenge","challenge":22}})",
  };
  for (const char* json : cases) EXPECT_EQ(read(json), std::nullopt) << json;
}

TEST(PushJob, ReadsJobData) {
  EXPECT_EQ(
      read(R"({"message":{"type":"registration-challenge","challenge":"aZ09-_aZ09-_aZ09-_aZ09"}})"),
      (PushJob{.kind = PushJobKind::RegistrationChallenge, .challenge = "aZ09-_aZ09-_aZ09-_aZ09"}));
  struct Batch {
    const char* json;
    std::size_t value;
  };
  const Batch batches[] = {
      {R"({"message":{"type":"rejoin-muc"}})", 0},
      {R"({"message":{"type":"rejoin-muc","batch":3}})", 3},
      {R"({"message":{"type":"rejoin-muc","batch":-1}})", 0},
      {R"({"message":{"type":"rejoin-muc","batch":2.5}})", 0},
      {R"({"message":{"type":"rejoin-muc","batch":"3"}})", 0},
  };
  for (const auto& b : batches) {
    EXPECT_EQ(read(b.json), (PushJob{.kind = PushJobKind::RejoinMuc, .batch = b.value})) << b.json;
  }
  // An id of the wrong type is dropped but the job stays, unlike a bad challenge.
  EXPECT_EQ(read(R"({"message":{"type":"omemo-decrypt","id":7}})"),
            PushJob{.kind = PushJobKind::OmemoDecrypt});
  EXPECT_EQ(read(R"({"message":{"type":"omemo-decrypt","id":"m1"}})"),
            (PushJob{.kind = PushJobKind::OmemoDecrypt, .id = "m1"}));
}

}  // namespace push_job_test
}  // namespace
