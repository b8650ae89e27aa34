// The pin session on disk: the written form byte for byte, a save of 70 pins read back equal
// (64 kept), earlier images swept and other files left, a save stopped by an image it cannot
// write leaving the last session as it was, the strict reader's refusals, the
// record checks (names refused even when a file of that name exists, outside the folder too)
// and limits of a restore, FIFOs, devices, links and huge files in a session file's place, a
// stopped save's leftovers, and state normalisation.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "zv-core/logger.h"
#include "zv-core/pin.h"
#include "zv-core/png.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// Tests that run the pin session through its text form in memory and through real files on disk.
// PinSession values go out with write_pin_session and back with read_pin_session, while lists of
// PinSnapshot go through write_pin_session_files and load_pin_session. Folder supplies an empty
// directory named after the process and the running test, so it must be built inside a test, and
// two in one test may not be alive together. PinsInside nests a pins folder in one, for names that
// climb out. Files a reader could hang on are loaded in a forked child, which reports its pin
// count through a pipe.
struct Folder {
    fs::path path;
    Folder() {
        path = fs::temp_directory_path() /
               ("zv-pin-session-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run never reaches the destructor and a later process can get the same number,
        // so whatever stands under this name is removed before the folder is made.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
    void write(const std::string& name, std::string_view text) const {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before the next call looks at it.
        std::ofstream(path / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream f(path / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename());
        return out;
    }
};

// Builds an opaque picture that differs for each seed: blue holds seed * 3 modulo 256 in memory
// order's third byte, and since 3 is odd no two seeds share that value. A restore that mixes up
// two pins' images therefore fails the comparison even when their sizes agree.
Image pattern(std::uint32_t w, std::uint32_t h, std::uint8_t seed) {
    // Widening w before the multiplication keeps the byte count from wrapping in 32 bits.
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.pixel(x, y);
            p[0] = static_cast<std::uint8_t>(x * 7 + seed);
            p[1] = static_cast<std::uint8_t>(y * 13 + seed);
            p[2] = static_cast<std::uint8_t>(seed * 3);
            p[3] = 255;
        }
    return img;
}

// The ASSERT returns from this helper only, so after a failed encoding the calling test runs on
// without the file, already marked as failed.
void write_png(const Folder& f, const std::string& name, const Image& img) {
    const auto png = encode_png(img.view(), true);
    ASSERT_TRUE(png);
    std::ofstream(f.path / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
}

TEST(PinSessionFormat, WrittenFormIsExact) {
    PinSession s;
    s.version = 1;
    PinRecord r{"pin-5-00.png", -3, 40, {}};
    // The nearest float to 1.21 is about 1.2100000381, so the expected text below holds only if
    // the zoom is printed as a float and not widened to a double first.
    r.state.zoom = 1.21f;
    r.state.alpha = 204;
    r.state.orientation = {3, true, false};
    r.state.locked = true;
    r.state.click_through = true;  // never written as true
    s.pins.push_back(r);
    // The second record keeps its default state, which pins down two more things in the text:
    // defaults are written out in full, and a whole zoom is written as 1.0 rather than 1.
    s.pins.push_back(PinRecord{"pin-5-01.png", 0, 0, {}});
    const std::string expected = R"({
  "version": 1,
  "pins": [
    {
      "file": "pin-5-00.png",
      "x": -3,
      "y": 40,
      "state": {
        "zoom": 1.21,
        "alpha": 204,
        "orientation": {
          "quarterTurns": 3,
          "flipH": true,
          "flipV": false
        },
        "locked": true,
        "clickThrough": false
      }
    },
    {
      "file": "pin-5-01.png",
      "x": 0,
      "y": 0,
      "state": {
        "zoom": 1.0,
        "alpha": 255,
        "orientation": {
          "quarterTurns": 0,
          "flipH": false,
          "flipV": false
        },
        "locked": false,
        "clickThrough": false
      }
    }
  ]
})";
    EXPECT_EQ(write_pin_session(s), expected);
    auto back = read_pin_session(expected);
    ASSERT_TRUE(back);
    // The text holds false for this flag whatever the pin had, so the value read back can equal s
    // only after the flag is cleared here too.
    s.pins[0].state.click_through = false;
    EXPECT_EQ(*back, s);
}

TEST(PinSessionFormat, ZoomIsTheShortestFloatDecimal) {
    // 0.1 and 8.0 are the ends of the range that normalize_pin_state clamps to; the product and
    // 0.3333333 need more digits. The comparison is exact, so a decimal that reads back one float
    // step away fails.
    for (float z : {0.1f, 1.0f, 1.21f, 8.0f, 1.1f * 1.1f * 1.1f, 0.3333333f}) {
        PinSession s{1, {PinRecord{"pin-1-00.png", 0, 0, {}}}};
        s.pins[0].state.zoom = z;
        auto back = read_pin_session(write_pin_session(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->pins[0].state.zoom, z);
    }
}

// One broken value anywhere refuses the whole text, not just its record. The limits here are those
// of the types: alpha 300 and 256 quarter turns do not fit in 8 bits, and 3000000000 is above
// 2147483647. Values that fit but make no sense, such as alpha 0 or 6 quarter turns, pass the
// reader and are corrected during a restore.
TEST(PinSessionReader, RefusesWholeDocument) {
    // A complete, valid set of required fields, so that a row built on it is refused for the fault
    // it adds and not for a missing field.
    const std::string rec = R"("file": "pin-1-00.png", "x": 1, "y": 2)";
    struct Case {
        const char* name;
        std::string text;
    };
    // clang-format off
    const Case cases[] = {
        {"syntax error", "{\"pins\": [}"},
        {"trailing text", "{\"pins\": []} x"},
        {"duplicate known key", "{\"version\": 1, \"version\": 1}"},
        {"duplicate key in a record", "{\"pins\": [{" + rec + ", \"x\": 3}]}"},
        {"alpha too big", "{\"pins\": [{" + rec + ", \"state\": {\"alpha\": 300}}]}"},
        {"alpha as a float", "{\"pins\": [{" + rec + ", \"state\": {\"alpha\": 255.0}}]}"},
        {"alpha with a fraction", "{\"pins\": [{" + rec + ", \"state\": {\"alpha\": 1.5}}]}"},
        {"x beyond 32 bits", R"({"pins": [{"file": "pin-1-00.png", "x": 3000000000, "y": 2}]})"},
        {"zoom null", "{\"pins\": [{" + rec + ", \"state\": {\"zoom\": null}}]}"},
        {"missing file", R"({"pins": [{"x": 1, "y": 2}]})"},
        {"missing y", R"({"pins": [{"file": "pin-1-00.png", "x": 1}]})"},
        {"file not a string", R"({"pins": [{"file": 5, "x": 1, "y": 2}]})"},
        {"pins not an array", R"({"pins": {}})"},
        {"negative version", R"({"version": -1})"},
        {"flip as a number", "{\"pins\": [{" + rec +
                                 ", \"state\": {\"orientation\": {\"flipH\": 1}}}]}"},
        {"quarter turns 256", "{\"pins\": [{" + rec +
                                  ", \"state\": {\"orientation\": {\"quarterTurns\": 256}}}]}"},
        {"leading zero", R"({"version": 01})"},
        {"not an object", "[]"},
        {"empty", ""},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_FALSE(read_pin_session(c.text)) << c.name;
}

// What the strict reader still lets through: unknown keys at each level, an integer where zoom is
// a float, and white space after the document. Absent fields take defaults, so alpha becomes 255,
// and an absent version becomes 0.
TEST(PinSessionReader, AcceptsDefaultsUnknownKeysAndAnyVersion) {
    auto s = read_pin_session(
        R"({"extra": [1, {"a": null}], "version": 7, "pins": [{"file": "pin-1-00.png", "x": 1,
            "y": 2, "other": true, "state": {"zoom": 3, "clickThrough": true, "x": "x"}}]} )");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, 7u);
    ASSERT_EQ(s->pins.size(), 1u);
    EXPECT_EQ(s->pins[0].state.zoom, 3.0f);
    // The reader reports the flag as the text has it; it is load_pin_session that turns it off, as
    // the tests on files show.
    EXPECT_TRUE(s->pins[0].state.click_through);
    EXPECT_EQ(s->pins[0].state.alpha, 255);
    auto empty = read_pin_session("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->version, 0u);
    EXPECT_TRUE(empty->pins.empty());
}

TEST(PinSessionFiles, SeventyPinsSaveSixtyFourAndReadBackEqual) {
    Folder f;
    f.write("notes.txt", "keep");
    f.write("pin-a.jpg", "keep");
    f.write("pin-1-00.png", "old session");
    std::vector<PinSnapshot> pins;
    for (int i = 0; i < 70; ++i) {
        // Every state set here is already in normal form, or the comparison after the load would
        // fail: zoom runs from 0.5 to 2.25 in exact quarters, alpha from 26 (the lowest allowed)
        // to 95, turns stay below 4, and the two flips are never set together. The width changes
        // with i, so swapped images would also differ in size.
        PinSnapshot p{pattern(5 + i % 3, 4, static_cast<std::uint8_t>(i)), i * 10, -i, {}};
        p.state.zoom = 0.5f + 0.25f * static_cast<float>(i % 8);
        p.state.alpha = static_cast<std::uint8_t>(26 + i);
        p.state.orientation = {static_cast<std::uint8_t>(i % 4), i % 5 == 0, false};
        p.state.locked = i % 2 == 0;
        p.state.click_through = i % 3 == 0;
        pins.push_back(std::move(p));
    }
    // The number becomes part of each image name, which keeps the new images from overwriting
    // those of an earlier session while that one is still the valid one.
    ASSERT_TRUE(write_pin_session_files(f.path, pins, 1700000000123));
    const auto names = f.names();
    EXPECT_TRUE(names.contains("pin-1700000000123-00.png"));
    EXPECT_TRUE(names.contains("pin-1700000000123-63.png"));
    EXPECT_FALSE(names.contains("pin-1700000000123-64.png"));
    EXPECT_FALSE(names.contains("pin-1-00.png")) << "the earlier session's image is swept";
    // Each kept name misses the image pattern in its own way: notes.txt has neither the prefix nor
    // the ending, and pin-a.jpg has the prefix without .png.
    for (const char* kept : {"notes.txt", "pin-a.jpg"}) EXPECT_TRUE(names.contains(kept));
    EXPECT_FALSE(names.contains("pins.json.tmp")) << "the new document took its place";

    const auto loaded = load_pin_session(f.path);
    ASSERT_EQ(loaded.size(), 64u);
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        // Loaded pins keep the saved order, so index i compares directly and the six pins left out
        // are the last ones, 64 to 69.
        PinSnapshot want = pins[i];
        want.state.click_through = false;  // every pin comes back clickable
        EXPECT_EQ(loaded[i], want) << i;
    }
}

