/*
 * Puts together one line about the system from two separate sources, an os-release text for the
 * distribution and uname for the kernel. current_os_description reads the first os-release file
 * that opens, passes its text to the parser and gives the outcome to os_description, which joins
 * the halves. The parser and the joiner work on their arguments alone, and no state is kept
 * between calls.
 */
#include "platform/linux/os_release.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <sstream>

namespace zv::platform::linux_os {
namespace {

// An os-release file is a few hundred bytes; more is not one.
constexpr std::size_t kMaxOsReleaseBytes = 64 * 1024;

std::string unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
        return std::string(v.substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            // A backslash drops out and the next character is taken as it is, so "a\"b" gives a"b.
            // The bound keeps the skip off the closing quote; a backslash right before it stays in
            // the text.
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

bool printable(const std::string& s) {
    // Bytes from 0x80 up pass, so UTF-8 names are kept. As signed chars they would be negative and
    // fail the test against 0x20.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::optional<std::string> read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMaxOsReleaseBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

std::optional<std::string> os_release_name(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string value = unquote(line.substr(eq + 1));
        // A refused value leaves an earlier one for the same key in place; a good duplicate
        // replaces it.
        if (!value.empty() && printable(value)) values[std::string(line.substr(0, eq))] = value;
    }
    if (const auto pretty = values.find("PRETTY_NAME"); pretty != values.end())
        return pretty->second;
    const auto name = values.find("NAME");
    if (name == values.end()) return std::nullopt;
    if (const auto version = values.find("VERSION"); version != values.end())
        return name->second + " " + version->second;
    return name->second;
}

std::string os_description(std::optional<std::string> distribution, std::string_view sysname,
                           std::string_view release) {
    std::string kernel(sysname);
    if (!release.empty()) kernel += " " + std::string(release);
    if (!distribution || distribution->empty()) return kernel;
    return *distribution + " · " + kernel;
}

std::string current_os_description() {
    std::optional<std::string> distribution;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (const auto text = read_text(path)) {
            distribution = os_release_name(*text);
            // The first file that opens decides, even when it yields no name.
            break;
        }
    }
    struct utsname name {};
    if (::uname(&name) != 0) return os_description(distribution, "Linux", "");
    return os_description(distribution, name.sysname, name.release);
}

}  // namespace zv::platform::linux_os
