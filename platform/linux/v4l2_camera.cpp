/*
 * Finds cameras through their sysfs entries and turns one of them into a stream of BGRA pictures.
 * Listing filters the entries and sorts them by number, and open_first passes the lowest to open.
 * open picks the node's video stream, opens a decoder for it and moves both into a V4l2Stream.
 * There, read feeds packets to the decoder until a frame comes out, and convert copies that frame
 * into a picture with its own bytes. One frame, one packet and one scaler are reused between
 * reads, so frame and packet are unreferenced after use.
 */
#include "platform/linux/v4l2_camera.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/linux/ffmpeg_parts.h"

namespace zv::platform::linux_os {
namespace {

namespace fs = std::filesystem;
using ffmpeg::av;
using ffmpeg::CodecPtr;
using ffmpeg::FramePtr;
using ffmpeg::InputPtr;
using ffmpeg::PacketPtr;
using ffmpeg::SwsPtr;
constexpr auto av_text = ffmpeg::error_text;

// The first line of a small sysfs attribute, without its line end; none when it cannot be read.
std::optional<std::string> attribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    // An empty file leaves the line empty, so the answer is then an empty string and not none;
    // list_cameras treats the two differently.
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// N of "videoN"; none for any other name.
std::optional<unsigned> video_number(const std::string& name) {
    constexpr std::string_view kPrefix = "video";
    if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) return std::nullopt;
    unsigned n = 0;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    const auto [end, ec] = std::from_chars(first, last, n);
    // The digits must reach the end of the name: "video12" gives 12, while "video1a" stops early
    // and a number too large for unsigned sets ec.
    if (ec != std::errc() || end != last) return std::nullopt;
    return n;
}

class V4l2Stream final : public CameraStream {
public:
    // The two allocations can give null, which a constructor cannot report here, so read checks
    // them first.
    V4l2Stream(InputPtr input, CodecPtr decoder, int stream)
        : m_input(std::move(input)),
          m_decoder(std::move(decoder)),
          m_stream(stream),
          m_frame(av().av_frame_alloc()),
          m_packet(av().av_packet_alloc()) {}

    // Taken from the opened stream's parameters, so it is known before the first picture; each
    // picture carries its own frame's size.
    std::uint32_t width() const override {
        return static_cast<std::uint32_t>(m_input->streams[m_stream]->codecpar->width);
    }
    std::uint32_t height() const override {
        return static_cast<std::uint32_t>(m_input->streams[m_stream]->codecpar->height);
    }
    bool bottom_up() const override { return false; }

