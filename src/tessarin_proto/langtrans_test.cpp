/*
 * Checks the language reduction, the descriptor built from a stored translation, and the fastening
 * elements, both as exact XML and through the reader.
 */
#include "tessarin_proto/langtrans.hpp"

#include <gtest/gtest.h>

namespace {

using tessarin_core::models::MessageTranslation;
using xmpp::xep::langtrans::Translation;
namespace langtrans = tessarin_proto::langtrans;

// Covers Unicode beyond ASCII: a no-break space and an em space are trimmed, and "İ" becomes two
// code points, "i" and a combining dot, so the result can be longer than the input.
TEST(Langtrans, LanguageReduction) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {" PT-br ", "pt"},        {"en_US", "en"}, {"de", "de"},     {"-x", ""},
      {"\u00a0ES\u2003", "es"}, {"ÉN-x", "én"},  {"İ", "i\u0307"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(langtrans::reduce_language(c.in), c.out) << c.in;
}

// In the second case the destination stays as an empty string while the blank source is left out,
// and the engine keeps its spaces because it is not trimmed.
TEST(Langtrans, DescriptorOfAStoredTranslation) {
  struct Case {
    MessageTranslation t;
    Translation d;
  };
  const Case cases[] = {
      {{" PT-br ", "x", "en_US", "", false}, {"pt", "en", {}, {}}},
      {{"-x", "x", "  ", " deepl ", true}, {"", {}, " deepl ", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(langtrans::descriptor(c.t), c.d) << c.t.lang;
}

TEST(Langtrans, FastenedTranslationAndShell) {
  EXPECT_EQ(
      langtrans::serialize_fastened("m1", {"pt-BR", "olá", "", "", true}).to_string(),
      R"(<apply-to xmlns="urn:xmpp:fasten:0" id="m1"><x xmlns="urn:xmpp:langtrans">)"
      R"(<translation destination_lang="pt" reviewed="true"/></x><external name="body"/></apply-to>)");
  EXPECT_EQ(langtrans::serialize_fasten_shell("m1").to_string(),
            R"(<apply-to xmlns="urn:xmpp:fasten:0" id="m1" shell="true"/>)");
  // What is written is what the reader takes for a fastened translation.
  auto m = xmpp::Element("message", "jabber:client")
               .append(langtrans::serialize_fastened("m1", {"de", "b", "", "", false}));
  auto read = langtrans::parse_fastened(m.children());
  // Guards the dereferences below.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, "m1");
  EXPECT_EQ(read->second.destination_lang, "de");
}

}  // namespace
