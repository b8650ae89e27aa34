/*
 * Checks what load_config returns and what it does to the directory around the file. The tests
 * build a scratch directory, load, and then compare both the returned Config and the names and
 * bytes left on disk, because a correct return value alone would not show that a file was lost or
 * created. Several go on to call write_config, which has to fail while the user's file is still in
 * place and succeed once it has been moved aside. The log test runs in a forked child, and the
 * parent reads the log file only after that child has exited.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zv-core/config.h"
#include "zv-core/logger.h"

// Loading "config.json" at start: defaults for a missing or unusable file, corrupt files moved
// aside under the first free backup name, and the user's file never lost.

namespace zv::core {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    TempDir() {
        // mkdtemp overwrites the six X's in the buffer it is given, so the template has to be a
        // mutable string that ends with them.
        std::string tmpl = (fs::temp_directory_path() / "zv-config-load-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing. remove_all deletes symbolic
        // links themselves and does not follow them, so the link loops made below do not trouble
        // it.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Returns an empty string for a file that cannot be opened as well as for an empty one. Tests that
// must tell the two apart also check names_in or fs::exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the caller goes on to load it. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order; sorting lets callers compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ConfigLoad, MissingFileGivesTheDefaultsAndCreatesNothing) {
    TempDir dir;
    EXPECT_EQ(load_config(dir.path / "config.json"), default_config());
    EXPECT_EQ(load_config(dir.path / "no" / "such" / "config.json"), default_config());
    EXPECT_TRUE(names_in(dir.path).empty());
    // A link that leads nowhere is a missing file too.
    fs::create_symlink(dir.path / "gone.json", dir.path / "config.json");
    EXPECT_EQ(load_config(dir.path / "config.json"), default_config());
}

TEST(ConfigLoad, ValidDocumentIsReadAndRepaired) {
    TempDir dir;
    const fs::path path = dir.path / "config.json";
    const std::string text =
        R"({"version": 7, "general": {"theme": "neon", "language": "ko"}, "unknown": [1]})";
    write_file(path, text);
    // Only the language differs from a default Config: the version 7, the theme "neon" and the
    // unknown key leave no trace in the result, and none of them makes the file count as corrupt.
    Config expected;
    expected.general.language = "ko";
    EXPECT_EQ(load_config(path), expected);
    EXPECT_EQ(read_file(path), text);  // loading never writes the settings
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"config.json"});
}

TEST(ConfigLoad, UnreadableFileIsLeftAloneForTheWholeRun) {
    TempDir dir;
    fs::create_directory(dir.path / "elsewhere");
    write_file(dir.path / "elsewhere" / "keep", "x");
    struct Case {
        const char* name;
        fs::path target;  // what config.json links to
    };
    const Case kCases[] = {
        {"a folder of that name", dir.path / "elsewhere"},
        {"a loop of links", dir.path / "loop.json"},
    };
    for (const auto& c : kCases) {
        const fs::path path = dir.path / "config.json";
        // Both cases reuse one path. This removes the link of the previous round, not the folder
        // it points to; in the first round nothing is there and the call just returns false.
        fs::remove(path);
        fs::create_symlink(c.target, path);
        // Builds config.json -> loop.json -> config.json, which can never be resolved, so opening
        // it fails although an entry of that name exists.
        if (c.target.filename() == "loop.json") {
            fs::remove(c.target);
            fs::create_symlink(path, c.target);
        }
        EXPECT_EQ(load_config(path), default_config()) << c.name;
        EXPECT_TRUE(fs::is_symlink(path)) << c.name;
        // Saving over it later would lose the user's settings: refused, the link stays.
        auto saved = write_config(path, default_config());
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error().kind, CoreError::Kind::Config) << c.name;
        EXPECT_TRUE(fs::is_symlink(path)) << c.name;
    }
    EXPECT_EQ(read_file(dir.path / "elsewhere" / "keep"), "x");
}

TEST(ConfigLoad, CorruptFilesAreMovedAsideUnderTheirOwnName) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case kCases[] = {
        {"empty", ""},
        {"white space only", " \n\t "},
        {"byte-order mark", "\xef\xbb\xbf{}"},
        {"second document", "{} {}"},
        {"stray comma", "{},"},
        {"wrong type", R"({"general": null})"},
        {"cut short", R"({"general": {"theme": )"},
    };
    // A new directory for each case keeps number 0 free. The single expected name shows two things
    // at once: the bad file was renamed, and load_config wrote no new config.json in its place.
    for (const auto& c : kCases) {
        TempDir dir;
        const fs::path path = dir.path / "config.json";
        write_file(path, c.text);
        EXPECT_EQ(load_config(path), default_config()) << c.name;
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"config.json.corrupt-0"}) << c.name;
        EXPECT_EQ(read_file(dir.path / "config.json.corrupt-0"), c.text) << c.name;
        // The defaults can then be saved in the file's place.
        EXPECT_TRUE(write_config(path, default_config())) << c.name;
    }
}

TEST(ConfigLoad, TrailingWhiteSpaceIsNotCorruption) {
    TempDir dir;
    write_file(dir.path / "config.json", "{}\r\n \t\n");
    EXPECT_EQ(load_config(dir.path / "config.json"), default_config());
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"config.json"});
}

TEST(ConfigLoad, BackupTakesTheFirstFreeNumber) {
    TempDir dir;
    const fs::path path = dir.path / "config.json";
    // Numbers 0 to 4 are taken, so the first bad file gets 5. Once 2 is removed the next one gets
    // 2 and not 6: the search starts from the lowest number each time. With 0 to 7 all taken, the
    // third gets 8.
    for (int n = 0; n < 5; ++n)
        write_file(dir.path / fmt::format("config.json.corrupt-{}", n), "old");
    write_file(path, "bad 1");
    load_config(path);
    EXPECT_EQ(read_file(dir.path / "config.json.corrupt-5"), "bad 1");
    fs::remove(dir.path / "config.json.corrupt-2");
    write_file(path, "bad 2");
    load_config(path);
    EXPECT_EQ(read_file(dir.path / "config.json.corrupt-2"), "bad 2");
    EXPECT_EQ(read_file(dir.path / "config.json.corrupt-0"), "old");
    // Any entry of that name counts as taken, a folder or a dangling link included.
    fs::create_directory(dir.path / "config.json.corrupt-6");
    // fs::exists follows links and would report this name as free; a rename onto it would then
    // silently replace the link.
    fs::create_symlink(dir.path / "nowhere", dir.path / "config.json.corrupt-7");
    write_file(path, "bad 3");
    load_config(path);
    EXPECT_EQ(read_file(dir.path / "config.json.corrupt-8"), "bad 3");
}

TEST(ConfigLoad, WhenAllHundredAreTakenThePlainBackupIsReplaced) {
    TempDir dir;
    const fs::path path = dir.path / "config.json";
    for (int n = 0; n < kCorruptBackupSlots; ++n) {
        write_file(dir.path / fmt::format("config.json.corrupt-{}", n), "old");
    }
    write_file(dir.path / "config.json.corrupt", "older");
    write_file(path, "bad");
    EXPECT_EQ(load_config(path), default_config());
    EXPECT_EQ(read_file(dir.path / "config.json.corrupt"), "bad");
    EXPECT_FALSE(fs::exists(path));
    // Still "old": the fallback replaces the unnumbered backup and leaves the last numbered one as
    // it was.
    EXPECT_EQ(read_file(dir.path / "config.json.corrupt-99"), "old");
}

TEST(ConfigLoad, CorruptFileThatCannotBeMovedIsNeverOverwritten) {
    TempDir dir;
    const fs::path path = dir.path / "config.json";
    for (int n = 0; n < kCorruptBackupSlots; ++n) {
        write_file(dir.path / fmt::format("config.json.corrupt-{}", n), "old");
    }
    // The last backup name is a folder that is not empty: the rename aside fails.
    fs::create_directories(dir.path / "config.json.corrupt" / "inside");
    write_file(path, "{\"general\": damaged");
    EXPECT_EQ(load_config(path), default_config());
    EXPECT_EQ(read_file(path), "{\"general\": damaged");
    // The damaged text is still at config.json, the only copy there is, so saving the defaults
    // must fail rather than replace it.
    auto saved = write_config(path, default_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, CoreError::Kind::Config);
    EXPECT_EQ(read_file(path), "{\"general\": damaged");
}

TEST(ConfigLoad, OversizedFileIsMovedAsideWithoutBeingRead) {
    TempDir dir;
    const fs::path path = dir.path / "config.json";
    write_file(path, "{}");
    // Grows the two-byte file to 68,157,440 bytes; the added part reads as zeros.
    fs::resize_file(path, 65 * 1024 * 1024);  // sparse: cheap to make
    EXPECT_EQ(load_config(path), default_config());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(fs::file_size(dir.path / "config.json.corrupt-0"), 65u * 1024 * 1024);
}

// The two warnings, with their target; run in a child, where the process-wide log is installed.
TEST(ConfigLoad, WarningsNameTheCause) {
    TempDir dir;
    fs::create_directory(dir.path / "folder.json");
    write_file(dir.path / "bad.json", "{\"pins\": {\"restore\": 1}}\n");
    // The C++ literal puts the JSON escape \n in the file, so the parsed value holds a real line
    // break while the file itself stays on one line.
    write_file(dir.path / "evil.json", "{\"output\": {\"clipboard\": \"a\\nb\"}}");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        init_logger(dir.path / "logs");
        // A missing file logs nothing: four loads, but only three expected lines.
        load_config(dir.path / "missing.json");
        load_config(dir.path / "folder.json");
        load_config(dir.path / "bad.json");
        load_config(dir.path / "evil.json");
        // _Exit runs no destructors or exit handlers, so the log has to be flushed by hand first.
        // It also stops the child from deleting the TempDir that the parent still needs, and from
        // running the remaining tests.
        log_flush();
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> lines;
    std::istringstream log(read_file(dir.path / "logs" / "zarvelle.log"));
    // Drops everything up to the first space, which differs from run to run. If a line has no
    // space, npos + 1 wraps to 0 and the whole line is kept.
    for (std::string line; std::getline(log, line);)
        lines.push_back(line.substr(line.find(' ') + 1));
    // Columns count from 1: in bad.json the 1 is the 22nd character, and in evil.json the closing
    // quote of the value is the 31st.
    const std::vector<std::string> expected{
        "WARN  [zv_core::config] config read error (Is a directory); using defaults",
        "WARN  [zv_core::config] config parse error (invalid type: integer `1`, expected a "
        "boolean at line 1 column 22); backing up and using defaults",
        // The message quotes the file's text; a line break in it stays inside the one line.
        "WARN  [zv_core::config] config parse error (unknown variant `a\\nb`, expected one of "
        "`image`, `file`, `both`, `none` at line 1 column 31); backing up and using defaults",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace zv::core
