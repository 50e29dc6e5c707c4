// The application binary. Only its developer self-test mode exists so far: with TESSARIN_SMOKE
// set (to any UTF-8 value, the empty one included) it runs the self-test and ends; otherwise it
// says so and fails.

#include <cstdio>
#include <cstdlib>

#include "base/utf8.hpp"
#include "tessarin_app/smoketest.hpp"

int main() {
  const char* smoke = std::getenv("TESSARIN_SMOKE");
  if (smoke && base::is_valid_utf8(smoke)) tessarin_app::smoketest::run();
  std::fputs("tessarin: only the developer self-test exists yet; set TESSARIN_SMOKE to run it\n",
             stderr);
  return 1;
}
