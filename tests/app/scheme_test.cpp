// The "zv" scheme's routes as a table: status, headers, origins and refusals, against fake
// sources and files in a temporary folder; and the bounded pool that answers the requests.

#include "app/scheme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <vector>

#include "tests/app/fake_pictures.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers are compared with these lists as whole vectors, so a missing header, an extra one or a
// different order fails the case.
const Headers kPngNoStore = {{"Content-Type", "image/png"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"Cache-Control", "no-store"}};
// A refusal carries neither a content type nor a cache rule. The exact comparison also shows when
// a refused route leaks headers of a successful one.
const Headers kNotFound = {{"X-Content-Type-Options", "nosniff"}};

// Binary mode keeps the bytes as given, which the size cases rely on. The stream closes on return,
// so the file is complete before a request reads it.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Gives the routes a small world in which only a few ids exist. The test framework builds a new
// fixture for each test, so a test may replace a source function, the viewer list or the size
// limit without affecting the others.
class SchemeRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the folder's name, so two tests of this fixture running at
        // once in separate processes neither share files nor delete each other's.
        dir = fs::temp_directory_path() /
              ("zv-scheme-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        write_file(dir / "5-thumb.png", "thumb5");
        write_file(dir / "5-image.png", "image5");
        // The upper-case extension makes the viewer route depend on lower-casing: this file must
        // come back as image/jpeg.
        write_file(dir / "photo.JFIF", "jfif");
        write_file(dir / ".png", "dotfirst");
        write_file(dir / "scan.tiff", "tiff");
        // 16 and 17 bytes lie on either side of the viewer's limit of 16, which is inclusive: the
        // first is served whole, the second gets a 404.
        write_file(dir / "limit.png", std::string(16, 'x'));
        write_file(dir / "over.png", std::string(17, 'x'));
        // A file's position here is the last number of its viewer path: /viewer/3/0 is photo.JFIF
        // and /viewer/3/4 is over.png. Index 5 is listed but never written, and index 6 is past
        // the end; both must give a 404.
        viewer_list = {dir / "photo.JFIF", dir / ".png",     dir / "scan.tiff",
                       dir / "limit.png",  dir / "over.png", dir / "missing.png"};

        // An empty optional is how a source says that it does not know the id, and the route turns
        // it into a 404. Ids 8 and 9 in the table take that path.
        pictures.captures = [](std::uint64_t id) -> std::optional<std::string> {
            if (id == 7) return "capture7";
            if (id == 11) return "capture11";
            return std::nullopt;
        };
        // Capture 11 is small: it has no card picture of its own.
        pictures.cards = [](std::uint64_t id) -> std::optional<std::string> {
            if (id == 7) return "card7";
            return std::nullopt;
        };
        // The flag, not the path, decides the type: recording 2 is asked for as /gif/2.gif but is
        // answered as image/png, while recording 1 goes out as image/gif.
        pictures.recordings = [](std::uint64_t id) -> std::optional<RecordingBytes> {
            if (id == 1) return RecordingBytes{false, "GIF89a"};
            if (id == 2) return RecordingBytes{true, "still"};
            return std::nullopt;
        };
        pictures.steps = [](std::uint64_t uid) -> std::optional<std::string> {
            if (uid == 3) return "step3";
            return std::nullopt;
        };
        // Both numbers must fit. An address made for another generation finds nothing, even if its
        // index is valid in the present list, so /viewer/4/0 is a 404 while /viewer/3/0 is served.
        pictures.viewer = [this](std::uint64_t gen, std::uint64_t i) -> std::optional<fs::path> {
            if (gen != generation || i >= viewer_list.size()) return std::nullopt;
            return viewer_list[i];
        };
        sources.max_viewer_file_bytes = 16;
        // Each lookup is noted before its result is chosen, so failed lookups are in the list too.
        // Paths whose id does not parse, such as /history/x/thumb.png, never get here and leave no
        // entry.
        pictures.history = [this](std::int64_t id,
                                  std::string_view name) -> zv::app::KeyResult<fs::path> {
            history_names.emplace_back(name);
            if (id == 5) return dir / (name == "thumb.png" ? "5-thumb.png" : "5-image.png");
            // Here the lookup succeeds but names a file that was never created, so the 404 has to
            // come from the failed read.
            if (id == 6) return dir / "removed-behind-our-back.png";
            // Also reached by /history/-5/thumb.png: history ids are signed, so -5 parses and is
            // refused by the lookup, not by the number parser.
            return zv::app::fail_key("history.notFound");
        };
        // Files named by the history must lie inside this folder to be served; the viewer's files
        // are not held to it.
        sources.library_dir = dir;
        sources.page_origins = {"http://127.0.0.1:4000"};
    }
    // Removing the tree deletes links themselves and does not follow them, so whatever a test
    // creates outside this folder it must remove itself.
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    std::vector<fs::path> viewer_list;
    std::uint64_t generation = 3;
    std::vector<std::string> history_names;
    FakePictures pictures;
    // Must stay below the pictures member, as members are initialised in order of declaration.
    // Functions assigned to pictures later take effect through this object, so it has to refer to
    // that same fake and not to a copy.
    SchemeSources sources{.pictures = pictures};
};

