/*
 * Installs, removes and reports the files of the background removal and runs cut-outs in a child
 * process. The commands work on one MattingEnv, whose atomic flags keep out a second installation
 * or a second cut-out and carry cancel requests to the thread at work. An installation streams
 * each missing asset through a hash into a temporary file and renames it into place once the
 * digest matches. A cut-out writes the image into the work folder, starts the child on it, polls
 * until it ends, is cancelled or exceeds its time, and stores the resulting PNG as a capture whose
 * id is the answer.
 */
#include "app/matting/matting.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "zv-core/atomic_file.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/quoted.h"
#include "zv-core/sha256.h"

extern char** environ;

namespace zv::app {

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace target = core::log_target;

// The order is fixed: run_matting takes entry 0 as the runtime library and entry 1 as the model.
// The sizes serve as the installed test and as the progress total, so they must be exact.
const std::vector<ModelAsset>& model_assets() {
    static const std::vector<ModelAsset> kAssets = {
        {"libonnxruntime.so.1.29.0", "https://zarvelle.orrindale.com/ai/libonnxruntime.so.1.29.0",
         "89688f5cf51c7e31befbb7b9101bc027799009b18d1baa9a5b1146a72e69538d", 44'726'808},
        {"birefnet-lite-de15b22.onnx",
         "https://huggingface.co/onnx-community/BiRefNet_lite-ONNX/resolve/"
         "de15b22ba131738a16dff04aab8bdf8dc32e3ac1/onnx/model.onnx",
         // The published model's digest is not recorded in this build yet; until it is, every
         // downloaded model fails its check and is deleted.
         "", 224'005'088},
    };
    return kAssets;
}

// ZV_MATTING_ASSETS can name a JSON file that replaces the table. It counts as a whole or not at
// all: one bad row leaves fewer than two entries, and the built-in table is used with a warning.
std::vector<ModelAsset> program_model_assets() {
    const char* file = std::getenv("ZV_MATTING_ASSETS");
    if (!file || !*file) return model_assets();
    std::ifstream in(file, std::ios::binary);
    // Parsing without exceptions turns a missing or broken file into a discarded value, which is
    // no array and so ends in the fallback.
    const json rows = json::parse(in, nullptr, false);
    std::vector<ModelAsset> out;
    if (rows.is_array() && rows.size() == 2) {
        for (const auto& row : rows) {
            // A missing key yields the null default, which fails the type test like a wrong type
            // does. A negative or fractional size is not an unsigned number and is refused too.
            if (!row.is_object() || !row.value("file", json()).is_string() ||
                !row.value("url", json()).is_string() || !row.value("sha256", json()).is_string() ||
                !row.value("size", json()).is_number_unsigned())
                break;
            out.push_back({row["file"], row["url"], row["sha256"], row["size"]});
        }
    }
    if (out.size() == 2) return out;
    core::log_warn(target::kAppMatting, "matting: asset table {} not usable", file);
    return model_assets();
}

// Each call answers the same object, so environments built from it see each other's busy and
// cancel flags.
std::shared_ptr<MattingFlags> matting_flags() {
    static const auto flags = std::make_shared<MattingFlags>();
    return flags;
}

// ---- the "ai" folder ---------------------------------------------------------------------------

fs::path ai_data_dir(const fs::path& library_dir) {
    // A library in /data/shots gives /data/ai, a sibling folder. A bare relative name has no
    // parent, and "ai" then goes inside the library itself.
    const fs::path parent = library_dir.parent_path();
    return (parent.empty() ? library_dir : parent) / "ai";
}

// The quick test compares the size and does not read the content, so a file of the right length
// with wrong bytes passes here. The digests are compared at download and in run_matting.
bool is_asset_installed(const fs::path& folder, const ModelAsset& asset) {
    struct stat info {};
    if (::stat((folder / asset.file_name).c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == asset.size;
}

// Must not run beside a download, whose temporary file it would delete: matting_install calls it
// after raising `installing`, matting_remove after finding that flag down. The process id within
// the name is not looked at, so leftovers of earlier processes go as well. A folder that does not
// exist is no error.
void purge_partial_downloads(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 5 && name.starts_with('.') && name.ends_with(".part")) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    std::error_code ignored;
    fs::remove_all(folder / "work", ignored);
}

std::uint64_t folder_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code e;
        const auto status = it->symlink_status(e);
        // Links are neither counted nor followed, so the recursion cannot run in a circle or leave
        // the folder.
        if (e || fs::is_symlink(status)) continue;
        if (fs::is_regular_file(status)) {
            const auto size = it->file_size(e);
            if (!e) total += size;
        } else if (fs::is_directory(status)) {
            total += folder_size(it->path());
        }
    }
    return total;
}

