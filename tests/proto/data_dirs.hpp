#pragma once

// The data, configuration and cache directories of a test binary: throw-away, set before the
// first test runs and kept until the last has ended, since the database pool that
// tessarin_data::db::open() keeps is process-wide.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "rt/executor.hpp"
#include "tessarin_data/db/pool.hpp"

namespace tessarin_test::proto {

// The process-wide write pool, opened in the test binary's data directory.
tessarin_data::db::Pool database();

// The first column of the first row of a query on that database, as text; none without a row
// or for NULL.
std::optional<std::string> query_text(const std::string& sql);

}  // namespace tessarin_test::proto
