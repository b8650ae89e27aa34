#pragma once
// Helpers shared by the tests that write real files and check them with outside tools (qpdf,
// poppler, unzip, libpng's tools, Chromium): a private scratch folder removed when the test ends,
// whole-file reads and writes, and a shell command runner that captures what the command prints.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zv::test {

struct CommandResult {
    int status = -1;  // the exit code; -1 when the command could not run or ended by a signal
    std::string out;
};

// Runs a shell command, capturing standard output (standard error joins it).
inline CommandResult run_command(const std::string& cmd) {
    CommandResult r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Asks `ready` again every `step` until it holds or `limit` has passed, and answers whether it
// held. The limit is a bound for a loaded machine, never a verdict on how long it took.
template <typename F>
bool poll_until(F ready, std::chrono::milliseconds step = std::chrono::milliseconds(100),
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

inline bool have_tool(const std::string& name) {
    return run_command("command -v " + name + " >/dev/null").status == 0;
}

// A path as one shell word, whatever it holds.
inline std::string quote(const std::filesystem::path& p) {
    std::string out = "'";
    for (const char c : p.string()) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The whole file as text; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh private folder in the temporary folder, removed with its contents when the test ends
// (after giving its owner back every permission a test took away inside it). `prefix` names the
// folder after the test that made it; a folder that cannot be made throws, which fails the test.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix = "zvtest") {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch folder from " + tmpl);
        }
        m_path = tmpl;
    }
    ~ScratchDir() {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(m_path, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code ignored;
            if (!it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // Writes `bytes` to `name` inside the folder and answers its path.
    std::filesystem::path write(const std::string& name,
                                std::span<const std::uint8_t> bytes) const {
        const auto p = m_path / name;
        write_file(p, bytes);
        return p;
    }

private:
    std::filesystem::path m_path;
};

}  // namespace zv::test
