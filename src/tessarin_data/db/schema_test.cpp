// The schema after every migration must be exactly the one its owners specify: the migrated
// database is described in a canonical text form (tables, columns with types, NOT NULL,
// defaults and key positions, CHECK constraints, unique constraints, indexes with their columns
// and conditions, foreign keys) and compared with schema_expected.txt, which is written from
// the owners' table layouts, not from the migration scripts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/core.h>

#include "tessarin_data/db/migrator.hpp"
#include "tessarin_data/db/test_support.hpp"

namespace tessarin_data::db {
namespace {
namespace schema_test {

using Schema = std::map<std::string, std::vector<std::string>>;

// SQL text with every run of white space made one blank, and none just inside parentheses.
std::string normalise(std::string_view sql) {
  // White space is only remembered, then written before the next character, so trailing blanks
  // vanish. For example, "( a  IN (1, 2) )" becomes "(a IN (1, 2))".
  std::string out;
  bool blank = false;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Leading white space sets no pending blank, which also guarantees that out.back() below is
      // not called on an empty string.
      blank = !out.empty();
      continue;
    }
    if (blank && c != ')' && out.back() != '(') out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

bool is_word_char(char c) {
  // The underscore counts as part of a word, so CHECK is not found inside a name such as check_in.
  // The cast matters because isalnum is undefined for negative char values.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The positions of `keyword` (upper case) in `sql` as a whole word outside quoted text.
std::vector<std::size_t> keyword_positions(std::string_view sql, std::string_view keyword) {
  std::vector<std::size_t> found;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      // A doubled quote, as in 'it''s', closes the text and reopens it at the next character, so
      // the scan stays in step without a special case.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      continue;
    }
    // The length test comes first and keeps the later indexing inside the text. The second half
    // rejects a match that starts in the middle of a word.
    if (i + keyword.size() > sql.size() || (i > 0 && is_word_char(sql[i - 1]))) continue;
    if (i + keyword.size() < sql.size() && is_word_char(sql[i + keyword.size()])) continue;
    bool match = true;
    for (std::size_t k = 0; k < keyword.size() && match; ++k) {
      // Only the SQL side is upper-cased, so a keyword passed in lower case would find nothing.
      match = std::toupper(static_cast<unsigned char>(sql[i + k])) == keyword[k];
    }
    if (match) found.push_back(i);
  }
  return found;
}

// The text inside the parentheses that open at or after `from`.
std::string parenthesised(std::string_view sql, std::size_t from) {
  // Without an opening parenthesis this is npos, the loop does not run and the result is empty;
  // unbalanced text ends the same way. For "CHECK (length(x) > 0)" the depth goes 1, 2, 1, 0 and
  // the result is "length(x) > 0". Parentheses inside quoted text are not counted.
  const std::size_t open = sql.find('(', from);
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return normalise(sql.substr(open + 1, i - open - 1));
    }
  }
  return {};
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

std::vector<std::string> describe_table(SQLite::Database& db, const std::string& table,
                                        const std::string& sql) {
  // Each column, check, index and foreign key becomes one line, and the lines are sorted at the
  // end. Declaration order therefore plays no part in the comparison, neither for columns nor for
  // constraints.
  std::vector<std::string> lines;

  SQLite::Statement columns(
      db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?1)");
  columns.bind(1, table);
  while (columns.executeStep()) {
    std::string line = "column " + columns.getColumn(0).getString();
    if (const std::string type = columns.getColumn(1).getString(); !type.empty()) {
      line += " " + type;
    }
    if (columns.getColumn(2).getInt() != 0) line += " not null";
    if (!columns.getColumn(3).isNull()) line += " default " + columns.getColumn(3).getString();
    // SQLite reports the 1-based place within the primary key, and 0 for a column outside it, so a
    // composite key shows as "pk 1", "pk 2".
    if (const int pk = columns.getColumn(4).getInt(); pk > 0) line += fmt::format(" pk {}", pk);
    lines.push_back(line);
  }

  for (std::size_t at : keyword_positions(sql, "CHECK")) {
    lines.push_back("check " + parenthesised(sql, at));
  }

  // Primary key indexes are left out because the column lines already carry the key positions.
  SQLite::Statement indexes(
      db, "SELECT name, \"unique\", origin FROM pragma_index_list(?1) WHERE origin != 'pk'");
  indexes.bind(1, table);
  while (indexes.executeStep()) {
    const std::string name = indexes.getColumn(0).getString();
    // The xinfo form also returns the columns SQLite appends to find the row; key = 1 keeps the
    // declared ones. Their order is part of the index's meaning, so it is kept by seqno and not
    // sorted.
    SQLite::Statement keys(db,
                           "SELECT name, \"desc\" FROM pragma_index_xinfo(?1)"
                           " WHERE key = 1 ORDER BY seqno");
    keys.bind(1, name);
    std::vector<std::string> key_columns;
    while (keys.executeStep()) {
      key_columns.push_back(keys.getColumn(0).getString() +
                            (keys.getColumn(1).getInt() != 0 ? " desc" : ""));
    }
    // Origin "u" is a UNIQUE constraint, whose index gets a name generated by SQLite. The line
    // gives the columns and leaves that name out.
    if (indexes.getColumn(2).getString() == "u") {
      lines.push_back("unique (" + join(key_columns) + ")");
      continue;
    }
    std::string line = "index " + name;
    if (indexes.getColumn(1).getInt() != 0) line += " unique";
    line += " (" + join(key_columns) + ")";
    SQLite::Statement index_sql(db,
                                "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?1");
    index_sql.bind(1, name);
    if (index_sql.executeStep()) {
      const std::string text = index_sql.getColumn(0).getString();
      const auto where = keyword_positions(text, "WHERE");
      // Takes the text after the last WHERE, the 5 being the length of that word. An index without
      // a condition gets no suffix.
      if (!where.empty())
        line += " where " + normalise(std::string_view(text).substr(where.back() + 5));
    }
    lines.push_back(line);
  }

  // A composite foreign key comes as several rows with the same id. Ordering by id and then seq
  // keeps them together and pairs the columns correctly, which the grouping below depends on.
  SQLite::Statement keys(db,
                         "SELECT id, \"table\", \"from\", \"to\", on_update, on_delete"
                         " FROM pragma_foreign_key_list(?1) ORDER BY id, seq");
  keys.bind(1, table);
  std::optional<int> current;
  std::vector<std::string> from, to;
  std::string target, on_update, on_delete;
  const auto flush = [&] {
    // Nothing has been gathered before the first row, or at all for a table without foreign keys.
    if (!current) return;
    lines.push_back(fmt::format("foreign key ({}) references {} ({}) on delete {} on update {}",
                                join(from), target, join(to), on_delete, on_update));
    from.clear();
    to.clear();
  };
  while (keys.executeStep()) {
    // An empty optional differs from any number, so the first row starts a group too.
    if (current != keys.getColumn(0).getInt()) {
      flush();
      current = keys.getColumn(0).getInt();
      target = keys.getColumn(1).getString();
      on_update = keys.getColumn(4).getString();
      on_delete = keys.getColumn(5).getString();
    }
    from.push_back(keys.getColumn(2).getString());
    to.push_back(keys.getColumn(3).getString());
  }
  // No further row follows the last key to trigger its line, so it is written here.
  flush();

  std::ranges::sort(lines);
  return lines;
}

Schema describe(SQLite::Database& db) {
  Schema schema;
  // sqlite_master also lists sqlite_sequence, which SQLite creates itself once a table uses
  // AUTOINCREMENT, so the expected file has to name it.
  SQLite::Statement tables(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table'");
  while (tables.executeStep()) {
    const std::string name = tables.getColumn(0).getString();
    const std::string sql = tables.getColumn(1).getString();
    auto lines = describe_table(db, name, sql);
    // Put in front after the sort; read_expected keeps the marker in the same first place so that
    // the two lists compare equal.
    if (!keyword_positions(sql, "AUTOINCREMENT").empty())
      lines.insert(lines.begin(), "autoincrement");
    schema.emplace(name, std::move(lines));
  }
  return schema;
}

Schema read_expected(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  Schema schema;
  std::vector<std::string>* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    // The format is a "table NAME" line, optionally ending in " autoincrement", followed by
    // description lines indented by two blanks. Empty lines and lines starting with # are skipped.
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("table ")) {
      std::string name = line.substr(6);
      const bool autoincrement = name.ends_with(" autoincrement");
      if (autoincrement) name.resize(name.size() - std::string_view(" autoincrement").size());
      // Creates the entry at once, so a table without description lines still counts. References
      // into a std::map survive later insertions, which keeps the pointer valid.
      current = &schema[name];
      if (autoincrement) current->push_back("autoincrement");
    } else if (current != nullptr && line.starts_with("  ")) {
      current->push_back(line.substr(2));
    } else {
      // Also reached by an indented line before the first table. Failing here keeps a typing error
      // in the file from quietly dropping an expectation.
      ADD_FAILURE() << "unreadable line in " << path << ": " << line;
    }
  }
  for (auto& [name, lines] : schema) {
    // The marker stays in front and the rest is sorted as describe_table does, so the file may
    // list its lines in any order.
    const bool autoincrement = !lines.empty() && lines.front() == "autoincrement";
    std::ranges::sort(lines.begin() + (autoincrement ? 1 : 0), lines.end());
  }
  return schema;
}

