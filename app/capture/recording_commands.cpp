/*
 * Answers the pages' requests on finished recordings and turns a Recording into the JSON they
 * read. Each command looks its entry up by id, takes a copy of the saved path under
 * saved_path_lock, does its file, clipboard or media work with the lock released, and locks again
 * only to store a changed path or new measures. A GIF is written from its bytes in memory, while
 * an MP4 exists only as its file, so MP4 work needs a saved path. Failures come back as message
 * keys, and add_gif_commands binds the functions to command names.
 */
#include "app/capture/recording_commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "zv-core/ascii.h"
#include "zv-core/atomic_file.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/naming.h"
#include "zv-core/unicode.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A path as text, parts that are not UTF-8 replaced by U+FFFD.
std::string lossy_text(const std::string& raw) {
    // The loop has no step of its own: next_scalar moves `pos` past what it read. The result
    // matters for JSON, because dump() throws on text that is not valid UTF-8 and a file name may
    // hold any bytes.
    std::string out;
    for (std::size_t pos = 0; pos < raw.size();)
        core::append_utf8(out, core::next_scalar(raw, pos));
    return out;
}

// Returns a copy, so callers can spend time on the clipboard, the trash or a trim without holding
// the lock. The path may change meanwhile, which is why gif_delete compares it again before
// clearing it.
std::optional<fs::path> saved_path_of(const Recording& r) {
    std::lock_guard guard(r.saved_path_lock);
    return r.saved_path;
}

// Goes through text to turn the ordered record into the plain json type that GifAnswer carries;
// plain json sorts its keys, so the order of recording_info is not kept here.
json info_answer(const Recording& r) { return json::parse(recording_info(r).dump()); }

std::shared_ptr<Recording> find(const GifEnv& env, std::uint64_t id) {
    return find_recording(env.state, id);
}

// Whether both paths name the same file: the same device and file number, however spelled.
bool same_file(const fs::path& a, const fs::path& b) {
    // A target that does not exist yet gives false, with or without an error set, so a save to a
    // new name goes on to the copy.
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// fs::copy_file leaves no descriptor behind, so the copy is opened again just to be synced. False
// means the file could not be opened or the sync failed, and the caller then drops the copy.
bool flush_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::fsync(fd) == 0;
    ::close(fd);
    return done;
}

// Copies `from` over `to` through a temporary file beside the target, flushed before the rename.
bool copy_replacing(const fs::path& from, const fs::path& to) {
    // The temporary file must be in the target's own folder: a rename works only within one file
    // system, and there it replaces the target in a single step. A bare file name has no parent,
    // hence ".".
    const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
    // Each copy has its own temporary file, so two saves to one target never share one.
    static std::atomic<std::uint64_t> s_copies{0};
    // For clip.mp4, process 4321 and the first copy this gives ".clip.mp4.4321.1.zvtmp".
    const fs::path temp = folder / fmt::format(".{}.{}.{}.zvtmp", to.filename().string(),
                                               static_cast<long>(::getpid()), ++s_copies);
    std::error_code ec;
    // The steps stop at the first failure, so an incomplete or unflushed copy is never renamed
    // over the target. rename returns nothing, so the comma expression reads its outcome from
    // `ec`.
    const bool done = fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec) &&
                      flush_file(temp) && (fs::rename(temp, to, ec), !ec);
    if (!done) fs::remove(temp, ec);
    return done;
}

}  // namespace

// Absent values become JSON null rather than missing keys, so every record has the same twelve
// keys.
ordered_json recording_info(const Recording& r) {
    std::optional<fs::path> path;
    std::uint64_t bytes = 0;
    std::uint32_t duration_ms = 0;
    {
        // These fields are rewritten together by a trim under the same lock; they are copied out
        // so that the JSON is built without it.
        std::lock_guard guard(r.saved_path_lock);
        path = r.saved_path;
        bytes = r.bytes;
        duration_ms = r.duration_ms;
    }
    const bool video = r.kind == Recording::Kind::Mp4;
    ordered_json out;
    std::uint32_t frames = 0;
    bool audio = false;
    {
        std::lock_guard guard(r.saved_path_lock);
        frames = r.frames;
        audio = r.audio;
    }
    out["id"] = r.id;
    out["width"] = r.width;
    out["height"] = r.height;
    out["frames"] = frames;
    out["durationMs"] = duration_ms;
    // A GIF's size is that of its bytes in memory, so it stays the same after its file is deleted.
    // An MP4's is the stored size, which a trim replaces.
    out["bytes"] = video ? bytes : (r.data ? r.data->size() : 0);
    out["savedPath"] = path ? ordered_json(lossy_text(path->native())) : ordered_json();
    const std::string name = path ? path->filename().native() : std::string();
    out["savedName"] = name.empty() ? ordered_json() : ordered_json(lossy_text(name));
    out["copied"] = r.copied.load();
    out["notice"] = r.notice ? ordered_json(*r.notice) : ordered_json();
    out["kind"] = video ? "mp4" : "gif";
    out["audio"] = audio;
    return out;
}

