/*
 * Hides the desktop icons and swaps the wallpaper for a plain colour while some request wants it,
 * and puts both back afterwards. begin(), end(), leave() and the by-hand switch change the set of
 * wishes under `m_lock`; sync_locked() then compares the wishes with the journal and acts on the
 * difference. The journal is written before the desktop is touched, so recover() can repair it
 * after a crash. Wallpaper calls go through one queue on a helper thread, and their callers wait
 * for a limited time. At the end, the pages' commands are tied to the engine.
 */
#include "app/desktop_integration/clean_desktop.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <future>
#include <system_error>

#include "zv-core/ascii.h"
#include "zv-core/helper_threads.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace target = core::log_target;

// In a change, none means nothing was changed or the change was not confirmed, false means taken
// off the desktop, and true means put back.
std::string_view change_text(const std::optional<bool>& change) {
    if (!change) return "None";
    return *change ? "Some(true)" : "Some(false)";
}

// Whole seconds are shortened: 3000 ms gives "3s", 1500 ms stays "1500ms".
std::string wait_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return fmt::format("{}s", wait.count() / 1000);
    return fmt::format("{}ms", wait.count());
}

// Swaps the red and blue bytes, since a Windows COLORREF keeps red lowest: 0x112233 becomes
// 0x332211. Bits above the low 24 are dropped.
std::uint32_t colorref_from_rgb(std::uint32_t rgb) {
    const std::uint32_t r = (rgb >> 16) & 0xFF;
    const std::uint32_t g = (rgb >> 8) & 0xFF;
    const std::uint32_t b = rgb & 0xFF;
    return (b << 16) | (g << 8) | r;
}

}  // namespace

// The doubled braces are fmt's escape for single ones: hidden icons alone give "Changes { icons:
// Some(false), wallpaper: None }".
std::string changes_text(const Changes& changes) {
    return fmt::format("Changes {{ icons: {}, wallpaper: {} }}", change_text(changes.icons),
                       change_text(changes.wallpaper));
}

// Whether `future` is ready before `deadline` on `clock`. The clock is only read here, never
// moved: on the system clock the deadline comes by itself, on a simulated one when whoever drives
// that clock moves it past the deadline, so an answer that is merely slow is still taken. The
// clock is looked at again at least every `kAnswerGlance`.
namespace {
template <typename T>
bool answered_by(std::future<T>& future, platform::Clock& clock, platform::Instant deadline) {
    for (;;) {
        const platform::Duration left = deadline - clock.now();
        if (left <= platform::Duration::zero()) {
            // Past the deadline there is still one look without waiting, so an answer that is
            // already there is not thrown away.
            return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }
        // The wait itself runs in real time while `left` is measured on `clock`; the shorter of
        // the two keeps a near deadline from being overslept.
        const auto glance = std::min<platform::Duration>(left, kAnswerGlance);
        if (future.wait_for(glance) == std::future_status::ready) return true;
    }
}
}  // namespace

// ---- the worker -------------------------------------------------------------------------------

// One queue of wallpaper calls, drained by at most one thread at a time, so calls run in the
// order they were made even when an earlier one outlived its caller's wait.
struct CleanEngine::Worker {
    // Guards the queue and the flag, not the calls: a job runs with it released, so post() does
    // not wait behind a slow call.
    std::mutex lock;
    std::deque<std::function<void()>> jobs;  // guarded by lock
    bool draining = false;                   // guarded by lock

