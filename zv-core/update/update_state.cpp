/*
 * Loads, saves and interprets the small JSON file that carries update progress between runs.
 * Reading goes from bounded file text through the JSON reader to StateReader, and any failure
 * gives an empty state instead of an error. Saving serialises the state, writes it to a temporary
 * file and renames that over the old one, reporting errors to the caller. The file's own functions
 * do not take the shared mutex, so callers must do so where they need it.
 */
#include "zv-core/update/update_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "zv-core/file_read.h"
#include "zv-core/json_reader.h"
#include "zv-core/update/record_members.h"
#include "zv-core/update/version.h"

namespace zv::core {
namespace {

using nlohmann::json;
using update_record::members;

// The positions are used as indexes in parse_update_state and give the order of the array form, so
// a new key belongs at the end together with its reader and writer.
constexpr std::string_view kStateKeys[] = {"lastCheck", "lastSuccess", "latest",     "dismissed",
                                           "ready",     "attempt",     "updatedFrom"};
constexpr std::string_view kReleaseKeys[] = {
    "version", "date", "notesUrl", "downloadUrl", "sha256Setup", "sha256Portable", "sizeSetup"};
constexpr std::string_view kReadyKeys[] = {"version", "sha256", "file"};
constexpr std::string_view kAttemptKeys[] = {"version", "from", "count"};

// Reads the members of one state file; the first member of a wrong type marks the whole file
// unreadable (`bad`), and the values read after it no longer matter.
struct StateReader {
    // Never reset, so one reader serves exactly one document.
    bool bad = false;

    // A member that may be null: absent for null or missing; bad for any other type.
    std::optional<std::uint64_t> opt_u64(const json* j) {
        if (!j || j->is_null()) return std::nullopt;
        // Negative numbers, fractions and numbers in quotes all count as a wrong type.
        if (!j->is_number_unsigned()) {
            bad = true;
            return {};
        }
        return j->get<std::uint64_t>();
    }
    std::optional<std::string> opt_string(const json* j) {
        return update_record::optional_string(j, bad);
    }
    // A member that may not be null: empty when missing.
    std::string req_string(const json* j) {
        if (!j) return {};
        // Null lands here too, so it spoils the file, while a missing member is just empty.
        if (!j->is_string()) {
            bad = true;
            return {};
        }
        return j->get<std::string>();
    }

    Release release(const json& j) {
        // A release in array form must give all seven values, with null for unknown ones. Ready
        // and attempt records may be shorter, their missing values reading as empty or zero.
        if (j.is_array() && j.size() != std::size(kReleaseKeys)) {
            bad = true;
            return {};
        }
        const auto m = members(j, kReleaseKeys);
        // The version is the one member a release cannot do without: absent, null or another type
        // all spoil the file.
        if (!m || !(*m)[0] || !(*m)[0]->is_string()) {
            bad = true;
            return {};
        }
        Release r;
        r.version = (*m)[0]->get<std::string>();
        r.date = opt_string((*m)[1]);
        r.notes_url = opt_string((*m)[2]);
        r.download_url = opt_string((*m)[3]);
        r.sha256_setup = opt_string((*m)[4]);
        r.sha256_portable = opt_string((*m)[5]);
        r.size_setup = opt_u64((*m)[6]);
        return r;
    }

    Ready ready(const json& j) {
        const auto m = members(j, kReadyKeys);
        if (!m) {
            bad = true;
            return {};
        }
        // A missing member gives an empty string here, so a Ready may come back with empty fields;
        // newer_ready judges the version later.
        return {req_string((*m)[0]), req_string((*m)[1]), req_string((*m)[2])};
    }

