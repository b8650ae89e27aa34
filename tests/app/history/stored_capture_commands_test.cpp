/*
 * Runs the commands that save, copy, reveal and delete a stored capture directly on an application
 * state, with recording fakes behind them. A scene builds the state around one remembered capture
 * and acts as all five services itself. A command finds the capture in the state and calls back
 * into the scene; the test then checks the returned JSON or error key, what the scene recorded and
 * the files in its scratch folder. Scene and state share one capture object, so a change made
 * through either is seen by both. A failure flag has to be set before the call it should affect.
 */
#include "app/history/stored_capture_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/app/fake_services.h"
#include "tests/support/process_log.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string app_log() { return zv::test::process_log(); }

// A state with one stored capture and services that behave as the pipeline's: saving writes the
// PNG under "shot_<n>.png" in the save folder, holding the capture's file lock.
struct CommandScene final : CaptureSaving,
                            ImageFileWriter,
                            FileListClipboard,
                            FileManager,
                            DisplayLayout {
    fs::path root;
    std::shared_ptr<AppState> state;
    std::shared_ptr<StoredCapture> capture;
    // All five services refer to this same object. A copied scene would still call into the one it
    // was copied from, so build each scene in place.
    StoredCaptureServices s{*this, *this, *this, *this, *this};
    // The service methods are const, so whatever they record must be mutable. This count also
    // numbers the files: the first save gives shot_1.png.
    mutable int saves_written = 0;
    mutable std::vector<std::vector<fs::path>> clipboard_files;
    mutable std::vector<core::Config> copies;
    bool clipboard_fails = false;
    mutable std::vector<fs::path> revealed, recycled;
    bool reveal_fails = false, recycle_fails = false;
    mutable std::optional<SaveMetadata> save_as_meta;
    mutable std::vector<std::uint8_t> save_as_png;

    explicit CommandScene(const std::string& name) {
        app_log();
        // Process id and scene name together keep parallel test processes, and two scenes within
        // one test, out of each other's folder. Leftovers under the same name are removed first.
        root = fs::temp_directory_path() / fmt::format("zv-stored-{}-{}", ::getpid(), name);
        fs::remove_all(root);
        // save() opens its file with a plain stream, which creates no folders, so this one must
        // exist beforehand.
        fs::create_directories(root / "shots");
        AppPaths paths;
        paths.config_path = root / "config.json";
        paths.default_save_dir = root / "shots";
        paths.library_dir = root / "library";
        state =
            std::make_shared<AppState>(paths, core::default_config(), core::load_catalogue("en"));
        capture = std::make_shared<StoredCapture>();
        capture->id = take_capture_id(*state);
        // Seven bytes, the number the info test expects as `bytes`. The fakes copy them without
        // decoding, so they need not form a real image.
        capture->png = {0x89, 'P', 'N', 'G', 1, 2, 3};
        capture->width = 40;
        capture->height = 30;
        // Matches the index of the second display from monitors(), which is how a save-as arrives
        // at 144 DPI.
        capture->monitor = 1;
        capture->time = platform::LocalTime{2026, 3, 4, 5, 6, 7, 8, 0};
        capture->rect = {10, 20, 40, 30};
        remember_capture(*state, capture);
    }

    // Holds the file lock throughout, so two saves of one capture cannot both write. With `check`
    // false a remembered path is answered even if its file is gone; with `check` true a vanished
    // file leads to a new one under the next number.
    core::Result<fs::path> save(const core::Config&, StoredCapture& c, bool check) const override {
        std::lock_guard lock(c.file_lock);
        {
            // The inner block releases this lock before the file is written; it is taken again
            // below, and locking it twice at once would hang.
            std::lock_guard p(c.saved_path_lock);
            if (c.saved_path && (!check || fs::exists(*c.saved_path))) return *c.saved_path;
        }
        const fs::path path = root / "shots" / fmt::format("shot_{}.png", ++saves_written);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // its path is published.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.png.data()), c.png.size());
        std::lock_guard p(c.saved_path_lock);
        c.saved_path = path;
        return path;
    }
    // Receives paths only and cannot mark the capture, so the `copied` flag seen after a file copy
    // must have been set by the command.
    core::Status copy_files(const std::vector<fs::path>& f) const override {
        if (clipboard_fails) return std::unexpected(core::CoreError::clipboard("busy"));
        clipboard_files.push_back(f);
        return {};
    }
    // Unlike copy_files, this records its input before it can fail and sets the flag on the
    // capture itself.
    core::Status copy(const core::Config& c, StoredCapture& sc) const override {
        copies.push_back(c);
        if (clipboard_fails) return std::unexpected(core::CoreError::clipboard("busy"));
        sc.copied = true;
        return {};
    }
    // The added 'W' lets a test recognise bytes that passed through here. Asking for the copy
    // variant fails the test.
    std::optional<std::vector<std::uint8_t>> watermarked(
        const core::Config&, bool on_copy, std::span<const std::uint8_t> png) const override {
        EXPECT_FALSE(on_copy);
        std::vector<std::uint8_t> out(png.begin(), png.end());
        out.push_back('W');
        return out;
    }
    // Refuses an empty or relative path before recording anything. The file gets a placeholder
    // byte; the image itself is kept in save_as_png for checking.
    zv::app::KeyResult<fs::path> save_image_as(std::string_view path,
                                               std::span<const std::uint8_t> png, std::uint32_t,
                                               std::uint32_t, const core::Config&,
                                               const SaveMetadata& meta) const override {
        if (path.empty() || path[0] != '/') return zv::app::fail_key("error.save");
        save_as_meta = meta;
        save_as_png.assign(png.begin(), png.end());
        std::ofstream(std::string(path)) << "x";
        return fs::path(path);
    }
    core::Status reveal(const fs::path& p) const override {
        if (reveal_fails) return std::unexpected(core::CoreError::from_errno(ENOENT));
        revealed.push_back(p);
        return {};
    }
    // Really removes the file, so tests can check the disk as well as the recorded path.
    core::Status move_to_trash(const fs::path& p) const override {
        if (recycle_fails)
            return std::unexpected(core::CoreError::other("SHFileOperationW failed (2)"));
        recycled.push_back(p);
        fs::remove(p);
        return {};
    }
    std::vector<desktop::Monitor> monitors() const override {
        desktop::Monitor a, b;
        a.index = 0;
        b.index = 1;
        b.dpi = 144;
        return std::vector{a, b};
    }
    core::Rect virtual_screen() const override { return {}; }
    core::Point cursor() const override { return {}; }
    ~CommandScene() { fs::remove_all(root); }
    std::uint64_t id() const { return capture->id; }
};

