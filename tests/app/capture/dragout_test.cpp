/*
 * Runs the drag-out and copy commands through a router and checks what a simulated drop target
 * received. A test stores a capture, recording, history item or viewed file, scripts the target
 * with expect_drop, calls the command by name and then reads the last drag session for its paths,
 * formats and picture. The script has to be in place before the call, because the call blocks
 * until the command has answered. The last test uses the program's own command table instead, to
 * see where copies are staged.
 */
#include "app/capture/dragout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app/capture/clipboard.h"
#include "app/wiring.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "platform/sim/drag_source.h"
#include "shell/async_runtime.h"
#include "tests/app/app_fixture.h"
#include "tests/app/router_fixture.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"
#include "zv-desktop/clipboard.h"
#include "zv-desktop/dragout.h"
#include "zv-history/items.h"
#include "zv-history/query.h"
#include "zv-history/record.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace zh = zv::history;
using nlohmann::json;
using platform::sim::SimDragSource;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Gives the same opaque picture for the same seed on each run. The state is unsigned, so its
// overflow wraps in a defined way, and the odd multiplier gives different seeds different starting
// states.
core::Image noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    // Widening w first keeps the byte count from overflowing 32 bits.
    core::Image img{w, h, Bytes(std::size_t{w} * h * 4)};
    std::uint32_t x = seed * 2654435761u + 7u;
    for (auto& b : img.data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    // Bytes 3, 7, 11 and so on are the alpha values; setting them to 255 makes every pixel opaque.
    for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 255;
    return img;
}

Bytes png_of(const core::Image& img) { return core::encode_png(img.view(), true).value(); }

