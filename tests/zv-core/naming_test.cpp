/*
 * Checks how file names are built from templates, made acceptable to Windows and POSIX, and
 * reserved on disk without overwriting, and how paths from outside are accepted or refused. The
 * text rules are tables of input and expected output that need no files. The reservation tests
 * work in scratch folders, where the file is created while its name is being chosen, so a name
 * once returned is already taken. Races, a file-size limit and folders that refuse new files cover
 * the paths on which a reservation or a write has to retry or fail.
 */
#include "zv-core/naming.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// The date and time parts differ from one another and are shorter than their padded form, so
// swapped tokens or missing zeros show up: the milliseconds 42 must appear as 042. The app is left
// unset.
NameContext sample_context() {
    NameContext c;
    c.mode = "region";
    c.width = 1920;
    c.height = 1080;
    c.time = {.date = {2024, 3, 5}, .hour = 7, .minute = 8, .second = 9, .millisecond = 42};
    return c;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Turns both outcomes into text, so a failed reservation shows its error message in the comparison
// instead of ending the test.
std::string file_name_of(const Result<ReservedFile>& r) {
    return r ? r->path.filename().string() : "error: " + r.error().text;
}

// ---- Templates -------------------------------------------------------------------------------

TEST(Naming, ExpandsTemplates) {
    struct Case {
        const char* name;
        const char* pattern;
        std::optional<std::string> app;
        std::uint16_t year;
        const char* expected;
    };
    // Tokens are replaced only in their exact letter case; unknown or unclosed ones stay as typed.
    // For {app} the last part of a path is taken, ".exe" or ".EXE" is removed and the first letter
    // is put in upper case, so "C:\Program Files\Tool\chrome.exe" gives "Chrome". One letter may
    // become two, as sharp s becomes "SS". A bare ".exe" leaves nothing and gives "App", while no
    // app at all gives "Screen".
    const Case kCases[] = {
        {"every time and size token",
         "Shot {yyyy}-{MM}-{dd} {HH}.{mm}.{ss}.{ms} {w}x{h}",
         {},
         2024,
         "Shot 2024-03-05 07.08.09.042 1920x1080"},
        {"default template",
         "Screenshot_{yyyy}{MM}{dd}_{HH}{mm}{ss}",
         {},
         2024,
         "Screenshot_20240305_070809"},
        {"two-digit year", "{yy}", {}, 2007, "07"},
        {"year padded to four digits", "{yyyy}", {}, 987, "0987"},
        {"other letter case stays", "{YYYY}", {}, 2024, "{YYYY}"},
        {"empty token stays", "a{}b", {}, 2024, "a{}b"},
        {"unknown token stays", "{foo}", {}, 2024, "{foo}"},
        {"unclosed brace stays", "a{b", {}, 2024, "a{b"},
        {"nested braces stay", "{{yyyy}}", {}, 2024, "{{yyyy}}"},
        {"mode inserted", "{mode}-{w}", {}, 2024, "region-1920"},
        {"no app gives Screen", "{app}", {}, 2024, "Screen"},
        {"bare .exe gives App", "{app}", ".exe", 2024, "App"},
        {"upper-case EXE removed", "{app}", "notepad.EXE", 2024, "Notepad"},
        {"mixed-case Exe kept", "{app}", "x.Exe", 2024, "X.Exe"},
        {"Windows path", "{app}", "C:\\Program Files\\Tool\\chrome.exe", 2024, "Chrome"},
        {"POSIX path", "{app}", "/usr/bin/firefox-esr", 2024, "Firefox-esr"},
        {"full Unicode upper case", "{app}",
         "\xC3\x9F"
         "bahn",
         2024, "SSbahn"},
        {"non-Latin first letter", "{app}", "\xCF\x89mega", 2024, "\xCE\xA9mega"},
        {"separators in values sanitised", "{app}", "a:b", 2024, "A_b"},
        {"empty expansion falls back", "{mode}", {}, 2024, "region"},
    };
    for (const Case& c : kCases) {
        // A fresh context for each case, because the app and the year are overwritten.
        NameContext ctx = sample_context();
        ctx.app = c.app;
        ctx.time.date.year = c.year;
        EXPECT_EQ(expand_file_name(c.pattern, ctx), c.expected) << c.name;
    }
    NameContext no_mode = sample_context();
    // With an empty mode the whole expansion is empty, and the fixed name takes its place.
    no_mode.mode.clear();
    EXPECT_EQ(expand_file_name("{mode}", no_mode), "Screenshot") << "nothing usable left";
}

TEST(Naming, SanitisesNames) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // Each forbidden or control character becomes one underscore, so nine of them give nine.
    // Windows device names get an underscore in front; they are recognised in either letter case
    // and by the part before the first dot, with blanks before that dot ignored, so "CON .old" is
    // caught. COM and LPT also count with the superscript digits one to three, but COM10 and
    // CONSOLE are ordinary names.
    const Case kCases[] = {
        {"separators", "a/b:c", "a_b_c"},
        {"every forbidden character", "\"*/:<>?\\|x", "_________x"},
        {"control characters",
         std::string("a\tb\x01"
                     "c",
                     5),
         "a_b_c"},
        {"DEL stays",
         "a\x7F"
         "b",
         "a\x7F"
         "b"},
        {"trailing dots and spaces", "name. . .", "name"},
        {"only dots", "....", "Screenshot"},
        {"empty", "", "Screenshot"},
        {"leading white space", "  lead", "lead"},
        {"leading Unicode space",
         "\xE3\x80\x80"
         "lead",
         "lead"},
        {"CON", "CON", "_CON"},
        {"con", "con", "_con"},
        {"Com1", "Com1", "_Com1"},
        {"CON before a spaced extension", "CON .old", "_CON .old"},
        {"con with extension", "con.old", "_con.old"},
        {"LPT9", "lpt9", "_lpt9"},
        {"COM with superscript one", "COM\xC2\xB9", "_COM\xC2\xB9"},
        {"COM with superscript two", "COM\xC2\xB2", "_COM\xC2\xB2"},
        {"COM with superscript three", "com\xC2\xB3.png", "_com\xC2\xB3.png"},
        {"LPT with superscript one", "LPT\xC2\xB9", "_LPT\xC2\xB9"},
        {"LPT with superscript two", "lpt\xC2\xB2", "_lpt\xC2\xB2"},
        {"LPT with superscript three", "LPT\xC2\xB3 .txt", "_LPT\xC2\xB3 .txt"},
        {"COM with superscript four stays", "COM\xE2\x81\xB4", "COM\xE2\x81\xB4"},
        {"LPT0", "LPT0", "_LPT0"},
        {"CONIN$", "conin$", "_conin$"},
        {"CONSOLE stays", "CONSOLE", "CONSOLE"},
        {"COM10 stays", "COM10", "COM10"},
        {"COM0", "COM0", "_COM0"},
        {"ill-formed UTF-8 replaced",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const Case& c : kCases) EXPECT_EQ(sanitize_file_name(c.input), c.expected) << c.name;
}

TEST(Naming, CutsLongNames) {
    // The first limit is 150 characters; a second one, in bytes, applies to names with longer
    // encodings.
    EXPECT_EQ(sanitize_file_name(std::string(200, 'a')), std::string(150, 'a'));
    // A cut that ends in dots or spaces loses them.
    EXPECT_EQ(sanitize_file_name(std::string(147, 'a') + " . x" + std::string(60, 'b')),
              std::string(147, 'a'));
    // Characters are counted, not bytes: 140 letters and 20 two-byte letters keep 150 characters.
    std::string greek;
    for (int i = 0; i < 20; ++i) greek += "\xCE\xB1";
    // 140 letters leave room for 10 of the 20 Greek ones, which are 20 bytes. The result has 160
    // bytes, so the byte limit plays no part.
    EXPECT_EQ(sanitize_file_name(std::string(140, 'a') + greek),
              std::string(140, 'a') + greek.substr(0, 20));
    // 150 two-byte letters are 300 bytes, more than a POSIX name holds: cut to 100 letters.
    std::string long_greek;
    for (int i = 0; i < 150; ++i) long_greek += "\xCE\xB1";
    // The limit is 200 bytes, which is 100 letters of two bytes each.
    EXPECT_EQ(sanitize_file_name(long_greek), long_greek.substr(0, 200));
    // Names of three-byte characters also stay within the POSIX byte limit of one name.
    std::string cjk;
    for (int i = 0; i < 150; ++i) cjk += "\xE5\xB1\x8F";
    // As many whole characters as the bytes allow: 66 of them, 198 bytes.
    const std::string cut = sanitize_file_name(cjk);
    // A 67th character would need 201 bytes, one more than allowed, and a character must not be
    // split, so two bytes stay unused.
    EXPECT_EQ(cut, cjk.substr(0, 198));
    // Four-byte characters fill the bytes exactly: 50 of them.
    std::string emoji;
    for (int i = 0; i < 80; ++i) emoji += "\xF0\x9F\x98\x80";
    // 50 * 4 = 200 bytes, so here the cut falls exactly on the limit.
    EXPECT_EQ(sanitize_file_name(emoji), emoji.substr(0, kMaxNameBytes));
    test::ScratchDir dir;
    // The byte limit for the stem leaves room for a conflict suffix and the extension below the
    // 255 bytes that common Linux file systems allow for a name: here 198 + 5 = 203.
    EXPECT_TRUE(unique_path(dir.path(), cjk, "webp", true, 42)) << "long name can be created";
}

TEST(Naming, PreviewName) {
    NameContext now = sample_context();
    // The preview takes only the time from this context. App, mode and size are fixed sample
    // values, so this mode must not appear in the result.
    now.mode = "ignored";
    EXPECT_EQ(preview_file_name("{app}_{mode}_{w}x{h}_{yyyy}", now),
              "Chrome_region_1280x720_2024.png");
}

// ---- Reserving files -------------------------------------------------------------------------

TEST(Naming, ConflictPolicies) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        bool timestamp;
        std::uint16_t ms;
        const char* extension;
        const char* expected;
    };
    // Without a timestamp the candidates are Shot, Shot_1, Shot_2 and so on. With one, Shot is
    // followed by Shot_007, the milliseconds in three digits, and then Shot_007_1. Dots in front
    // of the extension are dropped, and a name is taken only together with its extension.
    const Case kCases[] = {
        {"free name", {}, false, 0, "png", "Shot.png"},
        {"increment", {"Shot.png", "Shot_1.png"}, false, 0, "png", "Shot_2.png"},
        {"timestamp", {"Shot.png"}, true, 7, "png", "Shot_007.png"},
        {"timestamp taken too", {"Shot.png", "Shot_007.png"}, true, 7, "png", "Shot_007_1.png"},
        {"extension with dot", {}, false, 0, ".png", "Shot.png"},
        {"extension with dots", {"Shot.png"}, false, 0, "..png", "Shot_1.png"},
        {"other extension is free", {"Shot.png"}, false, 0, "jpg", "Shot.jpg"},
        {"dangling link counts as taken", {"@Shot.png"}, false, 0, "png", "Shot_1.png"},
    };
    for (const Case& c : kCases) {
        test::ScratchDir dir;
        for (const std::string& p : c.present) {
            // The mark stands for a symbolic link whose target does not exist. A check that
            // follows links would call that name free, although the folder already has an entry
            // with it.
            if (p.starts_with("@")) {
                fs::create_symlink(dir.path() / "missing", dir.path() / p.substr(1));
            } else {
                touch(dir.path() / p);
            }
        }
        auto r = unique_path(dir.path(), "Shot", c.extension, c.timestamp, c.ms);
        EXPECT_EQ(file_name_of(r), c.expected) << c.name;
        if (r) {
            // The result is an open file and not just a name, so no other program can take the
            // name between the choice and the first write.
            EXPECT_TRUE(r->file.is_open()) << c.name;
            EXPECT_EQ(r->path.parent_path(), dir.path()) << c.name;
        }
    }
}

