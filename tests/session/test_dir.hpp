#pragma once

#include <filesystem>

namespace tessarin_test::session {

// The folder of these tests' helper scripts. Kept out of the batched sources so that their
// objects do not depend on where the tree is checked out.
std::filesystem::path test_dir();

}  // namespace tessarin_test::session