std::string digest_hex(std::span<const std::uint8_t> digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const std::uint8_t b : digest) {
        // The high half comes first: 0xAF gives 10 and 15, written "af".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

namespace {

// The operating system's text for `err`, as the log shows it.
core::CoreError errno_error(int err) { return core::CoreError::other(std::strerror(err)); }

}  // namespace

// Reads in pieces of 1 MiB, so the memory needed does not grow with the file. A read error gives
// an error, never the digest of the part read so far.
core::Result<std::string> sha256_file_hex(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(errno_error(errno));
    auto begun = core::Sha256::begin();
    if (!begun) {
        ::close(fd);
        return std::unexpected(begun.error());
    }
    core::Sha256 sha = std::move(*begun);
    std::vector<std::uint8_t> buffer(1'048'576, 0);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return core::fail(errno_error(err));
        }
        if (n == 0) break;
        sha.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return core::finish_sha256_hex(std::move(sha));
}

// ---- installation -------------------------------------------------------------------------------

namespace {

// Lowers the given flags, in order, when the scope ends.
class LowerOnExit {
public:
    explicit LowerOnExit(std::initializer_list<std::atomic<bool>*> flags) : m_flags(flags) {}
    LowerOnExit(const LowerOnExit&) = delete;
    LowerOnExit& operator=(const LowerOnExit&) = delete;
    // The callers list the cancel flag before the busy flag. In the other order a new run could
    // start in between, and its cancel would be wiped out by the old run's clean-up.
    ~LowerOnExit() {
        for (auto* flag : m_flags) flag->store(false);
    }

private:
    std::vector<std::atomic<bool>*> m_flags;
};

// The monotonic time in nanoseconds.
std::uint64_t now_ns(const MattingEnv& env) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(env.clock.now().time_since_epoch())
            .count());
}

void emit_progress(const MattingEnv& env, std::uint64_t done, std::uint64_t total) {
    env.pages.emit(kMattingProgressEvent, nlohmann::json{{"done", done}, {"total", total}}.dump());
}