TrimRefusal trim_refusal(const media::TrimError& error) {
    return {error.message, std::string(error.message_key())};
}

std::expected<TrimmedRecording, TrimRefusal> MediaTrimmer::trim(const std::filesystem::path& source,
                                                                const std::filesystem::path& target,
                                                                std::uint64_t start_ms,
                                                                std::uint64_t end_ms) const {
    if (!m_media) return std::unexpected(TrimRefusal{"video.unavailable", "video.unavailable"});
    auto done = media::trim_video(*m_media, source, target, start_ms, end_ms);
    if (!done) return std::unexpected(trim_refusal(done.error()));
    return TrimmedRecording{done->frames, done->audio};
}

// An unknown id is no failure here: the answer is null, where the other lookups by id answer
// "error.unknown".
GifAnswer gif_info(const GifEnv& env, std::uint64_t id) {
    const auto r = find(env, id);
    if (!r) return json();
    return info_answer(*r);
}

GifAnswer gif_copy(const GifEnv& env, std::uint64_t id) {
    const auto r = find(env, id);
    if (!r) return fail_key("error.unknown");
    const auto path = saved_path_of(*r);
    if (!path) return fail_key("error.save");
    const auto done = env.clipboard.copy_files({*path});
    if (!done) return fail_key("error.clipboard");
    return json();
}

GifAnswer gif_reveal(const GifEnv& env, std::uint64_t id) {
    const auto r = find(env, id);
    if (!r) return fail_key("error.unknown");
    const auto path = saved_path_of(*r);
    if (!path) return fail_key("error.save");
    const auto shown = env.files.reveal(*path);
    if (!shown) {
        core::log_warn(core::log_target::kAppCommands, "open: {}",
                       core::escape_log_text(core::format_core_error(shown.error())));
        return fail_key("error.openFailed");
    }
    return json();
}

GifAnswer gif_save_as(const GifEnv& env, std::uint64_t id, std::string_view path) {
    const auto r = find(env, id);
    if (!r) return fail_key("error.unknown");
    const bool video = r->kind == Recording::Kind::Mp4;
    const auto target = core::ensure_export_path(path, video ? "mp4" : "gif");
    if (!target) return fail_key("error.save");
    const fs::path to(*target);
    if (video) {
        const auto current = saved_path_of(*r);
        if (!current) return fail_key("error.save");
        // Saving an MP4 onto its own file skips the copy and still counts as a success.
        if (!same_file(*current, to) && !copy_replacing(*current, to))
            return fail_key("error.save");
    } else {
        // The GIF's bytes are in memory, whether or not a file was ever saved.
        static const std::vector<std::uint8_t> kNone;
        if (!core::write_file_atomic(to, r->data ? *r->data : kNone)) return fail_key("error.save");
    }
    {
        std::lock_guard guard(r->saved_path_lock);
        // From here on copy, reveal, delete and trim work on the new file. The earlier file stays
        // on disk.
        r->saved_path = to;
    }
    return info_answer(*r);
}

GifAnswer gif_delete(const GifEnv& env, std::uint64_t id) {
    const auto r = find(env, id);
    if (!r) return fail_key("error.unknown");
    const auto path = saved_path_of(*r);
    // Nothing is saved, so there is nothing to remove: a second delete succeeds and answers the
    // unchanged record.
    if (!path) return info_answer(*r);
    // A file removed outside the program is gone already: the entry lets go of it.
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and goes to the trash.
    const bool exists = fs::exists(fs::symlink_status(*path, ec));
    if (exists) {
        // If the trash refuses, the path is kept and the entry still points at its file.
        const auto gone = env.files.move_to_trash(*path);
        if (!gone) return fail_key("error.save");
    }
    {
        // A save-as or trim that replaced the path meanwhile keeps its new path.
        std::lock_guard guard(r->saved_path_lock);
        if (r->saved_path == *path) r->saved_path.reset();
    }
    // The entry itself stays in the list. A GIF can still be saved again from memory; an MP4
    // without a path answers "error.save" to a later save.
    return info_answer(*r);
}