TEST(PinSessionFiles, AnImageThatCannotBeWrittenStopsTheSaveAndKeepsTheLastSession) {
    Folder f;
    f.write("pins.json", "the last session");
    f.write("pin-1-00.png", "the last session's image");
    // The third image's name is taken by a folder, so writing that image fails.
    fs::create_directories(f.path / "pin-1700000000123-02.png");
    std::vector<PinSnapshot> pins;
    // Four pins put one image after the blocked third, so the checks can tell a save that stops at
    // index 2 from one that skips it and goes on to index 3.
    for (std::uint8_t i = 0; i < 4; ++i) pins.push_back(PinSnapshot{pattern(3, 3, i), i, 0, {}});
    EXPECT_FALSE(write_pin_session_files(f.path, pins, 1700000000123));
    // Images are written before the document is replaced, and old images are swept last. With that
    // order a failure at any image leaves pins.json and the files it names usable; sweeping
    // earlier would leave a document pointing at nothing.
    EXPECT_EQ(f.read("pins.json"), "the last session") << "the document is untouched";
    const auto names = f.names();
    EXPECT_TRUE(names.contains("pin-1-00.png")) << "the images it names stay";
    EXPECT_TRUE(names.contains("pin-1700000000123-00.png")) << "images written so far stay";
    EXPECT_TRUE(names.contains("pin-1700000000123-01.png"));
    EXPECT_FALSE(names.contains("pin-1700000000123-03.png")) << "the save stops at the failure";
    EXPECT_FALSE(names.contains("pins.json.tmp"));
}

