/*
 * Checks the log against real files: how a record is laid out, when the file is opened, rotated
 * and reopened, and how the process-wide log is installed. Most tests create a scratch folder,
 * build a Logger on a path in it with a fixed clock, write records and compare the file's text, so
 * the time stamp in the expected lines is a constant. Files are read while the logger is still
 * alive, so a record must be readable without closing the log. Installation and the terminate hook
 * change the whole process, so that test works in a forked child and the parent judges the wait
 * status and the log.
 */
#include "zv-core/logger.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-core/log_targets.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// The stream closes when the function returns, so the file already has its full size when the
// caller opens it.
void write_bytes(const fs::path& p, std::size_t size, char fill) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(size, fill);
}

// Returns the lines without their line feeds. After the loop, start is one past the last line
// feed: "a\nb\n" ends with start 4 and size 4, while "a\nb" ends with 2 against 3, which marks the
// test as failed but still returns "a". Empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
    return lines;
}

// The number is captured by value, so the clock stays usable after this function returns. A
// negative number gives a time before 1970.
Logger::WallClock fixed_clock(std::int64_t unix_ms) {
    return [unix_ms] { return system_clock::time_point(milliseconds(unix_ms)); };
}

TEST(Logger, LineFormatByteForByte) {
    struct Case {
        const char* name;
        std::uint64_t ms;
        LogLevel level;
        std::string_view target;
        std::string_view message;
        std::string_view line;
    };
    // The level name is padded to five characters and followed by one blank, so ERROR has one
    // blank before the bracket and WARN has two. An empty message still leaves the blank after the
    // target, and braces or percent signs in a message are plain text.
    const Case kCases[] = {
        {"error_fills_the_width", 1700000000123, LogLevel::Error, log_target::kApp, "boom",
         "1700000000123 ERROR [zarvelle_lib::app] boom\n"},
        {"warn_gets_one_blank", 5, LogLevel::Warn, log_target::kCoreConfig, "w",
         "5 WARN  [zv_core::config] w\n"},
        {"info_gets_one_blank", 1, LogLevel::Info, log_target::kAppPerf, "startup",
         "1 INFO  [zarvelle_lib::perf] startup\n"},
        {"debug", 0, LogLevel::Debug, "t", "d", "0 DEBUG [t] d\n"},
        {"trace", 0, LogLevel::Trace, "t", "", "0 TRACE [t] \n"},
        {"message_unchanged", 9, LogLevel::Info, "t", "a {} % \t b", "9 INFO  [t] a {} % \t b\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_log_line(c.ms, c.level, c.target, c.message), c.line);
    }
}

TEST(Logger, WritesLinesAndDropsBelowInfo) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / std::string(kLogFileName);
    Logger logger(path, fixed_clock(1700000000123));
    EXPECT_TRUE(logger.has_file());
    EXPECT_TRUE(logger.enabled(LogLevel::Info));
    // Info is the lowest level let through, so the Debug and Trace records below must leave no
    // trace between the three that are kept.
    EXPECT_FALSE(logger.enabled(LogLevel::Debug));

    logger.write(LogLevel::Info, log_target::kAppPerf, "startup: 12 ms");
    logger.write(LogLevel::Debug, log_target::kAppPerf, "dropped");
    logger.write(LogLevel::Trace, log_target::kAppPerf, "dropped");
    logger.write(LogLevel::Warn, log_target::kCoreConfig, "config parse error");
    logger.write(LogLevel::Error, log_target::kApp, "failed");
    logger.flush();
    EXPECT_EQ(test::read_text(path),
              "1700000000123 INFO  [zarvelle_lib::perf] startup: 12 ms\n"
              "1700000000123 WARN  [zv_core::config] config parse error\n"
              "1700000000123 ERROR [zarvelle_lib::app] failed\n");
}

// The stamp is unsigned, so a negative count has to be clamped: both -5000 ms and -1 ms become 0
// instead of wrapping round to a huge number.
TEST(Logger, ClockBefore1970WritesZero) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "zarvelle.log";
    Logger logger(path, fixed_clock(-5000));
    logger.write(LogLevel::Info, "t", "m");
    EXPECT_EQ(test::read_text(path), "0 INFO  [t] m\n");
    EXPECT_EQ(unix_millis(system_clock::time_point(milliseconds(-1))), 0u);
}