// Cuts the saved MP4 into a new file beside it and makes the entry describe that file. The source
// file is left in place, and the times of a later trim count from the start of the trimmed one.
GifAnswer trim_recording(const GifEnv& env, std::uint64_t id, std::uint64_t start_ms,
                         std::uint64_t end_ms) {
    const auto r = find(env, id);
    // A GIF gets the same answer as an unknown id, since only MP4 recordings can be trimmed.
    if (!r || r->kind != Recording::Kind::Mp4) return fail_key("error.unknown");
    const auto source = saved_path_of(*r);
    if (!source) return fail_key("error.save");
    std::uint32_t duration = 0;
    {
        std::lock_guard guard(r->saved_path_lock);
        duration = r->duration_ms;
    }
    // Both ends are held to the recording's length: with 5000 ms, a request for 1000 to 9000
    // becomes 1000 to 5000. This also keeps the sum in the length check below from overflowing on
    // huge arguments.
    const std::uint64_t start = std::min<std::uint64_t>(start_ms, duration);
    const std::uint64_t end = std::min<std::uint64_t>(end_ms, duration);
    if (!source->has_parent_path()) return fail_key("error.save");
    const std::string stem = lossy_text(source->stem().native()) + "_trim";
    const platform::LocalTime now = env.clock.local_time();
    // Reserves the name by creating the file, so every failure after this point has to go through
    // give_up. The clamp keeps the milliseconds within three digits and within the 16-bit type.
    auto reserved = core::unique_path(
        source->parent_path(), stem, "mp4",
        config_snapshot(env.state).output.conflict == core::ConflictPolicy::Timestamp,
        static_cast<std::uint16_t>(std::clamp(now.millisecond, 0, 999)));
    if (!reserved) return fail_key(core::error_key(reserved.error()));
    const fs::path target = reserved->path;
    reserved->file = core::NewFile();  // closed: the writer opens it again by its path

    // A refused or failed trim logs why, leaves no reserved file behind and answers its key.
    const auto give_up = [&target](std::string_view reason, std::string_view key) -> GifAnswer {
        core::log_warn(core::log_target::kAppGif, "trim: {}", core::escape_log_text(reason));
        std::error_code ec;
        fs::remove(target, ec);
        return fail_key(key);
    };
    // The minimum is exclusive: 0 to 100 is refused and 0 to 101 passes. A start beyond the end of
    // the recording is clamped to the duration and so is refused here too.
    if (!(end > start + kMinTrimMs && end <= kMaxTrimEndMs))
        return give_up("trim.tooShort", "trim.tooShort");
    const auto trimmed = env.trimmer.trim(*source, target, start, end);
    if (!trimmed) return give_up(trimmed.error().reason, trimmed.error().key);
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    {
        std::lock_guard guard(r->saved_path_lock);
        // The cut has already succeeded, so an unreadable size is stored as 0 instead of failing
        // the command.
        r->bytes = ec ? 0 : size;
        // Fits 32 bits because both ends were clamped to a 32-bit duration; 1000 to 5000 gives
        // 4000. Duration, size and path change under one lock, so the next trim clamps against the
        // new file.
        r->duration_ms = static_cast<std::uint32_t>(end - start);
        // The trimmed file's own frames and sound.
        r->frames = trimmed->frames;
        r->audio = trimmed->audio;
        r->saved_path = target;
    }
    return info_answer(*r);
}

void add_gif_commands(CommandTable& table, std::shared_ptr<const GifEnv> env) {
    // The outer lambda borrows `table` only while this function runs. The stored handler holds its
    // own copy of the shared pointer, which keeps the GifEnv alive as long as the handler; the
    // services it refers to must live as long.
    auto by_id = [&](const char* name, GifAnswer (*body)(const GifEnv&, std::uint64_t)) {
        table.add(name, [env, body](Invocation& call) -> CommandResult {
            const auto id = ZV_TRY(call.arg<std::uint64_t>("id"));
            auto answer = ZV_TRY(body(*env, id));
            return shell::Answer{std::move(answer)};
        });
    };
    by_id("gif_info", gif_info);
    by_id("gif_copy", gif_copy);
    by_id("gif_reveal", gif_reveal);
    by_id("gif_delete", gif_delete);
    table.add("gif_save_as", [env](Invocation& call) -> CommandResult {
        const auto id = ZV_TRY(call.arg<std::uint64_t>("id"));
        const auto path = ZV_TRY(call.arg<std::string>("path"));
        auto answer = ZV_TRY(gif_save_as(*env, id, path));
        return shell::Answer{std::move(answer)};
    });
    table.add("gif_trim", [env](Invocation& call) -> CommandResult {
        const auto id = ZV_TRY(call.arg<std::uint64_t>("id"));
        const auto start = ZV_TRY(call.arg<std::uint64_t>("startMs"));
        const auto end = ZV_TRY(call.arg<std::uint64_t>("endMs"));
        auto answer = ZV_TRY(trim_recording(*env, id, start, end));
        return shell::Answer{std::move(answer)};
    });
    // Only raises the stop flag and answers null at once, without waiting for the recording to
    // end. It takes no id.
    table.add("gif_stop", [env](Invocation&) -> CommandResult {
        env->state.rec_stop->store(true);
        return shell::Answer{json()};
    });
}

}  // namespace zv::app
