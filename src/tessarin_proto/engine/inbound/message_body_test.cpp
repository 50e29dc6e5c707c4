/*
 * Checks the order in which a body is chosen, comparing language and text together. The own
 * language is not an argument but a setting, so each row sets it before the call.
 */
#include "tessarin_proto/engine/inbound/message_body.hpp"

#include <gtest/gtest.h>

#include "tessarin_core/settings.hpp"
#include "tessarin_proto/env_test_support.hpp"
#include "xmpp/xml_test_support.hpp"

namespace {

using tessarin_proto::engine::inbound::message::best_body;
using tessarin_proto::engine::inbound::message::Body;
using xmpp::test_support::xml;

TEST(BestBody, OwnLanguageThenUntaggedThenStanzaLanguageThenFirst) {
  tessarin_proto::test_support::Isolated isolated;
  struct Case {
    std::string_view own;
    std::string stanza;
    Body body;
  };
  // "de_AT" and "pt-BR" both match by primary subtag only, as "_" and "-" differ in the exact
  // comparison.
  const Case cases[] = {
      {"de_AT", "<body xml:lang='en'>hi</body><body xml:lang='de'>hallo</body>", {"de", "hallo"}},
      {"DE", "<body xml:lang='en'>hi</body><body xml:lang='de'>hallo</body>", {"de", "hallo"}},
      {"pt-BR", "<body xml:lang='pt_br'>oi</body><body>x</body>", {"pt_br", "oi"}},
      {"", "<body xml:lang='en'>hi</body><body>plain</body>", {"", "plain"}},
      {"en", "<body xml:lang='fr'>salut</body><body xml:lang='it'>ciao</body>", {"fr", "salut"}},
      {"", "", {"", ""}},
  };
  for (const auto& c : cases) {
    tessarin_core::settings::set_own_language(c.own);
    auto m = xml("<message xmlns='jabber:client'>" + c.stanza + "</message>");
    EXPECT_EQ(best_body(m), c.body) << c.own << " " << c.stanza;
  }
  // "fr" comes before "it" in tag order, so getting "it" shows that the stanza's language is tried
  // first.
  tessarin_core::settings::set_own_language("en");
  auto italian =
      xml("<message xmlns='jabber:client' xml:lang='it'><body xml:lang='fr'>salut</body>"
          "<body xml:lang='it'>ciao</body></message>");
  EXPECT_EQ(best_body(italian), (Body{"it", "ciao"}));
}

}  // namespace
