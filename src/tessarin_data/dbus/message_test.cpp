/*
 * Checks Message, Value, arg() and MatchRule in memory, without a bus connection. Most message
 * tests start from the valid method call built by call(), append values to it and look at its
 * signature or read the arguments back. The match rule tests cover both the text form of a rule
 * and its decision on a locally built signal.
 */
#include "tessarin_data/dbus/message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessarin_data/dbus/bus.hpp"
#include "tessarin_data/dbus/value.hpp"

namespace {
namespace message_test {

using tessarin_data::dbus::Array;
using tessarin_data::dbus::Dict;
using tessarin_data::dbus::MatchRule;
using tessarin_data::dbus::Message;
using tessarin_data::dbus::ObjectPath;
using tessarin_data::dbus::Signature;
using tessarin_data::dbus::Struct;
using tessarin_data::dbus::Value;

// A fresh message for each use, without arguments, so its signature starts out empty.
Message call() {
  auto m = Message::method_call("org.example.Service", "/org/example", "org.example.Iface", "Do");
  EXPECT_TRUE(m.has_value());
  return *m;
}

// Covers each alternative a Value can hold, plus the cases where a type could get lost: an empty
// array, a dictionary whose values are arrays, and a variant inside a variant.
TEST(DbusMessage, ArgumentsRoundTripWithTheirSignatures) {
  const std::vector<Value> args = {
      Value(std::uint8_t{2}),
      Value(true),
      Value(std::int16_t{-3}),
      Value(std::uint16_t{4}),
      Value(std::int32_t{-5}),
      Value(std::uint32_t{6}),
      Value(std::int64_t{-7}),
      Value(std::uint64_t{8}),
      Value(0.5),
      Value("text"),
      Value(ObjectPath{"/a/b"}),
      Value(Signature{"a{sv}"}),
      Value::string_array({"x", "", "z"}),
      Value(Array{"i", {}}),
      Value::string_dict({{"label", Value("Message")}, {"editable", Value(true)}}),
      Value(Dict{"u", "as", {{Value(std::uint32_t{1}), Value::string_array({"a"})}}}),
      Value(Struct{{Value("s"), Value(std::int32_t{1})}}),
      Value::variant(Value::variant(Value(std::uint8_t{9}))),
  };
  Message m = call();
  ASSERT_TRUE(m.append(args).has_value());
  // One code or group per argument, in order. The empty int array still shows as "ai", and the
  // nested variant is a single "v" because its inner types are not part of the outer signature.
  EXPECT_EQ(m.signature(), "ybnqiuxtdsogasaia{sv}a{uas}(si)v");

  auto read = m.args();
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, args);
  for (std::size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ((*read)[i].signature(), args[i].signature()) << i;
  }
}

// Each case breaks one rule of the check made before writing. "\xff" can never occur in UTF-8, and
// "\xc3" starts a two-byte sequence that does not continue.
TEST(DbusMessage, MalformedValuesAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::pair<const char*, Value>> cases = {
      {"invalid UTF-8", Value(std::string("\xff"))},
      {"embedded NUL", Value(std::string("a\0b", 3))},
      {"bad object path", Value(ObjectPath{"no/slash"})},
      {"bad signature", Value(Signature{"a{"})},
      {"item of another type", Value(Array{"s", {Value(std::int32_t{1})}})},
      {"two types as element", Value(Array{"ss", {}})},
      {"container key", Value(Dict{"as", "v", {}})},
      {"entry of another type", Value(Dict{"s", "v", {{Value("k"), Value("not a variant")}}})},
      {"empty struct", Value(Struct{})},
      {"empty variant", Value(tessarin_data::dbus::Variant{})},
      {"invalid text inside a variant", Value::variant(Value(std::string("\xc3")))},
  };
  for (const auto& [name, value] : cases) {
    Message m = call();
    // The valid text in front shows that checking covers the whole list first: if values were
    // written as they were checked, the signature would be "s" and not empty.
    EXPECT_FALSE(m.append({Value("before"), value}).has_value()) << name;
    EXPECT_EQ(m.signature(), "") << name;
  }
}

// Each refused name breaks one rule: a path must start with a slash, an interface needs at least
// two dotted elements, a bus name may not have an empty element, and a member may not contain a
// dot or be empty.
TEST(DbusMessage, InvalidNamesAreErrors) {
  EXPECT_FALSE(Message::method_call("org.example", "relative", "a.b", "M").has_value());
  EXPECT_FALSE(Message::method_call("org.example", "/", "nodots", "M").has_value());
  EXPECT_FALSE(Message::method_call("org..example", "/", "a.b", "M").has_value());
  EXPECT_FALSE(Message::method_call("org.example", "/", "a.b", "Bad.Member").has_value());
  EXPECT_FALSE(Message::signal("/", "a.b", "").has_value());
  // Destination and interface may be left out; path and member may not.
  EXPECT_TRUE(Message::method_call("", "/", "", "Ping").has_value());
  EXPECT_FALSE(Message::error(call(), "NotAnErrorName", "x").has_value());
}

TEST(DbusMessage, ArgReadsTypedArgumentsAndNamesMismatches) {
  const std::vector<Value> args = {Value(std::uint32_t{7}), Value("s")};
  EXPECT_EQ(tessarin_data::dbus::arg<std::uint32_t>(args, 0).value(), 7u);
  auto mismatch = tessarin_data::dbus::arg<std::uint32_t>(args, 1);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(),
            "D-Bus argument type mismatch at position 1: expected 'u', found 's'");
  // Two arguments end at index 1, so index 2 is reported as missing and not read.
  EXPECT_FALSE(tessarin_data::dbus::arg<std::string>(args, 2).has_value());
}

TEST(DbusMatchRule, QuotesValuesAndSkipsEmptyFields) {
  MatchRule rule;
  rule.sender = ":1.7";
  rule.path = "/";
  rule.member = "It's";
  // Inside single quotes an apostrophe cannot be escaped, so the quote is closed, \' is written
  // and the quote is opened again: It's becomes 'It'\''s'. The unset interface leaves no key
  // behind.
  EXPECT_EQ(rule.to_string(), "type='signal',sender=':1.7',path='/',member='It'\\''s'");
}

// Changes one field at a time, clearing the last one before setting the next, so each refusal has
// a single cause.
TEST(DbusMatchRule, MatchesOnEveryGivenField) {
  auto signal = Message::signal("/", "org.mkiol.Speech", "MntTranslateFinished");
  ASSERT_TRUE(signal.has_value());
  MatchRule rule;
  rule.path = "/";
  rule.interface = "org.mkiol.Speech";
  EXPECT_TRUE(rule.matches(*signal));
  rule.member = "Other";
  EXPECT_FALSE(rule.matches(*signal));
  rule.member.clear();
  rule.sender = ":1.5";  // a message that was never sent has no sender
  EXPECT_FALSE(rule.matches(*signal));
  rule.sender.clear();
  rule.type = "method_call";
  EXPECT_FALSE(rule.matches(*signal));
}

}  // namespace message_test
}  // namespace