// The stream closes when the function returns, so the file is complete for whoever reads it next.
void write_file(const fs::path& p, const Bytes& bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct FakeCapture {
    // None stands for a capture that was never saved, which has to be staged from its PNG bytes.
    std::optional<fs::path> saved;
    Bytes png;
    core::CaptureSource source;
    std::uint32_t width = 0, height = 0;
    platform::LocalTime time;
};
struct FakeRecording {
    std::optional<fs::path> saved;
    bool video = false;
    // Becomes the recording's data: the whole animation for a GIF, but just a still picture for a
    // video. That is why a video without its saved file has nothing to drag.
    Bytes preview;
};

// The drag run on the calling thread over the simulated drag source.
class SimDrag final : public DragStarter {
public:
    SimDrag(platform::DragSource& drag, platform::Clipboard& formats, platform::Clock& clock)
        : m_context{drag, formats, clock} {}
    DragAnswer start(core::DragRequest request) const override {
        // Runs the task at once and reports it as accepted, so the whole drag is over by the time
        // run_drag returns.
        const auto here = [](std::function<void()> task) {
            task();
            return true;
        };
        auto outcome = desktop::run_drag(here, std::move(request), m_context);
        // A failed drag leaves as an error key, which the command passes on like its other
        // failures.
        if (!outcome) return fail_key(outcome.error());
        return *outcome;
    }

private:
    desktop::DragContext m_context;
};

class DragCommands : public ::testing::Test {
protected:
    DragCommands() {
        fs::create_directory(root() / "temp");
        // Staging refuses a private folder that others can read, so the mode is set explicitly and
        // does not depend on the umask.
        fs::permissions(root() / "temp", fs::perms(0700));
    }

    const fs::path& root() const { return m_scratch.path(); }

    void SetUp() override {
        AppPaths paths;
        paths.config_path = root() / "config" / "config.json";
        paths.library_dir = root() / "library";
        m_state =
            std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue("en"));
        // Pins the name template, so the expected file names do not hang on the default config.
        set_pattern("Screenshot_{yyyy}{MM}{dd}_{HH}{mm}{ss}");
        m_env = std::make_shared<DragEnv>(DragEnv{.state = *m_state,
                                                  .viewer = m_viewer,
                                                  .private_dir = root() / "temp",
                                                  .clock = m_clock,
                                                  .drag = m_starter});

        CommandTable table;
        add_dragout_commands(table, m_env);
        add_copy_commands(table, std::make_shared<const desktop::ClipboardAccess>(
                                     desktop::ClipboardAccess{m_clipboard, m_clock}));
        m_router =
            std::make_unique<Router>(std::weak_ptr<shell::Shell>(), std::move(table), m_runtime);
    }

    // The recent capture `id` as the capture pipeline keeps it.
    void remember(std::uint64_t id, const FakeCapture& c) {
        auto capture = std::make_shared<StoredCapture>();
        capture->id = id;
        capture->saved_path = c.saved;
        capture->png = c.png;
        capture->source = c.source;
        capture->width = c.width;
        capture->height = c.height;
        capture->time = c.time;
        remember_capture(*m_state, std::move(capture));
    }
    void remember(std::uint64_t id, const FakeRecording& r) {
        auto recording = std::make_shared<Recording>();
        recording->id = id;
        recording->saved_path = r.saved;
        recording->kind = r.video ? Recording::Kind::Mp4 : Recording::Kind::Gif;
        // The preview bytes are shared as constant data, whether they are a GIF or a video's
        // still.
        recording->data = std::make_shared<const Bytes>(r.preview);
        remember_recording(*m_state, std::move(recording));
    }
    void set_pattern(std::string pattern) {
        std::unique_lock guard(m_state->config_lock);
        m_state->config.output.file_pattern = std::move(pattern);
    }
    // The viewer showing `file`.
    void view(const fs::path& file) { ASSERT_TRUE(m_viewer.load(file)) << file; }

    // Stops the worker threads while the state, the clock and the clipboard that the commands
    // refer to are still alive; the members are destroyed after this.
    void TearDown() override { m_runtime->shutdown(); }

    shell::Outcome call(const std::string& name, json args = json::object(),
                        std::optional<std::string> raw = std::nullopt) {
        // The promise lives on this stack frame and the responder refers to it. That holds because
        // get() does not return before the answer is set. A command that never answers would block
        // the test here.
        std::promise<shell::Outcome> answered;
        auto future = answered.get_future();
        shell::Call c;
        c.window = "main";
        c.command = name;
        // A raw body takes the place of the named arguments. An empty string still counts as a raw
        // body; leaving raw out sends the arguments.
        if (raw) {
            c.args = shell::RawBody{*raw, {}};
        } else {
            c.args = json::parse(args.dump());
        }
        c.responder =
            shell::Responder([&answered](shell::Outcome o) { answered.set_value(std::move(o)); });
        EXPECT_TRUE(m_router->invoke_handler(c)) << name;
        return future.get();
    }
    // Flattens an outcome to text. A success is dumped as JSON, so a string keeps its quotes and
    // null reads as null. A failure is its key behind "error:", which is why expected keys read
    // "error:error.save".
    std::string answer(const std::string& name, json args = json::object(),
                       std::optional<std::string> raw = std::nullopt) {
        auto out = call(name, std::move(args), std::move(raw));
        if (!out) return "error:" + out.error();
        return std::get<json>(*out).dump();
    }

    // The next drag: button down, the target lists the formats and reads the file list, then
    // the user releases over it.
    void expect_drop() {
        m_drag.set_buttons(false, true, false);
        SimDragSource::Step list{50ms, SimDragSource::Step::Kind::Enumerate};
        SimDragSource::Step files{60ms, SimDragSource::Step::Kind::Request};
        // The target asks for the file list and for no other format, so the first request of a
        // session holds the paths that offered_paths decodes.
        files.format.format = platform::kClipboardFileList;
        m_drag.script({list, files, {100ms, SimDragSource::Step::Kind::Release}});
    }
    // Copies the sessions into a member so that the reference outlives the call. The next call
    // replaces the copy, so don't keep a reference across it. At least one drag must have run, or
    // back() has nothing to return.
    const SimDragSource::Session& last_session() {
        m_sessions = m_drag.sessions();
        return m_sessions.back();
    }
    // The paths the last drag offered, and the formats it listed.
    std::vector<fs::path> offered_paths() {
        const auto& s = last_session();
        for (const auto& e : s.exchanges) {
            if (e.kind == SimDragSource::Step::Kind::Request) {
                return decode_drop_files(e.medium->bytes);
            }
        }
        return {};
    }
    // Keeps the order in which the drag listed its formats, so comparisons check the order as well
    // as the set.
    std::vector<std::uint32_t> offered_formats() {
        std::vector<std::uint32_t> out;
        for (const auto& e : last_session().exchanges) {
            if (e.kind != SimDragSource::Step::Kind::Enumerate) continue;
            for (const auto& f : e.formats) out.push_back(f.format);
        }
        return out;
    }
    static std::vector<fs::path> decode_drop_files(const Bytes& block) {
        std::vector<fs::path> out;
        std::u16string current;
        // The paths start after the 20-byte DROPFILES header, as UTF-16 units with the low byte
        // first. Each path ends with a zero unit, and one more zero ends the list: for "a", 0, 0
        // the first zero stores the path, and the second finds nothing collected and stops the
        // loop.
        for (std::size_t i = 20; i + 1 < block.size(); i += 2) {
            // The shift binds tighter than the or: bytes 0x41 and 0x00 give the unit 0x0041.
            const char16_t u = static_cast<char16_t>(block[i] | block[i + 1] << 8);
            if (u == 0) {
                if (current.empty()) break;
                std::string utf8;
                for (char16_t c : current) utf8.push_back(static_cast<char>(c));  // ASCII paths
                out.emplace_back(utf8);
                current.clear();
            } else {
                current.push_back(u);
            }
        }
        return out;
    }
    // The drag registers its formats with this same clipboard, so asking for the name again gives
    // the number the drag used.
    std::uint32_t png_format() { return m_clipboard.register_format("PNG"); }
    std::uint32_t effect_format() { return m_clipboard.register_format("Preferred DropEffect"); }

    // Inserts a picture into the history library and returns the item as it was inserted. A saved
    // path is set by a second call, so the returned item does not show it; the command finds it in
    // the library.
    zh::HistoryItem record(std::uint32_t seed, std::string local_time, std::string app,
                           std::optional<fs::path> saved = std::nullopt) {
        const core::Image img = noise(40, 30, seed);
        zh::NewCapture c;
        // The seed also shifts the creation time by that many milliseconds. It is not tied to
        // local_time, from which the expected file names are taken.
        c.created_ms = 1'741'341'909'000 + seed;
        c.local_time = std::move(local_time);
        c.source = "region";
        c.app = std::move(app);
        c.title = "Window";
        auto r = m_state->history.with([&](zh::HistoryLibrary& lib) {
            return zh::insert_capture(lib, img.view(), png_of(img), c);
        });
        EXPECT_TRUE(r);
        if (saved) {
            EXPECT_TRUE(m_state->history.with([&](zh::HistoryLibrary& lib) {
                return zh::set_saved_path(lib, r->item.id, saved->string());
            }));
        }
        return r->item;
    }

    // Created by the commands when they first stage a copy, so its absence proves that a file was
    // dragged in place.
    fs::path staging() { return root() / "temp" / "Zarvelle-drag"; }

    zv::test::ScratchDir m_scratch{"zvdrag"};
    std::shared_ptr<AppState> m_state;
    ViewerFolder m_viewer;
    platform::sim::SimClock m_clock;
    platform::sim::SimClipboard m_clipboard;
    // The order of these members matters: the drag source refers to the clock, and the starter to
    // the source, the clipboard and the clock, so each has to come after what it uses.
    SimDragSource m_drag{m_clock};
    SimDrag m_starter{m_drag, m_clipboard, m_clock};
    std::shared_ptr<DragEnv> m_env;
    std::shared_ptr<shell::AsyncRuntime> m_runtime = std::make_shared<shell::AsyncRuntime>(2);
    std::unique_ptr<Router> m_router;
    std::vector<SimDragSource::Session> m_sessions;
};

