#pragma once
// The clean desktop: the desktop icon list hidden and the wallpaper replaced by one solid colour
// while captures are taken, and both put back exactly as they were afterwards. Open requests
// (capture sessions) and the user's by-hand hiding decide what the desktop should look like; each
// synchronisation brings the desktop in line, journalling every change before it is made and
// keeping a journal entry until the change has been seen undone, so a crash, a late hide, a
// failed restore or a desktop that is not ready at start is repaired by a later run.
//
// The icon list is driven on the calling thread. The wallpaper calls run in order on one worker
// thread ("zv-clean-com"); each is waited for at most `wallpaper_wait` on the engine's clock from
// the moment it is handed over, after which the caller goes on without its answer and the late
// answer is dropped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/clean_desktop_parts.h"
#include "app/commands.h"
#include "app/desktop_integration/clean.h"
#include "app/services.h"
#include "platform/clock.h"
#include "platform/desktop_look.h"
#include "platform/display.h"
#include "platform/registry.h"
#include "zv-desktop/capture_run.h"

namespace zv::app {

// How often a caller waiting for a wallpaper answer looks at the clock again.
inline constexpr std::chrono::milliseconds kAnswerGlance{50};
inline constexpr platform::Duration kIconHideWait = std::chrono::milliseconds(400);
// The repaint wait after a change: frames and time after a wallpaper change, and after icons only.
inline constexpr int kWallpaperRepaintFrames = 18;
inline constexpr platform::Duration kWallpaperRepaintWait = std::chrono::milliseconds(450);
inline constexpr int kIconRepaintFrames = 3;
inline constexpr platform::Duration kIconRepaintWait = std::chrono::milliseconds(120);
inline constexpr platform::Duration kFrameWait = std::chrono::milliseconds(16);

struct CleanRequestOptions {
    std::optional<std::uint32_t> solid_color;  // 0x00BBGGRR
    bool hide_icons = false;
};

// One synchronisation's outcome per part: none (nothing changed), false (hidden / solid colour
// applied), true (shown again / wallpaper put back).
struct Changes {
    std::optional<bool> icons;
    std::optional<bool> wallpaper;
    bool any() const { return icons || wallpaper; }
    bool operator==(const Changes&) const = default;
};
// "Changes { icons: None, wallpaper: Some(false) }".
std::string changes_text(const Changes& changes);

enum class IconsByHand : std::uint8_t { Show, Hide, Toggle };

class CleanEngine final : public desktop::CleanDesktop {
public:
    explicit CleanEngine(CleanDesktopParts parts);
    ~CleanEngine() override;
    CleanEngine(const CleanEngine&) = delete;
    CleanEngine& operator=(const CleanEngine&) = delete;

    // A capture session: opened, synchronised and, when anything changed, the repaint awaited.
    std::uint64_t begin(const CleanRequestOptions& options);
    // Ends the session in the holder and empties it; an empty holder does nothing.
    void end(std::optional<std::uint64_t>& holder);
    // Ends every session and the by-hand hiding.
    Changes leave();
    // The by-hand hiding; answers the by-hand flag after the change.
    bool set_icons_by_hand(IconsByHand mode);
    bool icons_hidden_by_hand() const { return m_by_hand_flag.load(); }
    // Whether the wallpaper object can be made, asked on the worker.
    bool probe_wallpaper();

    // The repair at start: puts back what the journal at `journal` names, keeps what it could
    // not confirm, and makes the engine's journal that file. Logs what was restored.
    void recover(const std::filesystem::path& journal);

    // The live journal, for the tests.
    Journal journal();

    // The capture run's interface.
    desktop::CleanDesktopToken begin_clean_desktop(const desktop::CleanDesktopRequest& r) override;
    void end_clean_desktop(desktop::CleanDesktopToken token) override;

    struct Worker;

private:
    struct Request {
        std::uint64_t token = 0;
        CleanRequestOptions options;
    };

    Changes sync_locked();
    std::optional<bool> sync_icons_locked(bool wanted);
    std::optional<bool> sync_wallpaper_locked(std::optional<std::uint32_t> wanted);
    void save_locked();
    bool icons_visible_within(bool want_visible, platform::Duration limit);
    void repaint_wait(const Changes& changes);
    // Runs a wallpaper call (`body`, a per-call continuation) on the worker; none when there is no
    // object, no answer in time or no thread.
    template <typename T>
    std::optional<T> on_worker(std::function<std::optional<T>(platform::DesktopWallpaper*)> body);
    bool restore_wallpaper(const WallpaperSnapshot& snapshot);

    CleanDesktopParts m_parts;
    std::shared_ptr<Worker> m_worker;
    std::mutex m_lock;  // the clean-desktop lock: held for each whole operation
    std::vector<Request> m_requests;
    std::optional<std::filesystem::path> m_journal_path;
    Journal m_journal;
    std::uint64_t m_next_token = 1;
    bool m_icons_by_hand = false;
    std::atomic<bool> m_by_hand_flag{false};
};

// The body of a wallpaper restore: images shown again, the background colour back and, without a
// slideshow, each monitor's saved image where it differs and still exists. Answers whether the
// images were shown again.
bool restore_wallpaper_body(platform::DesktopWallpaper& wallpaper,
                            const WallpaperSnapshot& snapshot);
std::optional<WallpaperSnapshot> snapshot_wallpaper_body(platform::DesktopWallpaper& wallpaper);

}  // namespace zv::app

namespace zv::app {

// The clean-desktop page commands: `clean_status`, `clean_set_icons` ("hidden"; absent or null
// toggles, as the toolbar and the palette ask) and `clean_open_notifications`, which answers
// "clean.noNotificationSettings" where the desktop has no notification settings that are known
// and "clean.notificationSettingsFailed" (the system's code in the log) where they did not open.
inline constexpr std::string_view kNoNotificationSettings = "clean.noNotificationSettings";
inline constexpr std::string_view kNotificationSettingsFailed = "clean.notificationSettingsFailed";

// The clean desktop as the user drives it by hand.
class CleanDesktopControl {
public:
    virtual ~CleanDesktopControl() = default;
    // The program's engine; none before setup has made it.
    virtual std::shared_ptr<CleanEngine> engine() const = 0;
    // Hides or shows the icons by hand (or toggles them), refreshes the tray and tells the
    // pages; answers the by-hand flag.
    virtual bool set_icons(IconsByHand mode) const = 0;
};

struct CleanCommandEnv {
    const CleanDesktopControl& clean;
    const DesktopNotifications& notifications;
};
void add_clean_commands(CommandTable& table, std::shared_ptr<const CleanCommandEnv> env);

}  // namespace zv::app
