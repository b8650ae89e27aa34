#pragma once
// Readers the GIF tests check the encoder against: a block parser, a reference LZW decoder that
// also reports the width every code was read in, giflib, ffmpeg, and the picture the encoder meant
// (its pending frames laid over each other).

#include <gif_lib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "zv-media/gif_encoder.h"

namespace zv::test {

struct ParsedFrame {
    std::uint8_t packed = 0;
    std::uint16_t delay = 0;
    std::uint8_t transparent_index = 0;
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    std::uint8_t descriptor_flags = 0;
    std::vector<std::uint8_t> table;  // 768 bytes
    std::uint8_t min_code_size = 0;
    std::vector<std::size_t> sub_blocks;  // the length of each
    std::vector<std::uint8_t> codes;      // the sub-blocks' contents joined
};

struct ParsedGif {
    std::uint16_t screen_w = 0, screen_h = 0;
    std::vector<ParsedFrame> frames;
    bool trailer = false;
    bool ok = false;
};

inline std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Reads the layout the encoder writes: header, looping extension, then per frame a graphic
// control extension and an image with a local table.
inline ParsedGif parse_gif(const std::vector<std::uint8_t>& b) {
    ParsedGif g;
    if (b.size() < media::kGifHeaderBytes + 1) return g;
    g.screen_w = le16(b, 6);
    g.screen_h = le16(b, 8);
    std::size_t at = media::kGifHeaderBytes;
    while (at < b.size()) {
        if (b[at] == 0x3B) {
            g.trailer = at + 1 == b.size();
            g.ok = g.trailer;
            return g;
        }
        ParsedFrame f;
        if (at + 8 > b.size() || b[at] != 0x21 || b[at + 1] != 0xF9 || b[at + 2] != 4) return g;
        f.packed = b[at + 3];
        f.delay = le16(b, at + 4);
        f.transparent_index = b[at + 6];
        at += 8;
        if (at + 10 + 768 + 1 > b.size() || b[at] != 0x2C) return g;
        f.left = le16(b, at + 1);
        f.top = le16(b, at + 3);
        f.width = le16(b, at + 5);
        f.height = le16(b, at + 7);
        f.descriptor_flags = b[at + 9];
        at += 10;
        f.table.assign(b.begin() + at, b.begin() + at + 768);
        at += 768;
        f.min_code_size = b[at++];
        while (at < b.size() && b[at] != 0) {
            const std::size_t n = b[at++];
            if (at + n > b.size()) return g;
            f.sub_blocks.push_back(n);
            f.codes.insert(f.codes.end(), b.begin() + at, b.begin() + at + n);
            at += n;
        }
        if (at >= b.size()) return g;
        ++at;  // block terminator
        g.frames.push_back(std::move(f));
    }
    return g;
}

struct DecodedCode {
    std::uint32_t code;
    std::uint32_t width;
};

// A plain GIF LZW decoder for 8-bit indices. Fills `codes` with every code and its width.
inline std::optional<std::vector<std::uint8_t>> lzw_decode(
    const std::vector<std::uint8_t>& data, std::vector<DecodedCode>* codes = nullptr) {
    std::vector<std::vector<std::uint8_t>> table;
    auto reset = [&] {
        table.assign(258, {});
        for (int i = 0; i < 256; ++i) table[i] = {static_cast<std::uint8_t>(i)};
    };
    reset();
    std::uint32_t width = 9;
    std::size_t bitpos = 0;
    bool have_prev = false;
    std::uint32_t prev = 0;
    std::vector<std::uint8_t> out;
    for (;;) {
        if (bitpos + width > data.size() * 8) return std::nullopt;  // no end code
        std::uint32_t code = 0;
        for (std::uint32_t i = 0; i < width; ++i, ++bitpos) {
            code |= ((data[bitpos / 8] >> (bitpos % 8)) & 1u) << i;
        }
        if (codes) codes->push_back({code, width});
        if (code == 256) {
            reset();
            width = 9;
            have_prev = false;
            continue;
        }
        if (code == 257) {
            // Only zero padding may follow.
            for (std::size_t i = bitpos; i < data.size() * 8; ++i) {
                if ((data[i / 8] >> (i % 8)) & 1u) return std::nullopt;
            }
            if ((bitpos + 7) / 8 != data.size()) return std::nullopt;
            return out;
        }
        std::vector<std::uint8_t> entry;
        if (code < table.size() && code != 256 && code != 257) {
            entry = table[code];
            if (have_prev && table.size() < 4096) {
                auto add = table[prev];
                add.push_back(entry[0]);
                table.push_back(std::move(add));
            }
        } else if (have_prev && code == table.size()) {
            entry = table[prev];
            entry.push_back(entry[0]);
            if (table.size() < 4096) table.push_back(entry);
        } else {
            return std::nullopt;
        }
        out.insert(out.end(), entry.begin(), entry.end());
        prev = code;
        have_prev = true;
        if (table.size() == (1u << width) && width < 12) ++width;
    }
}

// RGB canvases, one per written frame.
using Canvas = std::vector<std::uint8_t>;  // width * height * 3, R G B

// The pictures the encoder meant: each pending frame laid over the one before, its transparent
// pixels leaving what was there. Call after each encode_frame and compare to a decoder's frames.
struct IntendedPictures {
    std::uint32_t width, height;
    Canvas canvas;
    std::vector<Canvas> frames;

