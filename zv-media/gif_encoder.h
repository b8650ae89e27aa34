#pragma once
// Animated GIF recording: the stream encoder that turns equally sized BGRA screen frames into one
// GIF89a file that loops forever, and the encoding worker that feeds it from the recording's frame
// queue on its own thread.
//
// Each frame is written as the smallest rectangle that changed since the previous changed frame,
// with a local colour table of at most 255 colours made by median cut over a 5-bit-per-channel
// histogram, each entry the mean of the true colours in its box, and pure white and pure black,
// where the rectangle has them, entries of their own (the anti-aliased edges of text share their
// 5-bit cells and would move the cells' means off them). Two passes then move each cell to the
// entry nearest to its mean and each entry to the mean of its cells. Where the cells are fewer
// than the entries but the true colours more (a screen's few colours and the shades of its text),
// the cut is made over the true colours instead, so the entries left over go to the shades a cell
// would merge, and true colours that fit in the palette are each an entry of their own; the passes
// then run over the true colours. Every changed pixel is written
// with the entry nearest to its own true colour (squared distance), which for a gradient is often
// not the entry of its cell. Unchanged pixels inside the rectangle are written with the
// transparent index 255 and the picture before stays underneath. A frame that changes nothing is
// not written: its display time goes to the frame before it, which is why every encoded frame
// waits as the pending frame until the next change (or the end) shows that no more time will be
// added to it.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "zv-core/error.h"

namespace zv::media {

// The transparent index: never a palette entry, since a palette holds at most 255 colours.
inline constexpr std::uint8_t kGifTransparentIndex = 255;
inline constexpr std::size_t kGifMaxPaletteColours = 255;
// Delays are written between these (hundredths of a second).
inline constexpr std::uint32_t kGifMinDelay = 2;
inline constexpr std::uint32_t kGifMaxDelay = 65535;
// Logical screen sizes above this are written as this.
inline constexpr std::uint32_t kGifMaxScreenSide = 65535;
// The bytes "GIF89a", the screen descriptor and the looping extension.
inline constexpr std::size_t kGifHeaderBytes = 32;
inline constexpr std::uint8_t kGifTrailer = 0x3B;
// The frame queue between a recording and its worker holds this many frames.
inline constexpr std::size_t kGifQueueFrames = 6;

// The last encoded frame, not yet written to the output.
struct PendingFrame {
    std::vector<std::uint8_t> indices;  // one per pixel of the rectangle, rows top-down
    std::vector<std::array<std::uint8_t, 3>> palette;  // red, green, blue; at most 255
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool transparent = false;  // a previous frame existed (every frame but the first)
    std::uint32_t delay = 0;   // hundredths of a second
};

// The state of one stream. Owned by one thread; no locks.
struct GifEncoder {
    std::vector<std::uint8_t> output;
    std::optional<std::vector<std::uint8_t>> previous;  // the last changed frame, BGRA
    std::optional<PendingFrame> pending;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t frames = 0;  // frames written to the output

    // Per-frame scratch, kept to avoid reallocating.
    std::vector<std::uint32_t> histogram;
    std::vector<std::array<std::uint64_t, 3>> colour_sums;  // blue, green, red per colour key
    std::vector<std::uint32_t> nearest;     // true colour -> nearest entry, a direct-mapped cache
    std::vector<std::uint32_t> cells;       // colour key -> its candidate entries in `candidates`
    std::vector<std::uint8_t> candidates;   // the entries that can be nearest, cell after cell
    std::vector<std::uint16_t> dictionary;  // LZW: prefix * 256 + index -> code (0: none)
    std::vector<std::uint8_t> codes;        // the packed LZW code stream of one frame
};

// A new stream for frames of width x height (both at least 1) with its 32 opening bytes.
GifEncoder start_gif_stream(std::uint32_t width, std::uint32_t height);

// Encodes one frame (exactly width * 4 * height BGRA bytes) shown for `delay` hundredths of a
// second. Writes the previously pending frame when this one changed something. A frame of any
// other length is the caller's programming error: false, and nothing changes.
bool encode_frame(GifEncoder& encoder, std::span<const std::uint8_t> pixels, std::uint32_t delay);

// Writes the pending frame, if any, to the output and counts it.
void write_frame(GifEncoder& encoder);

// The finished file: the last pending frame written and the trailer appended.
struct GifFile {
    std::vector<std::uint8_t> bytes;
    std::uint32_t frames = 0;
};
GifFile finish_gif_stream(GifEncoder&& encoder);

// The LZW code stream of GIF89a for 8-bit indices (minimum code size 8), packed least significant
// bit first, without the sub-block framing. `indices` holds at least one index.
void lzw_encode(std::span<const std::uint8_t> indices, std::vector<std::uint16_t>& dictionary,
                std::vector<std::uint8_t>& out);

// One frame of a recording: BGRA pixels and the capture time on the recording's clock (which
// stands still while the recording is paused).
struct GifFrameMsg {
    std::vector<std::uint8_t> pixels;
    platform::Instant at;
};

// The bounded frame queue from a recording (its only sender, which never waits) to its worker (the
// only receiver). Closing it is the end-of-recording signal; frames already queued are still
// received.
class GifFrameChannel {
public:
    explicit GifFrameChannel(std::size_t capacity = kGifQueueFrames) : m_capacity(capacity) {}

    enum class SendResult : std::uint8_t { Queued, Full, Closed };
    // Queues without waiting: Full when the queue holds `capacity` frames, Closed when either
    // side has closed it. The frame is dropped unless queued.
    SendResult try_send(GifFrameMsg msg);
    // The next frame, waiting for one; none once the queue is closed and empty.
    std::optional<GifFrameMsg> receive();
    // Closes the queue from either side (the sender's end of recording, a receiver that ended).
    void close();
    std::size_t queued() const;

private:
    std::size_t m_capacity;
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<GifFrameMsg> m_frames;
    bool m_closed = false;
};

// The display time, in hundredths, of a frame captured `held_ns` before the next one, with the
// part of a hundredth left over from earlier frames (or shown ahead of them) carried in
// `remainder_ns`: each frame ends at the nearest hundredth to the next one's capture time, so the
// delays add up to the real time and no frame is shown more than half a hundredth early or late
// (15 frames a second play 7, 6, 7, 7, 6, ... instead of 6, 6, 6, ...). Raised to kGifMinDelay
// when smaller.
std::uint32_t carried_delay(std::int64_t held_ns, std::int64_t& remainder_ns);
// The delay of the last frame: 100 / fps, at least kGifMinDelay.
std::uint32_t last_frame_delay(std::uint32_t fps);

// The body of the thread "zv-gif-encode": receives frames until the queue is closed and empty,
// gives each frame its display time from the capture time of the frame after it, and returns the
// complete GIF file and the number of frames written. A frame of the wrong size is a fault of the
// recorder: the queue is closed and the failure ("frame size") returned.
core::Result<GifFile> gif_encode_thread(GifFrameChannel& channel, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps);

}  // namespace zv::media
