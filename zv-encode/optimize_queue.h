#pragma once
// The background PNG optimiser: written PNG files are handed to one thread, "zv-png-optimize",
// which re-compresses each losslessly and replaces the file only when the result is smaller, the
// file still holds exactly the bytes that were saved, and its last-write time and size did not
// change meanwhile. Handing a file over never blocks: a full queue keeps the file as saved.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zv-core/error.h"
#include "zv-encode/codecs.h"

namespace zv::encode {

// Room for this many waiting jobs; the one being worked on is no longer in the queue.
inline constexpr std::size_t kOptimiseQueueCapacity = 8;
// The optimiser's time limit for one file.
inline constexpr unsigned kOptimiseTimeLimitSeconds = 20;
inline constexpr std::string_view kOptimiseThreadName = "zv-png-optimize";

// One queued file: where it is, exactly the bytes written to it, and the strip setting it was
// saved with.
struct PngOptimiseJob {
    std::filesystem::path path;
    std::vector<std::uint8_t> saved_bytes;
    bool strip_metadata = false;
};

struct OptimiseOutcome {
    enum class Kind : std::uint8_t { Optimised, NothingToGain, Skipped, Failed };
    Kind kind = Kind::NothingToGain;
    std::uint64_t size_before = 0;  // Optimised
    std::uint64_t size_after = 0;   // Optimised
    std::string error;              // Failed: the system's error text
};

// A bounded queue of jobs: many senders that never wait, one receiver that does.
class OptimiseQueue {
public:
    explicit OptimiseQueue(std::size_t capacity = kOptimiseQueueCapacity) : m_capacity(capacity) {}
    // False when the queue is full or closed; the job is dropped then.
    bool try_push(PngOptimiseJob job);
    // The next job, waiting while the queue is empty; nothing once it is closed and drained.
    std::optional<PngOptimiseJob> pop();
    // No more jobs are accepted; the receiver ends after the waiting ones.
    void close();
    std::size_t size() const;

private:
    std::size_t m_capacity;
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<PngOptimiseJob> m_jobs;
    bool m_closed = false;
};

// The temporary file beside `path`: "." and its name, ".", the process id, ".zvopt".
std::filesystem::path optimise_temp_path(const std::filesystem::path& path);
// Removes from `folder` (not below it) the temporary files of optimisations that a process ended
// in the middle of (a kill, a crash) left behind: regular files of that name whose process no
// longer runs. Gives how many went.
std::size_t sweep_optimise_temps(const std::filesystem::path& folder);

// Steps one job: reads and compares the saved file, optimises the saved bytes, writes the
// smaller result to the temporary file with the saved file's last-write time, and renames it
// over the file when the file is unchanged. `after_optimise` runs between the optimisation and
// the final check (a seam for tests).
OptimiseOutcome optimise_saved_file(const PngOptimiseJob& job,
                                    const std::function<void()>& after_optimise = {});

// The log line of an outcome, as "zarvelle_lib::export" writes it.
std::string optimise_outcome_line(const std::filesystem::path& path, const OptimiseOutcome& outcome,
                                  double elapsed_ms);
// Writes that line at the outcome's level.
void log_optimise_outcome(const std::filesystem::path& path, const OptimiseOutcome& outcome,
                          double elapsed_ms);

// Takes jobs from the queue one at a time, runs `run` on each and logs the outcome; returns when
// the queue is closed and drained.
void png_optimise_worker(OptimiseQueue& queue,
                         const std::function<OptimiseOutcome(const PngOptimiseJob&)>& run);

// A queue with its worker thread. The process keeps one (see queue_png_optimise); tests build
// their own with their own job runner, and closing it ends the worker.
class PngOptimiser {
public:
    using Runner = std::function<OptimiseOutcome(const PngOptimiseJob&)>;
    // Starts the worker. Without a runner the jobs go through optimise_saved_file. A thread that
    // cannot be started leaves the optimiser closed, so every job is dropped.
    explicit PngOptimiser(Runner run = {});
    ~PngOptimiser();
    PngOptimiser(const PngOptimiser&) = delete;
    PngOptimiser& operator=(const PngOptimiser&) = delete;

    // Hands a job over without waiting; false (and the debug line) when it was dropped.
    bool submit(PngOptimiseJob job);
    // Lets the worker finish the waiting jobs and waits for it.
    void shut_down();
    bool running() const { return m_thread.joinable(); }

private:
    OptimiseQueue m_queue;
    Runner m_run;
    std::thread m_thread;
};

// Starts the process's optimiser; runs once, later calls do nothing. Its thread runs detached
// until the process ends.
void start_png_optimiser();

// Hands a written file to the process's optimiser when it is a PNG and `optimize_png` is on;
// copies the path and bytes, never blocks, and keeps the file as saved when the queue is full.
void queue_png_optimise(const std::filesystem::path& path, const EncodedImage& image,
                        bool optimize_png, bool strip_metadata);

}  // namespace zv::encode