TEST(Logger, RotatesOnlyAboveTwoMiBOnOpening) {
    struct Case {
        const char* name;
        std::size_t size;
        bool rotated;
    };
    // The limit is 2 * 1024 * 1024 = 2,097,152 bytes, and only a size strictly above it moves the
    // file aside.
    const Case kCases[] = {
        {"exactly_two_mib_stays", 2'097'152, false},
        {"one_byte_more_moves_aside", 2'097'153, true},
        {"small_stays", 10, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        const fs::path path = dir.path() / "zarvelle.log";
        const fs::path old = dir.path() / "zarvelle.log.1";
        write_bytes(path, c.size, 'a');
        write_bytes(old, 3, 'o');  // an earlier rotated file, replaced by a rotation

        auto file = open_log_file(path);
        ASSERT_TRUE(file.has_value());
        // These two bytes show which file was opened. After a rotation they stand alone in a new
        // file; otherwise they are appended, so the 10-byte file grows to 12.
        ASSERT_TRUE(file->write_all("x\n"));
        if (c.rotated) {
            EXPECT_EQ(test::read_text(path), "x\n");
            // The size must be exactly that of the old log, which proves that the three bytes of
            // the earlier rotated file were replaced and not added to.
            EXPECT_EQ(fs::file_size(old), c.size);
        } else {
            EXPECT_EQ(fs::file_size(path), c.size + 2);
            EXPECT_EQ(test::read_text(old), "ooo");
        }
    }
}

TEST(Logger, GrowsPastTheLimitWhileOpen) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "zarvelle.log";
    // Exactly at the limit, so opening leaves the file in place and the first record takes it
    // over. The size is judged on opening only, so the second record must not rotate it either.
    write_bytes(path, kLogRotateBytes, 'a');
    Logger logger(path, fixed_clock(1));
    logger.write(LogLevel::Info, "t", "over the limit now");
    logger.write(LogLevel::Info, "t", "still the same file");
    EXPECT_FALSE(fs::exists(dir.path() / "zarvelle.log.1"));
    EXPECT_GT(fs::file_size(path), kLogRotateBytes);
}

TEST(Logger, RecordAfterDeletionCreatesTheFileAgain) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "zarvelle.log";
    Logger logger(path, fixed_clock(7));
    logger.write(LogLevel::Info, "t", "first");
    // On POSIX a removed file can still be written through an open descriptor, so without a look
    // at the path the next record would vanish with the nameless file.
    ASSERT_TRUE(fs::remove(path));
    logger.write(LogLevel::Info, "t", "second");
    EXPECT_EQ(test::read_text(path), "7 INFO  [t] second\n");

    // Moved away (as a second copy's rotation does): the next record starts a new file too.
    fs::rename(path, dir.path() / "moved.log");
    // A descriptor follows its file through a rename, so "third" would land in moved.log if the
    // logger did not notice that the path no longer leads to its open file.
    logger.write(LogLevel::Info, "t", "third");
    EXPECT_EQ(test::read_text(path), "7 INFO  [t] third\n");
    EXPECT_EQ(test::read_text(dir.path() / "moved.log"), "7 INFO  [t] second\n");
}

TEST(Logger, FailedWriteClosesAndNextRecordReopens) {
    test::ScratchDir dir;
    const fs::path path = dir.path() / "zarvelle.log";
    Logger logger(path, fixed_clock(3));
    ASSERT_TRUE(logger.has_file());
    // A full disk, as the file-size limit makes it: every write fails (EFBIG).
    struct rlimit before {};
    // The limit holds for the whole process, so the old values are kept to be put back after the
    // one failing record.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Going over the limit also raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write returns an error that the logger can handle.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = before;
    // Only the soft limit is lowered, since an unprivileged process could not raise a lowered hard
    // limit again.
    tiny.rlim_cur = 1;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    logger.write(LogLevel::Info, "t", "lost");
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    // The failure must close the file; the next record then has to open it again by itself.
    EXPECT_FALSE(logger.has_file());

    // Clears whatever the failed record left behind, which can be one byte under this limit, so
    // that the comparison below sees only the new record.
    fs::remove(path);
    logger.write(LogLevel::Info, "t", "kept");
    EXPECT_TRUE(logger.has_file());
    EXPECT_EQ(test::read_text(path), "3 INFO  [t] kept\n");
}

TEST(Logger, UnopenableFileDropsLinesUntilItCanBeOpenedAndSaysSoOnce) {
    test::ScratchDir dir;
    const fs::path folder = dir.path() / "logs";
    const fs::path path = folder / "zarvelle.log";
    // Declared before the logger, whose callback refers to it, so the list outlives the logger.
    std::vector<std::string> complaints;
    Logger logger(path, fixed_clock(4),
                  [&](const std::string& text) { complaints.push_back(text); });
    EXPECT_FALSE(logger.has_file());  // the folder does not exist yet
    logger.write(LogLevel::Error, "t", "lost");
    logger.write(LogLevel::Error, "t", "lost again");
    // Building the logger and losing two records gives one complaint in all, not one for each
    // attempt.
    ASSERT_EQ(complaints.size(), 1u);
    EXPECT_EQ(complaints[0], "zarvelle: the log " + path.string() +
                                 " cannot be written (No such file or directory); this run is "
                                 "not logged\n");
    fs::create_directory(folder);
    // Nobody tells the logger that the folder now exists: the record itself leads to another
    // attempt to open the file. The two lost records are not written later.
    logger.write(LogLevel::Error, "t", "kept");
    EXPECT_EQ(test::read_text(path), "4 ERROR [t] kept\n");
}

