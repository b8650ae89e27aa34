/*
 * Exercises whole-file replacement through a temporary that sits beside the target and is renamed
 * over it. The tests check the same two things again and again: the target holds one complete
 * content, and no temporary stays behind after a write that returns. Conditions that would disturb
 * the test process, such as dropped privileges, a file size limit or a kill, are set up in forked
 * children, whose exit codes or signals carry the result back. The concurrency and kill tests rely
 * on contents that name their own version, so the file read back can be checked without knowing
 * which write came last.
 */
#include "zv-core/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <latch>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Returns bare names, not paths, so a caller that removes one has to join it to the folder again.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(kAtomicTempSuffix)) names.push_back(name);
    }
    return names;
}

// The ASSERT returns from this helper only, not from the calling test, but it does keep error()
// from being read on a success.
void expect_io_error(const Status& s, std::errc code) {
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(s.error().io, std::make_error_code(code)) << s.error().io.message();
}

// Whole versions are recognisable: 8-byte words derived from the version and their place, with a
// size that differs between versions, so that a mix, a cut or a stale tail shows.
std::string make_content(std::uint64_t version) {
    // Sizes are multiples of 8, so the loop fills the buffer to its last byte. Version 9 gives
    // 524288 + 2 * 4096 = 532480 bytes.
    std::string out(524'288 + (version % 7) * 4096, '\0');
    for (std::size_t i = 0; i + sizeof version <= out.size(); i += sizeof version) {
        // The first word is the bare version, which whole_version reads back; the others mix in
        // the offset i, so a block moved to another place no longer matches.
        const std::uint64_t word = i == 0 ? version : (version * 0x9E3779B97F4A7C15ull) ^ i;
        std::memcpy(out.data() + i, &word, sizeof word);
    }
    return out;
}

// Takes the version from the first eight bytes, builds the content that version should have and
// compares all of it. Damage to the first word itself shows too, because the rest then belongs to
// another version.
std::optional<std::uint64_t> whole_version(const std::string& content) {
    std::uint64_t version = 0;
    if (content.size() < sizeof version) return std::nullopt;
    std::memcpy(&version, content.data(), sizeof version);
    if (content != make_content(version)) return std::nullopt;
    return version;
}

TEST(AtomicFile, WritesAndReplacesWholeContent) {
    struct Case {
        const char* name;
        std::optional<std::string> old_content;
        std::string content;
    };
    const Case kCases[] = {
        {"new_file", std::nullopt, "hello"},
        {"zero_bytes_new", std::nullopt, ""},
        {"zero_bytes_over_old", "old content", ""},
        {"longer_over_shorter", "ab", std::string(100'000, 'z')},
        {"shorter_over_longer", std::string(100'000, 'z'), "ab"},
        {"binary", std::nullopt, std::string("\0\x01\xff\n\r", 5)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        const fs::path target = dir.path() / "phone.json";
        if (c.old_content) put(target, *c.old_content);
        ASSERT_TRUE(write_file_atomic(target, c.content).has_value());
        EXPECT_TRUE(fs::is_regular_file(target));
        EXPECT_EQ(test::read_text(target), c.content);
        EXPECT_TRUE(temporaries_in(dir.path()).empty());
    }
}

TEST(AtomicFile, TakesBytesAsWellAsText) {
    test::ScratchDir dir;
    const std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G'};
    ASSERT_TRUE(write_file_atomic(dir.path() / "a.png", bytes).has_value());
    EXPECT_EQ(test::read_text(dir.path() / "a.png"), "\x89PNG");
}

TEST(AtomicFile, PathWithoutFolderIsWrittenInTheCurrentFolder) {
    test::ScratchDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    // The result is kept and the old folder restored before any ASSERT, since a failing ASSERT
    // leaves the test at once and the current folder is shared by the whole process.
    const Status s = write_file_atomic("plain.txt", "here");
    fs::current_path(before);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(test::read_text(dir.path() / "plain.txt"), "here");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(AtomicFile, TemporaryNameBesideTheTarget) {
    EXPECT_EQ(detail::atomic_temp_name("phone.json", 1234, 5, 0), ".phone.json.1234-5-0.zvtmp");
    // 3 * 2^64 + 7 does not fit 64 bits, so the expected 55340232221128654855 shows that the
    // nanosecond part is printed in full 128-bit width.
    const unsigned __int128 big = (static_cast<unsigned __int128>(3) << 64) + 7;
    EXPECT_EQ(detail::atomic_temp_name("a", 1, big, 18446744073709551615ull),
              ".a.1-55340232221128654855-18446744073709551615.zvtmp");
    EXPECT_EQ(detail::atomic_temp_name("", 9, 0, 2), "..9-0-2.zvtmp");
}

TEST(AtomicFile, TakenTemporaryNamesAreSkippedUpToSixteenTimes) {
    test::ScratchDir dir;
    const fs::path target = dir.path() / "out.bin";
    // With a fixed time and the same process id, the counter is the only part of the name that
    // changes, which lets the test predict the coming names.
    constexpr unsigned __int128 kNanos = 1'700'000'000'000'000'000;
    // Occupies the names for counters from, from + 1 and so on, `count` of them. It must run
    // directly before the write under test, because any other atomic write in this process could
    // move the counter.
    const auto block = [&](std::uint64_t from, std::uint64_t count) {
        for (std::uint64_t c = from; c < from + count; ++c) {
            put(dir.path() / detail::atomic_temp_name("out.bin", ::getpid(), kNanos, c), "x");
        }
    };

    // Three leftovers with the next names: the fourth attempt succeeds.
    block(detail::peek_atomic_counter(), 3);
    ASSERT_TRUE(detail::write_file_atomic_at(target, std::span<const std::uint8_t>(), kNanos));
    EXPECT_EQ(test::read_text(target), "");
    EXPECT_EQ(temporaries_in(dir.path()).size(), 3u);

    // The first attempt and all sixteen retries find their name taken: the creation error.
    put(target, "old");
    // The counter is read afresh, since the write above has already moved it past the first block.
    block(detail::peek_atomic_counter(), 1 + kAtomicCreateRetries);
    const std::string content = "new";
    const Status s = detail::write_file_atomic_at(
        target, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
        kNanos);
    expect_io_error(s, std::errc::file_exists);
    EXPECT_EQ(test::read_text(target), "old");
    // The 3 earlier leftovers and the 17 new ones are all still there: a name that was already
    // taken belongs to someone else and is not removed on failure.
    EXPECT_EQ(temporaries_in(dir.path()).size(), 3u + 1 + kAtomicCreateRetries);
}

// Runs `body` in a child process and gives its exit code (-1 when it did not exit normally).
template <typename Body>
int child_exit_code(Body body) {
    const pid_t pid = ::fork();
    // _Exit skips destructors and exit handlers, so the child neither deletes the parent's scratch
    // folder nor flushes copies of the parent's buffered output.
    if (pid == 0) std::_Exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AtomicFile, CleanFailuresLeaveTargetAndNoTemporary) {
    test::ScratchDir dir;
    const fs::path root = dir.path();

    // A folder stands where the file should be.
    const fs::path folder_target = root / "shot.png";
    fs::create_directory(folder_target);
    put(folder_target / "inside", "kept");
    expect_io_error(write_file_atomic(folder_target, "data"), std::errc::is_a_directory);
    EXPECT_EQ(test::read_text(folder_target / "inside"), "kept");
    EXPECT_TRUE(temporaries_in(root).empty());

    // The folder does not exist: the creation error, and nothing is created.
    expect_io_error(write_file_atomic(root / "missing" / "a.txt", "data"),
                    std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(root / "missing"));

    // The "folder" is a file.
    put(root / "plainfile", "p");
    expect_io_error(write_file_atomic(root / "plainfile" / "a.txt", "data"),
                    std::errc::not_a_directory);
    EXPECT_EQ(test::read_text(root / "plainfile"), "p");
}

TEST(AtomicFile, ReadOnlyFolderRefusesAndKeepsTheOldFile) {
    test::ScratchDir dir;
    const fs::path folder = dir.path() / "ro";
    fs::create_directory(folder);
    const fs::path target = folder / "phone.json";
    put(target, "old");
    // Others need execute permission on the scratch folder to reach `ro` once the child has become
    // an ordinary user; without it the refusal would come from the wrong folder.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::others_read | fs::perms::group_read);
    // Mode 0555 lets names be looked up and listed but not created, so the temporary itself cannot
    // be made.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec | fs::perms::group_read |
                                fs::perms::group_exec);
    const int code = child_exit_code([&] {
        // The superuser ignores folder permissions; the write is tried as an ordinary user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
        const Status s = write_file_atomic(target, "new");
        if (s.has_value()) return 1;
        return s.error().io == std::make_error_code(std::errc::permission_denied) ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_text(target), "old");
    EXPECT_TRUE(temporaries_in(folder).empty());
}

TEST(AtomicFile, FailedWriteRemovesTheTemporary) {
    test::ScratchDir dir;
    const fs::path target = dir.path() / "big.bin";
    put(target, "old");
    const int code = child_exit_code([&] {
        // Files may not grow beyond 4 KiB in this process: the write fails part-way.
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        // The default action of SIGXFSZ ends the process; with the signal ignored, a write past
        // the limit fails with EFBIG, which the code under test can report and clean up after.
        std::signal(SIGXFSZ, SIG_IGN);
        const Status s = write_file_atomic(target, std::string(65536, 'b'));
        if (s.has_value()) return 1;
        return s.error().io == std::make_error_code(std::errc::file_too_large) ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_text(target), "old");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(AtomicFile, ConcurrentWritersNeverMixContent) {
    constexpr int kThreads = 8;
    constexpr int kWritesEach = 6;
    test::ScratchDir dir;
    const fs::path target = dir.path() / "shared.bin";
    // Holds every thread until all eight are running, so that the writes overlap instead of
    // following one another.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kWritesEach; ++i) {
                // The version is unique for each write: thread 7 in its last pass writes 7 * 100 +
                // 5 = 705.
                if (!write_file_atomic(target, make_content(t * 100 + i))) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Which writer renames last is open, so the check asks for some whole version rather than a
    // particular one.
    EXPECT_TRUE(whole_version(test::read_text(target)).has_value());
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

// A writer killed at random moments, many times: whatever the moment, the target holds one whole
// version, the old one or a newer one, never a part or a mix.
TEST(AtomicFile, KilledWriterLeavesOldOrNewWhole) {
    constexpr int kRounds = 50;
    constexpr std::uint64_t kVersionsPerRound = 4;
    constexpr long kMaxKillDelayNs = 8'000'000;
    test::ScratchDir dir;
    const fs::path target = dir.path() / "capture.png";
    ASSERT_TRUE(write_file_atomic(target, make_content(0)).has_value());
    // The fixed seed repeats the sequence of delays, each below 8 ms, though where a kill lands
    // still depends on scheduling.
    std::mt19937_64 rng(0x5eed2024);
    std::uint64_t version = 0;
    int changed = 0;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The versions are made before the writer starts, so that the kill falls among writes.
        std::vector<std::string> versions;
        // Numbering goes on from the version last found in the target. If round one leaves version
        // 2, round two writes 3 to 6, so numbers never go backwards.
        for (std::uint64_t v = version + 1; v <= version + kVersionsPerRound; ++v) {
            versions.push_back(make_content(v));
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            const char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) std::_Exit(2);
            // The index climbs to the last version and stays there: 0, 1, 2, 3, 3, 3 and so on.
            // The child therefore keeps writing until it is killed and leaves the loop only
            // through a failed write.
            for (std::size_t i = 0;; i = std::min(i + 1, versions.size() - 1)) {
                if (!write_file_atomic(target, versions[i])) std::_Exit(1);
            }
        }
        ::close(ready[1]);
        char byte = 0;
        // Blocks until the child is about to start writing. The parent's copy of the write end has
        // to be closed first, or a child that died early would leave this read waiting instead of
        // returning 0.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // The moment of the kill is what is random here; nothing waits on the child's progress.
        const timespec delay{0, static_cast<long>(rng() % kMaxKillDelayNs)};
        ::nanosleep(&delay, nullptr);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that had already exited with 1 (write failed) or 2 (pipe failed) is not marked
        // as signalled, so a real failure is not mistaken for the kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);

        const auto now = whole_version(test::read_text(target));
        ASSERT_TRUE(now.has_value()) << "target is not one whole version";
        // The child writes its versions in ascending order, so an older number here would mean
        // that a finished replacement had been undone.
        ASSERT_GE(*now, version);
        if (*now != version) ++changed;
        version = *now;
        // A kill between creation and rename may leave a marked temporary; clear them away.
        for (const auto& name : temporaries_in(dir.path())) {
            ASSERT_EQ(name.front(), '.');
            fs::remove(dir.path() / name);
        }
    }
    // Recorded rather than asserted, because a kill may land before the first rename of a round
    // and leave the version unchanged.
    RecordProperty("rounds_with_new_content", changed);
}

}  // namespace
}  // namespace zv::core
