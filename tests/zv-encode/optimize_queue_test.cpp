/*
 * Checks the background step that shrinks a saved PNG in place. A job carries the path and the
 * bytes as saved; PngOptimiser puts jobs into a bounded OptimiseQueue, and its worker runs them
 * one after another. The work on one file is done by optimise_saved_file, which the tests also
 * call directly to change the file before or during the run. The bytes and the last-write time of
 * the file decide whether it may still be replaced, so most tests save with the fixed time
 * kSavedTime and compare it afterwards.
 */
#include "zv-encode/optimize_queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include "tests/zv-encode/encode_test_support.h"
#include "zv-core/png.h"
#include "zv-encode/optimize.h"

namespace zv::encode {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Kind = OptimiseOutcome::Kind;

Bytes loose_png() {
    return core::encode_png(test::test_picture(120, 80, false).view(), true).value();
}

// A fixed last-write time in the past, so a kept time is told from a fresh one.
constexpr struct timespec kSavedTime = {1'700'000'000, 123'456'789};

void set_mtime(const fs::path& p, struct timespec t) {
    // The first entry is the access time, which UTIME_OMIT leaves as it is.
    const struct timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct timespec mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
}

// Nanoseconds count too, so a time restored to whole seconds only would be noticed.
bool same_time(struct timespec a, struct timespec b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::size_t files_in(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

PngOptimiseJob saved_job(const test::ScratchDir& dir, const Bytes& bytes,
                         const char* name = "Shot.png") {
    const fs::path path = dir.write(name, bytes);
    // The time has to be set after the write, since writing the file gives it a fresh one. The job
    // then holds the same bytes as the file, which is the state right after a save.
    set_mtime(path, kSavedTime);
    return PngOptimiseJob{path, bytes, false};
}

TEST(OptimiseQueue, BoundedAndNonBlocking) {
    OptimiseQueue q;
    for (std::size_t i = 0; i < kOptimiseQueueCapacity; ++i)
        EXPECT_TRUE(q.try_push({fmt::format("/f{}", i), {}, false}));
    EXPECT_FALSE(q.try_push({"/full", {}, false}));
    EXPECT_EQ(q.size(), kOptimiseQueueCapacity);
    // Taking one job out frees exactly one slot, which the next push fills again.
    EXPECT_EQ(q.pop()->path, "/f0") << "first in, first out";
    EXPECT_TRUE(q.try_push({"/again", {}, false}));
    q.close();
    EXPECT_FALSE(q.try_push({"/closed", {}, false}));
    // One job was taken and one added, so the count is back at the capacity. The empty answer of
    // pop, once the queue is closed and drained, is what ends the loop.
    std::size_t drained = 0;
    while (q.pop()) ++drained;
    EXPECT_EQ(drained, kOptimiseQueueCapacity) << "waiting jobs are still handed out after closing";
}

TEST(OptimiseQueue, OneInProgressAndEightWaiting) {
    // The promises and the counter are declared before the optimiser because its worker uses them
    // by reference: locals are destroyed in reverse order, so they outlive it.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> runs{0};
    PngOptimiser optimiser([&](const PngOptimiseJob&) {
        // Only the first run signals and waits. A second set_value on the same promise would
        // throw, and the later jobs have to run through for shut_down to finish.
        if (runs.fetch_add(1) == 0) {
            started.set_value();
            released.wait();
        }
        return OptimiseOutcome{Kind::NothingToGain, 0, 0, {}};
    });
    ASSERT_TRUE(optimiser.running());
    EXPECT_TRUE(optimiser.submit({"/busy.png", {}, false}));
    // Without this wait the first job could still be in the queue and take a slot, and one of the
    // submits below would be refused.
    started.get_future().wait();  // the worker holds the first job
    for (std::size_t i = 0; i < kOptimiseQueueCapacity; ++i) {
        EXPECT_TRUE(optimiser.submit({fmt::format("/wait{}.png", i), {}, false}));
    }
    EXPECT_FALSE(optimiser.submit({"/dropped.png", {}, false})) << "the tenth file stays as saved";
    // The release has to come before shut_down, which waits for the worker while the worker waits
    // for the release.
    release.set_value();
    optimiser.shut_down();
    // The refused job is missing from the count: one held by the worker plus a full queue.
    EXPECT_EQ(runs.load(), 1 + static_cast<int>(kOptimiseQueueCapacity));
}

TEST(OptimiseQueue, TemporaryName) {
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(optimise_temp_path("/pics/Shot 1.png"),
              fs::path("/pics/.Shot 1.png." + pid + ".zvopt"));
    // With an empty file name the leading dot and the dot before the process id stand side by
    // side, hence the two dots.
    EXPECT_EQ(optimise_temp_path("/pics/"), fs::path("/pics/.." + pid + ".zvopt"));
}

TEST(OptimiseQueue, ReplacesWithSmallerFileKeepingItsTime) {
    test::ScratchDir dir;
    const Bytes saved = loose_png();
    const PngOptimiseJob job = saved_job(dir, saved);
    const OptimiseOutcome o = optimise_saved_file(job);
    ASSERT_EQ(o.kind, Kind::Optimised);
    EXPECT_EQ(o.size_before, saved.size());
    EXPECT_LT(o.size_after, o.size_before);
    const Bytes now = test::read_bytes(job.path);
    EXPECT_EQ(now.size(), o.size_after);
    // Equal pixels are checked apart from the size, as a smaller file alone could also be a
    // damaged one.
    EXPECT_EQ(core::decode_png(now, kMaxOptimiseVerifyPixels)->data,
              core::decode_png(saved, kMaxOptimiseVerifyPixels)->data);
    EXPECT_TRUE(same_time(mtime_of(job.path), kSavedTime));
    EXPECT_EQ(files_in(dir.path()), 1u) << "no temporary file left";
    EXPECT_EQ(test::run_command("pngcheck -q " + test::quote(job.path)).status, 0);
}

TEST(OptimiseQueue, LeavesChangedFilesAlone) {
    const Bytes saved = loose_png();
    // Changes are made at two moments, because a file can be altered while its job waits or while
    // the optimiser is at work. An empty function means no change at that moment.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> before;  // after the save, before the worker
        std::function<void(const fs::path&)> during;  // while the optimiser runs
        Kind expected;
    };
    const Bytes other = core::encode_png(test::test_picture(120, 80, true).view(), true).value();
    const Case kCases[] = {
        {"overwritten before",
         [&](const fs::path& p) {
             std::ofstream(p, std::ios::binary)
                 .write(reinterpret_cast<const char*>(other.data()),
                        static_cast<std::streamsize>(other.size()));
         },
         {},
         Kind::Skipped},
        {"deleted before", [](const fs::path& p) { fs::remove(p); }, {}, Kind::Skipped},
        {"grown during",
         {},
         [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << 'x'; },
         Kind::Skipped},
        {"touched during",
         {},
         [](const fs::path& p) {
             // The content stays the same here, so the new time alone must be enough to skip the
             // file.
             set_mtime(p, {1'800'000'000, 0});
         },
         Kind::Skipped},
    };
    for (const Case& c : kCases) {
        test::ScratchDir dir;
        const PngOptimiseJob job = saved_job(dir, saved);
        if (c.before) c.before(job.path);
        // Holds what the file contains after the change, and the hook updates it for changes
        // during the run. The comparison below is with this and not with the saved bytes.
        Bytes found = fs::exists(job.path) ? test::read_bytes(job.path) : Bytes{};
        std::function<void()> hook;
        if (c.during) {
            hook = [&] {
                c.during(job.path);
                found = test::read_bytes(job.path);
            };
        }
        const OptimiseOutcome o = optimise_saved_file(job, hook);
        EXPECT_EQ(o.kind, c.expected) << c.name;
        if (fs::exists(job.path)) {
            EXPECT_EQ(test::read_bytes(job.path), found) << c.name << ": the file is left as found";
        }
        // At most one file rather than exactly one, since the deleted case leaves the folder
        // empty.
        EXPECT_LE(files_in(dir.path()), 1u) << c.name << ": temporary file removed";
    }
}

TEST(OptimiseQueue, LeftoverTemporaryFileFailsTheJob) {
    test::ScratchDir dir;
    const Bytes saved = loose_png();
    const PngOptimiseJob job = saved_job(dir, saved);
    const fs::path leftover = optimise_temp_path(job.path);
    // A file under the temporary name makes the job fail with EEXIST, so an existing file is not
    // silently written over. The picture itself keeps its saved bytes.
    std::ofstream(leftover) << "left from a crash";
    const OptimiseOutcome o = optimise_saved_file(job);
    EXPECT_EQ(o.kind, Kind::Failed);
    EXPECT_EQ(o.error, std::error_code(EEXIST, std::generic_category()).message());
    EXPECT_FALSE(fs::exists(leftover)) << "the leftover is deleted";
    EXPECT_EQ(test::read_bytes(job.path), saved);
    EXPECT_EQ(optimise_outcome_line(job.path, o, 1),
              fmt::format("png optimise failed for {}: {}", job.path.string(), o.error));
}

TEST(OptimiseQueue, NothingToGainLeavesTheFile) {
    test::ScratchDir dir;
    // The picture goes through the optimiser before it is saved, so a second pass has nothing left
    // to remove.
    const Bytes tight = optimize_png(loose_png(), false, 20).value();
    const PngOptimiseJob job = saved_job(dir, tight);
    EXPECT_EQ(optimise_saved_file(job).kind, Kind::NothingToGain);
    EXPECT_EQ(test::read_bytes(job.path), tight);
    EXPECT_TRUE(same_time(mtime_of(job.path), kSavedTime));
}

TEST(OptimiseQueue, OutcomeLines) {
    const fs::path p = "/pics/Shot.png";
    struct Case {
        OptimiseOutcome outcome;
        double ms;
        const char* line;
    };
    // The percentage is the saved share of the old size, (2000 - 1500) / 2000 = 25.0%, and 1 of 3
    // bytes gives 33.3%. Times are rounded to whole milliseconds: 12.6 becomes 13 and 0.4 becomes
    // 0.
    const Case kCases[] = {
        {{Kind::Optimised, 2000, 1500, {}},
         12.6,
         "png optimised /pics/Shot.png 2000 -> 1500 bytes (-25.0%) in 13 ms"},
        {{Kind::Optimised, 3, 2, {}},
         0.4,
         "png optimised /pics/Shot.png 3 -> 2 bytes (-33.3%) in 0 ms"},
        {{Kind::NothingToGain, 0, 0, {}}, 1, "png optimise: nothing to gain for /pics/Shot.png"},
        {{Kind::Skipped, 0, 0, {}}, 1, "png optimise skipped: /pics/Shot.png changed since save"},
        {{Kind::Failed, 0, 0, "No space left on device"},
         1,
         "png optimise failed for /pics/Shot.png: No space left on device"},
    };
    for (const Case& c : kCases) EXPECT_EQ(optimise_outcome_line(p, c.outcome, c.ms), c.line);
}

TEST(OptimiseQueue, WorkerOptimisesQueuedFiles) {
    test::ScratchDir dir;
    const Bytes saved = loose_png();
    std::vector<PngOptimiseJob> jobs;
    for (int i = 0; i < 3; ++i)
        jobs.push_back(saved_job(dir, saved, fmt::format("s{}.png", i).c_str()));
    {
        PngOptimiser optimiser;
        for (const auto& j : jobs) EXPECT_TRUE(optimiser.submit(j));
        // The files are examined after this call, when the worker is done, so the checks do not
        // race with it.
        optimiser.shut_down();  // finishes the queued jobs
    }
    for (const auto& j : jobs) {
        EXPECT_LT(fs::file_size(j.path), saved.size());
        EXPECT_TRUE(same_time(mtime_of(j.path), kSavedTime));
    }
}

}  // namespace
}  // namespace zv::encode
