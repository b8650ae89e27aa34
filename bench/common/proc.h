// What the benchmarks read about processes from /proc: a process's age (as the program measures
// its own start-up: its start time against the boot clock), its proportional set size and the
// other fields of its memory summary, its name, and the tree of processes it started; this
// process's CPU time, and the machine's load as the figures state it.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::bench {

// This process's CPU time so far, every thread's, in milliseconds.
inline double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The load averages over 1 and 5 minutes and the cores they are over.
inline std::string load_text() {
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    in >> one >> five;
    return one + " / " + five + " (1 / 5 min) on " +
           std::to_string(std::thread::hardware_concurrency()) + " cores";
}

// The fields of /proc/PID/stat after the command name, which may hold spaces and parentheses.
inline std::optional<std::istringstream> stat_fields(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
    return std::istringstream(text.substr(close + 2));
}

// Milliseconds since the process was created (this one unless given); absent when it is gone or
// the clock cannot be read.
inline std::optional<double> process_age_ms(const std::string& pid = "self") {
    auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    std::string field;
    // The start time is the 22nd field; the state (the 3rd) is the first one read here.
    for (int i = 0; i < 19 && *fields >> field; ++i) {
    }
    unsigned long long start_ticks = 0;
    timespec now{};
    const long ticks = sysconf(_SC_CLK_TCK);
    if (!(*fields >> start_ticks) || ticks <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return std::nullopt;
    const double now_ms = double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
    return now_ms - double(start_ticks) * 1000.0 / double(ticks);
}

// One field of /proc/PID/smaps_rollup ("Pss", "Pss_Anon", "Private_Dirty", ...) in MiB; 0 when
// the process is gone.
inline double rollup_mib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double kib = 0;
    while (in >> key) {
        if (key.size() == field.size() + 1 && key.starts_with(field) && key.back() == ':') {
            in >> kib;
            break;
        }
        in.ignore(1 << 20, '\n');
    }
    return kib / 1024.0;
}

// Pss of one process in MiB; 0 when it is gone.
inline double pss_mib(pid_t pid) { return rollup_mib(pid, "Pss"); }

// The process's command name (/proc/PID/comm, at most 15 characters); empty when it is gone.
inline std::string command_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The process and every process below it, parents before their children.
inline std::vector<pid_t> tree_of(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto fields = stat_fields(name);
        if (!fields) continue;
        std::string state;
        pid_t parent = 0;
        if (*fields >> state >> parent) children[parent].push_back(std::stoi(name));
    }
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (pid_t c : children[out[i]]) out.push_back(c);
    }
    return out;
}

}  // namespace zv::bench