// Downloads one asset into its temporary file and moves it into place; the answer on failure.
std::optional<std::string> install_asset(const MattingEnv& env, const ModelAsset& asset,
                                         std::uint64_t& done, std::uint64_t total,
                                         std::optional<std::uint64_t>& last_event) {
    auto begun = core::Sha256::begin();
    if (!begun) {
        core::log_warn(target::kAppMatting, "matting: {} not downloaded: {}", asset.file_name,
                       core::format_core_error(begun.error()));
        return std::string("matting.downloadFailed");
    }
    core::Sha256 sha = std::move(*begun);
    // The leading dot and ".part" are what purge_partial_downloads looks for. The file lies in the
    // target folder itself, so the later rename stays within one folder and swaps the name in one
    // step.
    const fs::path part =
        env.ai_dir / fmt::format(".{}.{}.part", asset.file_name, static_cast<long>(::getpid()));
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("matting.downloadFailed");
    const HttpChunk consume =
        [&](std::span<const std::uint8_t> chunk) -> std::optional<std::string> {
        std::size_t written = 0;
        // write may take less than it was given, so the rest is offered again. The hash and the
        // counter move on only when the whole chunk is in the file.
        while (written < chunk.size()) {
            const ssize_t n = ::write(fd, chunk.data() + written, chunk.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::string(std::strerror(errno));
            written += static_cast<std::size_t>(n);
        }
        sha.update(chunk);
        done += chunk.size();
        const std::uint64_t now = now_ns(env);
        // A clock that went back counts as no time passed.
        const std::uint64_t passed = last_event && now > *last_event ? now - *last_event : 0;
        // `done` and `last_event` belong to the caller and run on across the assets, so the
        // progress does not fall back to zero when the second download begins.
        if (!last_event || passed >= kProgressIntervalNs) {
            last_event = now;
            emit_progress(env, done, total);
        }
        return std::nullopt;
    };
    core::Result<std::uint64_t> got =
        env.downloads.get(asset.url, asset.size, env.flags->download_cancel, consume);
    // The data is forced to disk before the rename; otherwise a crash could leave the final name
    // on a file whose content was never written. A failed fsync is treated like a failed download.
    if (got && ::fsync(fd) != 0) got = core::fail(errno_error(errno));
    ::close(fd);
    const std::string digest = core::finish_sha256_hex(std::move(sha));
    // Read once, so that the clean-up and the answer agree. A cancel that comes in after the last
    // byte still discards the file, and it takes precedence over a download error, without a log
    // line.
    const bool cancelled = env.flags->download_cancel.load();
    if (!got || cancelled || digest != asset.sha256) {
        std::error_code ignored;
        fs::remove(part, ignored);
        if (cancelled) return std::string("matting.cancelled");
        // A transfer that failed is logged as Some("...") with its error; a complete one with the
        // wrong digest shows None, and the digest beside it tells the two apart.
        std::string why = "None";
        if (!got) {
            why = "Some(";
            core::append_json_string(why, core::format_core_error(got.error()));
            why += ")";
        }
        core::log_warn(target::kAppMatting, "matting: {} failed: {} (sha {})", asset.file_name, why,
                       digest);
        return std::string("matting.downloadFailed");
    }
    std::error_code ec;
    // Replaces a file already there under that name, such as one of the wrong size that counted as
    // missing.
    fs::rename(part, env.ai_dir / asset.file_name, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return std::string("matting.downloadFailed");
    }
    return std::nullopt;
}

}  // namespace

KeyResult<json> matting_install(const MattingEnv& env) {
    MattingFlags& flags = *env.flags;
    // exchange sets the flag and reads its old value in one step, so of two simultaneous calls
    // just one gets past this line.
    if (flags.installing.exchange(true)) return fail_key("matting.busy");
    // Declared after the busy test on purpose: a refused call must not lower the flags of the
    // installation that is under way.
    LowerOnExit lower({&flags.download_cancel, &flags.installing});
    // A cancel counts only for the installation it was sent during.
    flags.download_cancel.store(false);
    std::error_code ec;
    fs::create_directories(env.ai_dir, ec);
    if (ec) return fail_key("matting.downloadFailed");
    purge_partial_downloads(env.ai_dir);
    std::vector<const ModelAsset*> missing;
    std::uint64_t total = 0;
    for (const auto& asset : env.assets) {
        if (is_asset_installed(env.ai_dir, asset)) continue;
        missing.push_back(&asset);
        // Counts what is still to be fetched. With both built-in assets missing this is 44,726,808
        // + 224,005,088 = 268,731,896 bytes; with the library present it is the model's size
        // alone.
        total += asset.size;
    }
    std::uint64_t done = 0;
    // No event yet: the first chunk reports at once.
    std::optional<std::uint64_t> last_event;
    for (const ModelAsset* asset : missing) {
        // The first failure ends the installation, but assets already renamed into place stay, so
        // the next attempt fetches only the others.
        if (auto failure = install_asset(env, *asset, done, total, last_event))
            return fail_key(*failure);
    }
    // The interval may have held back the last chunk's event, so completion is reported
    // separately. With nothing missing this sends 0 of 0.
    emit_progress(env, total, total);
    return json(nullptr);
}

void matting_cancel(const MattingEnv& env) {
    // Sent while nothing installs, it is ignored: it must not stop the next installation.
    if (env.flags->installing.load()) env.flags->download_cancel.store(true);
}

