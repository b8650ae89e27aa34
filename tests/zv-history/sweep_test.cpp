// Image files without their row: the start-up sweep removes exactly the store's own files that no
// row names and that are older than the process, and a capture killed at any moment leaves
// nothing behind once the sweep has run.

#include "zv-history/sweep.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "tests/zv-history/history_fixture.h"
#include "zv-history/store.h"

namespace zv::history::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

void age(const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

SweepBasis basis(HistoryLibrary& lib) {
    auto r = sweep_basis(lib);
    EXPECT_TRUE(r);
    return r ? *r : SweepBasis{};
}

// The captures these tests record are dated 2023: the library has recorded the store since 2020.
class Sweep : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        know_store_since(1'600'000'000'000);
    }
    void know_store_since(std::int64_t ms) {
        sql("UPDATE meta SET value = '" + std::to_string(ms) +
            "' WHERE key = 'store_known_since_ms'");
    }
};

TEST_F(Sweep, RemovesOnlyOldStoreFilesNoRowNames) {
    const HistoryItem kept = record_at(1, 1'700'000'000'000, "2023-11-14 22:13:20");
    const fs::path day = folder() / "items" / "202311" / "20231114";
    struct Case {
        std::string name;
        int age_seconds;
        bool removed;
    };
    const Case kCases[] = {
        {"1700000000001_aaaaaaaaaaaa.png", 60, true},
        {"1700000000001_aaaaaaaaaaaa.thumb.png", 60, true},
        {"1700000000002_bbbbbbbbbbbb.png", -60, false},  // written after the process started
        {"notes.txt", 60, false},                        // not of the store's shape
    };
    for (const auto& c : kCases) {
        write_file(day / c.name, "x");
        age(day / c.name, c.age_seconds);
    }
    for (const auto& rel : {kept.file_rel, kept.thumb_rel}) age(folder() / rel, 60);
    // A link of the store's shape is not followed, and what it points at stays.
    write_file(dir.path() / "outside.png", "mine");
    fs::create_symlink(dir.path() / "outside.png", day / "1700000000003_cccccccccccc.png");

    const auto outcome =
        sweep_orphan_files(folder(), basis(*lib), Clock::now() - std::chrono::seconds(10));
    EXPECT_EQ(outcome.removed, 2u);
    EXPECT_FALSE(outcome.skipped);
    for (const auto& c : kCases) EXPECT_EQ(fs::exists(day / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::exists(folder() / kept.file_rel));
    EXPECT_TRUE(fs::exists(folder() / kept.thumb_rel));
    EXPECT_TRUE(fs::exists(dir.path() / "outside.png"));
}

// A database that names no file at all (emptied or replaced) never costs the user the images.
TEST_F(Sweep, EmptyDatabaseRemovesNothing) {
    const HistoryItem item = record_at(2, 1'700'000'000'000, "2023-11-14 22:13:20");
    sql("DELETE FROM captures");
    age(folder() / item.file_rel, 60);
    const auto outcome = sweep_orphan_files(folder(), basis(*lib), Clock::now());
    EXPECT_TRUE(outcome.skipped);
    EXPECT_EQ(outcome.orphans, 2u);
    EXPECT_TRUE(fs::exists(folder() / item.file_rel));
}

// A file without a row is removed only when its capture came after the database began to record
// the store: an image from before (a library folder given a new database) is never the database's
// own orphan, whatever else the rows name.
TEST_F(Sweep, KeepsFilesOfCapturesFromBeforeTheDatabaseKnewTheStore) {
    const HistoryItem kept = record_at(1, 1'700'000'500'000, "2023-11-14 22:13:20");
    age(folder() / kept.file_rel, 60);
    know_store_since(1'700'000'000'000);
    const fs::path day = folder() / "items" / "202311" / "20231114";
    struct Case {
        std::string name;
        bool removed;
    };
    const Case kCases[] = {
        {"1699999999999_aaaaaaaaaaaa.png", false},
        {"1699999999999_aaaaaaaaaaaa.thumb.png", false},
        {"1700000000000_bbbbbbbbbbbb.png", true},
        {"1700000000001_cccccccccccc.thumb.png", true},
        {"-5_dddddddddddd.png", false},
    };
    for (const auto& c : kCases) {
        write_file(day / c.name, "x");
        age(day / c.name, 60);
    }
    const auto outcome = sweep_orphan_files(folder(), basis(*lib), Clock::now());
    EXPECT_EQ(outcome.removed, 2u);
    EXPECT_EQ(outcome.earlier, 3u);
    for (const auto& c : kCases) EXPECT_EQ(fs::exists(day / c.name), !c.removed) << c.name;

    // Without a time the database can vouch for, nothing is removed.
    sql("DELETE FROM meta WHERE key = 'store_known_since_ms'");
    write_file(day / "1700000000002_eeeeeeeeeeee.png", "x");
    age(day / "1700000000002_eeeeeeeeeeee.png", 60);
    EXPECT_EQ(sweep_orphan_files(folder(), basis(*lib), Clock::now()).removed, 0u);
    EXPECT_TRUE(fs::exists(day / "1700000000002_eeeeeeeeeeee.png"));
}

// Captures recorded by a process killed at random moments, 200 times over: after each next start
// the sweep leaves no file without its row, every row's files exist, and the database is whole.
TEST_F(Sweep, KilledCapturesLeaveNoOrphanAfterTheSweep) {
    constexpr int kRounds = 200;
    constexpr long kMaxKillDelayNs = 3'000'000;
    record_at(0, 1'699'000'000'000, "2023-11-03 08:26:40");  // the library is not empty
    lib.reset();
    std::mt19937_64 rng(0x0DF1A);
    std::size_t removed = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto opened = open_library(dir.path() / "library");
            if (!opened) std::_Exit(1);
            for (std::uint32_t n = 0;; ++n) {
                const core::Image img = make_image(8, 6, round * 100'000u + n);
                const std::int64_t ms = 1'700'000'000'000 + round * 100'000 + n;
                if (!insert_capture(*opened, img.view(), png_of(img),
                                    capture_at(ms, "2023-11-14 22:13:20")))
                    std::_Exit(2);
            }
        }
        const timespec delay{0, static_cast<long>(rng() % kMaxKillDelayNs)};
        ::nanosleep(&delay, nullptr);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder failed with " << WEXITSTATUS(status);

        auto opened = open_library(dir.path() / "library");
        ASSERT_TRUE(opened) << display(opened.error());
        const SweepBasis known = basis(*opened);
        const auto& names = known.referenced;
        removed +=
            sweep_orphan_files(opened->folder(), known, Clock::now() + std::chrono::seconds(1))
                .removed;
        std::size_t files = 0;
        for (const auto& e : fs::recursive_directory_iterator(opened->folder() / "items")) {
            if (!e.is_regular_file()) continue;
            ++files;
            const auto rel = e.path().lexically_relative(opened->folder()).generic_string();
            ASSERT_TRUE(names.contains(rel)) << rel << " has no row";
        }
        ASSERT_EQ(files, names.size()) << "a row names a missing file";
        ASSERT_EQ(query_single_value(*opened,
                                     "SELECT count(*) FROM pragma_integrity_check "
                                     "WHERE integrity_check <> 'ok'")
                      .value(),
                  0);
    }
    RecordProperty("orphans_removed", static_cast<int>(removed));
}

}  // namespace
}  // namespace zv::history::test