// 09:05:30 on 2025-03-07. The single-digit fields show the zero padding of the template:
// 20250307_090530.
platform::LocalTime march_7() {
    platform::LocalTime t;
    t.year = 2025;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    t.second = 30;
    return t;
}

TEST_F(DragCommands, CaptureDragsItsSavedFileElseAStagedCopy) {
    const core::Image img = noise(300, 200, 1);
    const fs::path saved = root() / "saved.png";
    write_file(saved, png_of(img));
    remember(4,
             FakeCapture{saved, png_of(img), core::CaptureSource::region(), 300, 200, march_7()});

    expect_drop();
    EXPECT_EQ(answer("drag_capture", {{"id", 4}}), "\"copied\"");
    EXPECT_EQ(offered_paths(), std::vector<fs::path>{saved});
    // A single PNG is offered four ways: as a file, with the preferred effect, as PNG bytes and as
    // a bitmap.
    EXPECT_EQ(offered_formats(),
              (std::vector<std::uint32_t>{platform::kClipboardFileList, effect_format(),
                                          png_format(), platform::kClipboardBitmap}));
    ASSERT_TRUE(last_session().image);
    // The picture under the cursor is at most 200 wide and keeps its proportions: 300 by 200
    // becomes 200 by 133, with 133.3 rounded down.
    EXPECT_EQ(last_session().image->width, 200u);
    EXPECT_EQ(last_session().image->height, 133u);
    EXPECT_FALSE(fs::exists(staging()));

    // Once the file is gone, a copy named by the template is staged.
    fs::remove(saved);
    expect_drop();
    EXPECT_EQ(answer("drag_capture", {{"id", 4}}), "\"copied\"");
    const auto paths = offered_paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].filename(), "Screenshot_20250307_090530.png");
    // The copy lies one level below the staging folder, in a subfolder of its own.
    EXPECT_EQ(paths[0].parent_path().parent_path(), staging());
    EXPECT_EQ(read_file(paths[0]), png_of(img));

    // A saved path that is a link is not dragged in place.
    fs::create_symlink(paths[0], saved);
    // The link leads to a good PNG of the same capture, so being a link is the one reason left for
    // staging a fresh copy.
    expect_drop();
    EXPECT_EQ(answer("drag_capture", {{"id", 4}}), "\"copied\"");
    EXPECT_NE(offered_paths().at(0), saved);
}