    IntendedPictures(std::uint32_t w, std::uint32_t h)
        : width(w), height(h), canvas(w * h * 3, 0) {}

    void lay(const media::PendingFrame& f) {
        for (std::uint32_t y = 0; y < f.height; ++y) {
            for (std::uint32_t x = 0; x < f.width; ++x) {
                const std::uint8_t i = f.indices[y * f.width + x];
                if (f.transparent && i == media::kGifTransparentIndex) continue;
                const std::size_t at = ((f.top + y) * std::size_t{width} + f.left + x) * 3;
                std::memcpy(&canvas[at], f.palette.at(i).data(), 3);
            }
        }
        frames.push_back(canvas);
    }
};

// Encodes frames one after another, keeping what each written frame was meant to show.
struct TracedStream {
    media::GifEncoder enc;
    IntendedPictures intended;
    std::optional<media::PendingFrame> snapshot;  // the pending frame after the last call

    TracedStream(std::uint32_t w, std::uint32_t h)
        : enc(media::start_gif_stream(w, h)), intended(w, h) {}
    void add(const std::vector<std::uint8_t>& pixels, std::uint32_t delay) {
        const std::uint32_t before = enc.frames;
        media::encode_frame(enc, pixels, delay);
        // A frame was written: the one that was pending (unchanged frames only lengthen it).
        if (enc.frames > before) intended.lay(*snapshot);
        if (enc.pending) snapshot = *enc.pending;
    }
    std::vector<std::uint8_t> finish() {
        if (enc.pending) intended.lay(*enc.pending);
        return media::finish_gif_stream(std::move(enc)).bytes;
    }
};

// giflib's reading of a file, composited as a viewer shows it (disposal: leave in place).
inline std::optional<std::vector<Canvas>> giflib_frames(const std::vector<std::uint8_t>& bytes,
                                                        std::uint32_t* screen_w = nullptr,
                                                        std::uint32_t* screen_h = nullptr) {
    struct Reader {
        const std::vector<std::uint8_t>* bytes;
        std::size_t at = 0;
    } reader{&bytes};
    int err = 0;
    GifFileType* gif = DGifOpen(
        &reader,
        [](GifFileType* g, GifByteType* buf, int n) -> int {
            auto* r = static_cast<Reader*>(g->UserData);
            const std::size_t left = r->bytes->size() - r->at;
            const std::size_t take = std::min<std::size_t>(left, static_cast<std::size_t>(n));
            std::memcpy(buf, r->bytes->data() + r->at, take);
            r->at += take;
            return static_cast<int>(take);
        },
        &err);
    if (!gif) return std::nullopt;
    if (DGifSlurp(gif) != GIF_OK) {
        DGifCloseFile(gif, &err);
        return std::nullopt;
    }
    const std::uint32_t w = static_cast<std::uint32_t>(gif->SWidth);
    const std::uint32_t h = static_cast<std::uint32_t>(gif->SHeight);
    if (screen_w) *screen_w = w;
    if (screen_h) *screen_h = h;
    Canvas canvas(std::size_t{w} * h * 3, 0);
    std::vector<Canvas> frames;
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& img = gif->SavedImages[i];
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, i, &gcb);
        const ColorMapObject* map =
            img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
        for (int y = 0; y < img.ImageDesc.Height; ++y) {
            for (int x = 0; x < img.ImageDesc.Width; ++x) {
                const int idx = img.RasterBits[y * img.ImageDesc.Width + x];
                if (idx == gcb.TransparentColor) continue;
                const GifColorType c = map->Colors[idx];
                const std::size_t at =
                    ((img.ImageDesc.Top + y) * std::size_t{w} + img.ImageDesc.Left + x) * 3;
                canvas[at] = c.Red;
                canvas[at + 1] = c.Green;
                canvas[at + 2] = c.Blue;
            }
        }
        frames.push_back(canvas);
    }
    DGifCloseFile(gif, &err);
    return frames;
}

inline bool have_program(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// ffmpeg's reading of a file: every frame as RGB, none dropped or repeated.
inline std::optional<std::vector<Canvas>> ffmpeg_frames(const std::vector<std::uint8_t>& bytes,
                                                        std::uint32_t w, std::uint32_t h) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("zv-gif-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / "in.gif";
    const auto out = dir / "out.rgb";
    {
        std::ofstream f(in, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    const std::string cmd = "ffmpeg -v error -y -i '" + in.string() +
                            "' -fps_mode passthrough -f rawvideo -pix_fmt rgb24 '" + out.string() +
                            "' </dev/null";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::ifstream f(out, std::ios::binary);
    std::vector<std::uint8_t> raw{std::istreambuf_iterator<char>(f),
                                  std::istreambuf_iterator<char>()};
    std::filesystem::remove_all(dir);
    const std::size_t frame_bytes = std::size_t{w} * h * 3;
    if (frame_bytes == 0 || raw.size() % frame_bytes != 0) return std::nullopt;
    std::vector<Canvas> frames;
    for (std::size_t at = 0; at < raw.size(); at += frame_bytes) {
        frames.emplace_back(raw.begin() + at, raw.begin() + at + frame_bytes);
    }
    return frames;
}

}  // namespace zv::test