    MediaResult<std::optional<CameraPicture>> read() override {
        if (!m_frame || !m_packet) return core::fail_text("out of memory");
        for (;;) {
            // The decoder is asked before the camera because one packet may yield several frames.
            // EAGAIN means it needs another packet, and only then is one read.
            int r = av().avcodec_receive_frame(m_decoder.get(), m_frame.get());
            if (r == 0) return convert();
            if (r == AVERROR_EOF) return std::nullopt;
            if (r != AVERROR(EAGAIN))
                return core::fail_text(fmt::format("camera picture: {}", av_text(r)));
            r = av().av_read_frame(m_input.get(), m_packet.get());
            if (r == AVERROR_EOF) return std::nullopt;
            if (r < 0) return core::fail_text(fmt::format("camera read: {}", av_text(r)));
            if (m_packet->stream_index == m_stream) {
                r = av().avcodec_send_packet(m_decoder.get(), m_packet.get());
                // A damaged picture (a compressed camera's broken frame) is left out.
                if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) {
                    av().av_packet_unref(m_packet.get());
                    return core::fail_text(fmt::format("camera picture: {}", av_text(r)));
                }
            }
            // Reached for sent, damaged and other streams' packets alike; av_read_frame does not
            // release what the packet still holds.
            av().av_packet_unref(m_packet.get());
        }
    }

private:
    // Expects a decoded frame in m_frame and unreferences it on each path out.
    MediaResult<std::optional<CameraPicture>> convert() {
        AVFrame* f = m_frame.get();
        const int w = f->width, h = f->height;
        // The sign tests come first so the casts keep the values, and the product is taken in 64
        // bits so it cannot overflow int. The limit counts pixels, not sides: 3840 x 2160 and 2160
        // x 3840 both pass.
        if (w <= 0 || h <= 0 || std::uint64_t(w) * std::uint64_t(h) > kMaxCameraPixels) {
            av().av_frame_unref(f);
            return core::fail_text(fmt::format("camera picture of {} x {} refused", w, h));
        }
        // sws_getCachedContext returns the given context when size and format are unchanged, and
        // otherwise frees it and makes a new one. Ownership is therefore released first; keeping
        // it would free the old context twice.
        m_sws.reset(
            av().sws_getCachedContext(m_sws.release(), w, h, static_cast<AVPixelFormat>(f->format),
                                      w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
        if (!m_sws) {
            av().av_frame_unref(f);
            return core::fail_text("camera picture format cannot be converted");
        }
        CameraPicture picture;
        picture.width = static_cast<std::uint32_t>(w);
        picture.height = static_cast<std::uint32_t>(h);
        // Rows are packed without padding: 640 pixels give a stride of 2560, and 480 such rows
        // take 1,228,800 bytes.
        picture.stride = picture.width * 4;
        picture.pixels.resize(std::size_t(picture.stride) * picture.height);
        // BGRA is a packed format, so only the first of the four planes is used.
        std::uint8_t* dst[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
        const int dst_stride[4] = {static_cast<int>(picture.stride), 0, 0, 0};
        av().sws_scale(m_sws.get(), f->data, f->linesize, 0, h, dst, dst_stride);
        av().av_frame_unref(f);
        // The converter leaves the fourth byte as the camera's alpha, which cameras do not have.
        for (std::size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 0xFF;
        return picture;
    }

    InputPtr m_input;
    CodecPtr m_decoder;
    // Index into m_input->streams, compared with each packet's stream_index.
    int m_stream = 0;
    FramePtr m_frame;
    PacketPtr m_packet;
    // Empty until the first picture is converted, then kept for the next ones.
    SwsPtr m_sws;
};

}  // namespace

std::vector<CameraDevice> list_cameras(const fs::path& class_dir, const fs::path& dev_dir) {
    std::vector<std::pair<unsigned, CameraDevice>> found;
    std::error_code ec;
    // The error-code forms do not throw: a missing folder gives an empty list, and an error midway
    // ends the loop with the cameras found so far.
    for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        const auto number = video_number(entry);
        if (!number) continue;
        // An entry without a readable index is kept; only one that reads as something other than
        // "0" is skipped.
        if (const auto index = attribute(it->path() / "index"); index && *index != "0") continue;
        CameraDevice device;
        device.node = dev_dir / entry;
        device.name = attribute(it->path() / "name").value_or(entry);
        if (device.name.empty()) device.name = entry;
        found.emplace_back(*number, std::move(device));
    }
    // Sorting by number puts video2 before video10, which sorting by name would reverse.
    std::ranges::sort(found, {}, &std::pair<unsigned, CameraDevice>::first);
    std::vector<CameraDevice> out;
    out.reserve(found.size());
    for (auto& [n, device] : found) out.push_back(std::move(device));
    return out;
}

MediaResult<std::unique_ptr<CameraStream>> V4l2Camera::open_first() {
    // The folder is listed anew on each call, so a camera plugged in since the last one is seen.
    // If the first camera fails to open, its error is returned and no other is tried.
    const auto cameras = list_cameras(m_class_dir, m_dev_dir);
    if (cameras.empty())
        return core::fail_text(fmt::format("no camera found in {}", m_class_dir.string()));
    return open(cameras.front());
}

MediaResult<std::unique_ptr<CameraStream>> V4l2Camera::open(const CameraDevice& device) {
    // FFmpeg and its devices are loaded by the first camera opened.
    if (const auto& devices = ffmpeg::device_library(); !devices)
        return std::unexpected(devices.error());
    const AVInputFormat* format = av().av_find_input_format("video4linux2");
    if (!format) return core::fail_text("FFmpeg was built without Video4Linux2");

    const std::string node = device.node.string();
    auto input =
        ffmpeg::open_input(node, format,
                           {{"video_size", fmt::format("{}x{}", kCameraWidth, kCameraHeight)},
                            {"framerate", fmt::format("{}", kCameraRate)}});
    if (!input)
        return core::fail_text(
            fmt::format("{} ({}): {}", device.name, node, av_text(input.error())));

    // The two -1 arguments leave the choice to FFmpeg, with no wanted or related stream; a
    // negative answer means there is no video.
    const int stream =
        av().av_find_best_stream(input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0)
        return core::fail_text(fmt::format("{} ({}): no video stream", device.name, node));
    auto decoder = ffmpeg::open_decoder(*(*input)->streams[stream]);
    if (!decoder) {
        switch (decoder.error().kind) {
            case ffmpeg::DecoderFailure::Kind::NoDecoder:
                return core::fail_text(
                    fmt::format("{} ({}): no decoder for its pictures", device.name, node));
            case ffmpeg::DecoderFailure::Kind::OutOfMemory:
                return core::fail_text("out of memory");
            case ffmpeg::DecoderFailure::Kind::Refused:
                // This kind is worded from its FFmpeg error code, below the switch.
                break;
        }
        return core::fail_text(
            fmt::format("{} ({}): {}", device.name, node, av_text(decoder.error().code)));
    }
    return std::make_unique<V4l2Stream>(std::move(*input), std::move(*decoder), stream);
}

}  // namespace zv::platform::linux_os