TEST_F(DragCommands, CaptureNamingUsesTheAppOfWindowCapturesOnly) {
    set_pattern("{app}-{mode}-{w}x{h}");
    const Bytes png = png_of(noise(8, 6, 2));
    struct Case {
        core::CaptureSource source;
        const char* want;
    };
    // A window capture is named after its program, without .exe and with a capital: notepad.exe
    // gives Notepad. An empty program name and all the other sources fall back to Screen, while
    // {mode} still tells them apart.
    const Case kCases[] = {
        {core::CaptureSource::window("Doc", "notepad.exe", "Edit"), "Notepad-window-8x6.png"},
        {core::CaptureSource::window("Doc", "", "Edit"), "Screen-window-8x6.png"},
        {core::CaptureSource::region(), "Screen-region-8x6.png"},
        {core::CaptureSource::monitor(1), "Screen-monitor-8x6.png"},
        {core::CaptureSource::all_monitors(), "Screen-all-8x6.png"},
        {core::CaptureSource::phone("Pixel"), "Screen-phone-8x6.png"},
    };
    for (const auto& c : kCases) {
        // Each case stores id 9 again, and the drag has to take the newest capture under that id.
        remember(9, FakeCapture{std::nullopt, png, c.source, 8, 6, march_7()});
        expect_drop();
        EXPECT_EQ(answer("drag_capture", {{"id", 9}}), "\"copied\"");
        EXPECT_EQ(offered_paths().at(0).filename(), c.want);
    }
}