TEST(PinSessionFiles, ClearRemovesOnlyTheSession) {
    Folder f;
    for (const char* n : {"pins.json", "pin-1-00.png", "pin-x.png", "notes.txt", "pins.json.tmp"})
        f.write(n, "x");
    clear_pin_session(f.path);
    // pin-x.png goes too, so the sweep matches on the prefix and ending and does not ask for
    // digits. The temporary document is left here; sweep_pin_session_leftovers is the call that
    // removes it.
    EXPECT_EQ(f.names(), (std::set<std::string>{"notes.txt", "pins.json.tmp"}));
    clear_pin_session(f.path / "missing");  // no folder: nothing happens
}

// Names a record may not use, each with a real PNG under that name, so that only the name keeps
// it out: "../" reaches the folder's parent, "/" a subfolder, and a backslash is an ordinary
// character of a file name here. Each part of the rule is alone in refusing one of the rows.
struct BadName {
    const char* why;
    // Two layers of escaping apply: four backslashes in this source are two in the JSON text,
    // which the reader turns into the single one that the name on disk has.
    const char* file;  // as written in pins.json (JSON escapes)
    fs::path where;    // the file that name would read, below the pins folder
};
// Rows that test one part of the rule pass the others: "pin-..png" has the right prefix and ending
// and falls to its two dots alone, and "pin-a/b.png" falls to its slash alone.
const BadName kBadNames[] = {
    {"outside the folder", "../outside.png", "../outside.png"},
    {"no pin- prefix", "outside.png", "outside.png"},
    {"not .png", "pin-1.jpg", "pin-1.jpg"},
    {"two dots", "pin-..png", "pin-..png"},
    {"a slash", "pin-a/b.png", "pin-a/b.png"},
    {"a subfolder", "sub/pin-1.png", "sub/pin-1.png"},
    {"a backslash", "pin-a\\\\b.png", "pin-a\\b.png"},
};

