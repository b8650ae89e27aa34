// The program's memory against the least a GTK + WebKitGTK program holds.
//
// The program: build/app/zarvelle --tray in a private home on a private Xvfb (1920 x 1080) and
// session bus with a StatusNotifierWatcher stand-in, as a user's session starts it. Captures are
// `zarvelle capture fullscreen` from a second copy, one at a time, each waited for through its
// perf line in the log. The program that takes them saves every capture to a file ("autoSave" on,
// which is off by default) besides its history entry (on by default), and each measure waits for
// the last capture's file; the bench fails when a file never comes. The reference:
// bench/common/bare_webkit.cpp, one GTK window with a web view that has loaded an empty page,
// in the same environment. Tray idle holds one page window: the preview card's, built hidden with
// its page loaded a moment after the start (when the settings show a card), so that the first
// card after a start does not wait for its web process; the program's processes include the
// card's from then on.
//
// Measured: the proportional set size (Pss, /proc/PID/smaps_rollup) of the main process, and of
// the main process with every process it started (the web and network processes), each after
// the process has been left alone for kSettle; beside them the main process's private dirty
// pages, which no other program's start or end moves, and for tray idle the private dirty pages of
// both trees (the reference's and the program's). Reference and tray idle run in turn, `runs`
// times (medians); one program then takes 200 captures, measured after 20 and after 200.
// Pss splits each shared page among every process that maps it, so other WebKitGTK programs
// running on the machine move both sides' figures: run it with none.
//
// Goal: after 200 captures at most 1.1x after 20 (main process); tray idle at most 1.1x the
// reference (process trees).
//
// The big pages (memory_bench --pages [runs]): a program over a library of 1,000 captures
// (tests/zv-history/history_seed) opens its main window from the tray's "Open Zarvelle", then
// History from the tray's "History", whose list is paged down to its end, made longer with "Load
// more" until it holds every capture, and paged back up to the top, as a user looks through it;
// each measured (process trees, after kSettle) against the reference window, in turn with it,
// `runs` times (medians). Goals: the main window at most 1.4x and History with 1,000 captures at
// most 1.5x the reference. The library's size may be given, to see what History holds for each
// capture (goals are reported for 1,000 only).
//
//   memory_bench [runs] [captures]            (defaults 3 and 200)
//   memory_bench --pages [runs] [library]     (defaults 3 and 1000)
//
// To find what grows: ZV_MEMORY_HEAPTRACK=FILE runs the program that takes the captures under
// heaptrack's preload library, its raw record in FILE (read it with
// /usr/lib/heaptrack/libexec/heaptrack_interpret < FILE | gzip > FILE.gz; heaptrack_print FILE.gz).
// To see where a tree's memory is: ZV_MEMORY_DETAIL=1 prints every measured tree process by
// process; ZV_MEMORY_SMAPS=DIR also keeps each measured web process's /proc/PID/smaps there
// (DIR/<what>-<pid>.smaps), to tell its heaps, the JavaScript heap and the pictures apart.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/proc.h"
#include "bench/common/reference_child.h"
#include "bench/common/tray_desktop.h"
#include "tests/support/program.h"
#include "tests/support/session_bus.h"
#include "tests/support/status_notifier.h"
#include "tests/support/x11_client.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 5s;