TEST_F(SchemeRoutes, EveryRouteAsATable) {
    const Headers gif = {{"Content-Type", "image/gif"},
                         {"X-Content-Type-Options", "nosniff"},
                         {"Cache-Control", "no-store"}};
    // Viewer answers put Cache-Control before the nosniff header, the reverse of kPngNoStore.
    // Since order counts in the comparison, the two cannot share one list.
    auto viewer = [](std::string type) {
        return Headers{{"Content-Type", std::move(type)},
                       {"Cache-Control", "no-store"},
                       {"X-Content-Type-Options", "nosniff"}};
    };
    struct Case {
        std::string path;
        int status;
        Headers headers;
        std::string body;
    };
    // Identifiers may have a plus sign or leading zeros, but suffixes must match exactly,
    // including case. 18446744073709551616 is one more than 64 bits hold and must be refused, not
    // wrapped to 0. Capture 11 has no card, so its card path falls back to the full capture;
    // capture 9 has neither and is a 404. The order of the history rows matters, because the names
    // they look up are compared as a sequence afterwards.
    const std::vector<Case> cases = {
        {"/capture/7.png", 200, kPngNoStore, "capture7"},
        {"/capture/+7.png", 200, kPngNoStore, "capture7"},
        {"/capture/007.png", 200, kPngNoStore, "capture7"},
        {"/capture/7.PNG", 404, kNotFound, ""},
        {"/capture/.png", 404, kNotFound, ""},
        {"/capture/+.png", 404, kNotFound, ""},
        {"/capture/-7.png", 404, kNotFound, ""},
        {"/capture/ 7.png", 404, kNotFound, ""},
        {"/capture/7", 404, kNotFound, ""},
        {"/capture/7/card.png", 200, kPngNoStore, "card7"},
        {"/capture/11/card.png", 200, kPngNoStore, "capture11"},
        {"/capture/9/card.png", 404, kNotFound, ""},
        {"/capture//card.png", 404, kNotFound, ""},
        {"/capture/7/CARD.png", 404, kNotFound, ""},
        {"/capture/7/card.png.png", 404, kNotFound, ""},
        {"/capture/8.png", 404, kNotFound, ""},
        {"/capture/18446744073709551616.png", 404, kNotFound, ""},
        {"/gif/1.gif", 200, gif, "GIF89a"},
        {"/gif/2.gif", 200, kPngNoStore, "still"},
        {"/gif/9.gif", 404, kNotFound, ""},
        {"/gif/.gif", 404, kNotFound, ""},
        {"/gif/1.png", 404, kNotFound, ""},
        {"/steps/3.png", 200, kPngNoStore, "step3"},
        {"/steps/4.png", 404, kNotFound, ""},
        {"/steps/.png", 404, kNotFound, ""},
        // History images are never cached: a deleted item must not come back from the cache.
        {"/history/5/thumb.png", 200, kPngNoStore, "thumb5"},
        {"/history/5/image.png", 200, kPngNoStore, "image5"},
        {"/history/5/other", 200, kPngNoStore, "image5"},
        {"/history/5/", 200, kPngNoStore, "image5"},
        {"/history/5/thumb.png/extra", 200, kPngNoStore, "thumb5"},
        {"/history/+5/thumb.png", 200, kPngNoStore, "thumb5"},
        {"/history/5", 404, kNotFound, ""},
        {"/history/x/thumb.png", 404, kNotFound, ""},
        {"/history/-5/thumb.png", 404, kNotFound, ""},
        {"/history/6/image.png", 404, kNotFound, ""},
        {"/history/", 404, kNotFound, ""},
        {"/viewer/3/0", 200, viewer("image/jpeg"), "jfif"},
        {"/viewer/3/0/x", 200, viewer("image/jpeg"), "jfif"},
        {"/viewer/3/1", 200, viewer("application/octet-stream"), "dotfirst"},
        {"/viewer/3/2", 200, viewer("application/octet-stream"), "tiff"},
        {"/viewer/3/3", 200, viewer("image/png"), std::string(16, 'x')},
        {"/viewer/3/4", 404, kNotFound, ""},
        {"/viewer/3/5", 404, kNotFound, ""},
        {"/viewer/3/6", 404, kNotFound, ""},
        {"/viewer/4/0", 404, kNotFound, ""},
        {"/viewer//0", 404, kNotFound, ""},
        {"/viewer/3", 404, kNotFound, ""},
        {"/viewer/3/", 404, kNotFound, ""},
        {"/", 404, kNotFound, ""},
        {"", 404, kNotFound, ""},
        {"/cap", 404, kNotFound, ""},
        {"/index.html", 404, kNotFound, ""},
        {"/../../etc/passwd", 404, kNotFound, ""},
    };
    for (const auto& c : cases) {
        // No origin is passed, so the expected lists need no cross-origin headers.
        const AppResponse r = handle_app_protocol(sources, c.path, std::nullopt);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.headers, c.headers) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
    // The history lookup is given the name segment as it was, possibly empty.
    EXPECT_EQ(history_names,
              (std::vector<std::string>{"thumb.png", "image.png", "other", "", "thumb.png",
                                        "thumb.png", "thumb.png", "image.png"}));
}