// A pins folder inside a private one, so that "../" stays in the test's own folder, with a real
// PNG under every bad name.
struct PinsInside {
    // Must stay declared before path, whose initialiser reads outer.path. Its destructor also
    // removes the picture that "../outside.png" puts beside the pins folder.
    Folder outer;
    fs::path path = outer.path / "pins";
    PinsInside() {
        // The pins folder has to exist before the loop, because "../outside.png" is resolved by
        // going through it.
        fs::create_directories(path);
        for (const BadName& b : kBadNames) {
            // Makes the folders "sub" and "pin-a" for the rows with a slash in their names; for
            // plain names the parent is the pins folder, which is already there.
            fs::create_directories((path / b.where).parent_path());
            png(b.where, pattern(4, 4, 9));
        }
    }
    void png(const fs::path& name, const Image& img) const {
        const auto bytes = encode_png(img.view(), true);
        ASSERT_TRUE(bytes);
        std::ofstream(path / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()),
                   static_cast<std::streamsize>(bytes->size()));
    }
    void write(const std::string& name, std::string_view text) const {
        std::ofstream(path / name, std::ios::binary) << text;
    }
};

TEST(PinSessionFiles, NamesOutsideTheRuleAreNotRestoredEvenWhenTheirFilesExist) {
    PinsInside f;
    f.png("pin-1-00.png", pattern(3, 2, 1));
    for (const BadName& b : kBadNames) {
        SCOPED_TRACE(b.why);
        // Without the file the record would be dropped for a missing image, and the row would pass
        // without testing the name rule.
        ASSERT_TRUE(fs::exists(f.path / b.where));
        // The bad record comes first with x 1 and the good one second with x 2, so the x of the
        // single loaded pin tells which record survived, and that a refusal does not end the loop
        // over the records.
        f.write("pins.json", fmt::format(R"({{"pins": [{{"file": "{}", "x": 1, "y": 0}},
            {{"file": "pin-1-00.png", "x": 2, "y": 0}}]}})",
                                         b.file));
        const auto loaded = load_pin_session(f.path);
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_EQ(loaded[0].x, 2);
        EXPECT_EQ(loaded[0].image, pattern(3, 2, 1));
    }
}