    Attempt attempt(const json& j) {
        const auto m = members(j, kAttemptKeys);
        if (!m) {
            bad = true;
            return {};
        }
        // The count starts at zero and keeps that value when the member is absent; a null count is
        // a wrong type.
        Attempt a{req_string((*m)[0]), req_string((*m)[1]), 0};
        if (const json* c = (*m)[2]) {
            // The range is checked before narrowing: 4294967296 would otherwise become 0 and look
            // like no attempts at all.
            if (!c->is_number_unsigned() || c->get<std::uint64_t>() > UINT32_MAX) {
                bad = true;
                return {};
            }
            a.count = static_cast<std::uint32_t>(c->get<std::uint64_t>());
        }
        return a;
    }
};

// Filters out only absent and null. Any other type passes through, and the record's reader marks
// it bad if it is neither an object nor an array.
std::optional<json const*> object_members_or_null(const json* j) {
    if (!j || j->is_null()) return std::nullopt;
    return j;
}

// Unknown values are written as explicit nulls, which the optional readers take back as absent.
json nullable(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
json nullable(const std::optional<std::uint64_t>& n) { return n ? json(*n) : json(nullptr); }

}  // namespace

std::filesystem::path update_state_path(const std::filesystem::path& config_path) {
    // The state file sits in the same directory as the configuration file.
    return config_path.parent_path() / std::string(kUpdateStateFileName);
}

// All or nothing: a single member of a wrong type discards the whole state, so no caller works
// with a half-read one. Unknown keys in object form are ignored.
UpdateState parse_update_state(std::string_view text) {
    const auto doc = read_json_document(text);
    if (!doc) return {};
    const auto m = members(*doc, kStateKeys);
    if (!m) return {};
    StateReader read;
    UpdateState s;
    s.last_check = read.opt_u64((*m)[0]);
    s.last_success = read.opt_u64((*m)[1]);
    if (const auto j = object_members_or_null((*m)[2])) s.latest = read.release(**j);
    s.dismissed = read.opt_string((*m)[3]);
    if (const auto j = object_members_or_null((*m)[4])) s.ready = read.ready(**j);
    if (const auto j = object_members_or_null((*m)[5])) s.attempt = read.attempt(**j);
    s.updated_from = read.opt_string((*m)[6]);
    // Tested once at the end, since the readers return placeholder values after a wrong type.
    if (read.bad) return {};
    return s;
}

UpdateState read_update_state(const std::filesystem::path& path) {
    // Any program of the user can replace the file: a link, a FIFO, a device or a huge file there
    // reads as no state.
    const auto text = read_own_file(path, kMaxUpdateStateBytes);
    // A missing or refused file looks the same to the caller as an empty state.
    if (!text) return {};
    return parse_update_state(*text);
}

std::string serialize_update_state(const UpdateState& s) {
    // The ordered type keeps members in the order written here, which follows kStateKeys and
    // kReleaseKeys. The names must match those lists, or a saved value would read back as absent.
    nlohmann::ordered_json doc;
    doc["lastCheck"] = nullable(s.last_check);
    doc["lastSuccess"] = nullable(s.last_success);
    if (s.latest) {
        const Release& r = *s.latest;
        nlohmann::ordered_json j;
        j["version"] = r.version;
        j["date"] = nullable(r.date);
        j["notesUrl"] = nullable(r.notes_url);
        j["downloadUrl"] = nullable(r.download_url);
        j["sha256Setup"] = nullable(r.sha256_setup);
        j["sha256Portable"] = nullable(r.sha256_portable);
        j["sizeSetup"] = nullable(r.size_setup);
        doc["latest"] = std::move(j);
    } else {
        doc["latest"] = nullptr;
    }
    doc["dismissed"] = nullable(s.dismissed);
    if (s.ready) {
        doc["ready"] = nlohmann::ordered_json{
            {"version", s.ready->version}, {"sha256", s.ready->sha256}, {"file", s.ready->file}};
    } else {
        doc["ready"] = nullptr;
    }
    if (s.attempt) {
        doc["attempt"] = nlohmann::ordered_json{{"version", s.attempt->version},
                                                {"from", s.attempt->from},
                                                {"count", s.attempt->count}};
    } else {
        doc["attempt"] = nullptr;
    }
    doc["updatedFrom"] = nullable(s.updated_from);
    // Indented by two spaces. Invalid UTF-8 in a string is replaced with U+FFFD, where the default
    // handler would throw.
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The old file stays in place until the rename, so a failure before that leaves the previous state
// readable.
Status save_update_state(const UpdateState& state, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(CoreError::io_error(ec));
    auto tmp = path;
    // "state.json" becomes "state.json.tmp" in the same directory, which keeps the rename within
    // one directory.
    tmp.replace_extension(".json.tmp");
    const std::string bytes = serialize_update_state(state);
    // Truncation clears what an earlier interrupted save left behind; a newly created file is open
    // to its owner only.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(CoreError::from_errno(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so each round continues from `done`.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return fail(CoreError::from_errno(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // A small file: flushing it costs little and keeps a crash from leaving an empty state.
    ::fsync(fd);
    // Closing can report a delayed write error, so it is checked before the new file replaces the
    // old.
    if (::close(fd) != 0) return fail(CoreError::from_errno(errno));
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return fail(CoreError::from_errno(errno));
    return {};
}

// Gives the downloaded installer only while it is newer than the running program, so a record left
// over after a successful update is passed over.
std::optional<Ready> newer_ready(const UpdateState& state) {
    if (!state.ready) return std::nullopt;
    const auto v = parse_version(state.ready->version);
    if (!v) return std::nullopt;
    // An equal version does not count as newer. kRunningVersion must itself be text that
    // parse_version accepts, as its result is dereferenced directly.
    if (compare_versions(*v, *parse_version(kRunningVersion)) != std::strong_ordering::greater) {
        return std::nullopt;
    }
    return state.ready;
}

std::mutex& update_state_lock() {
    // Created on the first call, which C++ makes thread-safe, and shared by the whole process but
    // not by other processes. A caller that reads, changes and saves must hold it across all three
    // steps, or another thread's save in between would be lost. It is not recursive, so a thread
    // that holds it must not lock it again.
    static std::mutex lock;
    return lock;
}

}  // namespace zv::core
