#pragma once
// Processes as /proc shows them.

#include <cstdint>
#include <filesystem>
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
// The names of every process, in process-id order, as a process table (`proc_root`, /proc on a
// running system) shows them: the executable's file name and, when it differs, the command name
// (a script's own name, where the executable is its interpreter); a process whose executable
// cannot be read gives its command name only.
std::vector<std::string> running_process_names(const std::filesystem::path& proc_root = "/proc");

class LinuxProcesses final : public Processes {
public:
    // `proc_root`: the process table the names are read from.
    explicit LinuxProcesses(std::filesystem::path proc_root = "/proc")
        : m_proc_root(std::move(proc_root)) {}
    std::uint32_t own_pid() override { return current_pid(); }
    std::optional<std::string> own_exe_path() override { return current_exe_path(); }
    std::optional<std::string> process_image_path(std::uint32_t pid) override {
        return exe_path_of(pid);
    }
    std::vector<std::string> running_process_names() override {
        return linux_os::running_process_names(m_proc_root);
    }

private:
    std::filesystem::path m_proc_root;
};

}  // namespace zv::platform::linux_os
