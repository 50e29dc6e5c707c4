// The QML helpers that need no actors: colours, translator and JID display, the extension table.

#include <gtest/gtest.h>
#include <libintl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QMetaProperty>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tessarin/gui/consistent_colors.hpp"
#include "tessarin/gui/enum_singletons.hpp"
#include "tessarin/gui/supported_xeps.hpp"
#include "tessarin/gui/supported_xeps_table.hpp"
#include "tessarin/gui/translator.hpp"
#include "tessarin_core/test_support.hpp"

namespace {
namespace gui_helpers_test {

using tessarin::gui::ColorSet;
using tessarin::gui::consistent_colors;

// The hue comes from the first two hash bytes read low byte first. For "abc" the SHA-1 digest
// starts a9 99, so 0x99a9 = 39337, and 39337 / 65536 * 360 = 216.0845947265625 degrees.
TEST(ConsistentColors, GivesTheSevenColoursOfAnIdentifier) {
  EXPECT_EQ(consistent_colors("abc", false), (ColorSet{"#008398", "#bccdd4", "#000000", "#385b65",
                                                       "#ffffff", "#00788b", "#4ec5e1"}));
  // The empty identifier hashes to da 39 a3: hue 14810 / 65536 * 360 = 81.353759765625 degrees.
  EXPECT_DOUBLE_EQ(tessarin::gui::identifier_hue(""), 81.353759765625);
  EXPECT_DOUBLE_EQ(tessarin::gui::identifier_hue("abc"), 216.0845947265625);
  ColorSet empty = consistent_colors("", false);
  for (const std::string& color : empty) {
    EXPECT_EQ(color.size(), 7u);
    // Lower-casing must change nothing, so the hex digits are required in lower case.
    EXPECT_EQ(color, QString::fromStdString(color).toLower().toStdString());
  }
  // Entries 2 and 4 are pure black or pure white. Either is accepted here, because only "abc"
  // above pins the exact set.
  EXPECT_TRUE(empty[2] == "#000000" || empty[2] == "#ffffff");
  EXPECT_TRUE(empty[4] == "#000000" || empty[4] == "#ffffff");
}

TEST(ConsistentColors, NormalisesJidsOnlyWhenAsked) {
  struct Case {
    const char* identifier;
    const char* same_as;
    bool normalize;
    bool equal;
  };
  const Case cases[] = {
      {"Alice@Example.COM", "alice@example.com", true, true},
      {"Alice@Example.COM", "alice@example.com", false, false},
      {"alice@example.com", "alice@example.com", true, true},
      // No JID: the raw text is used.
      {"@@", "@@", true, true},
  };
  for (const auto& c : cases) {
    bool equal =
        consistent_colors(c.identifier, c.normalize) == consistent_colors(c.same_as, false);
    EXPECT_EQ(equal, c.equal) << c.identifier << " " << c.normalize;
  }
  // The QML object wraps the same seven colours in a map, where `darkLabel` is the last entry of
  // the set. "abc" is already in normal form, so asking for normalisation yields the same map.
  tessarin::gui::ConsistentColors object;
  QVariantMap map = object.colors("abc", false);
  EXPECT_EQ(map.value("darkLabel").toString(), "#4ec5e1");
  EXPECT_EQ(map.size(), 7);
  EXPECT_EQ(object.colors("abc", true), map);
}

// QML reads these constants as properties, so the test pins name, type, order and flags through
// the meta-object. The final comparison is between vectors, so moving a member fails as surely as
// dropping one.
TEST(EnumSingletons, MetaObjectsListConstantIntsInTheirOrder) {
  struct Case {
    const QMetaObject* meta;
    const char* class_name;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {&SendStatusEnum::staticMetaObject,
       "SendStatusEnum",
       {"None", "Queued", "Processing", "Pending", "Failed"}},
      {&PageModeEnum::staticMetaObject,
       "PageModeEnum",
       {"Splash", "Login", "AuthProgress", "Main"}},
      {&MediaDownloadTypeEnum::staticMetaObject,
       "MediaDownloadTypeEnum",
       {"Image", "Video", "Audio", "Document", "Sticker", "Contact"}},
      {&OmemoTrustSourceEnum::staticMetaObject,
       "OmemoTrustSourceEnum",
       {"Manual", "OwnDeviceClaim", "ContactClaim"}},
  };
  for (const auto& c : cases) {
    const QMetaObject* meta = c.meta;
    EXPECT_STREQ(meta->className(), c.class_name);
    EXPECT_EQ(meta->superClass(), &QObject::staticMetaObject);
    // Equal counts mean that the class adds no signal, slot or invokable to those of QObject.
    EXPECT_EQ(meta->methodCount(), QObject::staticMetaObject.methodCount()) << c.class_name;
    EXPECT_EQ(meta->enumeratorCount(), 0);
    EXPECT_EQ(meta->classInfoCount(), 0);
    std::vector<std::string> members;
    // `propertyOffset` skips the inherited properties, such as QObject's `objectName`, which would
    // otherwise head the list.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
      QMetaProperty property = meta->property(i);
      members.emplace_back(property.name());
      EXPECT_EQ(property.userType(), QMetaType::Int);
      EXPECT_TRUE(property.isConstant() && property.isReadable() && property.isStored());
      EXPECT_FALSE(property.isWritable() || property.isResettable() || property.hasNotifySignal());
    }
    EXPECT_EQ(members, c.members);
  }
  // `className` includes any enclosing namespace, so this holds only while the class is declared
  // at global scope.
  EXPECT_STREQ(Translator::staticMetaObject.className(), "Translator");
}

// An escape is a backslash and two hex digits: \27 is an apostrophe, \20 a space, \5c a backslash.
// The second case also shows that the domain is lower-cased once something was unescaped, while
// the resource keeps its case. An unknown escape such as \zz stays as written.
TEST(DisplayJid, UnescapesTheLocalPartOnly) {
  struct Case {
    const char* input;
    const char* shown;
  };
  const Case cases[] = {
      {"d\\27artagnan@example.com", "d'artagnan@example.com"},
      {"john\\20doe@EXAMPLE.com/Phone", "john doe@example.com/Phone"},
      {"\\5cbackslash@example.com", "\\backslash@example.com"},
      {"Alice@EXAMPLE.com", "Alice@EXAMPLE.com"},          // nothing to unescape: kept as given
      {"\\20space@example.com", "\\20space@example.com"},  // leading space refused
      {"example.com", "example.com"},
      {"", ""},
      {"a\\zz@example.com", "a\\zz@example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(tessarin::gui::display_jid(c.input), c.shown) << c.input;
}

// The program's exit status, run with these arguments and no shell; -1 when it could not run.
int run_program(std::vector<std::string> args) {
  // The pointers refer to the strings in `args`, which is this function's own copy and outlives
  // the spawn. The list must end in a null pointer.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // `posix_spawnp` searches PATH for the program and hands on this process's environment. The call
  // returns an error number rather than setting errno, so 0 alone means success.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // Waiting also reaps the child. One ended by a signal has no exit status and counts as -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The test compiles a small German catalogue with msgfmt and looks texts up through it. The
// directories follow gettext's layout, language/LC_MESSAGES/domain.mo, so the file's name must
// equal the text domain set below.
TEST(Translator, LooksUpContextsAndPluralsInTheCatalogue) {
  tessarin_core::test_support::TempDir dir;
  const auto messages = dir / "de" / "LC_MESSAGES";
  std::filesystem::create_directories(messages);
  {
    // The inner scope closes the stream, which flushes the file before msgfmt reads it.
    std::ofstream po(dir / "test.po");
    po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n"
          "Plural-Forms: nplurals=2; plural=(n != 1);\\n\"\n\n"
          "msgid \"Open\"\nmsgstr \"Öffnen\"\n\n"
          "msgctxt \"door\"\nmsgid \"Open\"\nmsgstr \"Offen\"\n\n"
          "msgid \"%n message\"\nmsgid_plural \"%n messages\"\n"
          "msgstr[0] \"%n Nachricht\"\nmsgstr[1] \"%n Nachrichten\"\n";
  }
  ASSERT_EQ(run_program({"msgfmt", "-o", (messages / "tessarin-gui-test.mo").string(),
                         (dir / "test.po").string()}),
            0)
      << "msgfmt (package gettext) is needed";
  tessarin_core::test_support::ScopedEnv env;
  // LANGUAGE selects the German catalogue without a German locale being installed. gettext ignores
  // it in the plain C locale, hence the switch to C.UTF-8 below.
  env.set("LANGUAGE", "de");
  // Locale and text domain belong to the whole process, so both are restored at the end for the
  // tests that follow. They are copied into strings because a later call may overwrite the
  // returned storage.
  const std::string old_locale = std::setlocale(LC_MESSAGES, nullptr);
  const std::string old_domain = textdomain(nullptr);
  ASSERT_NE(std::setlocale(LC_MESSAGES, "C.UTF-8"), nullptr);
  bindtextdomain("tessarin-gui-test", dir.path().c_str());
  // Looked-up texts come back as UTF-8 whatever the locale's own character set is.
  bind_textdomain_codeset("tessarin-gui-test", "UTF-8");
  textdomain("tessarin-gui-test");

  tessarin::gui::Translator i18n;
  // A QString argument: a literal would pick QObject's own static tr.
  EXPECT_EQ(i18n.tr(QStringLiteral("Open")), QString::fromUtf8("Öffnen"));
  // Without an entry the source text itself comes back.
  EXPECT_EQ(i18n.tr(QStringLiteral("Close")), "Close");
  // A context makes a separate entry: plain "Open" is "Öffnen", but "Open" under "door" is
  // "Offen".
  EXPECT_EQ(i18n.ctr("door", "Open"), "Offen");
  EXPECT_EQ(i18n.ctr("window", "Open"), "Open") << "no entry: the text, not the key";
  struct Plural {
    int n;
    const char* text;
  };
  // The catalogue's rule is n != 1, so 0 and -3 take the plural form. The `%n` stays in the
  // result, since the lookup does not fill in the number.
  for (Plural p : {Plural{1, "%n Nachricht"}, Plural{2, "%n Nachrichten"},
                   Plural{0, "%n Nachrichten"}, Plural{-3, "%n Nachrichten"}}) {
    EXPECT_EQ(i18n.trn("%n message", "%n messages", p.n), p.text) << p.n;
  }
  // With no entry, the choice falls between the two source texts: 1 gives the singular and -3 the
  // plural.
  EXPECT_EQ(i18n.trn("%n file", "%n files", 1), "%n file");
  EXPECT_EQ(i18n.trn("%n file", "%n files", -3), "%n files");
  // A text with an embedded NUL must come back whole, although a C string would end after "a".
  EXPECT_EQ(i18n.tr(QString("a") + QChar(0) + "b"), QString("a") + QChar(0) + "b");

  textdomain(old_domain.c_str());
  std::setlocale(LC_MESSAGES, old_locale.c_str());
}

// Built without the extension documents, the list is empty (cmake warned).
constexpr const char* kWithoutDocuments = "built without the extension documents";

// Strings in the table are reached through `text_of`, and each document's blocks start at its
// `first_block`. The block count may drift by two percent, about 186 blocks either way, while the
// document count and the set of block kinds must match exactly.
TEST(SupportedXeps, TheTableHoldsEveryDocument) {
  if (tessarin::gui::xep_table::kXepCount == 0) GTEST_SKIP() << kWithoutDocuments;
  namespace table = tessarin::gui::xep_table;
  ASSERT_EQ(table::kXepCount, 89u);
  // The documents split into about 9,310 display blocks.
  EXPECT_NEAR(static_cast<double>(table::kBlockCount), 9310.0, 9310 * 0.02);
  std::set<std::string_view> kinds;
  for (std::size_t i = 0; i < table::kBlockCount; ++i)
    kinds.insert(table::text_of(table::kBlocks[i].kind));
  EXPECT_EQ(kinds,
            (std::set<std::string_view>{"code", "heading", "list", "paragraph", "tableRow"}));
  const auto& first = table::kXeps[0];
  EXPECT_EQ(table::text_of(first.number), "0004");
  EXPECT_EQ(table::text_of(first.name), "Data Forms");
  EXPECT_EQ(table::text_of(table::kBlocks[first.first_block].caption), "Abstract");
  EXPECT_EQ(table::text_of(table::kBlocks[first.first_block + 2].text), "Legal Notice");
}

// The first two columns of a row must both hold the number, which is checked here for each listing
// that the tests read.
std::vector<std::string> listed_numbers(tessarin::gui::SupportedXepsModel& model) {
  auto* rows = static_cast<tessarin::gui::RowsModel*>(model.xeps());
  std::vector<std::string> numbers;
  for (const auto& row : rows->rows()) {
    EXPECT_EQ(row[0], row[1]) << "title repeats the number";
    numbers.push_back(row[0].toString().toStdString());
  }
  return numbers;
}

TEST(SupportedXeps, SearchFiltersByNumberNameAndAbstract) {
  if (tessarin::gui::xep_table::kXepCount == 0) GTEST_SKIP() << kWithoutDocuments;
  tessarin::gui::SupportedXepsModel model;
  int rebuilt = 0;
  int search_changed = 0;
  QObject::connect(&model, &tessarin::gui::SupportedXepsModel::xepsChanged, [&] { ++rebuilt; });
  QObject::connect(&model, &tessarin::gui::SupportedXepsModel::searchTextChanged,
                   [&] { ++search_changed; });
  EXPECT_TRUE(listed_numbers(model).empty()) << "nothing before loadXeps";
  // A search of blanks filters nothing out, and setting it builds the list even though `loadXeps`
  // was not called.
  model.setSearchText("   ");
  EXPECT_EQ(listed_numbers(model).size(), 89u);
  model.setSearchText("XEP-0384");
  EXPECT_EQ(listed_numbers(model), std::vector<std::string>{"XEP-0384"});
  // The lower-case text must still match numbers written "XEP-04…", so the search ignores case.
  model.setSearchText("xep-04");
  for (const std::string& number : listed_numbers(model)) {
    EXPECT_TRUE(number.starts_with("XEP-04")) << number;
  }
  EXPECT_EQ(listed_numbers(model).size(), 23u);  // 0402 to 0492
  // Repeating the current text must signal nothing. Three different texts were set so far, so both
  // counters stand at 3.
  model.setSearchText("xep-04");
  EXPECT_EQ(search_changed, 3);
  EXPECT_EQ(rebuilt, 3);
  // No number contains "ping", so this hit has to come from the name or the abstract.
  model.setSearchText("ping");
  auto pings = listed_numbers(model);
  EXPECT_NE(std::find(pings.begin(), pings.end(), "XEP-0199"), pings.end());
}

// Both "XEP-0198" and the bare "0198" are accepted, but the prefix is case-sensitive and needs
// digits after it.
TEST(SupportedXeps, LoadsArticlesByNumber) {
  if (tessarin::gui::xep_table::kXepCount == 0) GTEST_SKIP() << kWithoutDocuments;
  tessarin::gui::SupportedXepsModel model;
  struct Case {
    const char* number;
    bool found;
  };
  for (Case c : {Case{"XEP-0198", true}, Case{"0198", true}, Case{"xep-0198", false},
                 Case{"XEP-", false}, Case{"XEP-0171", true}}) {
    EXPECT_EQ(model.loadArticle(c.number), c.found) << c.number;
    auto* blocks = static_cast<tessarin::gui::RowsModel*>(model.articleBlocks());
    // The failing cases run after successful ones, so the empty fields also prove that a failed
    // load clears the article shown before.
    if (!c.found) {
      EXPECT_EQ(blocks->rowCount(), 0);
      EXPECT_TRUE(model.articleNumber().isEmpty());
      EXPECT_TRUE(model.supportStatus().isEmpty());
      continue;
    }
    EXPECT_GT(blocks->rowCount(), 8);
    EXPECT_EQ(blocks->rows()[0][2], "Abstract");
  }
  model.loadArticle("XEP-0198");
  EXPECT_EQ(model.articleNumber(), "XEP-0198");
  EXPECT_EQ(model.articleName(), "Stream Management");
  EXPECT_EQ(model.supportStatus(), "complete");
  EXPECT_EQ(model.supportVersion(), "1.6.3");
  EXPECT_TRUE(model.supportNote().isEmpty());
  // Stored at the newest published version below the listed one, which is kept.
  model.loadArticle("0171");
  EXPECT_EQ(model.supportVersion(), "0.4");
  EXPECT_TRUE(model.supportNote().startsWith("Sends and displays inline message translations"));
}

}  // namespace gui_helpers_test
}  // namespace
