/*
 * Returns the script folder from a macro the build must define.
 */
#include "test_dir.hpp"

namespace tessarin_test::session {

std::filesystem::path test_dir() {
  return TESSARIN_SESSION_TEST_DIR;
}

}  // namespace tessarin_test::session
