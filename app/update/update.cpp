/*
 * Finds, downloads, checks and starts newer releases of the program. update_job loops over
 * run_update_cycle and sleeps for as long as each cycle returns, while the page commands call the
 * same fetch, install and status functions. The steps hand over through the state file: each
 * change reads it, edits it and writes it back under core::update_state_lock(), and the functions
 * that take this lock are called here without it held. The installer is checked twice, once after
 * the download and again on the private copy that gets started.
 */
#include "app/update/update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "zv-core/file_read.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/private_folder.h"
#include "zv-core/sha256.h"
#include "zv-core/update/manifest.h"
#include "zv-core/update/version.h"
#include "zv-desktop/download_client.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using core::Release;
using core::UpdateState;
namespace target = core::log_target;

// Writes the update state; a failure is logged (the state in memory stays as it is, and the next
// change writes it again).
void save_state(const UpdateState& state, const fs::path& path, std::string_view when) {
    if (auto saved = core::save_update_state(state, path); !saved) {
        core::log_warn(target::kAppUpdate, "update state not saved ({}): {}", when,
                       core::format_core_error(saved.error()));
    }
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// A failure of the update job: its English text, for the log.
std::unexpected<core::CoreError> refuse(std::string text) {
    return core::fail(core::CoreError::other(std::move(text)));
}

// An output file written through a small buffer.
class BufferedFile {
public:
    explicit BufferedFile(const fs::path& path)
        : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
        // write() never lets the buffer grow past this size, so the reserved memory is enough for
        // the object's whole life.
        m_buffer.reserve(kDownloadWriteBuffer);
    }
    // Only closes the descriptor: bytes still in the buffer are lost unless close() ran before.
    // That suits the error paths, where the file is removed anyway.
    ~BufferedFile() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool is_open() const { return m_fd >= 0; }
    int open_error() const { return m_open_errno; }
    // Fills the buffer and flushes each time it is full. With a buffer of 8 bytes holding 6, a
    // chunk of 5 gives 2 bytes, a flush, and 3 bytes left waiting. Success therefore does not mean
    // the bytes have reached the file.
    desktop::HttpStep write(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const std::size_t room = kDownloadWriteBuffer - m_buffer.size();
            const std::size_t n = std::min(room, bytes.size());
            m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.begin() + n);
            bytes = bytes.subspan(n);
            if (m_buffer.size() == kDownloadWriteBuffer) ZV_TRY(flush());
        }
        return {};
    }
    // Writes until the whole buffer is out, since ::write may take only a part: if 4 of 10 bytes
    // go, the next call starts at offset 4 with 6 left. An interrupted call is repeated. After an
    // error the buffer keeps its content.
    desktop::HttpStep flush() {
        std::size_t done = 0;
        while (done < m_buffer.size()) {
            const ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return refuse(errno_text(errno));
            }
            done += static_cast<std::size_t>(n);
        }
        m_buffer.clear();
        return {};
    }
    desktop::HttpStep close() {
        ZV_TRY(flush());
        // The member is set to -1 before the result of ::close is known, so the destructor cannot
        // close the same number again, which by then may belong to another file. If the flush
        // above fails, the descriptor stays with the destructor.
        const int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0) return refuse(errno_text(errno));
        return {};
    }

private:
    int m_fd;
    // Must stay declared after m_fd: members are initialised in this order, so errno is read right
    // after ::open. The value means something only when m_fd is negative.
    int m_open_errno = errno;
    std::vector<std::uint8_t> m_buffer;
};

// The strict counterpart of save_state: the error goes back to the caller, for steps that must not
// go on with a state that is not on disk.
UpdateResult save_or_text(const UpdateState& state, const fs::path& path) {
    if (auto saved = core::save_update_state(state, path); !saved) {
        return std::unexpected(saved.error());
    }
    return {};
}