TEST(Naming, ReservationNeverOverwrites) {
    test::ScratchDir dir;
    std::ofstream(dir.path() / "Shot.png") << "keep me";
    // The name is taken, so the reservation must move on to another one and leave the existing
    // file neither truncated nor replaced.
    auto r = unique_path(dir.path(), "Shot", "png", false, 0);
    ASSERT_TRUE(r);
    std::ifstream in(dir.path() / "Shot.png");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST(Naming, SanitisesStemAndCreatesFolders) {
    test::ScratchDir dir;
    const fs::path nested = dir.path() / "a" / "b";
    // The slash in the stem must not act as a folder separator, so it becomes an underscore like
    // the colon. "x_y_CON" as a whole is no device name and gets no underscore in front. Both
    // missing folders are created on the way.
    auto r = unique_path(nested, "x/y:CON", "png", false, 0);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->path, nested / "x_y_CON.png");
    EXPECT_TRUE(fs::exists(r->path));
}

TEST(Naming, FailsWhenFolderCannotBeCreated) {
    test::ScratchDir dir;
    // An ordinary file stands where a folder is needed, so creating "sub" below it must fail.
    touch(dir.path() / "file");
    auto r = unique_path(dir.path() / "file" / "sub", "Shot", "png", false, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Save);
    // The error begins with the folder that was asked for, not with the part of the path that was
    // in the way.
    EXPECT_TRUE(r.error().text.starts_with((dir.path() / "file" / "sub").string() + ": "))
        << r.error().text;
    // A result of 0 from rfind with start position 0 means that the text begins with this prefix.
    EXPECT_EQ(format_core_error(r.error()).rfind("could not save file: ", 0), 0u);
}