KeyResult<json> matting_remove(const MattingEnv& env) {
    if (env.flags->installing.load()) return fail_key("matting.busyDownloading");
    if (env.flags->running.load()) return fail_key("matting.busy");
    purge_partial_downloads(env.ai_dir);
    for (const auto& asset : env.assets) {
        const fs::path path = env.ai_dir / asset.file_name;
        struct stat info {};
        // An absent file is skipped, which lets a removal that stopped halfway be repeated. lstat
        // also finds a dangling link, and unlink removes the link, not its target.
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (::unlink(path.c_str()) != 0) return fail_key("error.unknown");
    }
    return json(nullptr);
}

nlohmann::ordered_json matting_status(const MattingEnv& env) {
    bool installed = true;
    std::uint64_t download = 0;
    for (const auto& asset : env.assets) {
        if (is_asset_installed(env.ai_dir, asset)) continue;
        installed = false;
        // The same sum matting_install uses as its total, so a page can show the size before
        // starting.
        download += asset.size;
    }
    nlohmann::ordered_json out;
    out["installed"] = installed;
    out["installing"] = env.flags->installing.load();
    out["running"] = env.flags->running.load();
    out["downloadBytes"] = download;
    out["diskBytes"] = folder_size(env.ai_dir);
    return out;
}

void clear_ai_work_dir(const MattingEnv& env) {
    // A run keeps its input and output in this folder, so it is left alone while a flag is up.
    if (env.flags->installing.load() || env.flags->running.load()) return;
    std::error_code ignored;
    fs::remove_all(env.ai_dir / "work", ignored);
}

// ---- cut-out runs -------------------------------------------------------------------------------

namespace {

void remove_run_files(const fs::path& in, const fs::path& out) {
    std::error_code ignored;
    fs::remove(in, ignored);
    fs::remove(out, ignored);
}

// The child's environment: the program's own, without the variables that would make the dynamic
// loader put other code into it.
std::vector<std::string> child_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("LD_")) continue;
        out.emplace_back(entry);
    }
    return out;
}

// Starts the child in `work` at a lower priority; its pid, or the error's text.
core::Result<pid_t> spawn_child(const fs::path& exe, const std::vector<std::string>& args,
                                const fs::path& work) {
    // Strings and pointer arrays are built before the fork, because the child of a process with
    // several threads may not allocate. The arrays only borrow from `exe`, `args` and
    // `env_strings`, none of which may change until the exec.
    std::vector<std::string> env_strings = child_environment();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int report[2];
    // The pipe tells a failed start from a good one. A successful exec closes the child's write
    // end and the parent reads end of file; a failed chdir or exec sends its errno through it.
    if (::pipe2(report, O_CLOEXEC) != 0) return core::fail(errno_error(errno));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return core::fail(errno_error(err));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        sigset_t none;
        // The signal mask survives exec, so signals blocked in the calling thread would stay
        // blocked in the child.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setpriority(PRIO_PROCESS, 0, 10);
        int err = 0;
        if (::chdir(work.c_str()) != 0) err = errno;
        // Descriptors from 3 on are marked to close on exec rather than closed at once, since the
        // report pipe is among them and is still needed if execve fails.
        if (err == 0) {
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(exe.c_str(), argv.data(), envp.data());
            err = errno;
        }
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent has closed its own write end by now. If it were still open, the read below would
    // never see end of file after a successful exec.
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status = 0;
        // The child that reported an error is about to exit. It is collected here because the
        // caller gets no pid to wait for, and it would otherwise remain a zombie.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return core::fail(errno_error(err));
    }
    return pid;
}

// An empty file is a success with no bytes; matting_cutout refuses it by its length.
core::Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::fail(core::CoreError::other("unreadable"));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return core::fail(core::CoreError::other("unreadable"));
    return bytes;
}

// Reads a big-endian number without a bounds check: the caller must make sure that at + 3 lies
// inside. The bytes 0, 0, 7, 128 give 7 * 256 + 128 = 1920.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
           std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

}  // namespace

