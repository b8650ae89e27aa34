#pragma once
// Processes as the system shows them: ours, and the others by process id. Every query answers for
// the moment it is made; a process can be gone by the next call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform {

class Processes {
public:
    virtual ~Processes() = default;
    virtual std::uint32_t own_pid() = 0;
    virtual std::optional<std::string> own_exe_path() = 0;
    // The full path of a process's executable; absent when it cannot be read.
    virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
    // The executable file names of the running processes.
    virtual std::vector<std::string> running_process_names() = 0;
};

}  // namespace zv::platform
