/*
 * Resolves per-user folders from the environment, the user-dirs.dirs file and the password
 * database, falling back to fixed names under the home folder. Lookups go through the injected
 * environment function, and values that are not absolute paths count as unset. An empty result
 * means no usable folder was found. Only the temporary folder is created and checked on disk; the
 * other paths are returned without testing that they exist.
 */
#include "platform/linux/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace zv::platform::linux_os {
namespace {

// One value of user-dirs.dirs: KEY="$HOME/Pictures" or KEY="/absolute/path".
std::optional<std::string> user_dirs_entry(const std::filesystem::path& file,
                                           const std::string& key, const std::string& home) {
    std::ifstream in(file);
    std::string line;
    std::optional<std::string> found;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        // The comparison includes the equals sign, so a longer key that merely starts with this
        // one does not match.
        if (line.compare(start, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(start + key.size() + 1);
        // The size test rejects a lone quote, which would otherwise pass as both the opening and
        // the closing one. A skipped line leaves an earlier match in place.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            // Drops the five characters of $HOME: with home /home/a, "$HOME/Pictures" becomes
            // /home/a/Pictures.
            value = home + value.substr(5);
        } else if (value.empty() || value.front() != '/') {
            continue;
        }
        found = value;  // the last assignment wins, as in the shell
    }
    return found;
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

XdgKnownFolders::XdgKnownFolders(EnvLookup env) : m_env(std::move(env)) {}

std::optional<std::filesystem::path> XdgKnownFolders::absolute_env(const std::string& name) {
    const auto v = m_env(name);
    if (!v || v->empty() || v->front() != '/') return std::nullopt;
    return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> XdgKnownFolders::home() {
    if (auto h = absolute_env("HOME")) return h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    // getpwuid_r returns zero with a null result when the user has no entry, so both are tested.
    // The strings in pw point into buf, which must live until the path is built.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> XdgKnownFolders::user_dir(const std::string& key,
                                                               const char* fallback) {
    if (auto v = absolute_env(key)) return v;
    const auto h = home();
    // Home is required even when XDG_CONFIG_HOME is set, since both the $HOME expansion and the
    // fallback need it.
    if (!h) return std::nullopt;
    std::filesystem::path config = absolute_env("XDG_CONFIG_HOME").value_or(*h / ".config");
    if (auto v = user_dirs_entry(config / "user-dirs.dirs", key, h->string())) {
        return std::filesystem::path(*v);
    }
    return *h / fallback;
}

std::optional<std::filesystem::path> XdgKnownFolders::private_temp() {
    std::filesystem::path dir;
    if (auto v = absolute_env("ZV_TEMP_DIR")) {
        dir = *v;
    } else if (auto run = absolute_env("XDG_RUNTIME_DIR")) {
        dir = *run / "zarvelle";
    } else {
        // The user id keeps accounts apart in a shared folder: user 1000 gets /tmp/zarvelle-1000
        // when TMPDIR is unset.
        dir = absolute_env("TMPDIR").value_or("/tmp") / ("zarvelle-" + std::to_string(::getuid()));
    }
    // Creates only the last path component, so a missing parent fails here. An existing entry goes
    // on to the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // A folder someone else made (or a link planted in a shared temporary folder) is refused.
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link fails the directory test even if it
    // points to a folder this user owns.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return std::nullopt;
    }
    // Narrows an existing folder whose mode is wider, such as 0755, to the owner alone.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> XdgKnownFolders::path(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::RoamingData: {
            if (auto v = absolute_env("XDG_CONFIG_HOME")) return v;
            const auto h = home();
            if (!h) return std::nullopt;
            return *h / ".config";
        }
        case KnownFolder::LocalData: {
            if (auto v = absolute_env("XDG_DATA_HOME")) return v;
            const auto h = home();
            if (!h) return std::nullopt;
            return *h / ".local" / "share";
        }
        case KnownFolder::Temporary:
            return private_temp();
        case KnownFolder::Pictures:
            return user_dir("XDG_PICTURES_DIR", "Pictures");
        case KnownFolder::Videos:
            return user_dir("XDG_VIDEOS_DIR", "Videos");
        case KnownFolder::Documents:
            return user_dir("XDG_DOCUMENTS_DIR", "Documents");
        case KnownFolder::Desktop:
            return user_dir("XDG_DESKTOP_DIR", "Desktop");
        case KnownFolder::Downloads:
            return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
        case KnownFolder::Home:
            return home();
    }
    // Reached only by a value outside the cases above.
    return std::nullopt;
}

}  // namespace zv::platform::linux_os
