/*
 * Repairs the desktop from a journal that an earlier run left on disk. Control runs straight
 * through: read the whole file, work out which changes it records, show the icons through the
 * caller's callback, then remove the file.
 */
#include "app/clean.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"

namespace zv::app {
namespace {

namespace target = core::log_target;

// An empty file yields an empty string, not nullopt, so the caller's parse rejects it and treats
// it as a corrupt journal.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

CleanRecovery recover_clean_desktop(const std::filesystem::path& journal,
                                    platform::Registry* registry,
                                    const std::function<bool()>& show_icons) {
    CleanRecovery done;
    const auto text = read_whole(journal);
    // Returning here skips the removal below, so the file stays in place and every flag is false.
    if (!text || !core::is_valid_utf8(*text)) return done;
    bool icons_hidden = false;
    bool has_wallpaper = false;
    try {
        const auto doc = nlohmann::json::parse(*text);
        // Valid JSON of the wrong shape, such as [], is thrown into the same handler as a syntax
        // error.
        if (!doc.is_object()) throw nlohmann::json::type_error::create(302, "not an object", nullptr);
        if (doc.contains("iconsHidden")) {
            const auto& v = doc.at("iconsHidden");
            if (!v.is_boolean())
                throw nlohmann::json::type_error::create(302, "iconsHidden: expected a boolean",
                                                         nullptr);
            icons_hidden = v.get<bool>();
        }
        has_wallpaper = doc.contains("wallpaper") && !doc.at("wallpaper").is_null();
    } catch (const nlohmann::json::exception& e) {
        core::log_warn(target::kCoreClean, "clean-desktop journal unreadable ({}); showing icons",
                       e.what());
        // A corrupt journal cannot say whether the icons were hidden, so they are taken as hidden.
        icons_hidden = true;
        has_wallpaper = false;
    }
    if (icons_hidden) {
        bool user_hidden = false;
        if (registry) {
            const auto value = registry->read(kExplorerAdvancedKey, "HideIcons");
            if (value) {
                // Only a 32-bit value of exactly 1 means the user hid the icons; another type or
                // number, a missing value or a null registry does not.
                const auto* n = std::get_if<std::uint32_t>(&*value);
                user_hidden = n && *n == 1;
            }
        }
        // The order matters: the callback is not run against the user's own setting, and an empty
        // std::function would throw if called.
        if (!user_hidden && show_icons && show_icons()) done.icons = true;
    }
    if (has_wallpaper) {
        core::log_info(target::kCoreClean, "restore_wallpaper: not available yet");
        done.wallpaper = true;
    }
    std::error_code ec;
    // The error_code form does not throw, and a file that is already gone is no error, so it also
    // counts as removed.
    std::filesystem::remove(journal, ec);
    if (ec) {
        core::log_warn(target::kCoreClean, "clean-desktop journal: {}", ec.message());
    } else {
        done.removed = true;
    }
    if (done.icons || done.wallpaper)
        core::log_info(target::kWinClean,
                       "clean desktop: restored after an unclean exit (Changes {{ icons: {}, "
                       "wallpaper: {} }})",
                       done.icons ? "Some(true)" : "None", done.wallpaper ? "Some(true)" : "None");
    return done;
}

}  // namespace zv::app
