#pragma once

// A fresh data directory for a benchmark, removed afterwards; the XDG variables point into it.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tessarin_bench {

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-bench-XXXXXX");
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      setenv(name, root_.c_str(), 1);
    }
  }
  ~Scratch() { std::filesystem::remove_all(root_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  std::filesystem::path root_;
};

}  // namespace tessarin_bench