// What stands at the log's path must be a file of its own: a link is not followed (it could
// point into a file the user never meant to be written) and a FIFO does not block the program.
TEST(Logger, LinkOrFifoAtThePathIsRefused) {
    struct Case {
        const char* name;
        // Puts the obstacle at the log's path. It has to run before the Logger is built, because
        // the constructor already tries to open the file.
        std::function<void(const fs::path& path, const fs::path& dir)> make;
        const char* reason;
    };
    const Case kCases[] = {
        {"link to a file",
         [](const fs::path& path, const fs::path& dir) {
             std::ofstream(dir / "other.txt") << "untouched";
             fs::create_symlink(dir / "other.txt", path);
         },
         "it is a symbolic link"},
        {"fifo", [](const fs::path& path, const fs::path&) { ::mkfifo(path.c_str(), 0600); },
         "not a regular file"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        const fs::path path = dir.path() / "zarvelle.log";
        c.make(path, dir.path());
        std::vector<std::string> complaints;
        Logger logger(path, fixed_clock(5),
                      [&](const std::string& text) { complaints.push_back(text); });
        // Opening a FIFO for writing normally waits for a reader, and there is none here, so a
        // logger that did so would hang the test instead of failing it.
        logger.write(LogLevel::Error, "t", "not here");
        EXPECT_FALSE(logger.has_file());
        ASSERT_EQ(complaints.size(), 1u);
        EXPECT_NE(complaints[0].find(c.reason), std::string::npos) << complaints[0];
        // Only the link case creates this file. Its unchanged text proves that nothing was written
        // through the link.
        if (fs::exists(dir.path() / "other.txt")) {
            EXPECT_EQ(test::read_text(dir.path() / "other.txt"), "untouched");
        }
    }
}

TEST(Logger, EightThreadsNeverInterleaveWithinALine) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 400;
    test::ScratchDir dir;
    const fs::path path = dir.path() / "zarvelle.log";
    Logger logger(path, fixed_clock(42));
    const auto payload = [](int t, int i) {
        // Long lines, so that a torn write would show.
        return fmt::format("thread {} line {} {}", t, i, std::string(700 + (i % 37), 'a' + t));
    };

    // Holds the threads back until all eight have arrived, so that their writes really overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kLinesEach; ++i) {
                logger.write(LogLevel::Info, log_target::kAppState, payload(t, i));
            }
        });
    }
    for (auto& th : threads) th.join();

    // 8 * 400 = 3200 lines, all different because each holds its thread and line number. The order
    // between threads is left open, so a set is enough.
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesEach; ++i) {
            std::string line =
                format_log_line(42, LogLevel::Info, log_target::kAppState, payload(t, i));
            // lines_of() returns lines without the line feed, so it is dropped here too.
            line.pop_back();
            expected.insert(std::move(line));
        }
    }
    const auto lines = lines_of(test::read_text(path));
    ASSERT_EQ(lines.size(), expected.size());
    for (const auto& line : lines) {
        ASSERT_TRUE(expected.count(line)) << "torn line: " << line.substr(0, 80);
    }
    // Equal counts and known lines would still let one line appear twice in place of a lost one;
    // comparing the sets rules that out.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

TEST(Logger, OutsideTextStaysOnOneLine) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view escaped;
    };
    // Carriage return and line feed each become a backslash and a letter. Without that, the text
    // after the break in "forged_record" would stand in the log as a record of its own.
    const Case kCases[] = {
        {"plain", "C:/shots/a.png", "C:/shots/a.png"},
        {"lf", "a\nb", "a\\nb"},
        {"crlf", "a\r\nb", "a\\r\\nb"},
        {"forged_record", "x\n1 ERROR [zv_core::logger] forged",
         "x\\n1 ERROR [zv_core::logger] forged"},
        {"only_breaks", "\n\r", "\\n\\r"},
        {"empty", "", ""},
    };
    test::ScratchDir dir;
    const fs::path path = dir.path() / "zarvelle.log";
    Logger logger(path, fixed_clock(1));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_log_text(c.text), c.escaped);
        logger.write(LogLevel::Warn, "t", fmt::format("open {}: failed", escape_log_text(c.text)));
    }
    // One line for each case: a single break that got through would raise the count.
    EXPECT_EQ(lines_of(test::read_text(path)).size(), std::size(kCases));
}

