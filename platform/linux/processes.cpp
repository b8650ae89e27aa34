/*
 * Answers questions about processes by reading the links and small text files under a process
 * table folder. The paths come from the "exe" links, and the list of names walks the numbered
 * folders, collects pairs of id and name, sorts them and then drops the ids.
 */
#include "platform/linux/processes.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace zv::platform::linux_os {
namespace {

std::optional<std::string> read_link(const std::filesystem::path& p) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(p, ec);
    if (ec) return std::nullopt;
    std::string s = target.string();
    // A replaced or deleted executable is shown with this suffix.
    constexpr std::string_view kDeleted = " (deleted)";
    if (s.size() > kDeleted.size() && s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
    return s;
}

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> current_exe_path() { return read_link("/proc/self/exe"); }

std::optional<std::string> exe_path_of(std::uint32_t pid) {
    return read_link(std::filesystem::path("/proc") / std::to_string(pid) / "exe");
}

std::vector<std::string> running_process_names(const std::filesystem::path& proc_root) {
    std::vector<std::pair<std::uint32_t, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc_root, ec)) {
        const std::string name = entry.path().filename().string();
        std::uint32_t pid = 0;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole folder name must be a number: "self" does not parse and "12x" stops before its
        // end, so both are skipped.
        if (err != std::errc{} || end != name.data() + name.size()) continue;
        std::string exe;
        if (auto path = read_link(entry.path() / "exe")) {
            exe = std::filesystem::path(*path).filename().string();
        }
        std::string command;
        {
            std::ifstream comm(entry.path() / "comm");
            std::getline(comm, command);
        }
        if (!exe.empty()) found.emplace_back(pid, exe);
        // Linux cuts the command name to 15 characters, so a program with a longer file name is
        // listed twice, once whole and once cut.
        if (!command.empty() && command != exe) found.emplace_back(pid, std::move(command));
    }
    // The sort must be stable: two entries of one process have equal ids, and the executable's
    // name has to stay ahead of the command name.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& [pid, exe] : found) out.push_back(std::move(exe));
    return out;
}

}  // namespace zv::platform::linux_os