TEST(PinSessionFiles, RestoreSkipsBadRecordsAndKeepsTheRest) {
    PinsInside f;
    f.png("pin-1-00.png", pattern(3, 2, 1));
    f.png("pin-1-01.png", pattern(2, 2, 2));
    f.write("pin-1-02.png", "not a png");
    std::string recs;
    for (const BadName& b : kBadNames)
        recs += fmt::format(R"({{"file": "{}", "x": 0, "y": 0}},)", b.file);
    // These two names satisfy the rule, so they reach the later steps: one has no file behind it,
    // the other has a file that does not decode.
    for (const char* bad : {"pin-missing.png", "pin-1-02.png"})
        recs += fmt::format(R"({{"file": "{}", "x": 0, "y": 0}},)", bad);
    f.write("pins.json",
            "{\"pins\": [" + recs +
                R"({"file": "pin-1-00.png", "x": 5, "y": 6, "state": {"zoom": 20, "alpha": 0,
                "orientation": {"quarterTurns": 1, "flipH": true, "flipV": true}}},
                {"file": "pin-1-01.png", "x": 7, "y": 8, "state": {"zoom": 0,
                "orientation": {"quarterTurns": 6}}}]})");
    const auto before = std::filesystem::file_size(f.path / "pins.json");
    const auto loaded = load_pin_session(f.path);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].image, pattern(3, 2, 1));
    EXPECT_EQ(loaded[0].x, 5);
    // Odd values are corrected and the pin is kept: zoom 20 becomes 8, and alpha 0 becomes 26, so
    // a restored pin is never fully invisible.
    EXPECT_EQ(loaded[0].state.zoom, 8.0f);
    EXPECT_EQ(loaded[0].state.alpha, 26);
    // Flipping both ways equals a half turn, so one quarter turn with both flips becomes 1 + 2 = 3
    // turns with none.
    EXPECT_EQ(loaded[0].state.orientation, (PinOrientation{3, false, false}));
    EXPECT_EQ(loaded[1].state.zoom, 0.1f);
    // Turns count modulo 4, so 6 becomes 2.
    EXPECT_EQ(loaded[1].state.orientation.quarter_turns, 2);
    EXPECT_EQ(std::filesystem::file_size(f.path / "pins.json"), before) << "restore keeps the file";
}

TEST(PinSessionFiles, OnlyTheFirst64RecordsAreLookedAt) {
    Folder f;
    write_png(f, "pin-1-00.png", pattern(2, 2, 1));
    std::string recs;
    // The name is valid but has no file. These 64 records restore nothing yet still use up the
    // limit, so the good record at position 65 is not reached.
    for (int i = 0; i < 64; ++i) recs += R"({"file": "pin-none.png", "x": 0, "y": 0},)";
    f.write("pins.json", "{\"pins\": [" + recs + R"({"file": "pin-1-00.png", "x": 0, "y": 0}]})");
    EXPECT_TRUE(load_pin_session(f.path).empty());
}