// Reading an unknown capture answers JSON null, while the six commands that act on one fail with a
// key. The second half fixes the JSON of a capture that was not yet saved.
TEST(StoredCaptureCommands, UnknownIdentifiers) {
    CommandScene c("unknown");
    EXPECT_EQ(get_capture(*c.state, 999), json());
    const std::uint64_t gone = 999;
    EXPECT_EQ(capture_save(*c.state, c.s, gone).error(), "error.unknown");
    EXPECT_EQ(capture_save_as(*c.state, c.s, gone, "/tmp/x.png").error(), "error.unknown");
    EXPECT_EQ(capture_copy(*c.state, c.s, gone).error(), "error.unknown");
    EXPECT_EQ(capture_copy_file(*c.state, c.s, gone).error(), "error.unknown");
    EXPECT_EQ(capture_reveal(*c.state, c.s, gone).error(), "error.unknown");
    EXPECT_EQ(capture_delete_file(*c.state, c.s, gone).error(), "error.unknown");
    const json info = *get_capture(*c.state, c.id());
    EXPECT_EQ(info["id"], c.id());
    EXPECT_EQ(info["bytes"], 7);
    EXPECT_EQ(info["time"], "2026-03-04 05:06:07");
    EXPECT_EQ(info["savedPath"], json());
    EXPECT_EQ(info["copied"], false);
}

