// The built-in viewer: the folder listing and its natural order, the commands that move through
// it, delete and reveal its files (refusing when the page shows another file than the list), the
// window that follows the current file, the scheme route that refuses an older generation, and
// the hand-off of the shown image to the editor as a new capture.

#include "app/history/viewer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/scheme.h"
#include "app/windows.h"
#include "app/wiring.h"
#include "tests/app/app_fixture.h"
#include "tests/app/fake_pictures.h"
#include "tests/app/router_fixture.h"
#include "tests/support/fixed_clock.h"
#include "tests/support/test_support.h"
#include "zv-core/png.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replaces any earlier content. The default single byte is why the listing test expects a size of
// 1.
void touch(const fs::path& path, std::string_view bytes = "x") {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Puts the names in viewer order. The sort is stable, so names that compare as equal would keep
// their given order; a case that swaps two such names proves that the comparison itself decides.
std::vector<std::string> names_in_order(std::vector<std::string> names) {
    std::vector<fs::path> paths(names.begin(), names.end());
    std::ranges::stable_sort(
        paths, [](const fs::path& a, const fs::path& b) { return compare_file_names(a, b) < 0; });
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

TEST(ViewerNames, NaturalOrderTakesDigitRunsAsNumbersAndBytesLast) {
    struct Case {
        const char* name;
        std::vector<std::string> given;
        std::vector<std::string> want;
    };
    // Thirty nines do not fit in 64 bits, which end at twenty digits, so digit runs cannot be
    // compared by parsing them into an integer.
    const std::string thirty(30, '9');
    // clang-format off
    const Case kCases[] = {
        {"numbers, case and leading zeros",
         {"img10.png", "img9.png", "IMG2.png", "img2.png", "img02.png", "img.png"},
         {"img.png", "IMG2.png", "img02.png", "img2.png", "img9.png", "img10.png"}},
        {"letters sort by their lowercase", {"B.png", "_x.png", "b.png"}, {"_x.png", "B.png", "b.png"}},
        {"a full stop is below a digit", {"a1.png", "a.png"}, {"a.png", "a1.png"}},
        {"a digit run longer than any integer", {"a" + thirty + ".png", "a99.png"},
         {"a99.png", "a" + thirty + ".png"}},
        {"equal numbers go on after the run", {"x007b.png", "x7a.png"}, {"x7a.png", "x007b.png"}},
        {"a prefix comes first", {"ab.png", "a"}, {"a", "ab.png"}},
        {"full lowercase mapping of dotted capital I", {"\xC4\xB0z.png", "iz.png", "i\xCC\x87" "a.png"},
         {"iz.png", "i\xCC\x87" "a.png", "\xC4\xB0z.png"}},
        {"only the final component counts", {"/z/b.png", "/a/c.png"}, {"/z/b.png", "/a/c.png"}},
    };
    // clang-format on
    for (const auto& c : kCases) EXPECT_EQ(names_in_order(c.given), c.want) << c.name;
}

TEST(ViewerNames, ExtensionsAndTheNineImageTypes) {
    struct Case {
        const char* path;
        // No value means the name has no extension, as with a leading dot in ".png". An empty
        // string means the name ends in a dot. The two must stay distinct.
        std::optional<std::string> ext;
        bool image;
    };
    // clang-format off
    const Case kCases[] = {
        {"/p/photo.JPEG", "jpeg", true}, {"/p/a.b.PnG", "png", true}, {"/p/.png", std::nullopt, false},
        {"/p/name.", "", false},         {"/p/noext", std::nullopt, false},
        {"/p/..", std::nullopt, false},  {"/p/..png", "png", true},   {"/p/scan.tiff", "tiff", false},
        {"/p/x.avif", "avif", true},     {"/p/x.jfif", "jfif", true}, {"/p/x.ico", "ico", true},
    };
    // clang-format on
    for (const auto& c : kCases) {
        EXPECT_EQ(lowercase_extension(c.path), c.ext) << c.path;
        EXPECT_EQ(is_viewer_image(c.path), c.image) << c.path;
    }
}

// Sets up three images among things that must not be listed: a text file, a folder named like an
// image, and an image in a subfolder. The order is a.jpg, b.PNG, d.webp, so opening b.PNG gives
// index 1 of 3.
TEST(ViewerFolderList, LoadListsTheImagesOfTheFolderInOrderAndFailuresChangeNothing) {
    zv::test::ScratchDir dir("zv-viewer-list");
    const fs::path d = dir.path();
    for (const char* n : {"a.jpg", "b.PNG", "c.txt", "d.webp"}) touch(d / n);
    fs::create_directory(d / "e.png");
    fs::create_directory(d / "other");
    touch(d / "other" / "z.png");
    // The link lies next to z.png. If its own folder were listed, the count would be 2 and not 3.
    fs::create_symlink(d / "b.PNG", d / "other" / "link.png");

    ViewerFolder folder;
    // An empty list already has generation 1, so the first successful load gives 2.
    EXPECT_EQ(folder.generation(), 1u);
    EXPECT_FALSE(folder.snapshot());
    ASSERT_TRUE(folder.load(d / "b.PNG"));
    auto s = folder.snapshot();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->gen, 2u);
    EXPECT_EQ(s->index, 1u);
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(s->name, "b.PNG");
    EXPECT_EQ(s->bytes, 1u);
    EXPECT_GT(s->modified_ms, 0);
    EXPECT_EQ(folder.entry(2, 0), d / "a.jpg");
    EXPECT_EQ(folder.entry(2, 2), d / "d.webp");
    // Indices start at 0, so 3 is just past the end of three entries and yields nothing.
    EXPECT_FALSE(folder.entry(2, 3));

    struct Failure {
        fs::path path;
        const char* key;
    };
    const Failure kFailures[] = {
        {d / "missing.png", "viewer.notFound"},
        {d / "e.png", "viewer.notFound"},  // a folder
        {d / "c.txt", "viewer.unsupported"},
    };
    for (const auto& f : kFailures) {
        EXPECT_EQ(folder.load(f.path), std::unexpected(std::string(f.key))) << f.path;
        // Compares the whole snapshot, generation included. That is why the next successful load
        // below gives 3, although three failed loads lie between.
        EXPECT_EQ(folder.snapshot(), s) << "a failed load keeps the list";
    }

    // A link is resolved: the folder listed is the one of the image it points to, and a path
    // with a doubled separator and a dot names the same file.
    ASSERT_TRUE(folder.load(d / "other" / "link.png"));
    s = folder.snapshot();
    EXPECT_EQ(s->path, (d / "b.PNG").string());
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(s->gen, 3u);
    ASSERT_TRUE(folder.load(d.string() + "//./a.jpg"));
    EXPECT_EQ(folder.snapshot()->index, 0u);
}

// The list of five files img1..img5.png in a scratch folder, with the commands over it and the
// trash and reveal calls recorded.
class ViewerCommands : public router_fixture::RouterFixture {
protected:
    zv::test::ScratchDir dir{"zv-viewer-cmds"};
    // Supplies the application, its windows and its log. The viewer commands under test are added
    // separately in SetUp.
    app_fixture::Fixture f{"viewer-cmds"};
    // The program's viewer list.
    ViewerFolder* folder = nullptr;
    std::mutex lock;
    std::vector<fs::path> trashed, revealed;  // guarded by lock
    // Set by a test to make both file operations fail. They look at it before recording, so a
    // refused call leaves trashed and revealed as they were.
    bool fail = false;
    // The file manager keeps what it was handed (the trash removes the file) and refuses all
    // while `fail`.
    struct Files final : FileManager {
        ViewerCommands& t;
        // Only stores the reference, so it may be handed the fixture while that is still being
        // constructed.
        explicit Files(ViewerCommands& v) : t(v) {}
        core::Status move_to_trash(const fs::path& p) const override {
            if (t.fail) return core::fail(core::CoreError::from_errno(EACCES));
            std::lock_guard guard(t.lock);
            t.trashed.push_back(p);
            fs::remove(p);
            return {};
        }
        core::Status reveal(const fs::path& p) const override {
            if (t.fail) return core::fail(core::CoreError::from_errno(ENOENT));
            std::lock_guard guard(t.lock);
            t.revealed.push_back(p);
            return {};
        }
    } files{*this};
    // The edit test expects exactly this local time on the capture it creates.
    zv::test::FixedClock clock{0, platform::LocalTime{2026, 12, 15, 18, 30, 5, 250, 60}};

    // The application must be set up before its services can be asked for. The commands get the
    // program's own viewer list, the same one open_viewer fills, so a test may open a file through
    // either and step on with the other. The file manager and the clock are the fixture's.
    void SetUp() override {
        f.setup();
        // File numbers start at 1 and list indices at 0, so img(3) has index 2.
        for (int i = 1; i <= 5; ++i) touch(dir.path() / fmt::format("img{}.png", i));
        folder = &program_services(f.app).viewer;
        auto env = std::make_shared<ViewerEnv>(ViewerEnv{
            .files = files, .clock = clock, .folder = *folder, .state = app_state(f.app)});
        CommandTable table;
        add_viewer_commands(table, env);
        window = "viewer";
        serve(std::move(table), f.app);
    }

    // Unwraps a JSON answer. A failed call is reported as a test failure and then gives null, so
    // the checks that follow can still run instead of reading a value that is not there.
    json state_of(const shell::Outcome& o) {
        EXPECT_TRUE(o) << (o ? std::string() : std::string(o.error()));
        if (!o) return json();
        return std::get<json>(*o);
    }
    static shell::RawBody raw(std::string bytes) { return shell::RawBody{std::move(bytes), {}}; }
    fs::path img(int i) { return dir.path() / fmt::format("img{}.png", i); }
    // Needs an open viewer window; without one there is nothing to read the title from.
    std::string title() { return f.app->window("viewer")->title; }
    // Wraps an error key so that it can be compared with the outcome of a call directly.
    static zv::app::KeyFailure key(const char* k) { return zv::app::fail_key(k); }
};

// Asking for the state or stepping is fine without a file and answers null, whereas delete and
// reveal need one and fail. A null `expect` and a missing one lead to the same error here.
TEST_F(ViewerCommands, BeforeAnyOpenThereIsNoCurrentFile) {
    EXPECT_EQ(state_of(call("viewer_state", json::object())), json(nullptr));
    EXPECT_EQ(state_of(call("viewer_go", json{{"delta", 1}})), json(nullptr));
    EXPECT_EQ(call("viewer_delete", json{{"expect", nullptr}}), key("viewer.notFound"));
    EXPECT_EQ(call("viewer_reveal", json::object()), key("viewer.notFound"));
}

TEST_F(ViewerCommands, GoWrapsAroundAndRetitlesTheWindow) {
    open_viewer(f.app, img(1).string(), std::nullopt);
    ASSERT_TRUE(f.app->window("viewer"));
    EXPECT_EQ(f.app->window("viewer")->page, "viewer.html");
    EXPECT_EQ(title(), "img1.png — Zarvelle");
    struct Case {
        std::int64_t start;
        std::int64_t delta;
        std::uint64_t want;
    };
    // The target is start plus delta modulo 5, brought back to 0..4: 1 + 12 = 13 gives 3, and 3 -
    // 13 = -10 gives 0. The smallest 64-bit value leaves a remainder of -3, hence 2; it must not
    // be negated, since its positive counterpart does not exist.
    const Case kCases[] = {{0, -1, 4},  {4, 1, 0},
                           {2, 0, 2},   {1, 12, 3},
                           {3, -13, 0}, {0, std::numeric_limits<std::int64_t>::min(), 2}};
    for (const auto& c : kCases) {
        // Sets the starting position afresh for each case; the +1 turns the index into a file
        // number.
        ASSERT_TRUE(folder->load(img(static_cast<int>(c.start) + 1)));
        const json s = state_of(call("viewer_go", json{{"delta", c.delta}}));
        EXPECT_EQ(s["index"], c.want) << c.start << " + " << c.delta;
        EXPECT_EQ(s["count"], 5);
        EXPECT_EQ(s["name"], fmt::format("img{}.png", c.want + 1));
        EXPECT_EQ(title(), fmt::format("img{}.png — Zarvelle", c.want + 1));
    }
    const std::uint64_t gen = folder->generation();
    (void)call("viewer_go", json{{"delta", 1}});
    // The generation is part of the addresses the page loads images from, so a step that changed
    // it would make them stale.
    EXPECT_EQ(folder->generation(), gen) << "moving never changes the generation";

    // A one-file list stays where it is.
    zv::test::ScratchDir alone("zv-viewer-alone");
    touch(alone.path() / "only.gif");
    ASSERT_TRUE(folder->load(alone.path() / "only.gif"));
    EXPECT_EQ(state_of(call("viewer_go", json{{"delta", -1}}))["index"], 0);
}

TEST_F(ViewerCommands, DeleteMovesToTheTrashOnlyWhatThePageShows) {
    // Makes img3.png current, at index 2 of 5.
    ASSERT_TRUE(folder->load(img(3)));
    const std::uint64_t gen = folder->generation();
    // Another file than the one shown: refused, nothing deleted.
    EXPECT_EQ(call("viewer_delete", json{{"expect", img(4).string()}}), key("viewer.changed"));
    EXPECT_EQ(call("viewer_reveal", json{{"expect", img(4).string()}}), key("viewer.changed"));
    EXPECT_TRUE(trashed.empty());
    EXPECT_TRUE(revealed.empty());
    // The same path in other ASCII case passes.
    std::string shown = img(3).string();
    // The file name is eight characters long, so this replaces just its leading "img" and leaves
    // the folder part alone.
    shown.replace(shown.size() - 8, 3, "IMG");
    EXPECT_EQ(call("viewer_reveal", json{{"expect", shown}}),
              shell::Outcome(shell::Answer(json())));
    // The path handed on is the one from the list and not the page's spelling, which would name no
    // file where case matters.
    EXPECT_EQ(revealed, std::vector<fs::path>{img(3)});

    json s = state_of(call("viewer_delete", json{{"expect", shown}}));
    EXPECT_EQ(trashed, std::vector<fs::path>{img(3)});
    // With img3 gone the list is img1, img2, img4, img5. The index stays 2 and now means img4, the
    // successor of the deleted file.
    EXPECT_EQ(s["index"], 2);
    EXPECT_EQ(s["count"], 4);
    EXPECT_EQ(s["name"], "img4.png");
    EXPECT_EQ(s["gen"], gen + 1);
    // The last one: its predecessor becomes current.
    ASSERT_TRUE(folder->go(1));
    // The step before moved to img5 at index 3, the end of the list. Nothing follows it, so the
    // index falls back to 2.
    s = state_of(call("viewer_delete", json{{"expect", img(5).string()}}));
    EXPECT_EQ(s["index"], 2);
    EXPECT_EQ(s["count"], 3);
    EXPECT_EQ(s["name"], "img4.png");

    // A trash failure keeps the file listed and current.
    fail = true;
    // Without `expect` there is nothing to compare, and the command acts on the current file.
    EXPECT_EQ(call("viewer_delete", json::object()), key("viewer.deleteFailed"));
    EXPECT_EQ(call("viewer_reveal", json::object()), key("error.openFailed"));
    EXPECT_EQ(folder->snapshot()->name, "img4.png");
    EXPECT_NE(f.new_log().find("open: "), std::string::npos);
    fail = false;

    // The only file of a list: the answer is null and the generation still grows.
    zv::test::ScratchDir alone("zv-viewer-alone");
    touch(alone.path() / "only.png");
    ASSERT_TRUE(folder->load(alone.path() / "only.png"));
    // Taken after the load, which raises the generation too, so the check below measures the
    // delete alone.
    const std::uint64_t before = folder->generation();
    EXPECT_EQ(state_of(call("viewer_delete", json::object())), json(nullptr));
    EXPECT_EQ(folder->generation(), before + 1);
    EXPECT_EQ(state_of(call("viewer_state", json::object())), json(nullptr));
}

TEST_F(ViewerCommands, TheSchemeServesOnlyTheCurrentGeneration) {
    // Overwrites the one-byte file before it is loaded, to give the route a recognisable body.
    touch(img(2), "PNGBYTES");
    ASSERT_TRUE(folder->load(img(2)));
    FakePictures pictures;
    // Answers from the live list, so the refusal of an old generation comes from the list's own
    // entry lookup.
    pictures.viewer = [this](std::uint64_t gen, std::uint64_t index) {
        return folder->entry(gen, index);
    };
    const SchemeSources sources{.pictures = pictures};
    const std::uint64_t gen = folder->generation();
    const auto route = [](std::uint64_t g, int i) { return fmt::format("/viewer/{}/{}", g, i); };
    auto r = handle_app_protocol(sources, route(gen, 1), std::nullopt);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PNGBYTES");
    // The body does not start with a PNG signature, so this type cannot have been read from the
    // content.
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    // Five files have the indices 0 to 4, so 5 is out of range even in the current generation.
    EXPECT_EQ(handle_app_protocol(sources, route(gen, 5), std::nullopt).status, 404);
    // A delete makes the page's older address stale, also for entries that are still listed.
    (void)call("viewer_delete", json::object());
    // Index 0 is img1.png, which still exists and is still listed; the old generation alone causes
    // the 404.
    EXPECT_EQ(handle_app_protocol(sources, route(gen, 0), std::nullopt).status, 404);
    EXPECT_EQ(handle_app_protocol(sources, route(gen + 1, 0), std::nullopt).status, 200);
}

TEST_F(ViewerCommands, AFailedOpenIsWhatTheStateAnswersUntilAnOpenSucceeds) {
    open_viewer(f.app, img(1).string(), std::nullopt);
    open_viewer(f.app, (dir.path() / "gone.png").string(), std::nullopt);
    EXPECT_NE(f.new_log().find("viewer: cannot open " + (dir.path() / "gone.png").string() +
                               ": viewer.notFound"),
              std::string::npos);
    // The state answers the stored failure although the list of the first open is still loaded.
    EXPECT_EQ(call("viewer_state", json::object()), key("viewer.notFound"));
    // The earlier list can still be stepped through.
    EXPECT_EQ(state_of(call("viewer_go", json{{"delta", 1}}))["name"], "img2.png");
    // The file does not exist yet, and that is reported before its type. Once it is created, the
    // same path is refused as unsupported.
    EXPECT_EQ(call("viewer_open", json{{"path", (dir.path() / "x.txt").string()}}),
              key("viewer.notFound"));
    touch(dir.path() / "x.txt");
    EXPECT_EQ(call("viewer_open", json{{"path", (dir.path() / "x.txt").string()}}),
              key("viewer.unsupported"));
    // The last viewer_open failed with viewer.unsupported. That went to its caller and did not
    // become the stored failure.
    EXPECT_EQ(call("viewer_state", json::object()), key("viewer.notFound"));
    const json s = state_of(call("viewer_open", json{{"path", img(5).string()}}));
    EXPECT_EQ(s["index"], 4);
    // The successful open has cleared the stored failure, so the state is again the one just
    // returned.
    EXPECT_EQ(state_of(call("viewer_state", json::object())), s);
    EXPECT_EQ(title(), "img5.png — Zarvelle");
}

TEST_F(ViewerCommands, OneWindowThatTakesEachNewFile) {
    // The follow-up action is carried in the page address, which is set when the window is
    // created. The second open below has none, yet the address keeps it because the window is
    // reused.
    open_viewer(f.app, img(2).string(), "edit");
    auto w = f.app->window("viewer");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->page, "viewer.html?then=edit");
    EXPECT_EQ(w->title, "img2.png — Zarvelle");
    const auto windows = f.app->window_labels().size();
    open_viewer(f.app, img(4).string(), std::nullopt);
    EXPECT_EQ(f.app->window_labels().size(), windows);
    EXPECT_EQ(title(), "img4.png — Zarvelle");
    EXPECT_EQ(f.app->window("viewer")->page, "viewer.html?then=edit") << "reused, not reloaded";

    // notes.txt was not created, so here the type is judged by name alone, before the disk is
    // looked at. The refusal leaves img4.png current.
    EXPECT_EQ(call("viewer_launch", json{{"path", (dir.path() / "notes.txt").string()}}),
              key("viewer.unsupported"));
    EXPECT_EQ(state_of(call("viewer_state", json::object()))["name"], "img4.png");
    // A missing image is still handed to the window; its page then reads the failure, and the
    // title keeps the previous file.
    EXPECT_EQ(call("viewer_launch", json{{"path", (dir.path() / "missing.png").string()}}),
              shell::Outcome(shell::Answer(json())));
    EXPECT_EQ(call("viewer_state", json::object()), key("viewer.notFound"));
    EXPECT_EQ(title(), "img4.png — Zarvelle");
}

