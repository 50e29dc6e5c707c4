#pragma once

#include <string>
#include <string_view>

namespace base {

// Names the calling thread, for log lines and for tools that show kernel thread names
// (the kernel keeps only the first 15 bytes).
void set_current_thread_name(std::string name);

// The calling thread's name: the one it was given, "main" for the process's first thread,
// or "unnamed".
std::string_view current_thread_name();

}  // namespace base