// What a history row or the viewer's list names is read only when it is a plain file: a link in
// the library cannot serve a file from elsewhere, and a FIFO or a device never stalls a worker.
TEST_F(SchemeRoutes, HostileFilesAreNotServed) {
    struct Case {
        const char* what;
        // Creates the entry inside the given folder where one is needed, and returns the path that
        // the history will name. The entries stay there after their case, and the viewer checks at
        // the end use some of them again.
        std::function<fs::path(const fs::path& dir)> make;
    };
    const Case kCases[] = {
        {"link to a file outside the library",
         [](const fs::path& d) {
             // A sibling of the test folder that starts with its name: outside the library, yet
             // unique to this test and easy to find again for removal.
             const auto outside = d.parent_path() / (d.filename().string() + "-secret");
             write_file(outside, "secret");
             fs::create_symlink(outside, d / "link.png");
             return d / "link.png";
         }},
        {"fifo",
         [](const fs::path& d) {
             ::mkfifo((d / "jam.png").c_str(), 0600);
             // Opening a FIFO for reading normally blocks until a writer appears, and none ever
             // does here. A route that simply opened the path would hang the test.
             return d / "jam.png";
         }},
        {"endless device", [](const fs::path&) { return fs::path("/dev/zero"); }},
        {"folder",
         [](const fs::path& d) {
             fs::create_directory(d / "dir.png");
             return d / "dir.png";
         }},
        {"file outside the library", [](const fs::path&) { return fs::path("/etc/hostname"); }},
        {"inside a linked folder",
         [](const fs::path& d) {
             // In this case the last component is a plain file and only its parent folder is a
             // link, so a check of the last component alone would serve it.
             const auto outside = d.parent_path() / (d.filename().string() + "-elsewhere");
             fs::create_directories(outside);
             write_file(outside / "a.png", "elsewhere");
             fs::create_directory_symlink(outside, d / "linked");
             return d / "linked" / "a.png";
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const fs::path target = c.make(dir);
        // Replaces the fixture's lookup, so the id and name in the request no longer matter. The
        // path is captured by value, because it belongs to one turn of the loop.
        pictures.history = [target](std::int64_t, std::string_view) { return target; };
        const AppResponse r = handle_app_protocol(sources, "/history/5/image.png", std::nullopt);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
    }
    // These targets lie beside the test folder, where TearDown does not reach. Once they are gone,
    // link.png points at nothing and has to be made again before the viewer can follow it.
    fs::remove_all(dir.parent_path() / (dir.filename().string() + "-elsewhere"));
    fs::remove(dir.parent_path() / (dir.filename().string() + "-secret"));
    // The viewer follows links (the user chose the folder) but refuses what is not a file.
    viewer_list = {"/dev/zero", dir / "jam.png", dir / "link.png"};
    sources.max_viewer_file_bytes = 1 << 20;
    EXPECT_EQ(handle_app_protocol(sources, "/viewer/3/0", std::nullopt).status, 404);
    EXPECT_EQ(handle_app_protocol(sources, "/viewer/3/1", std::nullopt).status, 404);
    write_file(dir / "real.png", "real");
    // A symlink cannot be created over an existing entry, even a dangling one, so the old link
    // goes first.
    fs::remove(dir / "link.png");
    fs::create_symlink(dir / "real.png", dir / "link.png");
    EXPECT_EQ(handle_app_protocol(sources, "/viewer/3/2", std::nullopt).body, "real");
}

// A route that throws answers that one request with an error; the workers go on.
TEST(SchemePool, AFailingRouteIsAnErrorAnswer) {
    FakePictures pictures;
    // Ownership is shared with the pool's requests, which may run after serve_app_request has
    // returned.
    auto sources = std::make_shared<SchemeSources>(SchemeSources{.pictures = pictures});
    pictures.captures = [](std::uint64_t id) -> std::optional<std::string> {
        if (id == 1) throw std::bad_alloc();
        return "ok";
    };
    // With one worker, the second request can be answered only if that worker survived the
    // exception thrown for the first.
    SchemePool pool(1, 10);
    for (const auto& [path, status] :
         {std::pair{"/capture/1.png", 500}, std::pair{"/capture/2.png", 200}}) {
        std::promise<AppResponse> answer;
        shell::SchemeRequest req;
        req.path = path;
        serve_app_request(pool, sources, req,
                          [&answer](AppResponse r) { answer.set_value(std::move(r)); });
        // Waiting here finishes each request before the next is sent, so the failure always comes
        // before the request that must succeed.
        EXPECT_EQ(answer.get_future().get().status, status) << path;
    }
}

TEST_F(SchemeRoutes, RoutesWithoutTheirSourceAnswerNotFound) {
    const FakePictures nothing;
    const SchemeSources none{.pictures = nothing};
    // With the fixture's own sources each of these paths is answered with 200, so a 404 here comes
    // from the missing sources and not from a malformed path.
    for (const char* path :
         {"/capture/7.png", "/gif/1.gif", "/steps/3.png", "/viewer/3/0", "/history/5/thumb.png"}) {
        const AppResponse r = handle_app_protocol(none, path, std::nullopt);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.headers, kNotFound) << path;
    }
}

TEST_F(SchemeRoutes, OnlyThePageOriginsAreEchoedAlsoOnNotFound) {
    struct Case {
        std::optional<std::string> origin;
        bool echoed;
    };
    // An origin must equal a listed one in full: another port or a trailing slash is enough to
    // refuse it. Line feeds and the delete character are refused as well.
    const std::vector<Case> cases = {
        {"http://127.0.0.1:4000", true},
        {std::nullopt, false},
        {"http://127.0.0.1:4001", false},
        {"https://example.com", false},
        {"http://127.0.0.1:4000/", false},
        {std::string("http://127.0.0.1:4000\n"), false},
        {std::string("http://127.0.0.1:4000\x7f"), false},
        {"null", false},
    };
    for (const auto& c : cases) {
        // The origin passes through two steps: filter_origin decides whether it is kept, and
        // handle_app_protocol then echoes what was kept.
        const auto kept = filter_origin(c.origin, sources.page_origins);
        EXPECT_EQ(kept.has_value(), c.echoed) << c.origin.value_or("<none>");
        // The first path exists and the second does not, so each origin is tried on a 200 and on a
        // 404.
        for (const char* path : {"/capture/7.png", "/capture/9.png"}) {
            const AppResponse r = handle_app_protocol(sources, path, kept);
            // For a refused origin the expected value is an empty optional: the header must be
            // absent, not present with an empty value.
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"),
                      c.echoed ? c.origin : std::optional<std::string>())
                << path;
            EXPECT_EQ(r.header("Vary"), c.echoed ? std::optional<std::string>("Origin")
                                                 : std::optional<std::string>())
                << path;
        }
    }
    // A tab is allowed inside a value; it still has to be one of the page origins.
    EXPECT_EQ(filter_origin(std::string("a\tb"), {"a\tb"}), std::optional<std::string>("a\tb"));
}