std::vector<std::string> names(const Schema& schema) {
  std::vector<std::string> out;
  for (const auto& [name, lines] : schema) out.push_back(name);
  return out;
}

TEST(SchemaTest, MigratedEmptyDatabaseHasExactlyTheOwnersSchema) {
  test_support::TempDir dir;
  auto db = test_support::open_database(dir);
  ASSERT_TRUE(migrator::migrate(db).has_value());

  const Schema actual = describe(db);
  const Schema expected = read_expected(TESSARIN_DB_SCHEMA_EXPECTED);
  // Stops the test when the expected file is missing or cut short, before the comparisons below
  // run over too few tables.
  ASSERT_EQ(expected.size(), 84u) << "82 tables, the ledger and sqlite_sequence";
  // Names a missing or additional table directly; the loop can then pass over tables that were not
  // found, as they have already failed here.
  EXPECT_EQ(names(actual), names(expected));
  for (const auto& [table, lines] : expected) {
    const auto found = actual.find(table);
    if (found == actual.end()) continue;
    EXPECT_EQ(found->second, lines) << "table " << table;
  }
}

TEST(SchemaTest, NewDatabaseHoldsOnlyThePrivacyPolicyRevisions) {
  test_support::TempDir dir;
  auto db = test_support::open_database(dir);
  ASSERT_TRUE(migrator::migrate(db).has_value());

  // The ledger and sqlite_sequence are bookkeeping of the migrations and of SQLite, so rows in
  // them are not counted as content.
  SQLite::Statement tables(db,
                           "SELECT name FROM sqlite_master WHERE type = 'table'"
                           " AND name NOT IN ('privacy_policy_revisions', 'schema_migrations',"
                           " 'sqlite_sequence')");
  while (tables.executeStep()) {
    const std::string table = tables.getColumn(0).getString();
    // A table name cannot be a bound parameter, so it is put into the text in double quotes.
    EXPECT_EQ(db.execAndGet(fmt::format("SELECT count(*) FROM \"{}\"", table)).getInt64(), 0)
        << table;
  }

  const std::string rewrite =
      "Rewrote the policy for clarity, corrected what the push service holds and logs, and "
      "disclosed per-account abuse detection.";
  std::vector<std::vector<std::string>> revisions;
  // Everything is compared as text, and coalesce makes a NULL platform visible as the word NULL,
  // distinct from an empty string.
  SQLite::Statement rows(db,
                         "SELECT version, note, acknowledged, coalesce(platform, 'NULL')"
                         " FROM privacy_policy_revisions ORDER BY version");
  while (rows.executeStep()) {
    revisions.push_back({rows.getColumn(0).getString(), rows.getColumn(1).getString(),
                         rows.getColumn(2).getString(), rows.getColumn(3).getString()});
  }
  EXPECT_EQ(revisions,
            (std::vector<std::vector<std::string>>{
                {"2", "Disclosed on-device analytics (Analytics screen).", "0", "NULL"},
                {"3", "Disclosed that the push service sees the UnifiedPush endpoint host name.",
                 "0", "sailfish"},
                {"4", rewrite, "0", "sailfish"},
                {"5", rewrite, "0", "ubuntu-touch"},
            }));
}

}  // namespace schema_test
}  // namespace
}  // namespace tessarin_data::db