// Tells whether the next manifest check may run. A state without any check is due at once.
bool is_due(const UpdateEnv& env, const UpdateState& state, std::uint64_t now) {
    if (!state.last_check) return true;
    // fetch_update_manifest writes the same time into both fields on success, so equality means
    // that the last try succeeded. After a failure last_check is the newer one, and the failure
    // interval applies.
    const bool succeeded = state.last_success && *state.last_success == *state.last_check;
    const auto interval = static_cast<std::uint64_t>(
        (succeeded ? env.timings.success_interval : env.timings.failure_interval).count());
    const std::uint64_t last = *state.last_check;
    // The branches keep the unsigned subtraction from wrapping when the clock was set back. With
    // an interval of 3600 and a last check at 10000, 13600 is due, 9000 is not (1000 ahead), and
    // 6000 is due again (4000 ahead), so a last check far in the future cannot block checks for
    // long.
    if (now >= last) return now - last >= interval;
    return last - now > interval;
}

// Dismissal is tied to one version: once a later release becomes the latest, its version differs
// from the dismissed one and it is announced again.
bool announces(const UpdateState& state) {
    return state.latest && core::is_newer_version(state.latest->version) &&
           (!state.dismissed || *state.dismissed != state.latest->version);
}

// The ready download that failed its check again is dropped, so that the next cycle fetches the
// release anew instead of trying the same bad file for good.
void clear_ready(const UpdateEnv& env, const core::Ready& bad, std::string_view why) {
    const std::lock_guard lock(core::update_state_lock());
    UpdateState state = core::read_update_state(env.state_path);
    // The whole record is compared, because the lock was free while the file was being checked and
    // another download may have replaced the record since. Only the one that failed is dropped.
    if (state.ready != bad) return;
    state.ready.reset();
    if (auto saved = core::save_update_state(state, env.state_path); !saved) {
        core::log_warn(target::kAppUpdate, "ready update {} not cleared: {}", bad.version,
                       core::format_core_error(saved.error()));
        return;
    }
    core::log_info(target::kAppUpdate, "ready update {} cleared: {}", bad.version, why);
}

// The error_code overload keeps a failure from throwing; a file that is already gone is no error
// either. A link is removed itself, not what it points to.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// Opens a regular file for reading without following a link; -1 with errno otherwise.
int open_regular_file(const fs::path& path) {
    auto file = core::open_regular_file(path, {.follow_link = false});
    // release() hands the descriptor over, so the caller has to close it.
    if (file) return file->release();
    // Callers turn errno into their error text, so the refusals that do not come with a fitting
    // errno get one here.
    switch (file.error()) {
        case core::FileReadRefusal::Missing:
            break;  // the system's own errno
        case core::FileReadRefusal::Io:
            errno = EIO;
            break;
        default:
            errno = EINVAL;
            break;
    }
    return -1;
}

// What copy_and_check found out about the copied bytes. Neither value is judged there: a copy with
// a bad signature still comes back as a success, so the caller must compare the digest and look at
// the flag before using the copy.
struct CheckedCopy {
    std::string digest;
    bool signature_valid = false;
};