// The caller must hold the `running` flag, because the work folder is emptied here and a second
// run would lose its files. The table needs two entries, or at() throws.
KeyResult<std::vector<std::uint8_t>> run_matting(const MattingEnv& env,
                                                 std::span<const std::uint8_t> png) {
    const ModelAsset& runtime = env.assets.at(0);
    const ModelAsset& model = env.assets.at(1);
    const fs::path runtime_path = env.ai_dir / runtime.file_name;
    const fs::path model_path = env.ai_dir / model.file_name;
    // The library is hashed before each run, not just at download. One that is unreadable or does
    // not match is deleted, so the status then reports it as missing and an installation fetches
    // it again.
    const auto runtime_digest = sha256_file_hex(runtime_path);
    if (!runtime_digest || *runtime_digest != runtime.sha256) {
        std::error_code ignored;
        fs::remove(runtime_path, ignored);
        return fail_key("matting.notInstalled");
    }
    const fs::path work = env.ai_dir / "work";
    std::error_code ec;
    fs::remove_all(work, ec);
    // Failing to empty the folder is not fatal; whether the folder exists afterwards decides.
    ec.clear();
    fs::create_directories(work, ec);
    if (ec) return fail_key("error.unknown");
    const int millisecond = env.clock.local_time().millisecond;
    // Process 4711 at millisecond 42 uses in-4711-42.png and out-4711-42.png.
    const std::string stem = fmt::format("{}-{}", static_cast<long>(::getpid()), millisecond);
    const fs::path in = work / fmt::format("in-{}.png", stem);
    const fs::path out = work / fmt::format("out-{}.png", stem);
    if (!core::write_file_atomic(
            in, std::string_view(reinterpret_cast<const char*>(png.data()), png.size())))
        return fail_key("error.unknown");
    if (env.exe.empty()) return fail_key("error.unknown");
    // The child enters `work` before the exec, so relative paths would be looked up from there:
    // `exe` and `ai_dir` have to be absolute.
    auto child = spawn_child(
        env.exe,
        {"--matting", runtime_path.string(), model_path.string(), in.string(), out.string()}, work);
    if (!child) {
        remove_run_files(in, out);
        core::log_warn(target::kAppMatting, "matting: spawn {}",
                       core::format_core_error(child.error()));
        return fail_key("matting.failed");
    }
    const pid_t pid = *child;
    const std::uint64_t started = now_ns(env);
    std::optional<int> code;
    bool stopped_by_us = false;
    for (;;) {
        int status = 0;
        // WNOHANG answers 0 while the child still runs, which leads on to the cancel and time
        // tests and then the pause.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == pid) {
            // Death by a signal is folded into the same number as in a shell: signal 11 gives 139,
            // which ends in the general failure branch below.
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (r < 0) break;  // the wait itself failed: nothing to kill
        // A clock that went back counts as no time passed; the limit itself still continues.
        const std::uint64_t now = now_ns(env);
        const std::chrono::nanoseconds passed(now > started ? now - started : 0);
        if (env.flags->cutout_cancel.load() || passed > env.time_limit) {
            ::kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait is short; it collects the child. Should the
            // child have finished just before, its result is dropped, as `code` stays empty.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            stopped_by_us = true;
            break;
        }
        std::this_thread::sleep_for(env.poll);
    }
    // The answer unless a branch below sets another. A run over the time limit, a failed wait and
    // an unreadable output file all keep it.
    KeyResult<std::vector<std::uint8_t>> answer = fail_key("matting.failed");
    if (!code) {
        if (stopped_by_us && env.flags->cutout_cancel.load())
            answer = fail_key("matting.cancelled");
    } else if (*code == 0) {
        auto bytes = read_whole(out);
        if (bytes) answer = std::move(*bytes);
    } else if (*code == 3) {
        answer = fail_key("matting.nothingFound");
    } else {
        core::log_warn(target::kAppMatting, "matting: child exited with {}", *code);
        if (*code == 5) {
            // On this exit code the model itself is hashed. A mismatch deletes it and asks for a
            // new installation; a match leaves the general failure.
            const auto model_digest = sha256_file_hex(model_path);
            if (!model_digest || *model_digest != model.sha256) {
                std::error_code ignored;
                fs::remove(model_path, ignored);
                answer = fail_key("matting.notInstalled");
            }
        }
    }
    // The output has been read into memory by now. The paths after a started child all meet here,
    // so neither image stays on disk.
    remove_run_files(in, out);
    return answer;
}

