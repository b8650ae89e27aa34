#pragma once
// The process-wide log of this test program, installed once over a private folder, so tests can
// read back the lines a module wrote.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "zv-core/logger.h"

namespace zv::test {

inline std::filesystem::path captured_log_path() {
    static const std::filesystem::path path = [] {
        const auto folder = std::filesystem::temp_directory_path() /
                            ("zv-desktop-tests-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        core::init_logger(folder);
        return folder / std::string(core::kLogFileName);
    }();
    return path;
}

// Everything logged so far.
inline std::string captured_log() {
    captured_log_path();
    core::log_flush();
    std::ifstream f(captured_log_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace zv::test