// The installation and the panic hook are process-wide, so they run in a child process.
// The child reports through its exit status; the parent reads the log it left.
template <typename Body>
int run_in_child(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Keeps the panic and abort messages expected from the child out of the test output.
        std::freopen("/dev/null", "w", stderr);
        body();
        // Ends the child without exit handlers or static destructors and without flushing the
        // stdio buffers it inherited, which could print the parent's pending output twice.
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, so callers must take it apart with WIFSIGNALED, WEXITSTATUS and
    // WTERMSIG.
    return status;
}

TEST(Logger, InstalledOnceAndPanicsAreLogged) {
    test::ScratchDir dir;
    const fs::path first = dir.path() / "first";
    const fs::path second = dir.path() / "second";
    // Taken before the fork, so the parent knows the exact location the child logs.
    const auto site = std::source_location::current();
    const int status = run_in_child([&] {
        // A test assertion that failed in the child would not reach the parent, so each check has
        // its own exit code, from 10 to 14.
        if (log_enabled(LogLevel::Error)) std::_Exit(10);  // nothing installed yet: dropped
        log_error("t", "before installation");
        // Concurrent installers: exactly one folder becomes the log.
        std::vector<std::thread> installers;
        for (int i = 0; i < 4; ++i) {
            installers.emplace_back([&] { init_logger(first); });
        }
        for (auto& th : installers) th.join();
        // The log is already installed, so this call must change nothing; the parent checks that
        // the second folder was not even created.
        init_logger(second);
        if (!log_enabled(LogLevel::Info) || log_enabled(LogLevel::Debug)) std::_Exit(11);
        log_info(log_target::kApp, "launch {} (os {})", "0.4.9", "Linux");
        log_debug(log_target::kApp, "dropped {}", 1);

        // The guard catches the exception, logs it as a panic and returns false, so the child goes
        // on. The location is passed in so that the parent can predict the line.
        const bool finished = run_guarded(
            "zv-test", [] { throw std::runtime_error("bad\nthing"); }, site);
        if (finished) std::_Exit(12);
        std::thread([] { run_guarded("zv-worker", [] { throw 42; }); }).join();
        // A body that returns normally gives true and adds no line to the log.
        if (!run_guarded("zv-fine", [] {})) std::_Exit(13);

        // Nothing guards this one: the terminate hook logs it, then the default handling aborts.
        std::thread([] { throw std::logic_error("boom"); }).join();
        // Reached only if the uncaught exception did not end the process.
        std::_Exit(14);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_FALSE(fs::exists(second));

    const auto lines = lines_of(test::read_text(first / "zarvelle.log"));
    // The launch line, two guarded panics and one uncaught exception. The record from before the
    // installation and the Debug record must be missing.
    ASSERT_EQ(lines.size(), 4u);
    // The child logs with the real clock, so the stamp up to the first blank is cut off before
    // comparing.
    const auto rest = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
    EXPECT_EQ(rest(lines[0]), "INFO  [zarvelle_lib::app] launch 0.4.9 (os Linux)");

    EXPECT_EQ(rest(lines[1]), fmt::format("ERROR [zv_core::logger] panic: zv-test at {}:{}:{}"
                                          "\\nbad\\nthing",
                                          site.file_name(), site.line(), site.column()));

    // 44 is the length of the expected text. The location after it comes from the call inside the
    // child and is not compared.
    EXPECT_EQ(rest(lines[2]).substr(0, 44), "ERROR [zv_core::logger] panic: zv-worker at ");
    EXPECT_TRUE(lines[2].ends_with("\\nexception of unknown type"));
    EXPECT_EQ(rest(lines[3]), "ERROR [zv_core::logger] panic: uncaught exception\\nboom");
}

TEST(Logger, GuardLocationNamesTheEntryAndCallSite) {
    const auto site = std::source_location::current();
    EXPECT_EQ(guard_location("zv-save", site),
              fmt::format("zv-save at {}:{}:{}", site.file_name(), site.line(), site.column()));
    // A standard exception gives its what() text and a thrown string gives itself; a value of
    // another type, such as an int, gets a fixed text.
    EXPECT_EQ(exception_message(std::make_exception_ptr(std::runtime_error("why"))), "why");
    EXPECT_EQ(exception_message(std::make_exception_ptr(std::string("text"))), "text");
    EXPECT_EQ(exception_message(std::make_exception_ptr(7)), "exception of unknown type");
}

}  // namespace
}  // namespace zv::core
