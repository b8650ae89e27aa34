#pragma once
// A recording as FFmpeg's own programs read it, the outside reader of the GIF and MP4 files the
// recording road tests make: ffmpeg writes every frame as it is in the file (no frame dropped or
// repeated) in raw BGRA, ffprobe tells each frame's time.
//
//     const auto video = zv::test::decode_video(file, scratch.path(), 640, 480);
//     ASSERT_TRUE(video.error.empty()) << video.error;
//     for (std::size_t i = 0; i < video.frames(); ++i) use(video.frame(i), video.times[i]);

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::test {

struct DecodedVideo {
    std::string error;                // why FFmpeg could not read it; empty when it could
    std::string times_text;           // ffprobe's answer, for a failure's message
    std::vector<double> times;        // each frame's time in seconds, in order
    std::vector<std::uint8_t> bytes;  // the frames' pixels one after another
    std::size_t frame_bytes = 0;      // one frame's share of `bytes`

    std::size_t frames() const { return frame_bytes ? bytes.size() / frame_bytes : 0; }
    const std::uint8_t* frame(std::size_t i) const { return bytes.data() + i * frame_bytes; }
};

// The frames of `file`, `width` x `height` each, through a raw file in `scratch`.
inline DecodedVideo decode_video(const std::filesystem::path& file,
                                 const std::filesystem::path& scratch, int width, int height) {
    DecodedVideo out;
    const std::filesystem::path raw = scratch / (file.filename().string() + ".bgra");
    const auto decoded =
        run_command("ffmpeg -v error -i " + quote(file) +
                    " -fps_mode passthrough -f rawvideo -pix_fmt bgra -y " + quote(raw));
    if (decoded.status != 0) out.error = "ffmpeg could not decode it: " + decoded.out;
    const auto times = run_command(
        "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time -of "
        "csv=p=0 " +
        quote(file));
    if (times.status != 0) out.error += "ffprobe could not read it: " + times.out;
    out.times_text = times.out;
    // One time a line ("0.033333", or "0.000000," with a side data's empty field); blank lines
    // are none.
    std::istringstream lines(times.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != ',')
            out.times.push_back(std::strtod(line.c_str(), nullptr));
    out.bytes = read_bytes(raw);
    out.frame_bytes = std::size_t(width) * std::size_t(height) * 4;
    return out;
}

}  // namespace zv::test