TEST(SchemeNumbers, ParsesDecimalIdentifiersOnly) {
    EXPECT_EQ(parse_route_u64("0"), 0u);
    // The largest unsigned 64-bit value; the same number plus one is among the refused texts
    // below.
    EXPECT_EQ(parse_route_u64("+18446744073709551615"), 18446744073709551615ull);
    // The lowest signed value has a magnitude one above the highest, so parsing the digits as a
    // positive signed number and then negating would overflow here.
    EXPECT_EQ(parse_route_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(parse_route_i64("+9223372036854775807"), INT64_MAX);
    for (const char* bad :
         {"", "+", "-", "-1", "1 ", "0x1", "18446744073709551616", "+-1", "1e3"}) {
        EXPECT_EQ(parse_route_u64(bad), std::nullopt) << bad;
    }
    // The two long numbers are each one step outside the signed range, at the upper and the lower
    // end. A single minus sign is fine here, unlike in the unsigned parser, but two signs in a row
    // are not.
    for (const char* bad :
         {"", "+", "-", "+-1", "-+1", "--1", "9223372036854775808", "-9223372036854775809", "1a"}) {
        EXPECT_EQ(parse_route_i64(bad), std::nullopt) << bad;
    }
}

TEST(SchemeMime, ByLowerCasedExtensionOfTheLastComponent) {
    // Only a dot inside the last component counts: dir.gif/a has no extension, and a leading dot
    // as in .png begins a name. With several dots the last one decides, so a.tar.png is a PNG.
    const std::map<std::string, std::string> cases = {
        {"a.png", "image/png"},
        {"a.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"dir.gif/a", "application/octet-stream"},
        {"a.Gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"a.avif", "image/avif"},
        {"a.bmp", "image/bmp"},
        {"a.ico", "image/x-icon"},
        {".png", "application/octet-stream"},
        {"..", "application/octet-stream"},
        {"a.tar.png", "image/png"},
        {"noext", "application/octet-stream"},
        {"a.", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_for_path(path), type) << path;
}

TEST(SchemePool, AnswersEveryRequestWithAFixedSetOfWorkers) {
    FakePictures pictures;
    auto sources = std::make_shared<SchemeSources>(SchemeSources{.pictures = pictures});
    pictures.captures = [](std::uint64_t id) -> std::optional<std::string> {
        return "c" + std::to_string(id);
    };
    // The queue has room for all 50 requests even if neither worker has taken one yet, so none can
    // be refused for lack of space.
    SchemePool pool(2, 100);
    EXPECT_EQ(pool.workers(), 2u);
    constexpr int kRequests = 50;
    // Sized once and never grown, so the promises stay in place while the responders hold a
    // reference to the vector.
    std::vector<std::promise<AppResponse>> answers(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        shell::SchemeRequest req;
        req.path = "/capture/" + std::to_string(i) + ".png";
        serve_app_request(pool, sources, req,
                          [&answers, i](AppResponse r) { answers[i].set_value(std::move(r)); });
    }
    for (int i = 0; i < kRequests; ++i) {
        // The body carries the id from the path, so an answer delivered to the wrong request shows
        // up as a wrong text.
        EXPECT_EQ(answers[i].get_future().get().body, "c" + std::to_string(i));
    }
}

TEST(SchemePool, AFullQueueIsAnsweredNotFoundAtOnce) {
    // One latch tells the test that the worker is inside the picture source; the other keeps it
    // there until the test lets go. This fixes the order of events without sleeping.
    std::latch started(1);
    std::latch release(1);
    FakePictures pictures;
    auto sources = std::make_shared<SchemeSources>(SchemeSources{.pictures = pictures});
    pictures.captures = [&](std::uint64_t id) -> std::optional<std::string> {
        // Only capture 1 blocks, so the queued request runs straight through once the worker is
        // free.
        if (id == 1) {
            started.count_down();
            release.wait();
        }
        return "ok";
    };
    sources->page_origins = {"http://o"};
    // One worker and one waiting place: request 1 occupies the worker, request 2 fills the queue,
    // and request 3 finds no room.
    SchemePool pool(1, 1);
    std::promise<AppResponse> busy, queued, refused;
    auto request = [](std::string path) {
        shell::SchemeRequest r;
        r.path = std::move(path);
        r.headers["origin"] = "http://o";
        return r;
    };
    serve_app_request(pool, sources, request("/capture/1.png"),
                      [&](AppResponse r) { busy.set_value(std::move(r)); });
    started.wait();  // the only worker is held; the next request waits in the queue
    serve_app_request(pool, sources, request("/capture/2.png"),
                      [&](AppResponse r) { queued.set_value(std::move(r)); });
    serve_app_request(pool, sources, request("/capture/3.png"),
                      [&](AppResponse r) { refused.set_value(std::move(r)); });
    // The worker is still held at this point, so this wait can end only if the refusal is given
    // without a worker.
    const AppResponse r = refused.get_future().get();
    EXPECT_EQ(r.status, 404);
    // The refusal still names the allowed origin, so the page can read the 404 instead of seeing a
    // blocked cross-origin answer.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::optional<std::string>("http://o"));
    // Has to come before the next two waits, since neither request can finish while the worker is
    // held.
    release.count_down();
    EXPECT_EQ(busy.get_future().get().status, 200);
    // The request that was waiting is answered normally, so refusing the third did not push it out
    // of the queue.
    EXPECT_EQ(queued.get_future().get().status, 200);
}

TEST(SchemeShellForm, ContentTypeMovesToItsOwnField) {
    // The content type must leave the header list when it moves to its field, while the remaining
    // headers keep their order.
    const auto ok = to_shell_response(image_png_response("x", false));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.content_type, "image/png");
    EXPECT_EQ(ok.headers,
              (Headers{{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}));
    EXPECT_EQ(ok.body, "x");
    const auto missing = to_shell_response(not_found_response());
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());
}

}  // namespace
}  // namespace zv::app