TEST(PinSessionFiles, RestoredPixelsAreCappedInTotal) {
    Folder f;
    write_png(f, "pin-1-00.png", pattern(10, 10, 1));  // 100 pixels
    write_png(f, "pin-1-01.png", pattern(5, 5, 2));    // 25 pixels
    f.write("pins.json", R"({"pins": [{"file": "pin-1-00.png", "x": 0, "y": 0},
        {"file": "pin-1-00.png", "x": 1, "y": 0}, {"file": "pin-1-01.png", "x": 2, "y": 0},
        {"file": "pin-1-00.png", "x": 3, "y": 0}]})");
    // A cap of 230 pixels: the second 100 fits, the third 100 would pass it, the 25 still fit.
    const auto loaded = load_pin_session(f.path, 230);
    // The running total goes 100, 200, 225, and the last record would bring it to 325, above 230.
    // Pixels count per record, so naming the same file again costs its full size again.
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].x, 0);
    EXPECT_EQ(loaded[1].x, 1);
    EXPECT_EQ(loaded[2].x, 2);
    // The total has to be above the bound for one pin, or a pin of the largest allowed size could
    // not be restored even alone.
    EXPECT_GT(kMaxSessionTotalPixels, kMaxSessionPinPixels);
}

TEST(PinSessionFiles, UnreadableDocumentRestoresNothing) {
    Folder f;
    write_png(f, "pin-1-00.png", pattern(2, 2, 1));
    // The record and its image are both good, so only the trailing text can be what empties the
    // result.
    f.write("pins.json", R"({"pins": [{"file": "pin-1-00.png", "x": 0, "y": 0}]} trailing)");
    EXPECT_TRUE(load_pin_session(f.path).empty());
    EXPECT_TRUE(load_pin_session(f.path / "none").empty());
}

// What stands in the place of a session file: each is refused without blocking or reading on,
// and the rest of the session still comes back. Each load runs in a child process with a bounded
// address space, so a reader that blocks or reads without end fails the row instead of hanging
// or exhausting the machine.
struct Planted {
    const char* why;
    const char* where;  // "pins.json" or the first pin's image
    // Called with the full path after the other files are in place; the name must still be free,
    // since mkfifo and create_symlink fail on an existing one.
    std::function<void(const fs::path&)> plant;
};

// The number of pins the child restored, or -1 when it did not finish within a generous bound.
int pins_restored_in_child(const fs::path& folder) {
    int fds[2];
    if (::pipe(fds) != 0) return -2;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Set after the fork, so the 1 GiB limit binds the child and leaves the test process as it
        // was.
        const rlimit cap{1u << 30, 1u << 30};
        ::setrlimit(RLIMIT_AS, &cap);
        // One byte is enough, as a load returns at most 64 pins.
        const auto n = static_cast<unsigned char>(load_pin_session(folder).size());
        (void)!::write(fds[1], &n, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now. If the child dies without an answer, the
    // pipe then has no writer left, poll wakes at once and the read returns 0 bytes, which leaves
    // the result at -1 instead of waiting out the 60 seconds.
    pollfd p{fds[0], POLLIN, 0};
    int restored = -1;
    if (::poll(&p, 1, 60'000) == 1) {
        unsigned char n = 0;
        if (::read(fds[0], &n, 1) == 1) restored = n;
    }
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return restored;
}

TEST(PinSessionFiles, AFifoADeviceOrALinkInAFilesPlaceIsRefusedAtOnce) {
    const std::vector<Planted> rows = {
        {"a FIFO", "pins.json", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", "pins.json",
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"a FIFO", "pin-1-00.png",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to /dev/zero", "pin-1-00.png",
         [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"the zero device itself", "pins.json",
         [](const fs::path& p) {
             // Character device 1, 5 is /dev/zero on Linux. Making a device node normally needs
             // privileges, so an ordinary user's run tests a link to it instead.
             if (::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) {
                 fs::create_symlink("/dev/zero", p);  // without the right to make devices
             }
         }},
        {"a file past the size bound", "pin-1-00.png",
         [](const fs::path& p) {
             std::ofstream(p).close();
             // Growing an empty file sets its size without writing the content, so the row gets
             // one byte past the bound without producing that much data.
             fs::resize_file(p, kMaxSessionImageBytes + 1);
         }},
    };
    const std::string session = R"({"pins": [{"file": "pin-1-00.png", "x": 0, "y": 0},
        {"file": "pin-1-01.png", "x": 1, "y": 0}]})";
    for (const Planted& row : rows) {
        SCOPED_TRACE(std::string(row.why) + " as " + row.where);
        Folder f;
        if (std::string_view(row.where) != "pins.json") f.write("pins.json", session);
        if (std::string_view(row.where) != "pin-1-00.png") {
            write_png(f, "pin-1-00.png", pattern(2, 2, 1));
        }
        write_png(f, "pin-1-01.png", pattern(3, 2, 2));
        row.plant(f.path / row.where);
        // A planted document leaves nothing to read records from, so 0 pins; a planted first image
        // costs that pin alone, and the second still comes back. A blocked or killed child gives
        // -1 and matches neither.
        const int want = std::string_view(row.where) == "pins.json" ? 0 : 1;
        EXPECT_EQ(pins_restored_in_child(f.path), want);
    }
}

