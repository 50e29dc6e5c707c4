/*
 * Puts a thread to sleep on a semaphore, whose count keeps a wake-up that comes before the wait.
 */
#include "rt/detail/parking.hpp"

#include <cerrno>
#include <ctime>

namespace rt::detail {

Parking::Parking() noexcept {
  sem_init(&semaphore_, 0, 0);
}

Parking::~Parking() {
  sem_destroy(&semaphore_);
}

void Parking::wait() noexcept {
  while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
  }
}

bool Parking::wait_for(std::chrono::nanoseconds limit) noexcept {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  deadline.tv_sec += static_cast<time_t>(seconds.count());
  deadline.tv_nsec += static_cast<long>((limit - seconds).count());
  // At 10.7 s, a limit of 1.5 s gives 11 s and 1'200'000'000 ns, carried to 12.2 s.
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_nsec -= 1'000'000'000;
    ++deadline.tv_sec;
  }
  // The deadline is absolute, so a retry after a signal does not lengthen the wait.
  for (;;) {
    if (sem_clockwait(&semaphore_, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void Parking::wake() noexcept {
  sem_post(&semaphore_);
}

}  // namespace rt::detail
