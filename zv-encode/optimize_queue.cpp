/*
 * Re-compresses PNG files after they have been saved, away from the thread that saved them. A job
 * with the path and the saved bytes passes through a bounded, mutex-guarded queue to one worker,
 * which runs the optimiser, writes a temporary file beside the original and renames it over the
 * original. The saved bytes and a time-and-size stamp decide whether the file is still the one
 * that was saved; a file that fails either check is left alone. Closing the queue ends the worker
 * once the waiting jobs are done.
 */
#include "zv-encode/optimize_queue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-encode/optimize.h"

namespace zv::encode {

namespace fs = std::filesystem;

namespace {

using Kind = OptimiseOutcome::Kind;

OptimiseOutcome outcome(Kind kind) { return {kind, 0, 0, {}}; }

OptimiseOutcome failed(int err) {
    OptimiseOutcome o = outcome(Kind::Failed);
    o.error = std::error_code(err, std::generic_category()).message();
    return o;
}

// Nanoseconds count too, so a rewrite of equal length within the same second still shows as a
// change where the file system records them.
struct FileStamp {
    struct timespec mtime {};
    off_t size = 0;
    bool operator==(const FileStamp& o) const {
        return mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size;
    }
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_mtim, st.st_size};
}

// An empty file gives an empty vector; nothing means that opening or reading failed.
std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal that interrupts the read is no failure: the read is repeated and the bytes
            // gathered so far are kept.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return bytes;
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Writes the optimised bytes to the temporary file with the saved file's last-write time, flushed
// to the disk. The error number of the step that failed, or 0.
int write_temp(const fs::path& temp, const std::vector<std::uint8_t>& bytes,
               const struct timespec& mtime) {
    // O_EXCL turns an existing file of this name into an error (EEXIST) instead of writing into
    // it.
    core::NewFile file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file.is_open()) return errno;
    if (auto ec = file.write_all(bytes)) return ec.value();
    // The creation and last-access times are left alone.
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    // Set after the write, which would otherwise move the last-write time to now.
    if (::futimens(file.fd(), times) != 0) return errno;
    // Flushed before the caller renames, so that a power cut does not leave the saved file's name
    // on data that never reached the disk.
    if (auto ec = file.sync()) return ec.value();
    if (auto ec = file.close()) return ec.value();
    return 0;
}

double millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void name_this_thread() {
    // Copied for the terminating null, which a string_view does not promise. Linux allows 15
    // characters before the null and this name fills them exactly; a longer one would be refused.
    const std::string name(kOptimiseThreadName);
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace

bool OptimiseQueue::try_push(PngOptimiseJob job) {
    {
        std::lock_guard lock(m_lock);
        if (m_closed || m_jobs.size() >= m_capacity) return false;
        m_jobs.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken receiver does not block on it at once.
    m_ready.notify_one();
    return true;
}

std::optional<PngOptimiseJob> OptimiseQueue::pop() {
    std::unique_lock lock(m_lock);
    m_ready.wait(lock, [this] { return m_closed || !m_jobs.empty(); });
    // Past the wait, an empty queue means a closed one. A closed queue that still holds jobs keeps
    // handing them out.
    if (m_jobs.empty()) return std::nullopt;
    PngOptimiseJob job = std::move(m_jobs.front());
    m_jobs.pop_front();
    return job;
}

void OptimiseQueue::close() {
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
    }
    m_ready.notify_all();
}

std::size_t OptimiseQueue::size() const {
    std::lock_guard lock(m_lock);
    return m_jobs.size();
}

// For "/a/shot.png" in process 4242 this gives "/a/.shot.png.4242.zvopt". Staying in the same
// folder keeps the later rename within one file system, and sweep_optimise_temps reads the process
// id back out of the name.
fs::path optimise_temp_path(const fs::path& path) {
    // Names are UTF-8 on this platform; bytes that are not come out as U+FFFD in the log only.
    const std::string name = path.has_filename() ? path.filename().string() : std::string();
    return path.parent_path() / fmt::format(".{}.{}.zvopt", name, ::getpid());
}

std::size_t sweep_optimise_temps(const fs::path& folder) {
    constexpr std::string_view kSuffix = ".zvopt";
    std::size_t removed = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The length test rejects a bare ".zvopt", whose stem would be empty.
        if (name.size() < 2 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) {
            continue;
        }
        const std::string_view stem(name.data(), name.size() - kSuffix.size());
        // The last dot separates the process id, so dots in the saved file's own name do no harm:
        // ".shot.png.4242" splits at index 9 and leaves "4242". A stem whose only dot is the
        // leading one has no id part and is skipped.
        const auto dot = stem.rfind('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        long pid = 0;
        const auto [at, parse] =
            std::from_chars(stem.data() + dot + 1, stem.data() + stem.size(), pid);
        // The number must reach the end of the stem, so "42a" is skipped, as is one too large for
        // a long. Zero and negative values are excluded because kill takes them for process
        // groups.
        if (parse != std::errc() || at != stem.data() + stem.size() || pid <= 0) continue;
        // A process that still runs (this one, or another that took the number) may be writing.
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            // Signal 0 delivers nothing and only probes. Success or EPERM means the process
            // exists; ESRCH alone lets the removal go on.
            continue;
        }
        struct stat st {};
        // lstat does not follow links, so a symbolic link with a matching name is not a regular
        // file here and stays.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

OptimiseOutcome optimise_saved_file(const PngOptimiseJob& job,
                                    const std::function<void()>& after_optimise) {
    // Stamped before the file is read: a change during the read or the long optimisation then
    // differs from the second stamp below.
    const std::optional<FileStamp> noted = stamp_of(job.path);
    if (!noted) return outcome(Kind::Skipped);
    const auto current = read_whole(job.path);
    if (!current) return outcome(Kind::Skipped);
    if (current->size() != job.saved_bytes.size() || *current != job.saved_bytes) {
        return outcome(Kind::Skipped);
    }
    auto optimised = optimize_png(job.saved_bytes, job.strip_metadata, kOptimiseTimeLimitSeconds);
    if (after_optimise) after_optimise();
    if (!optimised) return outcome(Kind::NothingToGain);

    const fs::path temp = optimise_temp_path(job.path);
    if (const int err = write_temp(temp, *optimised, noted->mtime); err != 0) {
        remove_quietly(temp);
        return failed(err);
    }
    const std::optional<FileStamp> again = stamp_of(job.path);
    if (!again || !(*again == *noted)) {
        remove_quietly(temp);
        return outcome(Kind::Skipped);
    }
    if (::rename(temp.c_str(), job.path.c_str()) != 0) {
        // Kept before the unlink, which may overwrite errno.
        const int err = errno;
        remove_quietly(temp);
        return failed(err);
    }
    OptimiseOutcome done = outcome(Kind::Optimised);
    done.size_before = job.saved_bytes.size();
    done.size_after = optimised->size();
    return done;
}

std::string optimise_outcome_line(const fs::path& path, const OptimiseOutcome& o,
                                  double elapsed_ms) {
    const std::string shown = path.string();
    switch (o.kind) {
        case Kind::Optimised: {
            // From 1000 to 750 bytes is 250 * 100 / 1000, shown as "-25.0%". The sizes are
            // unsigned, so the subtraction relies on the result being smaller, which
            // accept_optimised demands of an output it keeps.
            const double saving =
                o.size_before == 0
                    ? 0.0
                    : static_cast<double>(o.size_before - o.size_after) * 100.0 / o.size_before;
            return fmt::format("png optimised {} {} -> {} bytes (-{:.1f}%) in {:.0f} ms", shown,
                               o.size_before, o.size_after, saving, elapsed_ms);
        }
        case Kind::NothingToGain:
            return fmt::format("png optimise: nothing to gain for {}", shown);
        case Kind::Skipped:
            return fmt::format("png optimise skipped: {} changed since save", shown);
        case Kind::Failed:
            return fmt::format("png optimise failed for {}: {}", shown, o.error);
    }
    // Reached only by a value outside the enumeration.
    return {};
}

void log_optimise_outcome(const fs::path& path, const OptimiseOutcome& o, double elapsed_ms) {
    using core::LogLevel;
    LogLevel level = LogLevel::Info;
    if (o.kind == Kind::NothingToGain) level = LogLevel::Debug;
    if (o.kind == Kind::Failed) level = LogLevel::Warn;
    if (!core::log_enabled(level)) return;
    core::log_record(level, core::log_target::kAppExport,
                     core::escape_log_text(optimise_outcome_line(path, o, elapsed_ms)));
}

void png_optimise_worker(OptimiseQueue& queue,
                         const std::function<OptimiseOutcome(const PngOptimiseJob&)>& run) {
    while (auto job = queue.pop()) {
        const auto start = std::chrono::steady_clock::now();
        OptimiseOutcome o;
        const bool ok = core::run_guarded(kOptimiseThreadName, [&] { o = run(*job); });
        // A job that did not run through has no outcome to log; the worker goes on with the next
        // one.
        if (!ok) continue;
        log_optimise_outcome(job->path, o, millis_since(start));
    }
}

PngOptimiser::PngOptimiser(Runner run) : m_run(std::move(run)) {
    if (!m_run) m_run = [](const PngOptimiseJob& job) { return optimise_saved_file(job); };
    try {
        // The thread uses m_queue and m_run at once, so m_run is filled in first. Both are
        // declared before m_thread and thus already constructed.
        m_thread = std::thread([this] {
            name_this_thread();
            png_optimise_worker(m_queue, m_run);
        });
    } catch (const std::system_error& e) {
        // Saving goes on without optimisation: every job is dropped as if the queue were full.
        core::log_error(core::log_target::kAppExport, "spawn optimiser: {}", e.what());
        m_queue.close();
    }
}

// The worker must be joined before the members it uses go away, and destroying a joinable
// std::thread would terminate the process.
PngOptimiser::~PngOptimiser() { shut_down(); }

bool PngOptimiser::submit(PngOptimiseJob job) {
    // Copied first, because the job has been moved from by the time a refusal is logged.
    const fs::path path = job.path;
    if (m_queue.try_push(std::move(job))) return true;
    core::log_debug(core::log_target::kAppExport, "png optimise queue full; keeping {} as saved",
                    core::escape_log_text(path.string()));
    return false;
}

void PngOptimiser::shut_down() {
    // Closing comes first, or the join would wait on a worker asleep in pop. A second call finds
    // nothing to join and does nothing.
    m_queue.close();
    if (m_thread.joinable()) m_thread.join();
}

namespace {

// The process's optimiser, made on first use and never destroyed: its thread runs until the
// process ends.
PngOptimiser& process_optimiser() {
    // Initialising a local static is thread-safe, so simultaneous first calls still make a single
    // worker.
    static PngOptimiser* optimiser = new PngOptimiser();
    return *optimiser;
}

}  // namespace

void start_png_optimiser() { process_optimiser(); }

// Inside this function the parameter hides the function optimize_png.
void queue_png_optimise(const fs::path& path, const EncodedImage& image, bool optimize_png,
                        bool strip_metadata) {
    if (image.format != ImageFormat::Png || !optimize_png) return;
    process_optimiser().submit(PngOptimiseJob{path, image.bytes, strip_metadata});
}

}  // namespace zv::encode