// Copies the installer into the private folder, hashing and checking the signature of exactly
// the bytes copied; the copy is what runs, so nothing can change it between check and start.
core::Result<CheckedCopy> copy_and_check(const UpdateEnv& env, const fs::path& from,
                                         const fs::path& to) {
    // Only the files themselves: a link or a folder put in their place is not followed.
    const int in = open_regular_file(from);
    if (in < 0) return refuse(errno_text(errno));
    // One byte more than allowed makes an oversized signature visible: with a limit of 100 the
    // buffer holds 101, and a longer file fills it to 101, which the size test at the end turns
    // down instead of checking a cut-off signature.
    std::vector<std::uint8_t> signature(core::kMaxSignatureBytes + 1);
    std::size_t sig_size = 0;
    // A signature that cannot be opened is not an error here: sig_size stays 0 and the copy is
    // reported as not validly signed.
    if (const int sig = open_regular_file(core::signature_path(from)); sig >= 0) {
        for (;;) {
            const ssize_t n = ::read(sig, signature.data() + sig_size, signature.size() - sig_size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sig_size += static_cast<std::size_t>(n);
            if (sig_size == signature.size()) break;
        }
        ::close(sig);
    }
    auto begun = core::Sha256::begin();
    if (!begun) {
        ::close(in);
        return std::unexpected(begun.error());
    }
    core::Sha256 sha = std::move(*begun);
    // The private folder must be ours alone: a link there, or a folder someone else made or may
    // enter, would let them choose what is removed and what runs.
    std::error_code ec;
    // Only the folders above the private one are made here. The error code is not looked at, since
    // ensure_private_folder decides whether the place can be used.
    fs::create_directories(to.parent_path().parent_path(), ec);
    if (auto usable = core::ensure_private_folder(to.parent_path()); !usable) {
        ::close(in);
        return std::unexpected(usable.error());
    }
    // A copy left by an earlier attempt has to go first, because O_EXCL makes the open fail when
    // the name exists, even as a link. Mode 0700 lets the owner execute the copy.
    remove_quietly(to);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
        // Kept before ::close, which may change errno.
        const int err = errno;
        ::close(in);
        return refuse(errno_text(err));
    }
    auto check = env.verifier->begin();
    std::vector<std::uint8_t> buf(256 * 1024);
    std::optional<std::string> failure;
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = errno_text(errno);
            break;
        }
        if (n == 0) break;
        const std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(n));
        // Digest, signature check and output file all get the same chunk from memory. Reading the
        // file a second time for one of them could yield other bytes than those copied.
        sha.update(chunk);
        check->update(chunk);
        std::size_t done = 0;
        while (!failure && done < chunk.size()) {
            const ssize_t w = ::write(out, chunk.data() + done, chunk.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0)
                failure = errno_text(errno);
            else
                done += static_cast<std::size_t>(w);
        }
        if (failure) break;
    }
    ::close(in);
    // Closing can report a write error that came late, so it counts as a failed copy. An earlier
    // failure keeps its own text.
    if (::close(out) != 0 && !failure) failure = errno_text(errno);
    if (failure) {
        remove_quietly(to);
        return refuse(*failure);
    }
    CheckedCopy result;
    result.digest = core::finish_sha256_hex(std::move(sha));
    result.signature_valid = sig_size > 0 && sig_size <= core::kMaxSignatureBytes &&
                             check->finish({signature.data(), sig_size});
    return result;
}

}  // namespace

// Builds the installer's name from the version, keeping only ASCII letters, digits, '-' and '.'.
// The slash of "../1.2" drops out and leaves "..1.2", so the result is always a plain name inside
// the folder it is joined to.
std::string installer_file_name(std::string_view version) {
    std::string kept;
    for (const char c : version) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.')
            kept.push_back(c);
    }
    return fmt::format("Zarvelle_{}_x64-setup.exe", kept);
}

// The file name in the record must be the one derived from its version. A state file that names
// some other path is thus not used for installing.
std::optional<core::Ready> usable_ready(const UpdateState& state) {
    auto ready = core::newer_ready(state);
    if (ready && ready->file != installer_file_name(ready->version)) return std::nullopt;
    return ready;
}

// Answers whether updates may be downloaded and installed on their own: both settings must be on
// and the marker must lie in the program's folder.
bool detect_install_kind(const UpdateEnv& env) {
    if (!env.host.check_updates() || !env.host.auto_update()) return false;
    const auto dir = env.host.program_dir();
    if (!dir) return false;
    std::error_code ec;
    // symlink_status does not follow links, so a link with the marker's name does not count. If
    // the lookup fails, the type is not regular and the answer is false.
    return fs::symlink_status(*dir / std::string(kSetupMarker), ec).type() ==
           fs::file_type::regular;
}

UpdateStatus build_update_status(const UpdateEnv& env, const UpdateState& state) {
    UpdateStatus s;
    s.enabled = env.host.check_updates();
    s.current = std::string(core::kRunningVersion);
    s.last_check = state.last_check;
    s.last_success = state.last_success;
    // A dismissed release is still listed as available; only the banner below respects the
    // dismissal.
    if (state.latest && core::is_newer_version(state.latest->version)) {
        s.available = UpdateStatus::Available{state.latest->version, state.latest->date};
    }
    s.banner = announces(state);
    s.auto_update = detect_install_kind(env);
    if (const auto ready = usable_ready(state)) s.ready = ready->version;
    s.updated_from = state.updated_from;
    return s;
}

