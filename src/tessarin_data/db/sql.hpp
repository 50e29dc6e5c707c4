#pragma once

// Statements with bound values, for the functions that stores run on a pool's connection.
// Every value is bound, as ?1, ?2, ... in the order given; no value is ever spliced into the
// SQL text. A std::optional binds NULL when empty, a bool 1 or 0, any text as text. Errors are
// thrown as SQLite::Exception, which Pool::run turns into the Result's error. Include this in
// store sources only (it brings SQLiteCpp in).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace tessarin_data::db::sql {

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
void bind_value(SQLite::Statement& statement, int index, const T& value) {
  if constexpr (kIsOptional<T>) {
    if (value) {
      bind_value(statement, index, *value);
    } else {
      statement.bind(index);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    statement.bind(index, value ? 1 : 0);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    statement.bind(index, std::string(std::string_view(value)));
  } else {
    statement.bind(index, value);
  }
}

}  // namespace detail

// Binds the values as ?1, ?2, ...
template <class... Values>
void bind(SQLite::Statement& statement, const Values&... values) {
  int index = 0;
  (detail::bind_value(statement, ++index, values), ...);
}

// Runs a statement that gives no rows; returns the number of rows it changed.
template <class... Values>
int execute(SQLite::Database& db, const char* text, const Values&... values) {
  SQLite::Statement statement(db, text);
  bind(statement, values...);
  return statement.exec();
}

// Every row of a query, each read by `read(statement)`.
template <class Read, class... Values>
auto collect(SQLite::Database& db, const char* text, Read read, const Values&... values) {
  SQLite::Statement query(db, text);
  bind(query, values...);
  std::vector<std::invoke_result_t<Read&, SQLite::Statement&>> rows;
  while (query.executeStep()) rows.push_back(read(query));
  return rows;
}

// The first row of a query read by `read(statement)`, or none.
template <class Read, class... Values>
auto first(SQLite::Database& db, const char* text, Read read, const Values&... values)
    -> std::optional<std::invoke_result_t<Read&, SQLite::Statement&>> {
  SQLite::Statement query(db, text);
  bind(query, values...);
  if (!query.executeStep()) return std::nullopt;
  return read(query);
}

// Column readers for collect() and first().
inline std::string text(SQLite::Statement& row, int column) {
  return row.getColumn(column).getString();
}
inline std::int64_t integer(SQLite::Statement& row, int column) {
  return row.getColumn(column).getInt64();
}
inline std::optional<std::string> optional_text(SQLite::Statement& row, int column) {
  if (row.getColumn(column).isNull()) return std::nullopt;
  return row.getColumn(column).getString();
}
inline std::optional<std::int64_t> optional_integer(SQLite::Statement& row, int column) {
  if (row.getColumn(column).isNull()) return std::nullopt;
  return row.getColumn(column).getInt64();
}

}  // namespace tessarin_data::db::sql
