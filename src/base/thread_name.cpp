/*
 * Keeps each thread's name in thread-local storage, so a view of it holds only until that thread
 * renames itself or ends.
 */
#include "base/thread_name.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {
namespace {
thread_local std::string t_name;
}

void set_current_thread_name(std::string name) {
  t_name = std::move(name);
  // pthread_setname_np refuses a longer name with ERANGE instead of cutting it.
  pthread_setname_np(pthread_self(), t_name.substr(0, 15).c_str());
}

std::string_view current_thread_name() {
  if (!t_name.empty()) return t_name;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  return "unnamed";
}

}  // namespace base
