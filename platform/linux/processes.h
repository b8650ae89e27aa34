#pragma once
// Processes as /proc shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform::linux_os {

std::uint32_t current_pid();
// The running executable's full path.
std::optional<std::string> current_exe_path();
// A process's executable; absent when the process is gone or not ours to inspect.
std::optional<std::string> exe_path_of(std::uint32_t pid);
// The executable file name of every process, in process-id order; a process whose executable
// cannot be read gives its command name instead.
std::vector<std::string> running_process_names();

}  // namespace zv::platform::linux_os
