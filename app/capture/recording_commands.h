#pragma once
// The recordings kept in memory and the page commands on them: `gif_info`, `gif_copy`,
// `gif_reveal`, `gif_save_as`, `gif_delete`, `gif_trim` and `gif_stop`. Each names its recording
// by the identifier of its RecordingInfo and works on the entry the recordings list still holds.
// The clipboard, the file manager and the clock are the program's services, handed in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/clock.h"
#include "platform/media.h"
#include "zv-core/error.h"
#include "zv-media/trim.h"

namespace zv::app {

// A trim asks for more than this many milliseconds of recording at most (30 days).
inline constexpr std::uint64_t kMaxTrimEndMs = 2'592'000'000;
// A trimmed range is longer than this many milliseconds.
inline constexpr std::uint64_t kMinTrimMs = 100;

// The recording's record for the pages, in the order the pages read it: id, width, height,
// frames, durationMs, bytes, savedPath, savedName, copied, notice, kind, audio.
nlohmann::ordered_json recording_info(const Recording& recording);

// What a trim wrote: the new file's frames and whether it holds sound.
struct TrimmedRecording {
    std::uint32_t frames = 0;
    bool audio = false;
};

// Why a trim wrote nothing: the reason for the log and the message key the pages show.
struct TrimRefusal {
    std::string reason;
    std::string key;
};
// A failed cut: its message, and "trim.failed".
TrimRefusal trim_refusal(const media::TrimError& error);

// Cuts part of an MP4 into another file.
class VideoTrimmer {
public:
    virtual ~VideoTrimmer() = default;
    // Writes the part from `start_ms` to `end_ms` of the MP4 at `source` into the reserved file
    // `target`.
    virtual std::expected<TrimmedRecording, TrimRefusal> trim(const std::filesystem::path& source,
                                                              const std::filesystem::path& target,
                                                              std::uint64_t start_ms,
                                                              std::uint64_t end_ms) const = 0;
};

// The platform's video reader and writer; where the platform has none (null), every trim answers
// "video.unavailable".
class MediaTrimmer final : public VideoTrimmer {
public:
    explicit MediaTrimmer(platform::Media* media) : m_media(media) {}
    std::expected<TrimmedRecording, TrimRefusal> trim(const std::filesystem::path& source,
                                                      const std::filesystem::path& target,
                                                      std::uint64_t start_ms,
                                                      std::uint64_t end_ms) const override;

private:
    platform::Media* m_media;
};

struct GifEnv {
    // The recording's file as a file list on the clipboard.
    const ClipboardWriter& clipboard;
    // Shows the file in the file manager; moves it to the trash.
    const FileManager& files;
    // The local time, for the trimmed file's name.
    platform::Clock& clock;
    // The recordings list, the stop request of a running recording and the settings' conflict
    // rule (the time added to the trimmed file's name).
    AppState& state;
    const VideoTrimmer& trimmer;
};

using GifAnswer = KeyResult<nlohmann::json>;

GifAnswer gif_info(const GifEnv& env, std::uint64_t id);
GifAnswer gif_copy(const GifEnv& env, std::uint64_t id);
GifAnswer gif_reveal(const GifEnv& env, std::uint64_t id);
GifAnswer gif_save_as(const GifEnv& env, std::uint64_t id, std::string_view path);
GifAnswer gif_delete(const GifEnv& env, std::uint64_t id);
GifAnswer trim_recording(const GifEnv& env, std::uint64_t id, std::uint64_t start_ms,
                         std::uint64_t end_ms);

void add_gif_commands(CommandTable& table, std::shared_ptr<const GifEnv> env);

}  // namespace zv::app