TEST(Naming, OtherErrorsStopTheSearch) {
    // The process file system has the folder but refuses every new file in it, even to root.
    auto r = unique_path("/proc", "Shot", "png", false, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Save);
    EXPECT_TRUE(r.error().text.starts_with("/proc: ")) << r.error().text;
}

TEST(Naming, GivesUpAfterTheLastCounter) {
    test::ScratchDir dir;
    touch(dir.path() / "S.png");
    // The last counter is included, so together with S.png every candidate name is taken and the
    // search has nothing left.
    for (unsigned n = 1; n <= kMaxConflictCounter; ++n) {
        touch(dir.path() / ("S_" + std::to_string(n) + ".png"));
    }
    auto r = unique_path(dir.path(), "S", "png", false, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "too many files with the same name");
}

TEST(Naming, SixteenThreadsRacingGetSixteenFiles) {
    constexpr int kThreads = 16;
    test::ScratchDir dir;
    std::latch start(kThreads);
    // Sized in advance, so each thread writes only its own element and no lock is needed.
    std::vector<std::string> names(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each writer fills its 64 bytes with its own number, which makes a mixture of two
            // writers visible later.
            const std::vector<std::uint8_t> bytes(64, static_cast<std::uint8_t>(i));
            auto r = write_unique_file(dir.path(), "Race", "png", bytes, false, 0);
            names[i] = r ? r->filename().string() : "error: " + r.error().text;
        });
    }
    for (auto& t : threads) t.join();
    const std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
    // The names must also be without gaps: Race.png and Race_1.png to Race_15.png. A thread that
    // loses the race for a name tries the next counter.
    std::set<std::string> expected{"Race.png"};
    for (int n = 1; n < kThreads; ++n) expected.insert("Race_" + std::to_string(n) + ".png");
    EXPECT_EQ(distinct, expected);
    // Every file holds exactly one writer's bytes.
    for (const std::string& name : names) {
        std::ifstream in(dir.path() / name, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        ASSERT_EQ(content.size(), 64u) << name;
        // Looks for a byte that differs from the first one; finding none means that the whole file
        // came from one writer.
        EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos) << name;
    }
}