TEST_F(ViewerCommands, EditMakesANewCaptureAndOpensTheEditorOnIt) {
    // Three by two pixels at four bytes each, encoded below into a real PNG, so that the accepted
    // call has something to decode.
    core::Image image{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 0x7F)};
    const auto png = *core::encode_png(image.view(), true, 1);
    const std::string body(png.begin(), png.end());
    // The image has to arrive as the raw request body; one passed as a JSON argument is refused.
    EXPECT_EQ(call("viewer_edit", json{{"png", "x"}}), key("error.invalidImage"));
    EXPECT_EQ(call_raw("viewer_edit", raw("not a png")), key("error.invalidImage"));
    // Read after the two refused calls and before the accepted one, so it is the identifier the
    // new capture will get.
    const std::uint64_t next = app_state(f.app).next_capture_id.load();
    EXPECT_EQ(call_raw("viewer_edit", raw(body)), shell::Outcome(shell::Answer(json())));
    const auto capture = find_recent_capture(app_state(f.app), next);
    ASSERT_TRUE(capture);
    // The capture holds the received bytes unchanged, while width and height match the encoded
    // image.
    EXPECT_EQ(capture->png, png);
    EXPECT_EQ(capture->width, 3u);
    EXPECT_EQ(capture->height, 2u);
    EXPECT_EQ(capture->time, (platform::LocalTime{2026, 12, 15, 18, 30, 5, 250, 60}));
    // Nothing has been written to disk for the new capture, so it starts without a saved path.
    EXPECT_FALSE(capture->saved_path);
    const auto editor = f.app->window("editor");
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->page, fmt::format("editor.html?capture={}", next));
}

TEST_F(ViewerCommands, EditRefusesABodyAboveTheLimitBeforeDecoding) {
    // One byte over the limit is refused by size alone; exactly the limit goes on to decoding.
    std::string body(kMaxViewerEditBytes + 1, '\0');
    // Passes a copy, because the same body is used again one byte shorter.
    EXPECT_EQ(call_raw("viewer_edit", raw(body)), key("error.tooLarge"));
    body.pop_back();
    // Zero bytes are no PNG, so decoding is sure to fail. The change of key from error.tooLarge is
    // what shows that the size check let the body through.
    EXPECT_EQ(call_raw("viewer_edit", raw(std::move(body))), key("error.invalidImage"));
}

}  // namespace
}  // namespace zv::app
