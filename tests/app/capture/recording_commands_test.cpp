// The recording commands on entries of the recordings list: the RecordingInfo record, copying and
// showing the file, saving as (a GIF from its bytes in memory, an MP4 by copying its file through a
// flushed temporary file), deleting to the trash, trimming (range checks, the reserved file named
// by the conflict rule and removed again on failure) and the stop request.

#include "app/capture/recording_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "tests/app/fake_services.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/test_support.h"

namespace zv::app {
namespace {

using zv::test::FixedClock;

namespace fs = std::filesystem;
using nlohmann::json;

using zv::test::read_text;

class GifCommands : public ::testing::Test {
protected:
    fs::path root = fs::temp_directory_path() / fmt::format("zv-gif-{}", ::getpid());
    std::shared_ptr<AppState> state = [this] {
        AppPaths paths;
        paths.config_path = root / "config.json";
        paths.library_dir = root / "library";
        return std::make_shared<AppState>(paths, core::default_config(),
                                          core::load_catalogue("en"));
    }();
    std::vector<fs::path> copied, revealed, trashed;
    bool fail_platform = false;
    // The cut a trim makes; none: the platform has no video decoder.
    struct FakeTrimmer final : VideoTrimmer {
        std::function<std::expected<TrimmedRecording, TrimRefusal>(const fs::path&, const fs::path&,
                                                                   std::uint64_t, std::uint64_t)>
            cut;
        std::expected<TrimmedRecording, TrimRefusal> trim(const fs::path& from, const fs::path& to,
                                                          std::uint64_t start,
                                                          std::uint64_t end) const override {
            if (!cut) return MediaTrimmer(nullptr).trim(from, to, start, end);
            return cut(from, to, start, end);
        }
    } trimmer;
    // The clipboard and the file manager keep the files they were handed and refuse all while
    // `fail_platform`; the trash removes the file.
    struct FakeDesktop final : FileListClipboard, FileManager {
        GifCommands& t;
        explicit FakeDesktop(GifCommands& f) : t(f) {}
        core::Status result(std::vector<fs::path>& log, const fs::path& p) const {
            if (t.fail_platform) return core::fail(core::CoreError::other("refused"));
            log.push_back(p);
            return {};
        }
        core::Status copy_files(const std::vector<fs::path>& files) const override {
            return result(t.copied, files.at(0));
        }
        core::Status reveal(const fs::path& p) const override { return result(t.revealed, p); }
        core::Status move_to_trash(const fs::path& p) const override {
            std::error_code ec;
            if (t.fail_platform || !fs::remove(p, ec))
                return core::fail(core::CoreError::other("x"));
            t.trashed.push_back(p);
            return {};
        }
    } desktop{*this};
    FixedClock clock{0, platform::LocalTime{2026, 1, 2, 3, 4, 5, 42}};
    GifEnv env{.clipboard = desktop,
               .files = desktop,
               .clock = clock,
               .state = *state,
               .trimmer = trimmer};

    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    std::shared_ptr<Recording> gif(std::uint64_t id, std::optional<fs::path> saved) {
        auto r = std::make_shared<Recording>();
        r->id = id;
        r->kind = Recording::Kind::Gif;
        r->data = std::make_shared<const std::vector<std::uint8_t>>(
            std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a', 1, 2});
        r->width = 320;
        r->height = 200;
        r->frames = 12;
        r->duration_ms = 1200;
        r->saved_path = saved;
        if (saved) std::ofstream(*saved, std::ios::binary) << "GIF89a\x01\x02";
        remember_recording(*state, r);
        return r;
    }
    std::shared_ptr<Recording> mp4(std::uint64_t id, std::optional<fs::path> saved) {
        auto r = std::make_shared<Recording>();
        r->id = id;
        r->kind = Recording::Kind::Mp4;
        r->duration_ms = 10'000;
        r->bytes = 5;
        r->audio = true;
        r->saved_path = saved;
        if (saved) std::ofstream(*saved, std::ios::binary) << "movie";
        remember_recording(*state, r);
        return r;
    }
    static std::string key_of(const GifAnswer& a) {
        return a ? std::string("answer") : a.error().text();
    }
};

TEST_F(GifCommands, TheRecordIsInThePagesOrderAndUnknownIdsAnswerNull) {
    auto r = gif(3, root / "Rec\xff.gif");
    r->notice = "gif.savedDefault";
    r->copied = true;
    EXPECT_EQ(
        recording_info(*r).dump(),
        fmt::format(R"({{"id":3,"width":320,"height":200,"frames":12,"durationMs":1200,)"
                    R"("bytes":8,"savedPath":"{}/Rec�.gif","savedName":"Rec�.gif",)"
                    R"("copied":true,"notice":"gif.savedDefault","kind":"gif","audio":false}})",
                    root.string()));
    auto v = mp4(4, std::nullopt);
    const json info = *gif_info(env, 4);
    EXPECT_EQ(info["kind"], "mp4");
    EXPECT_EQ(info["bytes"], 5);
    EXPECT_EQ(info["savedPath"], nullptr);
    EXPECT_EQ(info["savedName"], nullptr);
    EXPECT_EQ(info["audio"], true);
    EXPECT_EQ(gif_info(env, 99), json());
}

TEST_F(GifCommands, CopyAndRevealNeedASavedFile) {
    gif(1, root / "a.gif");
    gif(2, std::nullopt);
    EXPECT_EQ(gif_copy(env, 1), json());
    EXPECT_EQ(gif_reveal(env, 1), json());
    EXPECT_EQ(copied, std::vector<fs::path>{root / "a.gif"});
    EXPECT_EQ(revealed, std::vector<fs::path>{root / "a.gif"});
    struct Case {
        const char* what;
        std::uint64_t id;
        bool fail;
        const char* copy;
        const char* reveal;
    };
    const Case kCases[] = {
        {"unknown id", 9, false, "error.unknown", "error.unknown"},
        {"never saved", 2, false, "error.save", "error.save"},
        {"platform refuses", 1, true, "error.clipboard", "error.openFailed"},
    };
    for (const auto& c : kCases) {
        fail_platform = c.fail;
        EXPECT_EQ(key_of(gif_copy(env, c.id)), c.copy) << c.what;
        EXPECT_EQ(key_of(gif_reveal(env, c.id)), c.reveal) << c.what;
    }
}

TEST_F(GifCommands, SaveAsWritesAGifFromMemoryAndCopiesAnMp4) {
    // A GIF whose automatic save failed is written from its bytes; its notice stays.
    auto g = gif(1, std::nullopt);
    g->notice = "error.save";
    const json saved = *gif_save_as(env, 1, (root / "clip").string());
    EXPECT_EQ(saved["savedPath"], (root / "clip.gif").string());
    EXPECT_EQ(saved["notice"], "error.save");
    EXPECT_EQ(read_text(root / "clip.gif"), std::string("GIF89a\x01\x02", 8));
    EXPECT_EQ(key_of(gif_save_as(env, 1, "relative.gif")), "error.save");

    // An MP4 is copied to the target, ".mp4" appended; a name in capitals keeps its extension.
    mp4(2, root / "rec.mp4");
    EXPECT_EQ((*gif_save_as(env, 2, (root / "out").string()))["savedPath"],
              (root / "out.mp4").string());
    EXPECT_EQ(read_text(root / "out.mp4"), "movie");
    EXPECT_EQ((*gif_save_as(env, 2, (root / "LOUD.MP4").string()))["savedName"], "LOUD.MP4");
    // Onto its own file: nothing is copied, no temporary file is left.
    EXPECT_EQ((*gif_save_as(env, 2, (root / "LOUD.MP4").string()))["savedName"], "LOUD.MP4");
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_FALSE(entry.path().string().ends_with(".zvtmp")) << entry.path();
    // Without a file an MP4 cannot be saved as; a folder that does not exist fails too.
    mp4(3, std::nullopt);
    EXPECT_EQ(key_of(gif_save_as(env, 3, (root / "x.mp4").string())), "error.save");
    EXPECT_EQ(key_of(gif_save_as(env, 2, (root / "no" / "x.mp4").string())), "error.save");
    EXPECT_EQ(key_of(gif_save_as(env, 9, (root / "x.gif").string())), "error.unknown");
}

TEST_F(GifCommands, DeleteMovesTheFileToTheTrashOnce) {
    mp4(1, root / "rec.mp4");
    EXPECT_EQ((*gif_delete(env, 1))["savedPath"], nullptr);
    EXPECT_EQ(trashed, std::vector<fs::path>{root / "rec.mp4"});
    // The second delete has nothing to do and does not fail.
    EXPECT_EQ((*gif_delete(env, 1))["savedPath"], nullptr);
    EXPECT_EQ(trashed.size(), 1u);
    // An MP4 without its file can no longer be copied, shown or saved as.
    EXPECT_EQ(key_of(gif_copy(env, 1)), "error.save");
    EXPECT_EQ(key_of(gif_reveal(env, 1)), "error.save");
    EXPECT_EQ(key_of(gif_save_as(env, 1, (root / "y.mp4").string())), "error.save");
    // A GIF keeps its bytes: saving as still works after the delete.
    gif(2, root / "g.gif");
    EXPECT_EQ((*gif_delete(env, 2))["savedPath"], nullptr);
    EXPECT_EQ((*gif_save_as(env, 2, (root / "again.gif").string()))["savedName"], "again.gif");
    // A file removed outside the program is gone already: the entry lets go of it.
    mp4(3, root / "gone.mp4");
    fs::remove(root / "gone.mp4");
    EXPECT_EQ((*gif_delete(env, 3))["savedPath"], nullptr);
    EXPECT_EQ(trashed.size(), 2u);  // nothing more went to the trash
    // A file the trash refuses keeps its path.
    mp4(4, root / "kept.mp4");
    fail_platform = true;
    EXPECT_EQ(key_of(gif_delete(env, 4)), "error.save");
    EXPECT_EQ((*gif_info(env, 4))["savedName"], "kept.mp4");
}

TEST_F(GifCommands, TrimChecksItsRangeAndLeavesNoFileBehindOnFailure) {
    gif(1, root / "g.gif");
    mp4(2, std::nullopt);
    mp4(3, root / "rec.mp4");
    EXPECT_EQ(key_of(trim_recording(env, 1, 0, 500)), "error.unknown");
    EXPECT_EQ(key_of(trim_recording(env, 9, 0, 500)), "error.unknown");
    EXPECT_EQ(key_of(trim_recording(env, 2, 0, 500)), "error.save");
    struct Case {
        const char* what;
        std::uint64_t start, end;
        const char* key;
    };
    const Case kCases[] = {
        {"exactly 100 ms", 1000, 1100, "trim.tooShort"},
        {"start past the end", 10'000, 20'000, "trim.tooShort"},
        {"empty", 500, 500, "trim.tooShort"},
        {"101 ms, but no video decoding here", 1000, 1101, "video.unavailable"},
        {"end clamped to the length", 0, 99'999'999'999, "video.unavailable"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(key_of(trim_recording(env, 3, c.start, c.end)), c.key) << c.what;
        EXPECT_FALSE(fs::exists(root / "rec_trim.mp4")) << c.what;
    }
    EXPECT_EQ((*gif_info(env, 3))["savedName"], "rec.mp4");

    // With a decoder: the trimmed file takes the next free name and the entry points at it.
    std::ofstream(root / "rec_trim.mp4") << "older";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    trimmer.cut = [&](const fs::path& from, const fs::path& to, std::uint64_t s,
                      std::uint64_t e) -> std::expected<TrimmedRecording, TrimRefusal> {
        EXPECT_EQ(from, root / "rec.mp4");
        ranges.emplace_back(s, e);
        std::ofstream(to, std::ios::binary) << "trimmed!";
        return TrimmedRecording{5, false};
    };
    const json info = *trim_recording(env, 3, 2000, 99'999);
    EXPECT_EQ(info["savedName"], "rec_trim_1.mp4");
    // The trimmed file's own frame count and sound.
    EXPECT_EQ(info["frames"], 5);
    EXPECT_EQ(info["audio"], false);
    EXPECT_EQ(info["durationMs"], 8000);
    EXPECT_EQ(info["bytes"], 8);
    EXPECT_EQ(read_text(root / "rec_trim.mp4"), "older");
    EXPECT_EQ(ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2000, 10'000}}));
    // A failed cut answers "trim.failed".
    trimmer.cut = [](const fs::path&, const fs::path&, std::uint64_t,
                     std::uint64_t) -> std::expected<TrimmedRecording, TrimRefusal> {
        return std::unexpected(
            trim_refusal(media::TrimError{media::TrimFailure::NoVideo, "no video stream"}));
    };
    EXPECT_EQ(key_of(trim_recording(env, 3, 0, 5000)), "trim.failed");
    EXPECT_FALSE(fs::exists(root / "rec_trim_1_trim.mp4"));
}

TEST_F(GifCommands, StopRaisesTheStopRequestWhetherOrNotARecordingRuns) {
    CommandTable table;
    add_gif_commands(table, std::make_shared<GifEnv>(env));
    auto runtime = std::make_shared<shell::AsyncRuntime>(1);
    Router router({}, std::move(table), runtime);
    auto promise = std::make_shared<std::promise<shell::Outcome>>();
    auto future = promise->get_future();
    shell::Call call;
    call.command = "gif_stop";
    call.args = json::object();
    call.responder =
        shell::Responder([promise](shell::Outcome o) { promise->set_value(std::move(o)); });
    ASSERT_TRUE(router.invoke_handler(call));
    EXPECT_EQ(future.get(), shell::Answer{json()});
    EXPECT_TRUE(state->rec_stop->load());
}

}  // namespace
}  // namespace zv::app

namespace zv::app {
namespace {

TEST_F(GifCommands, SaveAsKnowsItsOwnFileByIdentityAndKeepsConcurrentCopiesApart) {
    mp4(1, root / "rec.mp4");
    // The same file under another name (a link to it) is not copied onto itself.
    fs::create_symlink(root / "rec.mp4", root / "link.mp4");
    EXPECT_EQ((*gif_save_as(env, 1, (root / "link.mp4").string()))["savedName"], "link.mp4");
    EXPECT_TRUE(fs::is_symlink(root / "link.mp4"));
    // Another file whose name differs only in letter case is another file here.
    std::ofstream(root / "REC.mp4") << "other";
    mp4(2, root / "rec.mp4");
    EXPECT_EQ((*gif_save_as(env, 2, (root / "REC.mp4").string()))["savedName"], "REC.mp4");
    EXPECT_EQ(read_text(root / "REC.mp4"), "movie");

    // Saves of two entries to one target at the same time each use their own temporary file.
    mp4(3, root / "rec.mp4");
    std::atomic<int> failures{0};
    auto save = [&](std::uint64_t id) {
        for (int i = 0; i < 25; ++i)
            if (!gif_save_as(env, id, (root / "shared.mp4").string())) ++failures;
    };
    std::thread a(save, 2), b(save, 3);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(read_text(root / "shared.mp4"), "movie");
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_FALSE(entry.path().string().ends_with(".zvtmp")) << entry.path();
}

}  // namespace
}  // namespace zv::app
