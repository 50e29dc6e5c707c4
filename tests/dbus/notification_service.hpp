#pragma once

// A fixture for tests of desktop notifications: a private bus with the stand-in notification
// service on it, and a caller thread on which the tests run their tasks.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/log_capture.hpp"
#include "fixtures/dbus/fake_notifications.hpp"
#include "fixtures/dbus/private_bus.hpp"
#include "rt/arbiter.hpp"
#include "rt/test_support.hpp"

namespace tessarin_test::dbus {

class NotificationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.restart();
    auto bus = PrivateBus::start();
    ASSERT_TRUE(bus.has_value()) << bus.error().to_string();
    bus_ = std::move(*bus);
    auto fake = FakeNotifications::start();
    ASSERT_TRUE(fake.has_value()) << fake.error().to_string();
    fake_ = std::move(*fake);
  }

  // Runs the task on the caller thread and waits for its result.
  template <class T>
  T run(rt::Task<T> task) {
    return rt::test_support::block_on(arbiter_.executor(), std::move(task));
  }

  base::log::ScopedLogCapture log_;
  rt::Arbiter arbiter_{"caller"};
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<FakeNotifications> fake_;
};

}  // namespace tessarin_test::dbus