TEST_F(DragCommands, CaptureFailures) {
    EXPECT_EQ(answer("drag_capture", {{"id", 99}}), "error:error.unknown");
    EXPECT_EQ(answer("drag_capture"),
              "error:invalid args `id` for command `drag_capture`: command drag_capture missing "
              "required key id");
    remember(1, FakeCapture{std::nullopt, png_of(noise(4, 4, 3)), core::CaptureSource::region(), 4,
                            4, march_7()});
    // A private folder another user could read is not staged in.
    fs::permissions(root() / "temp", fs::perms(0755));
    EXPECT_EQ(answer("drag_capture", {{"id", 1}}), "error:error.save");
    // Each failure above came before a drag was started, so the target saw no session at all.
    EXPECT_TRUE(m_drag.sessions().empty());
    // The button already up: nothing is dragged.
    fs::permissions(root() / "temp", fs::perms(0700));
    // The user may let go before the command gets to run. That is an ordinary answer, not an
    // error.
    m_drag.set_buttons(false, false, false);
    EXPECT_EQ(answer("drag_capture", {{"id", 1}}), "\"notPressed\"");
}

TEST_F(DragCommands, Recordings) {
    // Starts like a GIF but is not a whole one. The drag has to pass the stored bytes on
    // unchanged, without decoding them.
    const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 2, 3};
    remember(7, FakeRecording{std::nullopt, false, gif});
    expect_drop();
    EXPECT_EQ(answer("drag_recording", {{"id", 7}}), "\"copied\"");
    const auto staged = offered_paths();
    ASSERT_EQ(staged.size(), 1u);
    // A recording without a file is named after its id; the name template plays no part.
    EXPECT_EQ(staged[0].filename(), "Recording_7.gif");
    EXPECT_EQ(read_file(staged[0]), gif);
    // A GIF is offered as a file alone: no PNG, no bitmap and no picture under the cursor.
    EXPECT_EQ(offered_formats(),
              (std::vector<std::uint32_t>{platform::kClipboardFileList, effect_format()}));
    EXPECT_FALSE(last_session().image);

    // A video without its file cannot be dragged; with it, its still shows under the cursor.
    const Bytes still = png_of(noise(64, 36, 4));
    remember(8, FakeRecording{std::nullopt, true, still});
    EXPECT_EQ(answer("drag_recording", {{"id", 8}}), "error:error.save");
    const fs::path mp4 = root() / "clip.mp4";
    // Just the start of an MP4. The file is offered by its path, and the picture comes from the
    // stored still, so the video need not be playable.
    write_file(mp4, {0, 0, 0, 24, 'f', 't', 'y', 'p'});
    remember(8, FakeRecording{mp4, true, still});
    expect_drop();
    EXPECT_EQ(answer("drag_recording", {{"id", 8}}), "\"copied\"");
    EXPECT_EQ(offered_paths(), std::vector<fs::path>{mp4});
    ASSERT_TRUE(last_session().image);
    // At 64 the still is under the limit of 200 and keeps its width.
    EXPECT_EQ(last_session().image->width, 64u);
    EXPECT_EQ(answer("drag_recording", {{"id", 70}}), "error:error.unknown");
}