TEST(StoredCaptureCommands, SaveWritesOneFileAndNoticesAVanishedOne) {
    CommandScene c("save");
    const json first = *capture_save(*c.state, c.s, c.id());
    const json second = *capture_save(*c.state, c.s, c.id());
    EXPECT_EQ(c.saves_written, 1);
    EXPECT_EQ(first["savedPath"], second["savedPath"]);
    EXPECT_EQ(first["savedName"], "shot_1.png");
    // The file is deleted outside the program: saving again writes a new file rather than
    // answering the old path as saved.
    fs::remove(c.root / "shots" / "shot_1.png");
    // Works only if the command asks save() to check the disk; otherwise the remembered shot_1.png
    // would come back.
    const json again = *capture_save(*c.state, c.s, c.id());
    EXPECT_EQ(again["savedName"], "shot_2.png");
    EXPECT_TRUE(fs::exists(c.root / "shots" / "shot_2.png"));
}

TEST(StoredCaptureCommands, CopyFileSavesFirstAndCopiesAFileList) {
    CommandScene c("copyfile");
    const json info = *capture_copy_file(*c.state, c.s, c.id());
    EXPECT_EQ(info["copied"], true);
    ASSERT_EQ(c.clipboard_files.size(), 1u);
    EXPECT_EQ(c.clipboard_files[0], (std::vector<fs::path>{c.root / "shots" / "shot_1.png"}));
    // A failed clipboard step leaves the flag as it was and the file saved.
    CommandScene d("copyfile2");
    d.clipboard_fails = true;
    EXPECT_EQ(capture_copy_file(*d.state, d.s, d.id()).error(), "error.clipboard");
    EXPECT_FALSE(d.capture->copied);
    // The save ran before the clipboard step failed, so its path stays remembered.
    EXPECT_EQ((*get_capture(*d.state, d.id()))["savedName"], "shot_1.png");
}

TEST(StoredCaptureCommands, CopyAlwaysPlacesTheImage) {
    CommandScene c("copy");
    {
        // The block drops the exclusive lock before the command runs, so that nothing the command
        // locks to read the settings waits on this thread.
        std::unique_lock lock(c.state->config_lock);
        c.state->config.output.clipboard = core::ClipboardMode::None;
        c.state->config.output.copy_path_after_save = true;
    }
    const json info = *capture_copy(*c.state, c.s, c.id());
    EXPECT_EQ(info["copied"], true);
    ASSERT_EQ(c.copies.size(), 1u);
    // The command passes on an altered copy of the settings: the mode None becomes Image, and
    // copying the path is switched off.
    EXPECT_EQ(c.copies[0].output.clipboard, core::ClipboardMode::Image);
    EXPECT_FALSE(c.copies[0].output.copy_path_after_save);
    // The stored settings are untouched.
    std::shared_lock lock(c.state->config_lock);
    EXPECT_EQ(c.state->config.output.clipboard, core::ClipboardMode::None);
}

TEST(StoredCaptureCommands, SaveAsReplacesTheSavedPathOrKeepsIt) {
    CommandScene c("saveas");
    capture_save(*c.state, c.s, c.id());
    const std::string target = (c.root / "chosen.png").string();
    const json info = *capture_save_as(*c.state, c.s, c.id(), target);
    EXPECT_EQ(info["savedPath"], target);
    EXPECT_TRUE(fs::exists(c.root / "shots" / "shot_1.png"));  // the earlier file stays
    ASSERT_TRUE(c.save_as_meta.has_value());
    EXPECT_EQ(c.save_as_meta->dpi, 144u);
    EXPECT_EQ(c.save_as_meta->time.year, 2026);
    EXPECT_EQ(c.save_as_png.back(), 'W');  // the watermark for saving was applied
    // A refused target must leave the path of the last successful save-as in place.
    EXPECT_EQ(capture_save_as(*c.state, c.s, c.id(), "relative.png").error(), "error.save");
    EXPECT_EQ((*get_capture(*c.state, c.id()))["savedPath"], target);
    // Without a known monitor the DPI is 0.
    c.capture->monitor = 7;
    capture_save_as(*c.state, c.s, c.id(), target);
    EXPECT_EQ(c.save_as_meta->dpi, 0u);
}