TEST(Naming, WritesAndDeletesOnFailure) {
    test::ScratchDir dir;
    const std::vector<std::uint8_t> bytes(64, 7);
    auto ok = write_unique_file(dir.path(), "W", "bin", bytes, false, 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fs::file_size(*ok), 64u);

    // A file-size limit below the byte count makes the write fail part-way.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // As the limit is passed the system sends SIGXFSZ, which would end the test program; ignoring
    // it lets the write report an error.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The file can be created, but only 16 of its 64 bytes fit, so the failure comes after the
    // name has been reserved.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto failed = write_unique_file(dir.path(), "F", "bin", bytes, false, 0);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the signal handling belong to the whole process, so both are restored before
    // an assertion can leave the test.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CoreError::Kind::Save);
    // Once a file has been reserved, the error names that file and not just its folder.
    EXPECT_TRUE(failed.error().text.starts_with((dir.path() / "F.bin").string() + ": "))
        << failed.error().text;
    EXPECT_FALSE(fs::exists(dir.path() / "F.bin")) << "the failed file is deleted";
}

// ---- Path checks ----------------------------------------------------------------------------

TEST(Naming, CleanPaths) {
    struct Case {
        const char* name;
        std::string path;
        bool clean;
    };
    // A colon is accepted only after a drive letter. The system folders match as whole path parts,
    // so "/dev/zero" is refused but "/devices/x" is not. The control character U+0085 takes two
    // bytes in UTF-8, so the check has to look at decoded characters.
    const Case kCases[] = {
        {"plain", "/home/u/a/b", true},
        {"Windows form", "C:\\a\\b", true},
        {"empty", "", false},
        {"tab", "/a\tb", false},
        {"C1 control",
         "/a\xC2\x85"
         "b",
         false},
        {"DEL", "/a\x7F", false},
        {"device namespace", "\\\\?\\C:\\x", false},
        {"device namespace with slashes", "//./pipe/x", false},
        {"object namespace", "\\??\\C:\\x", false},
        {"stream colon", "C:\\a:stream", false},
        {"colon in POSIX path", "/a:b", false},
        {"devices", "/dev/zero", false},
        {"process files", "/proc/self/environ", false},
        {"kernel files", "/sys", false},
        {"a folder merely named like one", "/devices/x", true},
        {"ill-formed UTF-8", "/a\xFF", false},
    };
    for (const Case& c : kCases) EXPECT_EQ(is_clean_path(c.path), c.clean) << c.name;
}