TEST_F(DragCommands, HistoryItemsKeepTheirOrder) {
    const fs::path saved3 = root() / "three.png";
    // Not a picture at all, so the test shows that a saved file is offered as it stands, without
    // being read as a PNG.
    write_file(saved3, {1, 2, 3});
    const auto five = record(5, "2025-01-31 14:05:09", "notepad.exe");
    const auto three = record(3, "2025-01-31 14:06:00", "mspaint.exe", saved3);

    expect_drop();
    EXPECT_EQ(answer("drag_history", {{"ids", {five.id, three.id}}}), "\"copied\"");
    const auto paths = offered_paths();
    ASSERT_EQ(paths.size(), 2u);
    // History names drop .exe but keep the case of the program name, unlike the capture template,
    // which would give Notepad.
    EXPECT_EQ(paths[0].filename(), "notepad_20250131_140509.png");
    EXPECT_EQ(paths[1], saved3);
    EXPECT_EQ(read_file(paths[0]), read_file(m_state->history.folder() / five.file_rel));
    // Two cards, no PNG.
    ASSERT_TRUE(last_session().image);
    const core::Image thumb =
        core::decode_png(read_file(m_state->history.folder() / five.thumb_rel), 1u << 20).value();
    // The front card is the first item's thumbnail, at most 200 wide. The second card behind it
    // adds 6, so a thumbnail 40 wide gives a picture of 46.
    EXPECT_EQ(last_session().image->width, std::min(thumb.width, 200u) + 6);
    EXPECT_EQ(offered_formats(),
              (std::vector<std::uint32_t>{platform::kClipboardFileList, effect_format()}));
}

TEST_F(DragCommands, HistoryNamesAndSingleItemPng) {
    // Both items have the same second and no program name, so they get the same stem, with
    // Zarvelle standing in for the program. They share one folder, and the second therefore gets "
    // (2)" before its extension.
    const auto a = record(1, "2025-01-31 14:05:09", "");
    const auto b = record(2, "2025-01-31 14:05:09", "");
    expect_drop();
    EXPECT_EQ(answer("drag_history", {{"ids", {a.id, b.id}}}), "\"copied\"");
    const auto paths = offered_paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].filename(), "Zarvelle_20250131_140509.png");
    EXPECT_EQ(paths[1].filename(), "Zarvelle_20250131_140509 (2).png");
    EXPECT_EQ(paths[0].parent_path(), paths[1].parent_path());

    // One item: its PNG is offered, and the bitmap too.
    expect_drop();
    EXPECT_EQ(answer("drag_history", {{"ids", {a.id}}}), "\"copied\"");
    EXPECT_EQ(offered_formats(),
              (std::vector<std::uint32_t>{platform::kClipboardFileList, effect_format(),
                                          png_format(), platform::kClipboardBitmap}));
    ASSERT_TRUE(last_session().image);
    EXPECT_EQ(last_session().image->width, 40u);

    // Both .exe endings are removed, not just the last one. The match is case-sensitive, so a.EXE
    // keeps its ending.
    EXPECT_EQ(history_drag_stem("tool.exe.exe", "2025-01-31 14:05:09"), "tool_20250131_140509");
    EXPECT_EQ(strip_exe_suffix("a.EXE"), "a.EXE");
}

TEST_F(DragCommands, HistoryFailures) {
    EXPECT_EQ(answer("drag_history", {{"ids", json::array()}}), "error:error.unknown");
    EXPECT_EQ(answer("drag_history", {{"ids", std::vector<std::int64_t>(501, 1)}}),
              "error:error.unknown");
    EXPECT_EQ(answer("drag_history", {{"ids", {424242}}}), "error:error.unknown");
    const auto a = record(1, "2025-01-31 14:05:09", "x.exe");
    // The library still knows the item but its picture file is gone. That fails with a key of its
    // own, apart from the one for an unknown id.
    fs::remove(m_state->history.folder() / a.file_rel);
    EXPECT_EQ(answer("drag_history", {{"ids", {a.id}}}), "error:error.history");
    EXPECT_TRUE(m_drag.sessions().empty());
}

