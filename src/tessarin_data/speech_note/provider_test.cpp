/*
 * Checks that the text search over a bus value walks nested containers depth first and stops at
 * the first text. One table drives both lookups, so each row also fixes the plain string form: the
 * same text, or "" where the search finds none.
 */
#include "tessarin_data/speech_note/provider.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {
namespace provider_test {

using tessarin_data::dbus::Array;
using tessarin_data::dbus::Dict;
using tessarin_data::dbus::ObjectPath;
using tessarin_data::dbus::Struct;
using tessarin_data::dbus::Value;
namespace provider = tessarin_data::speech_note::provider;

TEST(SpeechNoteFirstString, SearchesContainersDepthFirstInOrder) {
  // An empty text still counts as found, while an object path does not. A dictionary entry is
  // searched key first: "key" wins over "value", but an int32 key is passed over.
  const std::vector<std::pair<Value, std::optional<std::string>>> cases = {
      {Value("model"), "model"},
      {Value(""), ""},
      {Value(std::int32_t{1}), std::nullopt},
      {Value(ObjectPath{"/not/a/text"}), std::nullopt},
      {Value::variant(Value::variant(Value("deep"))), "deep"},
      {Value(Array{"v", {Value::variant(Value(true)), Value::variant(Value("second"))}}), "second"},
      {Value(Struct{{Value(Struct{{Value(std::uint8_t{1}), Value("inner")}}), Value("outer")}}),
       "inner"},
      {Value(Dict{"i", "s", {{Value(std::int32_t{1}), Value("value")}}}), "value"},
      {Value::string_dict({{"key", Value("value")}}), "key"},
      {Value(Array{"s", {}}), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(provider::first_string(value), want) << value.signature();
    EXPECT_EQ(provider::model_id(value), want.value_or("")) << value.signature();
  }
}

}  // namespace provider_test
}  // namespace
