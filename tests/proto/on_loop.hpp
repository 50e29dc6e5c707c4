#pragma once

// A test fixture that runs the operations under test to completion on an event-loop thread
// of its own: derive from OnLoop<> (or OnLoop<another fixture>) and call block(task).

#include <gtest/gtest.h>

#include <utility>

#include "rt/arbiter.hpp"
#include "rt/task.hpp"
#include "rt/test_support.hpp"

namespace tessarin_test::proto {

template <class Base = ::testing::Test>
class OnLoop : public Base {
 protected:
  template <class T>
  T block(rt::Task<T> task) {
    return rt::test_support::block_on(loop_.executor(), std::move(task));
  }

  rt::Arbiter loop_{"proto-test"};
};

}  // namespace tessarin_test::proto
