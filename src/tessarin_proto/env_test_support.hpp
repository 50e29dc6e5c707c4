#pragma once

// For tests: a private settings file, the C locale and UTC as local time, so that the own
// language, the settings the engine reads and local clock times do not depend on the machine.

#include <ctime>

#include "tessarin_core/test_support.hpp"

namespace tessarin_proto::test_support {

class Isolated {
 public:
  Isolated() {
    env_.set("XDG_CONFIG_HOME", dir_.path().string())
        .unset("LANGUAGE")
        .set("LC_ALL", "C")
        .set("LANG", "C")
        .set("TZ", "UTC");
    tzset();
  }

 private:
  // Destroyed last: local time follows TZ again once the variables are put back.
  struct TzReset {
    ~TzReset() { tzset(); }
  } tz_reset_;
  tessarin_core::test_support::TempDir dir_;
  tessarin_core::test_support::ScopedEnv env_;
};

}  // namespace tessarin_proto::test_support
