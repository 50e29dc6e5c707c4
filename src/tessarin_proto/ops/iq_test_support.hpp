#pragma once

// For tests: the other end of every IQ of a protocol operation, answering from a script.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "tessarin_proto/transport.hpp"

namespace tessarin_proto::ops::test_support {

// Answers in the order scripted (an XML payload, "" for a result without payload, or an error
// when it starts with "!"; an exhausted script times out), and keeps what it was asked.
class ScriptedRequester final : public transport::IqRequester {
 public:
  rt::Task<base::Result<std::optional<xmpp::Element>>> iq_round_trip(std::string id,
                                                                     xmpp::Element iq) override {
    EXPECT_EQ(iq.attr("id").value_or(""), id);
    asked.push_back(iq.to_string());
    if (answers.empty()) co_return base::fail("iq round-trip timed out");
    std::string answer = std::move(answers.front());
    answers.pop_front();
    if (answer.starts_with("!")) co_return base::fail(answer.substr(1));
    if (answer.empty()) co_return std::optional<xmpp::Element>();
    co_return std::optional(xmpp::Element::parse(answer).value());
  }

  std::deque<std::string> answers;
  std::vector<std::string> asked;
};

}  // namespace tessarin_proto::ops::test_support
