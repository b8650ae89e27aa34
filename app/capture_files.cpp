/*
 * Turns a capture's facts into what its file and its page record carry: the naming context, the
 * picture's metadata, a checked folder and a CaptureInfo. The functions keep no state and do not
 * call one another. Given the same LocalTime, the name and the metadata agree, because both
 * convert it with platform::civil_time.
 */
#include "app/capture_files.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string>

#include "zv-core/logger.h"

namespace zv::app {

core::NameContext capture_name_context(const core::CaptureSource& source, std::uint32_t width,
                                       std::uint32_t height, const platform::LocalTime& time) {
    core::NameContext ctx;
    ctx.mode = std::string(core::capture_source_word(source));
    // The program is filled in only for a window capture whose process is known; otherwise ctx.app
    // keeps its default.
    if (source.kind == core::CaptureSource::Kind::Window && !source.process.empty()) {
        ctx.app = source.process;
    }
    ctx.width = width;
    ctx.height = height;
    ctx.time = platform::civil_time(time);
    return ctx;
}

encode::ImageMetadata export_metadata(const platform::LocalTime& time, std::uint32_t dpi) {
    encode::ImageMetadata m;
    m.has_time = 1;
    m.time = platform::civil_time(time);
    m.dpi = dpi;
    return m;
}

core::Result<std::filesystem::path> checked_save_folder(std::string_view folder) {
    // The same rule as every other path the program writes to on the user's word: absolute,
    // clean, and no network path.
    if (auto checked = core::checked_local_path(folder, false))
        return std::filesystem::path(*checked);
    // The folder is text from outside, so it is escaped before it goes into the message.
    return core::fail(core::CoreError::save(
        fmt::format("{}: not a usable folder", core::escape_log_text(folder))));
}

// The three locks are taken one after another and never together, so no lock order arises here.
// The record is therefore not one snapshot: the notice may be newer than the saved path.
core::CaptureInfo capture_info(const StoredCapture& c) {
    core::CaptureInfo info;
    info.id = c.id;
    info.width = c.width;
    info.height = c.height;
    info.rect = c.rect;
    info.source = c.source;
    info.mode = c.mode;
    info.monitor = c.monitor;
    info.perf = c.perf;
    info.encode_ms = c.encode_ms;
    info.bytes = c.png.size();
    {
        std::lock_guard lock(c.saved_path_lock);
        core::set_saved_path(info, c.saved_path);
    }
    info.copied = c.copied.load();
    {
        std::lock_guard lock(c.notice_lock);
        info.notice = c.notice;
    }
    info.time = core::format_capture_time(c.time.year, c.time.month, c.time.day, c.time.hour,
                                          c.time.minute, c.time.second);
    {
        // Both history fields are copied under one lock so that they belong together.
        std::lock_guard lock(c.history_lock);
        info.history_id = c.history_id;
        info.duplicate_of = c.duplicate_of;
    }
    return info;
}

}  // namespace zv::app