TEST_F(DragCommands, StagingCleansUpOnlyWhenItStages) {
    const fs::path saved = root() / "kept.png";
    write_file(saved, {1});
    const auto item = record(1, "2025-01-31 14:05:09", "a.exe", saved);
    const auto loose = record(2, "2025-01-31 14:05:10", "a.exe");
    fs::create_directories(staging() / "0000000000000001");
    // Counted back from the simulated clock, which is the clock the command is given; the
    // machine's real time could make the folder look newer or older than two days.
    const std::int64_t two_days_ago_s = m_clock.unix_ms() / 1000 - 2 * 86'400;
    // The two entries are the access and the modification time, in that order.
    const timespec times[2] = {{two_days_ago_s, 0}, {two_days_ago_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (staging() / "0000000000000001").c_str(), times, 0), 0);

    expect_drop();
    EXPECT_EQ(answer("drag_history", {{"ids", {item.id}}}), "\"copied\"");
    // The item has a saved file and is dragged in place, so nothing is staged and the old folder
    // is left alone.
    EXPECT_TRUE(fs::exists(staging() / "0000000000000001"));

    // This item has no saved file. Staging its copy is what sweeps the old folder away.
    expect_drop();
    EXPECT_EQ(answer("drag_history", {{"ids", {loose.id}}}), "\"copied\"");
    EXPECT_FALSE(fs::exists(staging() / "0000000000000001"));
}

TEST_F(DragCommands, Viewer) {
    EXPECT_EQ(answer("drag_viewer", json::object(), std::string()), "error:viewer.notFound");

    // The same PNG bytes are written under each name below, so the file's extension alone decides
    // whether they are offered as PNG.
    const Bytes photo = png_of(noise(50, 40, 6));
    // The raw body carries the picture to show under the cursor. Its width of 20 differs from the
    // photo's 50, so the check below tells which of the two was used.
    const std::string thumb_body = [&] {
        const Bytes t = png_of(noise(20, 16, 7));
        return std::string(t.begin(), t.end());
    }();
    struct Case {
        const char* name;
        bool png_offered;
    };
    // Only a PNG's own bytes are offered beside its file (a JPEG's or a WebP's are not).
    const Case kCases[] = {{"photo.PNG", true},
                           {"photo.png", true},
                           {"photo.jpg", false},
                           {"photo.jpeg", false},
                           {"photo.webp", false}};
    for (const auto& c : kCases) {
        const fs::path file = root() / c.name;
        write_file(file, photo);
        view(file);
        expect_drop();
        EXPECT_EQ(answer("drag_viewer", json::object(), thumb_body), "\"copied\"") << c.name;
        // Compared with the canonical path because the viewer offers the resolved path, which
        // differs if the scratch folder is reached through a link.
        EXPECT_EQ(offered_paths(), std::vector<fs::path>{fs::canonical(file)});
        const auto formats = offered_formats();
        // Four are the file list, the effect, the PNG and the bitmap; two are the file list and
        // the effect.
        EXPECT_EQ(formats.size(), c.png_offered ? 4u : 2u) << c.name;
        ASSERT_TRUE(last_session().image);
        EXPECT_EQ(last_session().image->width, 20u);
    }

    // No body, or one that does not decode: no picture.
    expect_drop();
    EXPECT_EQ(answer("drag_viewer", json::object(), std::string()), "\"copied\"");
    EXPECT_FALSE(last_session().image);
    expect_drop();
    // A body that cannot be decoded costs the picture, not the drag.
    EXPECT_EQ(answer("drag_viewer", json::object(), std::string("not a png")), "\"copied\"");
    EXPECT_FALSE(last_session().image);
    expect_drop();
    EXPECT_EQ(answer("drag_viewer"), "\"copied\"");  // named arguments, not a raw body

    // Files above 256 MiB are refused; exactly 256 MiB is allowed.
    const fs::path big = root() / "big.bmp";
    { std::ofstream(big) << ""; }
    // Resizing reaches 256 MiB and one byte without the test writing that much data.
    fs::resize_file(big, kDragViewerMaxFileBytes + 1);
    view(big);
    EXPECT_EQ(answer("drag_viewer", json::object(), std::string()), "error:error.tooLarge");
    // The viewer is not loaded again, so the drag has to look at the file's size at the time of
    // the call.
    fs::resize_file(big, kDragViewerMaxFileBytes);
    expect_drop();
    EXPECT_EQ(answer("drag_viewer", json::object(), std::string()), "\"copied\"");

    // The viewer's file is gone from under it.
    fs::remove(big);
    // The viewer still remembers the file, yet the answer is the same as when nothing was ever
    // shown.
    EXPECT_EQ(answer("drag_viewer", json::object(), std::string()), "error:viewer.notFound");
}