TEST(Naming, CheckedLocalPaths) {
    // The second argument decides only whether network paths, those with two leading separators,
    // are accepted. A mixed pair such as "/\" counts as well, while relative and unclean paths are
    // refused with either value.
    EXPECT_EQ(checked_local_path("/home/u/x.png", false), "/home/u/x.png");
    EXPECT_EQ(checked_local_path("//server/share/x.png", false), std::nullopt);
    EXPECT_EQ(checked_local_path("//server/share/x.png", true), "//server/share/x.png");
    EXPECT_EQ(checked_local_path("/\\server/x.png", false), std::nullopt);
    EXPECT_EQ(checked_local_path("relative/x.png", false), std::nullopt);
    EXPECT_EQ(checked_local_path("relative/x.png", true), std::nullopt);
    EXPECT_EQ(checked_local_path("/a\tb.png", true), std::nullopt);
}

TEST(Naming, EnsuresExportPaths) {
    test::ScratchDir dir;
    const std::string d = dir.path().string();
    // These files make the plain candidates taken: b.pdf for "b", and both c.txt.pdf and
    // c.txt_1.pdf for "c.txt".
    touch(dir.path() / "a.PDF");
    touch(dir.path() / "b.pdf");
    touch(dir.path() / "c.txt.pdf");
    touch(dir.path() / "c.txt_1.pdf");
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> expected;
    };
    // A path that already ends in the extension, in either letter case, is returned as it is, even
    // if the file exists. Otherwise the extension is added and a counter avoids existing files, so
    // "b" becomes b_1.pdf and "c.txt" becomes c.txt_2.pdf. The name "..." is trimmed to nothing
    // and gets the fixed name. A path that is relative, unclean, or without a real file name gives
    // no result.
    const Case kCases[] = {
        {"matching extension kept even when present", d + "/a.PDF", d + "/a.PDF"},
        {"extension appended", d + "/b", d + "/b_1.pdf"},
        {"free name", d + "/new", d + "/new.pdf"},
        {"other extension kept in the name", d + "/report.txt", d + "/report.txt.pdf"},
        {"numbered after the kept name", d + "/c.txt", d + "/c.txt_2.pdf"},
        {"leading dot is no extension", d + "/.pdf", d + "/.pdf.pdf"},
        {"trailing dots and spaces removed", d + "/x. .", d + "/x.pdf"},
        {"dots only", d + "/...", d + "/Screenshot.pdf"},
        {"relative", "out/a.pdf", std::nullopt},
        {"no file name", d + "/", std::nullopt},
        {"parent reference", d + "/..", std::nullopt},
        {"unclean", d + "/a\x01.pdf", std::nullopt},
    };
    for (const Case& c : kCases) EXPECT_EQ(ensure_export_path(c.path, "pdf"), c.expected) << c.name;
}

}  // namespace
}  // namespace zv::core