// Leaves the processes alone for kSettle, serving the tray's watcher meanwhile.
void settle() {
    zv::test::spin_until([] { return false; }, kSettle);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Memory {
    double main = 0;          // MiB
    double tree = 0;          // MiB
    double private_ = 0;      // MiB, the main process's private dirty pages
    double tree_private = 0;  // MiB, the private dirty pages of the main process and its own
};

// The pages one process has written and no other maps (Private_Dirty of smaps_rollup), in MiB:
// its heaps, stacks, anonymous maps and the libraries' written data, where a leak or a cache
// grows. Pss divides each shared page among the processes that map it, so it moves when other
// programs on the machine start or end (other WebKit programs map the same libraries); so do
// the private clean pages, the libraries' code only this process maps at the moment, which turn
// shared as soon as another program maps the same file. Written pages turn shared only through
// a fork, until the child writes or execs.
double private_dirty_mib(pid_t pid) { return zv::bench::rollup_mib(pid, "Private_Dirty"); }

// With ZV_MEMORY_DETAIL set, each measured tree process by process: its Pss, the anonymous and
// file-backed parts of it, and its private dirty pages, to find which process and which kind of
// page a difference between two trees is in.
void print_detail(const char* what, pid_t root) {
    if (const char* dir = std::getenv("ZV_MEMORY_SMAPS")) {
        std::string name = what;
        std::replace(name.begin(), name.end(), ' ', '-');
        for (pid_t p : zv::bench::tree_of(root)) {
            if (!zv::bench::command_name(p).starts_with("WebKitWebProces")) continue;
            std::ifstream in("/proc/" + std::to_string(p) + "/smaps");
            std::ofstream(std::string(dir) + "/" + name + "-" + std::to_string(p) + ".smaps")
                << in.rdbuf();
        }
    }
    if (std::getenv("ZV_MEMORY_DETAIL") == nullptr) return;
    std::printf("  %s:\n", what);
    for (pid_t p : zv::bench::tree_of(root)) {
        std::printf(
            "    %-16s Pss %6.1f MiB (anonymous %6.1f, files %6.1f, shared memory %5.1f)   private "
            "dirty %6.1f MiB\n",
            zv::bench::command_name(p).c_str(), zv::bench::pss_mib(p),
            zv::bench::rollup_mib(p, "Pss_Anon"), zv::bench::rollup_mib(p, "Pss_File"),
            zv::bench::rollup_mib(p, "Pss_Shmem"), private_dirty_mib(p));
    }
    std::fflush(stdout);
}

Memory measure(pid_t pid, const char* what) {
    print_detail(what, pid);
    Memory m;
    m.main = zv::bench::pss_mib(pid);
    m.private_ = private_dirty_mib(pid);
    for (pid_t p : zv::bench::tree_of(pid)) {
        m.tree += zv::bench::pss_mib(p);
        m.tree_private += private_dirty_mib(p);
    }
    return m;
}

// The reference window, started, loaded and left alone; its memory.
std::optional<Memory> reference(const std::string& display, const std::string& bus) {
    const auto child = zv::bench::start_reference(ZV_MINIMAL_WINDOW, nullptr, display, bus, true);
    if (!child) return std::nullopt;
    const pid_t pid = child->pid;
    char line[16] = {};
    const ssize_t n = ::read(child->out, line, sizeof line - 1);
    std::optional<Memory> out;
    if (n > 0) {
        settle();
        out = measure(pid, "the reference");
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(child->out);
    return out;
}

// Starts the program; the one that takes the captures (`capturing`) saves each to a file and runs
// under heaptrack when ZV_MEMORY_HEAPTRACK names its record.
bool start(zv::test::Program& app, const std::string& display, const std::string& bus,
           bool capturing = false) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"GSETTINGS_BACKEND", "memory"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    const char* heaptrack = std::getenv("ZV_MEMORY_HEAPTRACK");
    if (capturing && heaptrack != nullptr) {
        env.emplace_back("LD_PRELOAD", "/usr/lib/heaptrack/libheaptrack_preload.so");
        env.emplace_back("DUMP_HEAPTRACK_OUTPUT", heaptrack);
    }
    if (capturing) app.write_config(R"({"output": {"autoSave": true}})");
    if (!app.start({.display = display, .args = {"--tray"}, .session_bus = bus, .env = env})) {
        std::fprintf(stderr, "the program did not start: %s\n", app.error().c_str());
        return false;
    }
    app.wait_for_log("startup: tray + hotkeys ready");
    return true;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The files the program saved to its default folder.
std::size_t saved_files(const zv::test::Program& app) {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator(app.home() / "Pictures" / "Screenshots", ec)) {
        if (e.is_regular_file(ec)) ++n;
    }
    return n;
}

// Takes captures until the log holds `total` perf lines, and waits for the last one's file (saved
// after its perf line); false, with the reason printed, when a capture or a file never comes.
bool capture_up_to(const zv::test::Program& app, std::size_t total) {
    for (std::size_t done = count_of(app.log_text(), "perf mode="); done < total;) {
        if (app.run_second({"capture", "fullscreen"}) != 0) {
            std::fprintf(stderr, "zarvelle capture fullscreen failed\n");
            return false;
        }
        bool seen = false;
        zv::test::spin_until(
            [&] {
                const std::size_t now = count_of(app.log_text(), "perf mode=");
                seen = now > done;
                if (seen) done = now;
                return seen;
            },
            60s);
        if (!seen) {
            std::fprintf(stderr, "a capture did not finish\n");
            return false;
        }
    }
    std::size_t saved = 0;
    zv::test::spin_until([&] { return (saved = saved_files(app)) >= total; }, 60s);
    if (saved < total) {
        std::fprintf(stderr, "%zu files saved for %zu captures\n", saved, total);
        return false;
    }
    return true;
}

void print(const char* what, const Memory& m, const Memory& ref) {
    std::printf(
        "  %-34s main %7.1f MiB (%.2fx)   with its processes %7.1f MiB (%.2fx)   main's private "
        "dirty %7.1f MiB\n",
        what, m.main, m.main / ref.main, m.tree, m.tree / ref.tree, m.private_);
}

constexpr int kLibrary = 1000;  // the captures the goal is for

// The tray entry labelled `label`'s id, or none.
std::optional<int> tray_entry(zv::test::Watcher& watcher, const std::string& label,
                              std::string& sender, std::string& menu) {
    if (!zv::test::spin_until([&] { return !watcher.items.empty(); }, 60s)) return std::nullopt;
    const auto item = watcher.items.back();
    auto props = zv::test::item_properties(watcher.conn, item);
    sender = item.sender;
    menu = props["Menu"];
    zv::test::wait_for_menu(watcher.conn, sender, menu);
    for (const auto& e : zv::test::read_menu(watcher.conn, sender, menu))
        if (e.label == label) return e.id;
    return std::nullopt;
}

// One program over a library of `library` captures: its tree with the main window open, and with
// History looked through to the end and back. None when a step fails (said on stderr).
std::optional<std::pair<Memory, Memory>> pages(const std::string& display, const std::string& bus,
                                               zv::test::Watcher& watcher, int library_size) {
    zv::test::Program app;
    app.write_config(R"({"version": 1, "state": {"firstRunDone": true, "setupDone": true}})");
    const auto library = app.home() / "data" / "com.orrindale.zarvelle" / "library";
    std::filesystem::create_directories(library.parent_path());
    const std::string seed = std::string(ZV_BINARY_DIR) + "/tests/zv-history/history_seed";
    if (std::system(
            (seed + " '" + library.string() + "' " + std::to_string(library_size) + " > /dev/null")
                .c_str()) != 0) {
        std::fprintf(stderr, "%s failed\n", seed.c_str());
        return std::nullopt;
    }
    watcher.items.clear();
    if (!start(app, display, bus)) return std::nullopt;
    std::string sender, menu;
    const auto open = tray_entry(watcher, "Open Zarvelle", sender, menu);
    const auto history = tray_entry(watcher, "History", sender, menu);
    if (!open || !history) {
        std::fprintf(stderr, "the tray has no \"Open Zarvelle\" or \"History\"\n");
        return std::nullopt;
    }
    zv::test::X11Client x(display);
    x.watch_root();
    zv::test::click(watcher.conn, sender, menu, *open);
    const auto window = x.wait_mapped(
        [&](xcb_window_t w) { return x.text_property(w, "WM_WINDOW_ROLE") == "main"; });
    if (!window) {
        std::fprintf(stderr, "the main window never came\n");
        return std::nullopt;
    }
    settle();
    const Memory main_window = measure(app.pid(), "main window");
    zv::test::click(watcher.conn, sender, menu, *history);
    const std::string id = std::to_string(*window);
    std::this_thread::sleep_for(3s);
    // Down the list a screen at a time, as a user looks through it, then back to the top: a
    // click on the first day's heading puts the keys into the list's scrolling part.
    const auto shot = [&](const std::string& what) {
        const char* shots = std::getenv("ZV_MEMORY_SHOTS");
        if (shots == nullptr) return;
        const std::string file =
            std::string(shots) + "/" + what + "-" + std::to_string(app.pid()) + ".png";
        if (std::system(("import -display " + display + " -window root '" + file + "'").c_str()) ==
            0)
            std::printf("  %s: %s\n", what.c_str(), file.c_str());
    };
    // The list shows 120 captures at first and 120 more at each "Load more", which stands at the
    // foot of the list: at its end, the button is where this window shows it (640, 644).
    for (int more = 0; more * 120 < library_size + 120; ++more) {
        if (!zv::test::xdotool(display, "mousemove --window " + id + " 275 191 click 1") ||
            !zv::test::xdotool(
                display, "windowfocus --sync " + id + " key --delay 100 --repeat 30 Page_Down")) {
            std::fprintf(stderr, "xdotool failed\n");
            return std::nullopt;
        }
        std::this_thread::sleep_for(1s);
        (void)zv::test::xdotool(display, "mousemove --window " + id + " 635 644 click 1");
        std::this_thread::sleep_for(2s);
    }
    shot("history-end");
    if (!zv::test::xdotool(display, "windowfocus --sync " + id + " key Home")) {
        std::fprintf(stderr, "xdotool failed\n");
        return std::nullopt;
    }
    settle();
    const Memory looked = measure(app.pid(), "History looked through");
    shot("history-top");
    app.stop();
    return std::pair{main_window, looked};
}

int pages_main(int runs, int library) {
    zv::bench::TrayDesktop desktop;
    if (!desktop.up()) return 1;
    zv::test::Xvfb& x = desktop.x;
    zv::test::SessionBus& bus = desktop.bus;
    zv::test::Watcher& watcher = *desktop.watcher;
    std::printf("load average at the start: %s\n", zv::bench::load_text().c_str());
    std::vector<double> ref_tree, main_tree, history_tree, ref_private, main_private,
        history_private;
    for (int i = 0; i < runs; ++i) {
        const auto r = reference(x.display(), bus.address());
        const auto p = pages(x.display(), bus.address(), watcher, library);
        if (!r || !p) return 1;
        ref_tree.push_back(r->tree);
        main_tree.push_back(p->first.tree);
        history_tree.push_back(p->second.tree);
        ref_private.push_back(r->tree_private);
        main_private.push_back(p->first.tree_private);
        history_private.push_back(p->second.tree_private);
        std::printf(
            "  run %d: Pss reference %.1f MiB, main window %.1f MiB (%.2fx), History %.1f MiB "
            "(%.2fx); private dirty %.1f, %.1f (%.2fx), %.1f MiB (%.2fx)\n",
            i + 1, r->tree, p->first.tree, p->first.tree / r->tree, p->second.tree,
            p->second.tree / r->tree, r->tree_private, p->first.tree_private,
            p->first.tree_private / r->tree_private, p->second.tree_private,
            p->second.tree_private / r->tree_private);
        std::fflush(stdout);
    }
    std::printf("load average at the end: %s\n", zv::bench::load_text().c_str());
    const double ref = median(ref_tree), main_window = median(main_tree),
                 history = median(history_tree);
    std::printf("Pss of the process trees, medians of %d:\n", runs);
    std::printf("  minimal GTK + WebKitGTK window   %7.1f MiB\n", ref);
    std::printf("  main window                      %7.1f MiB (%.2fx)\n", main_window,
                main_window / ref);
    std::printf("  History, %d captures looked through %7.1f MiB (%.2fx)\n", library, history,
                history / ref);
    const double ref_p = median(ref_private), main_p = median(main_private),
                 history_p = median(history_private);
    std::printf(
        "Private dirty pages of the trees (what no other program's pages move), medians: "
        "reference %.1f MiB, main window %.1f MiB (%.2fx), History %.1f MiB (%.2fx)\n",
        ref_p, main_p, main_p / ref_p, history_p, history_p / ref_p);
    std::printf("Goal (main window <= 1.4x the reference): %s\n",
                main_window / ref <= 1.4 ? "met" : "NOT met");
    if (library == kLibrary)
        std::printf("Goal (History with %d captures <= 1.5x the reference): %s\n", kLibrary,
                    history / ref <= 1.5 ? "met" : "NOT met");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--pages")
        return pages_main(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3,
                          argc > 3 ? std::max(1, std::atoi(argv[3])) : kLibrary);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::size_t captures = argc > 2 ? std::max(21, std::atoi(argv[2])) : 200;
    zv::bench::TrayDesktop desktop;
    if (!desktop.up()) return 1;
    zv::test::Xvfb& x = desktop.x;
    zv::test::SessionBus& bus = desktop.bus;

    std::vector<double> ref_main, ref_tree, idle_main, idle_tree, idle_private, ref_tree_private,
        idle_tree_private;
    for (int i = 0; i < runs; ++i) {
        // The reference and the idle program in turn, so both see the same machine.
        const auto r = reference(x.display(), bus.address());
        if (!r) {
            std::fprintf(stderr, "the reference window did not load\n");
            return 1;
        }
        ref_main.push_back(r->main);
        ref_tree.push_back(r->tree);
        ref_tree_private.push_back(r->tree_private);
        zv::test::Program app;
        if (!start(app, x.display(), bus.address())) return 1;
        settle();
        const Memory m = measure(app.pid(), "tray idle");
        idle_main.push_back(m.main);
        idle_tree.push_back(m.tree);
        idle_tree_private.push_back(m.tree_private);
        idle_private.push_back(m.private_);
        app.stop();
    }
    const Memory ref{median(ref_main), median(ref_tree)};
    const Memory idle{median(idle_main), median(idle_tree), median(idle_private)};
    // The idle figures stand before the captures, which a busy machine may fail.
    std::printf("  tray idle: %.2fx the reference (process trees, %.1f / %.1f MiB)\n",
                idle.tree / ref.tree, idle.tree, ref.tree);
    // Pss moves with the other programs on the machine that map the same libraries (a loaded
    // machine's shares differ from run to run); the pages the trees wrote themselves do not.
    const double ref_p = median(ref_tree_private), idle_p = median(idle_tree_private);
    std::printf(
        "  tray idle, private dirty pages of the trees: %.2fx the reference (%.1f / %.1f MiB)\n",
        idle_p / ref_p, idle_p, ref_p);
    std::fflush(stdout);

    zv::test::Program app;
    if (!start(app, x.display(), bus.address(), true)) return 1;
    if (!capture_up_to(app, 20)) return 1;
    settle();
    const Memory after20 = measure(app.pid(), "after 20 captures");
    if (!capture_up_to(app, captures)) return 1;
    settle();
    const Memory after_all = measure(app.pid(), "after all captures");
    app.stop();

    std::printf("Pss, ratios to the reference (medians of %d for the reference and tray idle):\n",
                runs);
    std::printf("  %-34s main %7.1f MiB           with its processes %7.1f MiB\n",
                "minimal GTK + WebKitGTK window", ref.main, ref.tree);
    print("tray idle", idle, ref);
    print("after 20 captures", after20, ref);
    const std::string all = "after " + std::to_string(captures) + " captures";
    print(all.c_str(), after_all, ref);
    const double growth = after_all.main / after20.main;
    std::printf(
        "  %s / after 20: main %.2fx, with its processes %.2fx, main's private dirty %.2fx\n",
        all.c_str(), growth, after_all.tree / after20.tree, after_all.private_ / after20.private_);
    std::printf("Goal (after %zu captures <= 1.1x after 20): %s\n", captures,
                growth <= 1.1 ? "met" : "NOT met");
    std::printf("Goal (tray idle <= 1.1x the reference): %s\n",
                idle.tree / ref.tree <= 1.1 ? "met" : "NOT met");
    return 0;
}