// Without a saved file, reveal is an error but delete is a harmless repeat that answers the
// unchanged capture and does not call the trash.
TEST(StoredCaptureCommands, RevealAndDelete) {
    CommandScene c("reveal");
    EXPECT_EQ(capture_reveal(*c.state, c.s, c.id()).error(), "error.save");
    const json unchanged = *capture_delete_file(*c.state, c.s, c.id());
    EXPECT_EQ(unchanged["savedPath"], json());
    EXPECT_TRUE(c.recycled.empty());

    capture_save(*c.state, c.s, c.id());
    const fs::path saved = c.root / "shots" / "shot_1.png";
    EXPECT_EQ(*capture_reveal(*c.state, c.s, c.id()), json());
    EXPECT_EQ(c.revealed, (std::vector<fs::path>{saved}));
    c.reveal_fails = true;
    EXPECT_EQ(capture_reveal(*c.state, c.s, c.id()).error(), "error.openFailed");
    EXPECT_NE(app_log().find("open: io error:"), std::string::npos);

    c.recycle_fails = true;
    // If the trash refuses, the capture must keep its path, since the file is still there.
    EXPECT_EQ(capture_delete_file(*c.state, c.s, c.id()).error(), "error.save");
    EXPECT_EQ((*get_capture(*c.state, c.id()))["savedName"], "shot_1.png");
    c.recycle_fails = false;
    const json deleted = *capture_delete_file(*c.state, c.s, c.id());
    EXPECT_EQ(deleted["savedPath"], json());
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(capture_delete_file(*c.state, c.s, c.id())->at("savedPath"), json());
    // Still one: the second delete found no saved path and did not reach the trash.
    EXPECT_EQ(c.recycled.size(), 1u);
}

TEST(StoredCaptureCommands, HistoryFailuresLeaveTheAnswerAlone) {
    CommandScene c("history");
    // A regular file now occupies the library folder's path, so opening the library has to fail.
    std::ofstream(c.root / "library") << "not a folder";
    {
        // Gives the capture a history entry, so that saving has a reason to open the library.
        std::lock_guard lock(c.capture->history_lock);
        c.capture->history_id = 12;
    }
    const json info = *capture_save(*c.state, c.s, c.id());
    EXPECT_EQ(info["historyId"], 12);
    EXPECT_EQ(info["savedName"], "shot_1.png");
    EXPECT_NE(app_log().find("open library:"), std::string::npos);
}

TEST(StoredCaptureCommands, RouterRefusesAMissingIdentifier) {
    CommandScene c("router");
    CommandTable table;
    // The shared pointer is built on an empty owner: it points at the scene's services but will
    // not free them, so the scene must outlive the table.
    add_stored_capture_commands(
        table, c.state,
        std::shared_ptr<const StoredCaptureServices>(std::shared_ptr<void>(), &c.s));
    shell::Call call;
    call.window = "preview";
    call.command = "get_capture";
    call.args = json::object();
    Invocation invocation(shell::AppHandle{}, std::move(call));
    const auto result = (*table.find("get_capture"))(invocation);
    ASSERT_FALSE(result.has_value());
    // Position 0 makes this a prefix test; the wording after it is left open.
    EXPECT_EQ(result.error().rfind("invalid args `id` for command `get_capture`", 0), 0u);
    for (const char* name : {"capture_save", "capture_save_as", "capture_copy", "capture_copy_file",
                             "capture_reveal", "capture_delete_file"}) {
        EXPECT_NE(table.find(name), nullptr) << name;
    }
}

}  // namespace
}  // namespace zv::app