TEST_F(DragCommands, CopyCommands) {
    EXPECT_EQ(answer("copy_text", {{"text", "hello"}}), "null");
    // 65,537 is one more than 65,536, so this text is just over a 64 KiB limit.
    EXPECT_EQ(answer("copy_text", {{"text", std::string(65'537, 'x')}}), "error:error.tooLarge");
    EXPECT_EQ(answer("copy_secret", {{"text", "pw"}}), "null");
    // Looks at the newest transaction, the one copy_secret made: it puts four entries on the
    // clipboard at once.
    EXPECT_EQ(m_clipboard.transactions().back().puts.size(), 4u);
    // Keeps the clipboard held, so both commands fail to get it and report the same key.
    m_clipboard.hold(true);
    EXPECT_EQ(answer("copy_text", {{"text", "x"}}), "error:error.clipboard");
    EXPECT_EQ(answer("copy_secret", {{"text", "x"}}), "error:error.clipboard");
    // The clipboard is still held, yet the argument error is what comes back: arguments are
    // checked before the clipboard is touched.
    EXPECT_EQ(answer("copy_text", {{"text", 5}}),
              "error:invalid args `text` for command `copy_text`: invalid type: integer `5`, "
              "expected a string");
}

// The running program stages drag-out copies in the user's private runtime folder: a fixed name
// in the shared temporary folder could be taken first by another user and block every drag.
TEST(DragStaging, TheProgramStagesInThePrivateRuntimeFolder) {
    test::ScratchDir runtime_root("zv-drag-runtime");
    const fs::path runtime = runtime_root.path() / "run";
    fs::create_directories(runtime);
    // Replacing the mode gives the folder exactly 0700, whatever the umask left.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // The runtime folder and its variable are set up before this point, so whichever step of
    // building the program reads the variable finds the scratch folder.
    app_fixture::Fixture f{"drag-staging"};
    f.setup();
    auto state = shared_app_state(f.app);
    auto runner = std::make_shared<shell::AsyncRuntime>(1);
    // Uses the table and services the program itself starts with, because the choice of the
    // staging folder is made there and not in the drag command.
    Router router(f.app,
                  startup_command_table(StartupContext{
                      f.app, state, &f.platform, make_program_services(f.app, state, &f.platform)}),
                  runner);
    auto capture = std::make_shared<StoredCapture>();
    // Takes the id from the state's own counter. The capture has no saved path, so dragging it has
    // to stage a copy.
    capture->id = take_capture_id(*state);
    capture->width = 8;
    capture->height = 6;
    capture->png = core::encode_png(noise(8, 6, 3).view(), true).value();
    remember_capture(*state, capture);

    // The simulated desktop has no drag machinery: the drag fails after the copy was staged.
    const auto answer =
        router_fixture::call_and_wait(router, "main", "drag_capture", json{{"id", capture->id}});
    EXPECT_FALSE(answer) << "no drag machinery";
    const fs::path staging = runtime / "com.orrindale.zarvelle" / "Zarvelle-drag";
    ASSERT_TRUE(fs::is_directory(staging))
        << (answer ? std::string("answered") : std::string(answer.error()));
    // After masking, the mode must be exactly 0700: the owner has all rights, and the group and
    // others have none.
    EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
    std::size_t staged = 0;
    // The copy sits in a subfolder, so the walk is recursive, and folders count as zero. The
    // failed drag leaves its one staged file in place.
    for (const auto& entry : fs::recursive_directory_iterator(staging))
        staged += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(staged, 1u);
}

}  // namespace
}  // namespace zv::app