TEST(PinSessionFiles, AStoppedSavesLeftoversAreSweptAndTheSessionStays) {
    {
        Folder f;
        f.write("pins.json", R"({"pins": [{"file": "pin-1-00.png", "x": 0, "y": 0}]})");
        write_png(f, "pin-1-00.png", pattern(2, 2, 1));
        f.write("pins.json.tmp", R"({"pins": [{"file": "pin-2-00.png", "x": 0,)");
        write_png(f, "pin-2-00.png", pattern(2, 2, 2));
        f.write("notes.txt", "keep");
        // With a pins.json present only the temporary document is removed; even the image that no
        // record names is left alone.
        sweep_pin_session_leftovers(f.path);
        // The stopped save's image stays until a save that completes sweeps it: only the
        // document tells which images are the session's.
        EXPECT_EQ(f.names(), (std::set<std::string>{"pins.json", "pin-1-00.png", "pin-2-00.png",
                                                    "notes.txt"}));
        EXPECT_EQ(load_pin_session(f.path).size(), 1u);
    }
    {
        Folder f;  // a first save or a clear stopped before the document took its name
        write_png(f, "pin-2-00.png", pattern(2, 2, 2));
        f.write("pins.json.tmp", "{");
        f.write("pin-a.jpg", "keep");
        // With no pins.json no image can belong to a session, so pin-2-00.png is removed along
        // with the temporary document.
        sweep_pin_session_leftovers(f.path);
        EXPECT_EQ(f.names(), (std::set<std::string>{"pin-a.jpg"}));
    }
    sweep_pin_session_leftovers(fs::temp_directory_path() / "zv-no-such-pins-folder");
}

TEST(PinSessionNames, Table) {
    EXPECT_EQ(pin_image_name(1700000000123, 7), "pin-1700000000123-07.png");
    // A negative time is written as 0, so the name never gets a second minus sign after the
    // prefix.
    EXPECT_EQ(pin_image_name(-5, 63), "pin-0-63.png");
    EXPECT_EQ(pins_folder_of("/d/app/library"), fs::path("/d/app/pins"));
    // A trailing slash makes the last path component empty, and the plain parent would then be the
    // library folder itself; the result must still be its sibling.
    EXPECT_EQ(pins_folder_of("/d/app/library/"), fs::path("/d/app/pins"));
}

TEST(PinStateNormalize, Table) {
    struct Case {
        PinState in;
        PinState out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Clamping alone would not handle the last two zooms: NaN compares false with both bounds, and
    // infinity would end at 8. Both become 1.0 instead. The second row shows that locked and
    // click-through pass unchanged, so turning click-through off is left to the writer and the
    // loader.
    const Case cases[] = {
        {{20.0f, 255, {}, false, false}, {8.0f, 255, {}, false, false}},
        {{-1.0f, 0, {}, true, true}, {0.1f, 26, {}, true, true}},
        {{nan, 100, {6, false, true}, false, false}, {1.0f, 100, {2, false, true}, false, false}},
        {{inf, 100, {1, true, true}, false, false}, {1.0f, 100, {3, false, false}, false, false}},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_pin_state(c.in), c.out);
}

}  // namespace
}  // namespace zv::core
