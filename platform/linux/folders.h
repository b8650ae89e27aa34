#pragma once
// Known folders by the XDG base-directory and user-directory rules:
//   RoamingData  $XDG_CONFIG_HOME, else ~/.config
//   LocalData    $XDG_DATA_HOME, else ~/.local/share
//   Temporary    $ZV_TEMP_DIR, else $XDG_RUNTIME_DIR/zarvelle, else ${TMPDIR:-/tmp}/zarvelle-<uid>;
//                created owner-only (0700) and refused unless it is a real folder we own
//   Pictures...  $XDG_PICTURES_DIR (and the others), else the entry in
//                $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Pictures and so on
//   Home         $HOME, else the password database
// Relative paths in any of these are ignored, as the XDG rules say. The environment is read
// through a lookup function so tests can give their own.

#include <functional>
#include <optional>
#include <string>

#include "platform/known_folders.h"

namespace zv::platform::linux_os {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

class XdgKnownFolders final : public KnownFolders {
public:
    explicit XdgKnownFolders(EnvLookup env = process_env);
    std::optional<std::filesystem::path> path(KnownFolder folder) override;

private:
    std::optional<std::filesystem::path> absolute_env(const std::string& name);
    std::optional<std::filesystem::path> home();
    std::optional<std::filesystem::path> user_dir(const std::string& key, const char* fallback);
    std::optional<std::filesystem::path> private_temp();

    EnvLookup m_env;
};

}  // namespace zv::platform::linux_os