    // False when no thread could be started for the job (it is then dropped).
    bool post(std::function<void()> job, const std::shared_ptr<Worker>& self) {
        // Held until the thread has been started or refused, so the new thread cannot take the job
        // before post() knows the outcome.
        std::lock_guard guard(lock);
        jobs.push_back(std::move(job));
        // The running drain() will find this job, because it clears `draining` only under the same
        // lock and only on an empty queue.
        if (draining) return true;
        draining = true;
        // The thread owns a reference to the Worker, so a call that hangs can outlive the engine
        // without losing its queue.
        const bool started = core::start_helper_thread(target::kWinClean, [self] {
            pthread_setname_np(pthread_self(), "zv-clean-com");
            self->drain();
        });
        if (!started) {
            draining = false;
            // The last job is this one: the lock has been held since it was pushed.
            jobs.pop_back();
        }
        return started;
    }
    void drain() {
        while (true) {
            std::function<void()> job;
            {
                std::lock_guard guard(lock);
                // The empty check and the clearing of the flag are one locked step. Were they
                // apart, a job posted in between would see `draining` set and be left with no
                // thread to run it.
                if (jobs.empty()) {
                    draining = false;
                    return;
                }
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

// Runs `body` on the worker and waits for its answer. None stands for a thread that did not start,
// a timeout, an exception, or a body that gave none. A timeout does not cancel the job: it still
// runs in its turn, its answer is dropped, and later jobs queue behind it.
template <typename T>
std::optional<T> CleanEngine::on_worker(
    std::function<std::optional<T>(platform::DesktopWallpaper*)> body) {
    // Shared because std::function needs a copyable callable and a promise can only be moved; it
    // also lets a late job set its answer after the caller has left.
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    auto future = answer->get_future();
    // Taken before posting, so time spent queued behind earlier calls counts against the wait.
    // Without a clock the wait is in real time.
    const std::optional<platform::Instant> deadline =
        m_parts.clock ? std::optional(m_parts.clock->now() + m_parts.wallpaper_wait) : std::nullopt;
    // Captures copies and not `this`, since the job may run after the caller, or the engine, is
    // gone. A body must likewise own what it uses.
    const bool posted = m_worker->post(
        [answer, factory = m_parts.wallpaper, body = std::move(body)] {
            std::optional<T> result;
            try {
                // The object is made on the worker thread and leaves scope before the answer is
                // set. Without a factory the body gets null and decides what that means.
                auto object = factory ? factory() : nullptr;
                result = body(object.get());
            } catch (...) {
                // An exception that left the job would also leave drain() with `draining` still
                // set, and no later call would run.
                result.reset();
            }
            answer->set_value(std::move(result));
        },
        m_worker);
    if (!posted) {
        core::log_warn(target::kWinClean, "clean desktop: COM thread failed to start: {}",
                       std::error_code(EAGAIN, std::generic_category()).message());
        return std::nullopt;
    }
    const bool answered =
        deadline ? answered_by(future, *m_parts.clock, *deadline)
                 : future.wait_for(m_parts.wallpaper_wait) == std::future_status::ready;
    if (!answered) {
        core::log_warn(target::kWinClean,
                       "clean desktop: shell COM call timed out after {}; continuing without it",
                       wait_text(m_parts.wallpaper_wait));
        return std::nullopt;
    }
    return future.get();
}

// ---- thread bodies ----------------------------------------------------------------------------

std::optional<WallpaperSnapshot> snapshot_wallpaper_body(platform::DesktopWallpaper& w) {
    // Without the old colour there is no snapshot, and so no change to the wallpaper. The other
    // reads may fail: an unknown slideshow counts as none, and an unreadable picture is saved as
    // an empty path, which the restore skips.
    const auto background = w.background_color();
    if (!background) return std::nullopt;
    WallpaperSnapshot snapshot;
    snapshot.background = *background;
    snapshot.slideshow = w.slideshow().value_or(false);
    for (const auto& monitor : w.monitors().value_or(std::vector<std::string>{}))
        snapshot.monitors.push_back({monitor, w.wallpaper(monitor).value_or("")});
    return snapshot;
}

// Success rests on enable() alone. A colour or picture that cannot be set does not keep the
// journal entry alive for another try.
bool restore_wallpaper_body(platform::DesktopWallpaper& w, const WallpaperSnapshot& snapshot) {
    const bool shown = w.enable(true);
    (void)w.set_background_color(snapshot.background);
    // With a slideshow the saved paths are just the pictures showing at that moment, so they are
    // not set again.
    if (snapshot.slideshow) return shown;
    for (const auto& monitor : snapshot.monitors) {
        if (monitor.path.empty()) continue;
        // A picture already in place is not set again. ASCII case is ignored, so "C:\A.JPG"
        // matches "c:\a.jpg".
        const std::string current = w.wallpaper(monitor.monitor).value_or("");
        if (current.size() == monitor.path.size() && core::ascii_iequals(current, monitor.path))
            continue;
        std::error_code ec;
        (void)fs::status(monitor.path, ec);
        if (ec) continue;  // the saved image is gone: the monitor stays as it is
        (void)w.set_wallpaper(monitor.monitor, monitor.path);
    }
    return shown;
}

// ---- the engine -------------------------------------------------------------------------------

CleanEngine::CleanEngine(CleanDesktopParts parts)
    : m_parts(std::move(parts)), m_worker(std::make_shared<Worker>()) {}

// Neither waits for a wallpaper call under way nor puts the desktop back; leave() does the latter.
CleanEngine::~CleanEngine() = default;

// A copy taken under the lock. A sync holds that lock through its waits, so this can block for as
// long as one lasts.
Journal CleanEngine::journal() {
    std::lock_guard guard(m_lock);
    return m_journal;
}

// Needs `m_lock` held. Until recover() has given a path nothing is written, and a failed write is
// logged without stopping the change.
void CleanEngine::save_locked() {
    if (!m_journal_path) return;
    if (const auto done = write_journal_file(m_journal, *m_journal_path); !done)
        core::log_warn(target::kCoreClean, "clean-desktop journal: {}", done.error().message());
}

// Needs a non-null icon list. A state that cannot be read counts as not there yet.
bool CleanEngine::icons_visible_within(bool want_visible, platform::Duration limit) {
    // Without a clock the list is looked at once.
    const platform::Instant start = m_parts.clock ? m_parts.clock->now() : platform::Instant{};
    while (true) {
        const auto visible = m_parts.icons->visible();
        if (visible && *visible == want_visible) return true;
        // Tested after the look, so there is at least one look and one more just past the limit:
        // with 400 ms and 5 ms polls, the look at 400 is followed by a last one at 405.
        if (!m_parts.clock || m_parts.clock->now() - start > limit) return false;
        m_parts.clock->sleep_for(kIconShowPoll);
    }
}

// False also covers a timeout and a missing wallpaper object; the callers then keep the journal
// entry. The snapshot is captured by value because the job can outlast this call.
bool CleanEngine::restore_wallpaper(const WallpaperSnapshot& snapshot) {
    const auto restored =
        on_worker<bool>([snapshot](platform::DesktopWallpaper* w) -> std::optional<bool> {
            if (!w) return false;
            return restore_wallpaper_body(*w, snapshot);
        });
    return restored.value_or(false);
}

// Needs `m_lock` held. The journal entry, not the list's visibility, tells whether the hiding is
// the engine's own, so icons the user hid are not shown by mistake.
std::optional<bool> CleanEngine::sync_icons_locked(bool wanted) {
    auto* icons = m_parts.icons;
    if (wanted && !m_journal.icons_hidden) {
        // An icon list that is missing or already hidden (the user's own setting) is not ours.
        if (!icons || icons->visible() != std::optional<bool>(true)) return std::nullopt;
        // Saved before hiding: a crash between the two steps then leaves a journal that makes
        // recover() show the icons.
        m_journal.icons_hidden = true;
        save_locked();
        // Looked at again after the file write. If the list has gone meanwhile, nothing was hidden
        // and the entry is taken back.
        if (!icons->visible()) {
            m_journal.icons_hidden = false;
            save_locked();
            return std::nullopt;
        }
        icons->hide();
        if (icons_visible_within(false, kIconHideWait)) return false;
        // Not hidden yet: it may still hide late, so the journal keeps the entry and the list is
        // shown again once nothing wants it hidden.
        return std::nullopt;
    }
    if (!wanted && m_journal.icons_hidden) {
        // No icon list now: kept until one is there to show.
        if (!icons || !icons->visible()) return std::nullopt;
        if (!*icons->visible()) icons->show();
        // On a timeout the entry stays, so the next sync that wants the icons shown tries again.
        if (!icons_visible_within(true, kIconShowWait)) return std::nullopt;
        m_journal.icons_hidden = false;
        save_locked();
        return true;
    }
    // Wish and journal agree, as when a second request also wants the icons hidden.
    return std::nullopt;
}

// Needs `m_lock` held. As with the icons, the journal entry marks the change as the engine's own,
// and it is dropped only once the restore has succeeded.
std::optional<bool> CleanEngine::sync_wallpaper_locked(std::optional<std::uint32_t> wanted) {
    if (!wanted) {
        if (!m_journal.wallpaper) return std::nullopt;
        if (!restore_wallpaper(*m_journal.wallpaper)) return std::nullopt;  // kept for a retry
        m_journal.wallpaper.reset();
        save_locked();
        return true;
    }
    // The colour applied first stays until no request wants one.
    if (m_journal.wallpaper) return std::nullopt;
    const auto snapshot = on_worker<WallpaperSnapshot>(
        [](platform::DesktopWallpaper* w) -> std::optional<WallpaperSnapshot> {
            if (!w) return std::nullopt;
            return snapshot_wallpaper_body(*w);
        });
    if (!snapshot) return std::nullopt;
    // Saved before the colour is applied, so that a crash in between can still be repaired.
    m_journal.wallpaper = *snapshot;
    save_locked();
    const std::uint32_t color = *wanted;
    const auto applied =
        on_worker<bool>([color](platform::DesktopWallpaper* w) -> std::optional<bool> {
            if (!w) return false;
            // The colour goes first; if it is refused, the wallpaper is not switched off.
            return w->set_background_color(color) && w->enable(false);
        });
    if (applied.value_or(false)) return false;
    // The apply may have failed halfway or timed out. The queue keeps order, so this restore runs
    // after a late apply and undoes it. If it fails too, the entry stays for a later sync.
    if (restore_wallpaper(*snapshot)) {
        m_journal.wallpaper.reset();
        save_locked();
    }
    return std::nullopt;
}

// Works out the wanted state from all requests and the by-hand choice. Needs `m_lock` held;
// running it again with unchanged wishes only retries what is still open.
Changes CleanEngine::sync_locked() {
    const bool hide = m_icons_by_hand || std::ranges::any_of(m_requests, [](const Request& r) {
                          return r.options.hide_icons;
                      });
    std::optional<std::uint32_t> color;
    // The newest request that names a colour wins: if request 1 has one and request 2 has none,
    // 1's is taken. It matters only while no colour is applied yet.
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it) {
        if (it->options.solid_color) {
            color = it->options.solid_color;
            break;
        }
    }
    Changes changes;
    changes.icons = sync_icons_locked(hide);
    changes.wallpaper = sync_wallpaper_locked(color);
    return changes;
}

// Gives the screen time to show the change before begin() returns. If both parts changed, the
// wallpaper's frame count and limit apply.
void CleanEngine::repaint_wait(const Changes& changes) {
    if (!changes.any() || !m_parts.clock) return;
    const bool wallpaper = changes.wallpaper.has_value();
    const int frames = wallpaper ? kWallpaperRepaintFrames : kIconRepaintFrames;
    const platform::Duration limit = wallpaper ? kWallpaperRepaintWait : kIconRepaintWait;
    const platform::Instant start = m_parts.clock->now();
    // No compositor frame to wait for here: a frame's time each.
    for (int done = 0; done < frames; ++done) {
        m_parts.clock->sleep_for(kFrameWait);
        if (m_parts.clock->now() - start > limit) break;
    }
}

std::uint64_t CleanEngine::begin(const CleanRequestOptions& options) {
    std::lock_guard guard(m_lock);
    const std::uint64_t token = m_next_token++;
    // Added before the sync, which reads the wishes from this list. The token is valid even if
    // nothing could be changed.
    m_requests.push_back({token, options});
    const Changes changes = sync_locked();
    repaint_wait(changes);
    core::log_info(target::kWinClean, "clean desktop: session start {}", changes_text(changes));
    return token;
}

// Clears the holder first, so ending twice through it does nothing the second time. The desktop is
// put back only as far as no remaining request or by-hand choice needs it changed.
void CleanEngine::end(std::optional<std::uint64_t>& holder) {
    if (!holder) return;
    const std::uint64_t token = *holder;
    holder.reset();
    std::lock_guard guard(m_lock);
    std::erase_if(m_requests, [token](const Request& r) { return r.token == token; });
    const Changes changes = sync_locked();
    core::log_info(target::kWinClean, "clean desktop: session end {}", changes_text(changes));
}

// Drops the wishes of every session at once. A token still held then matches no request, and
// ending it merely syncs again.
Changes CleanEngine::leave() {
    m_by_hand_flag.exchange(false);
    std::lock_guard guard(m_lock);
    m_icons_by_hand = false;
    m_requests.clear();
    return sync_locked();
}

// Returns the new choice, not the state of the desktop: true even if the list could not be hidden,
// and Show leaves the icons hidden while a request wants them so.
bool CleanEngine::set_icons_by_hand(IconsByHand mode) {
    const bool wanted =
        mode == IconsByHand::Toggle ? !m_by_hand_flag.load() : mode == IconsByHand::Hide;
    std::lock_guard guard(m_lock);
    m_icons_by_hand = wanted;
    // The status answers the new choice from here on, so nobody who sees the desktop changed
    // can still read the old one.
    m_by_hand_flag.exchange(wanted);
    (void)sync_locked();
    return wanted;
}

// Only makes the object, changing nothing. It skips `m_lock` but shares the queue, so it can wait
// behind a running wallpaper call and then answer false on a timeout.
bool CleanEngine::probe_wallpaper() {
    return on_worker<bool>(
               [](platform::DesktopWallpaper* w) -> std::optional<bool> { return w != nullptr; })
        .value_or(false);
}

// Repairs what an earlier run left changed, then takes `journal` as the engine's file. It forgets
// current requests and restarts the tokens at 1, so it belongs before the first begin().
void CleanEngine::recover(const fs::path& journal) {
    std::lock_guard guard(m_lock);
    const JournalRead read = read_clean_journal(journal);
    Journal found;
    const bool present = !std::holds_alternative<JournalAbsent>(read);
    if (const auto* corrupt = std::get_if<JournalCorrupt>(&read)) {
        core::log_warn(target::kCoreClean, "clean-desktop journal unreadable ({}); showing icons",
                       corrupt->description);
        // An unreadable journal cannot say what was changed. Showing icons needs no saved data,
        // whereas the old wallpaper is unknown and is left alone.
        found.icons_hidden = true;
        // Kept aside for a look later; the desktop is repaired as far as can be told.
        fs::path aside = journal;
        // Appends to the name, giving "clean-desktop.json.corrupt". The move comes before the
        // write below, which would replace or delete the file.
        aside += ".corrupt";
        std::error_code ec;
        fs::rename(journal, aside, ec);
        if (ec) core::log_warn(target::kCoreClean, "clean-desktop journal: {}", ec.message());
    } else if (const auto* parsed = std::get_if<Journal>(&read)) {
        found = *parsed;
    }
    Changes done;
    // Collects what could not be put back; it becomes the new journal.
    Journal left;
    if (found.icons_hidden) {
        // A HideIcons value of 1 is the user's own setting, so the list stays hidden and the entry
        // is dropped. A missing value, another type or another number does not count as that.
        bool user_hidden = false;
        if (m_parts.registry) {
            const auto value = m_parts.registry->read(kExplorerAdvancedKey, "HideIcons");
            const auto* n = value ? std::get_if<std::uint32_t>(&*value) : nullptr;
            user_hidden = n && *n == 1;
        }
        if (!user_hidden) {
            // Three outcomes: no list keeps the entry, a hidden list is shown, and a visible one
            // needs nothing, so its entry simply goes.
            const auto visible = m_parts.icons ? m_parts.icons->visible() : std::nullopt;
            if (!visible) {
                core::log_info(target::kCoreClean,
                               "clean desktop: no desktop icon list yet; kept for the next try");
                left.icons_hidden = true;
            } else if (!*visible) {
                m_parts.icons->show();
                if (icons_visible_within(true, kIconShowWait)) {
                    done.icons = true;
                } else {
                    left.icons_hidden = true;
                }
            }
        }
    }
    if (found.wallpaper) {
        if (restore_wallpaper(*found.wallpaper)) {
            done.wallpaper = true;
        } else {
            left.wallpaper = found.wallpaper;
        }
    }
    // With nothing left this deletes the file; with no file at the start there is nothing to
    // update.
    if (present) {
        if (const auto written = write_journal_file(left, journal); !written)
            core::log_warn(target::kCoreClean, "clean-desktop journal: {}",
                           written.error().message());
    }
    if (done.any())
        core::log_info(target::kWinClean, "clean desktop: restored after an unclean exit ({})",
                       changes_text(done));
    m_requests.clear();
    m_journal_path = journal;
    // Whatever is left counts as the engine's own change, so the next sync that does not want it
    // retries the repair.
    m_journal = left;
    m_next_token = 1;
    m_icons_by_hand = false;
    m_by_hand_flag.exchange(false);
}

// The request's colour has red in the high byte and is converted here; without a solid wallpaper
// the colour field is ignored.
desktop::CleanDesktopToken CleanEngine::begin_clean_desktop(const desktop::CleanDesktopRequest& r) {
    CleanRequestOptions options;
    options.hide_icons = r.hide_icons;
    if (r.solid_wallpaper) options.solid_color = colorref_from_rgb(r.wallpaper_color);
    return begin(options);
}

void CleanEngine::end_clean_desktop(desktop::CleanDesktopToken token) {
    std::optional<std::uint64_t> holder = token;
    end(holder);
}

}  // namespace zv::app

namespace zv::app {

// Each body shares ownership of `env`. None asks for AtOnce, so they run on the async workers,
// where the engine's waits do not hold up the window's main loop.
void add_clean_commands(CommandTable& table, std::shared_ptr<const CleanCommandEnv> env) {
    table.add("clean_status", [env](Invocation&) -> CommandResult {
        const auto engine = env->clean.engine();
        nlohmann::json status;  // its keys sort into the order the pages read
        status["iconsHidden"] = engine && engine->icons_hidden_by_hand();
        const auto notifications = env->notifications.state();
        status["notifications"] = notifications == platform::NotificationState::Accepting ? "shown"
                                  : notifications == platform::NotificationState::Quiet   ? "quiet"
                                                                                        : "unknown";
        // Without an engine the probe is skipped; with one, this answer can take as long as the
        // wallpaper wait.
        status["wallpaperSupported"] = engine && engine->probe_wallpaper();
        return shell::Answer(std::move(status));
    });
    table.add("clean_set_icons", [env](Invocation& call) -> CommandResult {
        // Absent or null means toggle; a value that is not a boolean rejects the call before
        // anything changes.
        const std::optional<bool> hidden = ZV_TRY(call.optional_arg<bool>("hidden"));
        const IconsByHand mode = !hidden   ? IconsByHand::Toggle
                                 : *hidden ? IconsByHand::Hide
                                           : IconsByHand::Show;
        const bool now = env->clean.set_icons(mode);
        return shell::Answer(nlohmann::json(now));
    });
    table.add("clean_open_notifications", [env](Invocation&) -> CommandResult {
        const auto opened = env->notifications.open_settings();
        // ENOENT gets its own message key and is not logged; other failures are logged with their
        // code.
        if (!opened && opened.error().code == ENOENT) return fail_key(kNoNotificationSettings);
        if (!opened) {
            core::log_warn(target::kAppCommands,
                           "open notification settings: ShellExecute failed ({})",
                           opened.error().code);
            return fail_key(kNotificationSettingsFailed);
        }
        return shell::Answer(nlohmann::json(nullptr));
    });
}

}  // namespace zv::app