std::string serialize_update_status(const UpdateStatus& s) {
    nlohmann::ordered_json j;
    j["enabled"] = s.enabled;
    j["current"] = s.current;
    j["lastCheck"] = s.last_check ? nlohmann::ordered_json(*s.last_check) : nullptr;
    j["lastSuccess"] = s.last_success ? nlohmann::ordered_json(*s.last_success) : nullptr;
    if (s.available) {
        // Each inner pair starts with a string, so the JSON library builds an object from this
        // list and not an array.
        j["available"] = {{"version", s.available->version},
                          {"date", s.available->date ? nlohmann::ordered_json(*s.available->date)
                                                     : nlohmann::ordered_json(nullptr)}};
    } else {
        j["available"] = nullptr;
    }
    j["banner"] = s.banner;
    j["auto"] = s.auto_update;
    j["ready"] = s.ready ? nlohmann::ordered_json(*s.ready) : nullptr;
    j["updatedFrom"] = s.updated_from ? nlohmann::ordered_json(*s.updated_from) : nullptr;
    // Compact output on one line. The replace handler puts U+FFFD in place of invalid UTF-8, where
    // the default would throw, for instance on odd bytes in a version from the state file.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Fetches and converts the manifest and answers the state with the new release in it. The lock is
// held during the request too, so other changes of the state wait until it ends or times out.
core::Result<UpdateState> fetch_update_manifest(const UpdateEnv& env) {
    const std::lock_guard lock(core::update_state_lock());
    UpdateState state = core::read_update_state(env.state_path);
    const std::uint64_t now = env.host.now_unix();
    // Noted and saved before the request, so that a failed try also counts and is_due waits for
    // the failure interval instead of asking again in the next cycle.
    state.last_check = now;
    save_state(state, env.state_path, "check");
    desktop::MemoryFetch fetch;
    fetch.limit = core::kManifestLimit;
    fetch.step_timeout_ms = env.timings.manifest_step_timeout_ms;
    fetch.deadline = env.timings.manifest_wait;
    fetch.wait = env.timings.manifest_wait;
    auto body = desktop::fetch_in_memory(env.http, env.manifest_url, fetch);
    if (!body) return std::unexpected(std::move(body).error());
    auto release = core::convert_manifest(*body);
    if (!release) {
        return refuse(fmt::format("manifest {}", core::manifest_error_name(release.error())));
    }
    core::log_info(target::kAppUpdate, "update check: latest {} (running {})", release->version,
                   core::kRunningVersion);
    // The same value as last_check on purpose: is_due recognises a successful check by the two
    // being equal.
    state.last_success = now;
    state.latest = std::move(*release);
    ZV_TRY(save_or_text(state, env.state_path));
    return state;
}

// Empties the updates folder, loads the installer into a ".part" file, and renames it once the
// digest matches. Then it fetches and checks the signature and records the release as ready. The
// state lock is taken only for that last step, so the download does not hold up others.
UpdateResult download_update(const UpdateEnv& env, const Release& latest) {
    // Without a digest the download could not be trusted: nothing is touched then.
    auto begun = core::Sha256::begin();
    if (!begun) return std::unexpected(begun.error());
    core::Sha256 sha = std::move(*begun);
    std::error_code ec;
    fs::create_directories(env.updates_dir, ec);
    if (ec) return refuse(ec.message());
    // Leftovers of earlier downloads go first, the previous installer included. An entry that
    // cannot be removed is skipped.
    for (const auto& entry : fs::directory_iterator(env.updates_dir, ec)) {
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
    const std::string name = installer_file_name(latest.version);
    const fs::path final_path = env.updates_dir / name;
    const fs::path part = env.updates_dir / (name + ".part");
    BufferedFile file(part);
    if (!file.is_open()) return refuse(errno_text(file.open_error()));
    std::atomic<bool> cancel{false};
    const auto got =
        desktop::http_get(*env.http, env.installer_url, latest.size_setup.value_or(0), cancel,
                          [&](std::span<const std::uint8_t> chunk) -> desktop::HttpStep {
                              // The digest covers the bytes as received, not as stored;
                              // install_update hashes the file on disk again.
                              sha.update(chunk);
                              return file.write(chunk);
                          },
                          {env.timings.download_step_timeout});
    // Closed in any case, before the part file is removed or renamed, because the last bytes are
    // still in the buffer. If both transfer and closing failed, the transfer's error is the one
    // reported.
    const auto closed = file.close();
    if (!got || !closed) {
        remove_quietly(part);
        return std::unexpected(!got ? got.error() : closed.error());
    }
    const std::string digest = core::finish_sha256_hex(std::move(sha));
    if (!latest.sha256_setup || digest != *latest.sha256_setup) {
        remove_quietly(part);
        return refuse(fmt::format("sha256 mismatch ({})", digest));
    }
    fs::rename(part, final_path, ec);
    if (ec) return refuse(ec.message());
    // The detached signature lives beside the installer on the server and on disk.
    desktop::MemoryFetch sig_fetch;
    sig_fetch.limit = core::kMaxSignatureBytes;
    sig_fetch.step_timeout_ms = env.timings.manifest_step_timeout_ms;
    sig_fetch.deadline = env.timings.manifest_wait;
    sig_fetch.wait = env.timings.manifest_wait;
    const auto signature = desktop::fetch_in_memory(
        env.http, env.installer_url + std::string(core::kSignatureSuffix), sig_fetch);
    bool valid = false;
    if (signature) {
        BufferedFile sig_file(core::signature_path(final_path));
        // The order matters: the check reads the signature from disk, where it is complete only
        // after close() has flushed the buffer. The first step that fails skips the rest and
        // leaves the download invalid.
        valid = sig_file.is_open() && sig_file.write(*signature) && sig_file.close() &&
                core::verify_file_signature(*env.verifier, final_path);
    } else {
        core::log_info(target::kAppUpdate, "installer signature not fetched: {}",
                       core::format_core_error(signature.error()));
    }
    if (!valid) {
        remove_quietly(final_path);
        remove_quietly(core::signature_path(final_path));
        return refuse("installer signature is not valid");
    }
    {
        const std::lock_guard lock(core::update_state_lock());
        // Read afresh, since a dismissal or a check may have changed the state during the
        // download. Writing back an older state would undo that.
        UpdateState state = core::read_update_state(env.state_path);
        state.ready = core::Ready{latest.version, digest, name};
        ZV_TRY(save_or_text(state, env.state_path));
    }
    core::log_info(target::kAppUpdate, "update {} downloaded and verified", latest.version);
    return {};
}

// Counts the attempt, copies the ready installer into the private folder, checks that copy and
// starts it. The lock covers only the first part, as clear_ready takes it again further down.
UpdateResult install_update(const UpdateEnv& env, InstallTrigger trigger) {
    const std::string refused = "update.error";
    core::Ready ready;
    {
        const std::lock_guard lock(core::update_state_lock());
        UpdateState state = core::read_update_state(env.state_path);
        const auto newer = usable_ready(state);
        if (!newer) {
            // A record this program did not write is dropped without touching what it names.
            if (state.ready && core::newer_ready(state)) {
                core::log_warn(target::kAppUpdate, "ready update {} cleared: invalid file name",
                               core::escape_log_text(state.ready->version));
                state.ready.reset();
                save_state(state, env.state_path, "ready update cleared");
            }
            return refuse(refused);
        }
        ready = *newer;
        // Only idle attempts are capped; the user can try the same version again as often as
        // wanted. Those tries are counted as well.
        if (trigger == InstallTrigger::Idle && state.attempt &&
            state.attempt->version == ready.version && state.attempt->count >= kMaxIdleAttempts)
            return refuse(refused);
        // Counted and saved before anything runs, so an installer that fails or ends the program
        // still uses up an attempt. If saving fails, the installation stops here. The running
        // version is kept as the origin, from which update_job_start later tells what was updated.
        if (state.attempt && state.attempt->version == ready.version) {
            ++state.attempt->count;
        } else {
            state.attempt = core::Attempt{ready.version, std::string(core::kRunningVersion), 1};
        }
        ZV_TRY(save_or_text(state, env.state_path));
    }
    const fs::path installer = env.updates_dir / ready.file;
    const fs::path copy = env.private_dir / ready.file;
    const auto checked = copy_and_check(env, installer, copy);
    if (!checked) {
        // Failed reading or writing also drops the record, so the next download starts anew.
        clear_ready(env, ready, core::format_core_error(checked.error()));
        return std::unexpected(checked.error());
    }
    // The digest is compared with the one recorded after the download, so a file changed on disk
    // since then is noticed.
    const bool digest_ok = checked->digest == ready.sha256;
    if (!digest_ok || !checked->signature_valid) {
        remove_quietly(copy);
        remove_quietly(installer);
        remove_quietly(core::signature_path(installer));
        clear_ready(env, ready, digest_ok ? "signature not valid" : "digest differs");
        return refuse(refused);
    }
    core::log_info(target::kAppUpdate, "installing update {} ({})", ready.version,
                   trigger == InstallTrigger::Idle ? "idle" : "user");
    // Pins are saved and the desktop restored while the program still runs. If the start fails,
    // quit() is not reached and the program goes on, with the ready record and the counted attempt
    // kept.
    env.host.save_pins();
    env.host.undo_clean_desktop();
    ZV_TRY(env.host.start_process(copy, kInstallerArgs));
    env.host.quit();
    return {};
}

// Settles what the last run left behind; it has to run before the first cycle.
void update_job_start(const UpdateEnv& env) {
    const std::lock_guard lock(core::update_state_lock());
    UpdateState state = core::read_update_state(env.state_path);
    bool changed = false;
    // The version once attempted is now the running one, so that update went through. An attempt
    // for another version stays, and its count goes on.
    if (state.attempt && state.attempt->version == core::kRunningVersion) {
        state.updated_from = state.attempt->from;
        state.attempt.reset();
        changed = true;
    }
    // Also catches the release just installed: it is no longer newer than the running version.
    if (state.ready && !usable_ready(state)) {
        state.ready.reset();
        changed = true;
    }
    if (!changed) return;
    save_state(state, env.state_path, "start-up");
    // Without a ready record nothing refers to the files any more. download_update creates the
    // folder again when it needs it.
    if (!state.ready) {
        std::error_code ec;
        fs::remove_all(env.updates_dir, ec);
    }
    if (state.updated_from) {
        core::log_info(target::kAppUpdate, "updated from {} to {}", *state.updated_from,
                       core::kRunningVersion);
    }
}

// One round: check if due, download if needed, install if idle. Answers how long to sleep before
// the next one.
std::chrono::seconds run_update_cycle(const UpdateEnv& env) {
    const auto& t = env.timings;
    const UpdateHost& host = env.host;
    const bool checks = host.check_updates();
    UpdateState state = core::read_update_state(env.state_path);
    const std::uint64_t now = host.now_unix();
    if (checks && is_due(env, state, now)) {
        // The request waits while something is being recorded or captured. Nothing has been
        // written yet, so the check is still due after the short retry time.
        if (host.capture_in_progress() || host.interval_running() || host.steps_recording()) {
            return t.busy_retry;
        }
        const auto fetched = fetch_update_manifest(env);
        // A failed check does not end the cycle: a release known from before can still be
        // downloaded or installed below.
        if (!fetched) {
            core::log_info(target::kAppUpdate, "update check skipped: {}",
                           core::format_core_error(fetched.error()));
        } else if (announces(*fetched)) {
            const auto status = build_update_status(env, *fetched);
            env.pages.emit(kUpdateAvailableEvent, serialize_update_status(status));
        }
    }
    if (!detect_install_kind(env)) return t.loop_sleep;
    state = core::read_update_state(env.state_path);
    if (!state.latest) return t.loop_sleep;
    const Release latest = *state.latest;
    // The manifest's address is only compared with the expected one; download_update fetches from
    // env.installer_url. Digest and size must both be given, or the release is left alone.
    if (!core::is_newer_version(latest.version) ||
        latest.download_url != env.announced_installer_url || !latest.sha256_setup ||
        !latest.size_setup)
        return t.loop_sleep;
    const auto ready = usable_ready(state);
    // The digest is compared as well as the version, so a release published again under the same
    // version with other content is downloaded anew.
    if (!(ready && ready->version == latest.version && ready->sha256 == *latest.sha256_setup)) {
        if (auto done = download_update(env, latest); !done) {
            core::log_warn(target::kAppUpdate, "update download: {}",
                           core::format_core_error(done.error()));
            return t.loop_sleep;
        }
    }
    state = core::read_update_state(env.state_path);
    // Holds back after two counted attempts: the first stores 1 and the second 2, and from then on
    // the cycle stops here for this version. install_update applies its own cap in addition.
    if (state.attempt && state.attempt->version == latest.version && state.attempt->count > 1) {
        return t.loop_sleep;
    }
    const bool idle_enough = [&] {
        if (host.any_page_window_open()) return false;
        // Open pins stand in the way only if they would not come back after the restart.
        if (host.open_pins() > 0 && !host.pins_restore()) return false;
        if (host.capture_in_progress() || host.interval_running() || host.steps_recording()) {
            return false;
        }
        const auto idle = host.idle_ms();
        // If the idle time is unknown the answer is false, so nothing is installed unasked.
        return idle && std::chrono::milliseconds(*idle) >= t.idle_threshold;
    }();
    if (idle_enough) {
        if (auto done = install_update(env, InstallTrigger::Idle); !done) {
            core::log_warn(target::kAppUpdate, "automatic update {}: {}", latest.version,
                           core::format_core_error(done.error()));
        }
    }
    return t.ready_sleep;
}

void update_job(const UpdateEnv& env) {
    update_job_start(env);
    env.host.sleep(env.timings.start_delay);
    while (env.host.keep_going()) env.host.sleep(run_update_cycle(env));
}

// Registers the commands the pages call. Each handler holds its own share of env, which therefore
// lives as long as the table keeps the handlers.
void add_update_commands(CommandTable& table, std::shared_ptr<const UpdateEnv> env) {
    const auto status_answer = [](const UpdateEnv& e, const UpdateState& state) -> CommandResult {
        // Parsing the serialized status again gives the commands the same fields as the event sent
        // by run_update_cycle.
        return shell::Answer{
            nlohmann::json::parse(serialize_update_status(build_update_status(e, state)))};
    };
    table.add("update_status", [env, status_answer](Invocation&) -> CommandResult {
        return status_answer(*env, core::read_update_state(env->state_path));
    });
    // Asks at once: neither is_due nor the check setting is consulted here.
    table.add("update_check_now", [env, status_answer](Invocation&) -> CommandResult {
        const auto fetched = fetch_update_manifest(*env);
        if (!fetched) {
            core::log_info(target::kAppUpdate, "manual update check failed: {}",
                           core::format_core_error(fetched.error()));
            return fail_key("update.error");
        }
        return status_answer(*env, *fetched);
    });
    table.add("update_dismiss", [env, status_answer](Invocation& call) -> CommandResult {
        const auto version = ZV_TRY(call.arg<std::string>("version"));
        const std::lock_guard lock(core::update_state_lock());
        UpdateState state = core::read_update_state(env->state_path);
        bool changed = false;
        // One command closes two notices: the running version ends the "updated from" note, the
        // latest version hides its banner. With any other version nothing changes and the current
        // status is returned.
        if (version == core::kRunningVersion) {
            state.updated_from.reset();
            changed = true;
        } else if (state.latest && state.latest->version == version) {
            state.dismissed = version;
            changed = true;
        }
        if (changed) {
            // A failed save is only logged; the answer still shows the dismissal, but the file
            // keeps the old state.
            if (auto saved = core::save_update_state(state, env->state_path); !saved) {
                core::log_warn(target::kAppUpdate, "update dismiss not saved: {}",
                               core::format_core_error(saved.error()));
            }
        }
        return status_answer(*env, state);
    });
    table.add("update_install_now", [env](Invocation&) -> CommandResult {
        // The page gets one general message for every failure, and the cause goes to the log.
        if (auto done = install_update(*env, InstallTrigger::User); !done) {
            core::log_warn(target::kAppUpdate, "update install: {}",
                           core::format_core_error(done.error()));
            return fail_key("update.installFailed");
        }
        return shell::Answer{nlohmann::json(nullptr)};
    });
    table.add("update_open", [env](Invocation& call) -> CommandResult {
        const auto target_arg = ZV_TRY(call.arg<std::string>("target"));
        const std::string language = env->host.language();
        std::string link;
        // The page picks one of two names and never passes an address; the link is built here.
        if (target_arg == "download") {
            link = core::build_site_link(language, "download");
        } else if (target_arg == "notes") {
            link = core::notes_link(core::read_update_state(env->state_path).latest, language);
        } else {
            return fail_key("error.notAllowed");
        }
        // Applies to both kinds of link, so nothing outside the site is opened even if the stored
        // release leads to such a link.
        if (!core::is_site_url(link)) return fail_key("error.notAllowed");
        if (auto opened = env->links.open(link); !opened) {
            core::log_warn(target::kAppUpdate, "open {}: ShellExecute failed ({})",
                           core::escape_log_text(link), opened.error().code);
            return fail_key("update.openFailed");
        }
        return shell::Answer{nlohmann::json(nullptr)};
    });
}

}  // namespace zv::app
