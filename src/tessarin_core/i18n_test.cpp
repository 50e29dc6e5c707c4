/*
 * Checks `gettext_fmt` on plain message ids and then through a German catalogue built on the spot
 * with `msgfmt`. The second test changes the locale and text domain of the whole process and puts
 * both back at its end.
 */
#include "tessarin_core/i18n.hpp"

#include <gtest/gtest.h>
#include <libintl.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tessarin_core/test_support.hpp"

namespace {
namespace i18n_test {

using tessarin_core::i18n::gettext_fmt;

TEST(GettextFmt, FillsPlaceholdersInOnePass) {
  struct Case {
    std::string_view message;
    std::vector<std::string> args;
    std::string_view text;
  };
  const Case cases[] = {
      {"%1 of %2", {"3", "7"}, "3 of 7"},
      {"%1 and %1", {"x"}, "x and %1"},
      {"Value %2", {"a"}, "Value %2"},
      {"No placeholders", {"a", "b"}, "No placeholders"},
      // Argument text is never read again for placeholders.
      {"%1 %2", {"%2", "y"}, "%2 y"},
      {"%2 %1", {"%1", "%2"}, "%2 %1"},
      // %10 is placeholder 10, not %1 followed by 0.
      {"%10 %1", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "j a"},
      {"%10", {"a"}, "%10"},
      {"100%% %01 %", {"a"}, "100%% %01 %"},
      {"", {"a"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gettext_fmt(c.message, c.args), c.text) << c.message;
}

TEST(GettextFmt, TranslatesThroughTheTextDomain) {
  tessarin_core::test_support::TempDir dir;
  // gettext looks for `de/LC_MESSAGES/tessarin-test.mo` under the bound directory, so these names
  // must agree with `LANGUAGE` and the text domain set below.
  const auto messages = dir / "de" / "LC_MESSAGES";
  std::filesystem::create_directories(messages);
  {
    // The inner block closes the stream, so the file is complete before `msgfmt` reads it.
    std::ofstream po(dir / "test.po");
    po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
          "msgid \"%1 of %2\"\nmsgstr \"%2 hat %1\"\n\n"
          "msgid \"Online\"\nmsgstr \"Verbunden\"\n";
  }
  ASSERT_EQ(
      tessarin_core::test_support::run_program(
          {"msgfmt", "-o", (messages / "tessarin-test.mo").string(), (dir / "test.po").string()}),
      0)
      << "msgfmt (package gettext) is needed";

  // The C locale never translates; C.UTF-8 with LANGUAGE does.
  tessarin_core::test_support::ScopedEnv env;
  env.set("LANGUAGE", "de");
  // A null argument only asks for the current setting. The answers are copied because later calls
  // may overwrite the storage they point to.
  const std::string old_locale = std::setlocale(LC_MESSAGES, nullptr);
  const std::string old_domain = textdomain(nullptr);
  ASSERT_NE(std::setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
  bindtextdomain("tessarin-test", dir.path().c_str());
  textdomain("tessarin-test");

  // The translation `%2 hat %1` swaps the order, so placeholders go by number, not by position.
  EXPECT_EQ(gettext_fmt("%1 of %2", {"3", "7"}), "7 hat 3");
  EXPECT_EQ(gettext_fmt("Online"), "Verbunden");
  // The catalogue has no entry for this id, so it comes back unchanged.
  EXPECT_EQ(gettext_fmt("Away"), "Away");

  textdomain(old_domain.c_str());
  std::setlocale(LC_MESSAGES, old_locale.c_str());
}

}  // namespace i18n_test
}  // namespace
