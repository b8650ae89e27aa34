#pragma once
// The process-wide log of a test program. The logger is installed once per process and later
// installs change nothing, so every suite of one program must read the same file, whichever suite
// runs first: each asks here instead of installing the logger over a folder of its own.

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zv-core/logger.h"

namespace zv::test {

// The log file, the logger installed over this process's folder on the first call.
inline const std::filesystem::path& process_log_path() {
    static const std::filesystem::path path = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / fmt::format("zv-test-log-{}", ::getpid());
        std::filesystem::remove_all(dir);
        core::init_logger(dir);
        return dir / std::string(core::kLogFileName);
    }();
    return path;
}

// Everything logged so far.
inline std::string process_log() {
    const auto& path = process_log_path();
    core::log_flush();
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace zv::test
