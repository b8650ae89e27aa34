#pragma once
// Processes as /proc shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace zv::platform::linux_os {

std::uint32_t current_pid();
// The running executable's full path.
std::optional<std::string> current_exe_path();
// A process's executable; absent when the process is gone or not ours to inspect.
std::optional<std::string> exe_path_of(std::uint32_t pid);
// The executable file name of every process, in process-id order; a process whose executable
// cannot be read gives its command name instead.
std::vector<std::string> running_process_names();

class LinuxProcesses final : public Processes {
public:
    std::uint32_t own_pid() override { return current_pid(); }
    std::optional<std::string> own_exe_path() override { return current_exe_path(); }
    std::optional<std::string> process_image_path(std::uint32_t pid) override {
        return exe_path_of(pid);
    }
    std::vector<std::string> running_process_names() override {
        return linux_os::running_process_names();
    }
};

}  // namespace zv::platform::linux_os