KeyResult<std::uint64_t> matting_cutout(const MattingEnv& env, std::span<const std::uint8_t> png) {
    // Tested before the flag is taken, so an oversized image is refused with this key even while
    // another cut-out runs.
    if (png.size() > kMaxCutoutBytes) return fail_key("error.tooLarge");
    MattingFlags& flags = *env.flags;
    if (flags.running.exchange(true)) return fail_key("matting.busy");
    LowerOnExit lower({&flags.cutout_cancel, &flags.running});
    flags.cutout_cancel.store(false);
    if (flags.installing.load()) return fail_key("matting.notInstalled");
    for (const auto& asset : env.assets)
        if (!is_asset_installed(env.ai_dir, asset)) return fail_key("matting.notInstalled");
    auto bytes = run_matting(env, png);
    if (!bytes) return std::unexpected(bytes.error());
    static constexpr std::uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    const std::span<const std::uint8_t> b(*bytes);
    // A PNG starts with 8 signature bytes, then a 4-byte length, "IHDR" at 12, the width at 16 and
    // the height at 20, hence the 24 bytes. The length test must stay first, since the later ones
    // read without checking.
    if (b.size() < 24 || !std::equal(kSignature, kSignature + 8, b.begin()) ||
        std::string_view(reinterpret_cast<const char*>(b.data() + 12), 4) != "IHDR" ||
        be32(b, 16) == 0 || be32(b, 20) == 0)
        return fail_key("matting.failed");
    auto capture = std::make_shared<StoredCapture>();
    capture->id = take_capture_id(env.state);
    // `b` is a view of *bytes, so the dimensions are read before the buffer is moved into the
    // capture.
    capture->width = be32(b, 16);
    capture->height = be32(b, 20);
    capture->png = std::move(*bytes);
    capture->time = env.clock.local_time();
    // Copied first, because the pointer is given away in the next call and is null afterwards.
    const std::uint64_t id = capture->id;
    remember_capture(env.state, std::move(capture));
    return id;
}

void matting_cutout_cancel(const MattingEnv& env) {
    // A request while nothing runs is dropped, and matting_cutout clears the flag again at its
    // start, so an old cancel cannot stop a later run.
    if (env.flags->running.load()) env.flags->cutout_cancel.store(true);
}

// ---- the commands -------------------------------------------------------------------------------

void add_matting_commands(CommandTable& table, std::shared_ptr<const MattingEnv> env) {
    // The handlers hold the environment by shared pointer, so it lives as long as the table keeps
    // them. The status passes through text to turn the ordered document into the plain json type.
    table.add("matting_status", [env](Invocation&) -> CommandResult {
        return shell::Answer(json::parse(matting_status(*env).dump()));
    });
    table.add("matting_install", [env](Invocation&) -> CommandResult {
        return shell::Answer(ZV_TRY(matting_install(*env)));
    });
    table.add("matting_cancel", [env](Invocation&) -> CommandResult {
        matting_cancel(*env);
        return shell::Answer(json(nullptr));
    });
    table.add("matting_remove", [env](Invocation&) -> CommandResult {
        return shell::Answer(ZV_TRY(matting_remove(*env)));
    });
    table.add("matting_cutout", [env](Invocation& call) -> CommandResult {
        // The image comes as the raw request body; a call without one is refused. The span below
        // only borrows those bytes, which is enough because the cut-out finishes before the
        // handler returns.
        const shell::RawBody* raw = call.raw();
        if (!raw) return fail_key("error.invalidImage");
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t*>(raw->bytes.data()), raw->bytes.size());
        return shell::Answer(json(ZV_TRY(matting_cutout(*env, bytes))));
    });
    table.add("matting_cutout_cancel", [env](Invocation&) -> CommandResult {
        matting_cutout_cancel(*env);
        return shell::Answer(json(nullptr));
    });
}

}  // namespace zv::app
