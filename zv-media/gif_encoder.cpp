#include "zv-media/gif_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

namespace zv::media {

namespace {

constexpr std::size_t kColourKeys = 32768;  // 15-bit colour keys
constexpr std::uint32_t kChannels = 3;      // blue, green, red: the order channels are tried in
constexpr std::size_t kTableEntries = 256;
constexpr std::uint16_t kClearCode = 256;
constexpr std::uint16_t kEndCode = 257;
constexpr std::uint16_t kFirstFreeCode = 258;
constexpr std::uint32_t kMaxCodes = 4096;
constexpr std::uint32_t kStartWidth = 9;
constexpr std::uint32_t kMaxWidth = 12;
constexpr std::size_t kDictionaryEntries = std::size_t{kMaxCodes} * kTableEntries;
constexpr std::size_t kSubBlock = 255;
constexpr std::int64_t kNanosPerHundredth = 10'000'000;
constexpr std::uint32_t kBgrMask = 0x00FFFFFF;
constexpr std::uint32_t kWhite = 0x00FFFFFF;  // as load_bgr reads it
constexpr std::uint32_t kBlack = 0x00000000;
// The cache of nearest entries by true colour: slots of colour << 8 | index, direct-mapped by a
// hash of the colour. Index 255 is never an entry, so this value marks an empty slot.
constexpr std::size_t kNearestSlots = 65536;
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
// A cell's candidates, once listed: their offset << 8 | (count - 1).
constexpr std::uint32_t kNoCell = 0xFFFFFFFF;
// Where the cells leave entries over, the cut is made over the true colours when there are at
// most this many, and the entries are then refined over them when there are at most this many.
constexpr std::size_t kTrueCutColours = 65536;
constexpr std::size_t kTrueRefineColours = 4096;

inline std::uint32_t load_bgr(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v & kBgrMask;  // little-endian: B, G, R in the low three bytes
}

inline std::uint16_t colour_key(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(((p[2] >> 3) << 10) | ((p[1] >> 3) << 5) | (p[0] >> 3));
}

// Channel 0 is blue, 1 green, 2 red, 5 bits each.
inline std::uint32_t channel_of(std::uint16_t key, std::uint32_t channel) {
    return (key >> (5 * channel)) & 31u;
}

void put_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

struct HistEntry {
    std::uint16_t key;
    std::uint32_t count;
};

// A true colour (as load_bgr reads it) with its pixel count.
struct TrueEntry {
    std::uint32_t bgr;
    std::uint32_t count;
};

// An entry's value in a channel (0 blue, 1 green, 2 red): 5 bits of a colour key, or 8 of a
// true colour.
inline std::uint32_t value_of(const HistEntry& e, std::uint32_t channel) {
    return channel_of(e.key, channel);
}
inline std::uint32_t value_of(const TrueEntry& e, std::uint32_t channel) {
    return (e.bgr >> (8 * channel)) & 0xFFu;
}

template <class Entry>
struct Box {
    std::vector<Entry> colours;
    std::uint64_t total = 0;
    std::array<std::uint32_t, kChannels> lo{};
    std::array<std::uint32_t, kChannels> hi{};

    explicit Box(std::vector<Entry> c) : colours(std::move(c)) {
        lo.fill(std::numeric_limits<std::uint32_t>::max());
        hi.fill(0);
        for (const auto& e : colours) {
            total += e.count;
            for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
                const std::uint32_t v = value_of(e, ch);
                lo[ch] = std::min(lo[ch], v);
                hi[ch] = std::max(hi[ch], v);
            }
        }
    }
};

template <class Entry>
std::vector<Box<Entry>> median_cut(std::vector<Entry> first, std::size_t max_boxes) {
    std::vector<Box<Entry>> boxes;
    if (first.empty() || max_boxes == 0) return boxes;
    boxes.reserve(max_boxes);
    boxes.emplace_back(std::move(first));
    while (boxes.size() < max_boxes) {
        std::uint64_t best_score = 0;
        std::size_t best_box = 0;
        std::uint32_t best_channel = 0;
        for (std::size_t b = 0; b < boxes.size(); ++b) {
            const Box<Entry>& box = boxes[b];
            if (box.colours.size() < 2) continue;
            for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
                const std::uint64_t range = box.hi[ch] - box.lo[ch];
                if (range == 0) continue;
                const std::uint64_t score = range * box.total;
                if (score > best_score) {
                    best_score = score;
                    best_box = b;
                    best_channel = ch;
                }
            }
        }
        if (best_score == 0) break;

        std::vector<Entry> colours = std::move(boxes[best_box].colours);
        const std::uint64_t total = boxes[best_box].total;
        if (best_box + 1 != boxes.size()) boxes[best_box] = std::move(boxes.back());
        boxes.pop_back();

        std::stable_sort(colours.begin(), colours.end(),
                         [ch = best_channel](const Entry& a, const Entry& b) {
                             return value_of(a, ch) < value_of(b, ch);
                         });
        std::size_t cut = 0;
        std::uint64_t running = 0;
        for (std::size_t i = 0; i < colours.size(); ++i) {
            running += colours[i].count;
            if (2 * running >= total) {
                cut = i;
                break;
            }
        }
        // Both halves keep at least one colour.
        const std::size_t lower_count = cut + 1 == colours.size() ? cut : cut + 1;
        std::vector<Entry> upper(colours.begin() + static_cast<std::ptrdiff_t>(lower_count),
                                 colours.end());
        colours.resize(lower_count);
        boxes.emplace_back(std::move(colours));
        boxes.emplace_back(std::move(upper));
    }
    return boxes;
}

// The palette by channel (red, green, blue), padded to 256 entries with a colour far outside
// the cube so that the loops over it run a fixed count and are vectorised.
struct PaletteColumns {
    static constexpr std::int32_t kFar = 4096;
    alignas(64) std::array<std::array<std::int32_t, kTableEntries>, kChannels> values;

    explicit PaletteColumns(const std::vector<std::array<std::uint8_t, 3>>& palette) {
        for (auto& column : values) column.fill(kFar);
        for (std::size_t i = 0; i < palette.size(); ++i) {
            for (std::uint32_t ch = 0; ch < kChannels; ++ch) values[ch][i] = palette[i][ch];
        }
    }
};

// The entries that can be nearest to some colour of a 5-bit cell: every entry whose least
// squared distance to the cell's 8 x 8 x 8 cube is at most the smallest greatest distance of any
// entry to it. Appended to `out` in palette order.
__attribute__((target_clones("avx2", "default"))) void cell_candidates(
    const PaletteColumns& columns, std::uint16_t key, std::vector<std::uint8_t>& out) {
    std::array<std::int32_t, kTableEntries> near{}, far{};
    for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
        const auto lo = static_cast<std::int32_t>(channel_of(key, 2 - ch) << 3);  // red first
        const std::int32_t hi = lo + 7;
        const auto& v = columns.values[ch];
        for (std::size_t i = 0; i < kTableEntries; ++i) {
            const std::int32_t outside = std::max(std::max(lo - v[i], v[i] - hi), 0);
            const std::int32_t farthest = std::max(v[i] - lo, hi - v[i]);
            near[i] += outside * outside;
            far[i] += farthest * farthest;
        }
    }
    std::int32_t bound = std::numeric_limits<std::int32_t>::max();
    for (std::size_t i = 0; i < kTableEntries; ++i) bound = std::min(bound, far[i]);
    for (std::size_t i = 0; i < kTableEntries; ++i) {
        if (near[i] <= bound) out.push_back(static_cast<std::uint8_t>(i));
    }
}

// Of the candidates, the entry nearest to the pixel's true colour by squared distance; the first
// of equals in palette order.
std::uint8_t nearest_entry(const std::vector<std::array<std::uint8_t, 3>>& palette,
                           const std::uint8_t* candidates, std::size_t count,
                           const std::uint8_t* p) {
    std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
    std::uint8_t best_i = candidates[0];
    for (std::size_t c = 0; c < count; ++c) {
        const auto& e = palette[candidates[c]];
        const int dr = int{p[2]} - e[0];
        const int dg = int{p[1]} - e[1];
        const int db = int{p[0]} - e[2];
        const auto d = static_cast<std::uint32_t>(dr * dr + dg * dg + db * db);
        if (d < best || (d == best && candidates[c] < best_i)) {
            best = d;
            best_i = candidates[c];
        }
    }
    return best_i;
}

// The first entry nearest to a colour (red, green, blue) by squared distance.
__attribute__((target_clones("avx2", "default"))) std::size_t nearest_in_columns(
    const PaletteColumns& columns, const std::array<std::uint8_t, 3>& colour) {
    std::array<std::int32_t, kTableEntries> dist{};
    for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
        const std::int32_t c = colour[ch];
        const auto& v = columns.values[ch];
        for (std::size_t i = 0; i < kTableEntries; ++i) dist[i] += (v[i] - c) * (v[i] - c);
    }
    std::int32_t best = std::numeric_limits<std::int32_t>::max();
    for (std::size_t i = 0; i < kTableEntries; ++i) best = std::min(best, dist[i]);
    std::size_t i = 0;
    while (dist[i] != best) ++i;
    return i;
}

// Passes over the cells after the cut: each cell, at the mean of its true colours, goes to the
// entry nearest to it, and each entry becomes the mean of the true colours of the cells that went
// to it. A cell the cut put at the edge of its box moves to the entry beside it when that one is
// nearer; an entry no cell went to keeps its colour.
constexpr int kRefinePasses = 2;
void refine_entries(const GifEncoder& enc, const std::vector<Box<HistEntry>>& boxes,
                    std::vector<std::array<std::uint8_t, 3>>& palette) {
    if (palette.size() < 2) return;
    std::vector<std::pair<std::uint16_t, std::array<std::uint8_t, 3>>> cells;
    for (const auto& box : boxes) {
        for (const auto& e : box.colours) {
            const auto& sum = enc.colour_sums[e.key];
            const auto mean = [&](std::uint32_t ch) {
                return static_cast<std::uint8_t>((sum[ch] + e.count / 2) / e.count);
            };
            cells.push_back({e.key, {mean(2), mean(1), mean(0)}});
        }
    }
    std::vector<std::array<std::uint64_t, kChannels + 1>> sums(palette.size());
    for (int pass = 0; pass < kRefinePasses; ++pass) {
        std::fill(sums.begin(), sums.end(), std::array<std::uint64_t, kChannels + 1>{});
        const PaletteColumns columns(palette);
        for (const auto& [key, colour] : cells) {
            const std::size_t best_i = nearest_in_columns(columns, colour);
            auto& s = sums[best_i];
            for (std::uint32_t ch = 0; ch < kChannels; ++ch) s[ch] += enc.colour_sums[key][ch];
            s[kChannels] += enc.histogram[key];
        }
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const std::uint64_t n = sums[i][kChannels];
            if (n == 0) continue;
            for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
                palette[i][2 - ch] = static_cast<std::uint8_t>((sums[i][ch] + n / 2) / n);
            }
        }
    }
}

// The same passes over true colours: each goes to the entry nearest to it, and each entry becomes
// the mean of the colours that went to it.
void refine_true_entries(std::span<const TrueEntry> colours,
                         std::vector<std::array<std::uint8_t, 3>>& palette) {
    if (palette.size() < 2) return;
    std::vector<std::array<std::uint64_t, kChannels + 1>> sums(palette.size());
    for (int pass = 0; pass < kRefinePasses; ++pass) {
        std::fill(sums.begin(), sums.end(), std::array<std::uint64_t, kChannels + 1>{});
        const PaletteColumns columns(palette);
        for (const TrueEntry& e : colours) {
            const std::array<std::uint8_t, 3> rgb = {static_cast<std::uint8_t>(value_of(e, 2)),
                                                     static_cast<std::uint8_t>(value_of(e, 1)),
                                                     static_cast<std::uint8_t>(value_of(e, 0))};
            auto& s = sums[nearest_in_columns(columns, rgb)];
            for (std::uint32_t ch = 0; ch < kChannels; ++ch)
                s[ch] += std::uint64_t{value_of(e, ch)} * e.count;
            s[kChannels] += e.count;
        }
        for (std::size_t i = 0; i < palette.size(); ++i) {
            const std::uint64_t n = sums[i][kChannels];
            if (n == 0) continue;
            for (std::uint32_t ch = 0; ch < kChannels; ++ch)
                palette[i][2 - ch] = static_cast<std::uint8_t>((sums[i][ch] + n / 2) / n);
        }
    }
}

// The distinct true colours of runs (colour, length), in ascending order, with their counts.
void merge_runs(std::vector<TrueEntry>& runs) {
    std::sort(runs.begin(), runs.end(),
              [](const TrueEntry& a, const TrueEntry& b) { return a.bgr < b.bgr; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (out > 0 && runs[out - 1].bgr == runs[i].bgr)
            runs[out - 1].count += runs[i].count;
        else
            runs[out++] = runs[i];
    }
    runs.resize(out);
}

struct ChangedRect {
    std::uint32_t left, top, width, height;
};

std::optional<ChangedRect> changed_rect(const GifEncoder& enc, const std::uint8_t* pixels) {
    const std::size_t row_bytes = std::size_t{enc.width} * 4;
    if (!enc.previous) return ChangedRect{0, 0, enc.width, enc.height};
    const std::uint8_t* prev = enc.previous->data();
    std::uint32_t min_x = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t max_x = 0;
    std::uint32_t min_y = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t max_y = 0;
    bool any_row = false;
    for (std::uint32_t y = 0; y < enc.height; ++y) {
        const std::uint8_t* a = pixels + y * row_bytes;
        const std::uint8_t* b = prev + y * row_bytes;
        if (std::memcmp(a, b, row_bytes) == 0) continue;
        any_row = true;
        min_y = std::min(min_y, y);
        max_y = y;
        for (std::uint32_t x = 0; x < enc.width; ++x) {
            if (load_bgr(a + x * 4) != load_bgr(b + x * 4)) {
                min_x = std::min(min_x, x);
                break;
            }
        }
        for (std::uint32_t x = enc.width; x-- > 0;) {
            if (load_bgr(a + x * 4) != load_bgr(b + x * 4)) {
                max_x = std::max(max_x, x);
                break;
            }
        }
    }
    if (!any_row || min_x == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return ChangedRect{min_x, min_y, max_x - min_x + 1, max_y - min_y + 1};
}

}  // namespace

GifEncoder start_gif_stream(std::uint32_t width, std::uint32_t height) {
    GifEncoder enc;
    enc.width = width;
    enc.height = height;
    auto& out = enc.output;
    out = {'G', 'I', 'F', '8', '9', 'a'};
    put_u16(out, std::min(width, kGifMaxScreenSide));
    put_u16(out, std::min(height, kGifMaxScreenSide));
    out.push_back(0x00);  // no global colour table
    out.push_back(0x00);  // background colour index
    out.push_back(0x00);  // pixel aspect ratio not given
    const std::uint8_t app[] = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                                'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    out.insert(out.end(), std::begin(app), std::end(app));
    return enc;
}

bool encode_frame(GifEncoder& enc, std::span<const std::uint8_t> pixels, std::uint32_t delay) {
    const std::size_t row_bytes = std::size_t{enc.width} * 4;
    if (pixels.size() != row_bytes * enc.height) return false;
    const auto rect = changed_rect(enc, pixels.data());
    if (!rect) {
        if (enc.pending) {
            const std::uint64_t sum = std::uint64_t{enc.pending->delay} + delay;
            enc.pending->delay = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
        }
        return true;
    }

    // Histogram of the rectangle, transparent-to-be pixels included, with the sums of the true
    // channel values that fall into each cell.
    // Pure white and pure black are counted apart: they get entries of their own, so that
    // anti-aliased text beside them, which shares their cells, cannot pull them off.
    // The three tables by colour key are all clear between frames: each frame clears the keys it
    // used, which are far fewer than all keys.
    if (enc.histogram.size() != kColourKeys) {
        enc.histogram.assign(kColourKeys, 0);
        enc.colour_sums.assign(kColourKeys, {});
        enc.cells.assign(kColourKeys, kNoCell);
    }
    std::uint64_t whites = 0, blacks = 0;
    std::vector<TrueEntry> runs;  // the rectangle's runs of one true colour, white and black apart
    for (std::uint32_t y = rect->top; y < rect->top + rect->height; ++y) {
        const std::uint8_t* row = pixels.data() + y * row_bytes + std::size_t{rect->left} * 4;
        // Run by run: screens are mostly runs of one colour.
        for (std::uint32_t x = 0; x < rect->width;) {
            const std::uint8_t* p = row + x * 4;
            const std::uint32_t bgr = load_bgr(p);
            std::uint32_t n = 1;
            while (x + n < rect->width && load_bgr(p + n * 4) == bgr) ++n;
            x += n;
            if (bgr == kWhite) {
                whites += n;
                continue;
            }
            if (bgr == kBlack) {
                blacks += n;
                continue;
            }
            runs.push_back({bgr, n});
            const std::uint16_t key = colour_key(p);
            enc.histogram[key] += n;
            auto& sum = enc.colour_sums[key];
            sum[0] += std::uint64_t{p[0]} * n;
            sum[1] += std::uint64_t{p[1]} * n;
            sum[2] += std::uint64_t{p[2]} * n;
        }
    }
    std::vector<HistEntry> first;
    std::vector<std::uint16_t> keys;  // the keys this frame uses, cleared at its end
    for (std::size_t k = 0; k < kColourKeys; ++k) {
        if (enc.histogram[k] != 0) {
            first.push_back({static_cast<std::uint16_t>(k), enc.histogram[k]});
            keys.push_back(static_cast<std::uint16_t>(k));
        }
    }
    const std::size_t exact = (whites != 0 ? 1 : 0) + (blacks != 0 ? 1 : 0);
    const std::size_t capacity = kGifMaxPaletteColours - exact;
    const std::vector<Box<HistEntry>> boxes = median_cut(std::move(first), capacity);

    // Each entry is the mean of the true colours of its box's pixels, so a box of one colour
    // (white, black, a flat window background) gets that colour exactly.
    PendingFrame frame;
    frame.palette.reserve(kGifMaxPaletteColours);
    if (boxes.size() < capacity && runs.size() > boxes.size()) merge_runs(runs);
    if (boxes.size() < capacity && runs.size() > boxes.size() && runs.size() <= kTrueCutColours) {
        // Fewer cells than entries, and more true colours than cells: a screen's few colours and
        // the shades of its anti-aliased text share cells. The cut is then made over the true
        // colours themselves, so the entries left over go to the shades a cell would merge (and
        // where the true colours fit in the palette, each is its own entry).
        for (const auto& box : median_cut(std::vector<TrueEntry>(runs), capacity)) {
            std::array<std::uint64_t, kChannels> sum{};
            for (const TrueEntry& e : box.colours) {
                for (std::uint32_t ch = 0; ch < kChannels; ++ch)
                    sum[ch] += std::uint64_t{value_of(e, ch)} * e.count;
            }
            const auto mean = [&](std::uint32_t ch) {
                return static_cast<std::uint8_t>((sum[ch] + box.total / 2) / box.total);
            };
            frame.palette.push_back({mean(2), mean(1), mean(0)});
        }
        if (runs.size() <= kTrueRefineColours) refine_true_entries(runs, frame.palette);
    } else {
        for (const auto& box : boxes) {
            std::array<std::uint64_t, kChannels> sum{};
            for (const auto& e : box.colours) {
                for (std::uint32_t ch = 0; ch < kChannels; ++ch)
                    sum[ch] += enc.colour_sums[e.key][ch];
            }
            const auto mean = [&](std::uint32_t ch) {
                return static_cast<std::uint8_t>((sum[ch] + box.total / 2) / box.total);
            };
            frame.palette.push_back({mean(2), mean(1), mean(0)});
        }
        refine_entries(enc, boxes, frame.palette);
    }
    std::optional<std::uint8_t> white_index, black_index;
    if (whites != 0) {
        white_index = static_cast<std::uint8_t>(frame.palette.size());
        frame.palette.push_back({255, 255, 255});
    }
    if (blacks != 0) {
        black_index = static_cast<std::uint8_t>(frame.palette.size());
        frame.palette.push_back({0, 0, 0});
    }

    // Indices: unchanged pixels transparent, every other the entry nearest to its true colour.
    // A cell's candidates are listed when the cell is first met; a cell with one candidate maps
    // all its colours to it, others search their candidates once per colour (cached by colour).
    enc.nearest.assign(kNearestSlots, kEmptySlot);
    enc.candidates.clear();
    const PaletteColumns columns(frame.palette);
    const auto index_of = [&](const std::uint8_t* p, std::uint32_t bgr) -> std::uint8_t {
        if (bgr == kWhite && white_index) return *white_index;
        if (bgr == kBlack && black_index) return *black_index;
        const std::uint16_t key = colour_key(p);
        std::uint32_t cell = enc.cells[key];
        if (cell == kNoCell) {
            const auto at = static_cast<std::uint32_t>(enc.candidates.size());
            cell_candidates(columns, key, enc.candidates);
            cell = at << 8 | static_cast<std::uint32_t>(enc.candidates.size() - at - 1);
            enc.cells[key] = cell;
        }
        const std::uint8_t* candidates = enc.candidates.data() + (cell >> 8);
        const std::size_t count = (cell & 0xFF) + 1;
        if (count == 1) return candidates[0];
        std::uint32_t& slot = enc.nearest[(bgr * 2654435761u) >> 16];
        if (slot != kEmptySlot && (slot >> 8) == bgr) return static_cast<std::uint8_t>(slot);
        const std::uint8_t found = nearest_entry(frame.palette, candidates, count, p);
        slot = bgr << 8 | found;
        return found;
    };
    frame.indices.resize(std::size_t{rect->width} * rect->height);
    const std::uint8_t* prev = enc.previous ? enc.previous->data() : nullptr;
    std::uint8_t* out = frame.indices.data();
    std::uint32_t run_bgr = kEmptySlot;  // the colour before, never a 24-bit colour at first
    std::uint8_t run_index = 0;
    for (std::uint32_t y = rect->top; y < rect->top + rect->height; ++y) {
        const std::size_t offset = y * row_bytes + std::size_t{rect->left} * 4;
        const std::uint8_t* row = pixels.data() + offset;
        const std::uint8_t* prow = prev ? prev + offset : nullptr;
        for (std::uint32_t x = 0; x < rect->width; ++x, ++out) {
            const std::uint8_t* p = row + x * 4;
            const std::uint32_t bgr = load_bgr(p);
            if (prow && bgr == load_bgr(prow + x * 4)) {
                *out = kGifTransparentIndex;
                continue;
            }
            if (bgr == run_bgr) {
                *out = run_index;
                continue;
            }
            run_bgr = bgr;
            *out = run_index = index_of(p, bgr);
        }
    }

    for (const std::uint16_t key : keys) {
        enc.histogram[key] = 0;
        enc.colour_sums[key] = {};
        enc.cells[key] = kNoCell;
    }

    frame.left = rect->left;
    frame.top = rect->top;
    frame.width = rect->width;
    frame.height = rect->height;
    frame.transparent = enc.previous.has_value();
    frame.delay = delay;

    write_frame(enc);
    enc.pending = std::move(frame);
    if (!enc.previous) enc.previous.emplace();
    enc.previous->assign(pixels.begin(), pixels.end());
    return true;
}

void lzw_encode(std::span<const std::uint8_t> indices, std::vector<std::uint16_t>& dict,
                std::vector<std::uint8_t>& out) {
    if (indices.empty()) return;
    if (dict.size() != kDictionaryEntries) dict.assign(kDictionaryEntries, 0);
    // Rows of the single indices; rows of longer codes are emptied when their code is made.
    std::memset(dict.data(), 0, kTableEntries * kTableEntries * sizeof(std::uint16_t));

    std::uint64_t acc = 0;
    std::uint32_t bits = 0;
    const auto emit = [&](std::uint32_t code, std::uint32_t width) {
        acc |= std::uint64_t{code} << bits;
        bits += width;
        while (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
    };

    std::uint32_t width = kStartWidth;
    std::uint32_t next = kFirstFreeCode;
    emit(kClearCode, width);
    std::uint32_t prefix = indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const std::uint32_t k = indices[i];
        const std::size_t slot = std::size_t{prefix} * kTableEntries + k;
        if (const std::uint16_t code = dict[slot]; code != 0) {
            prefix = code;
            continue;
        }
        emit(prefix, width);
        if (next < kMaxCodes) {
            dict[slot] = static_cast<std::uint16_t>(next);
            std::memset(dict.data() + std::size_t{next} * kTableEntries, 0,
                        kTableEntries * sizeof(std::uint16_t));
            if (next == (1u << width) && width < kMaxWidth) ++width;
            ++next;
        } else {
            emit(kClearCode, width);
            width = kStartWidth;
            next = kFirstFreeCode;
            std::memset(dict.data(), 0, kTableEntries * kTableEntries * sizeof(std::uint16_t));
        }
        prefix = k;
    }
    emit(prefix, width);
    const std::uint32_t end_width = next == (1u << width) && width < kMaxWidth ? width + 1 : width;
    emit(kEndCode, end_width);
    if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc & 0xFF));
}

void write_frame(GifEncoder& enc) {
    if (!enc.pending) return;
    const PendingFrame& f = *enc.pending;
    auto& out = enc.output;
    out.push_back(0x21);
    out.push_back(0xF9);
    out.push_back(0x04);
    out.push_back(static_cast<std::uint8_t>(0x04 | (f.transparent ? 0x01 : 0x00)));
    const std::uint32_t delay = f.delay < 3 ? kGifMinDelay : std::min(f.delay, kGifMaxDelay);
    put_u16(out, delay);
    out.push_back(kGifTransparentIndex);
    out.push_back(0x00);

    out.push_back(0x2C);
    put_u16(out, f.left);
    put_u16(out, f.top);
    put_u16(out, f.width);
    put_u16(out, f.height);
    out.push_back(0x87);
    for (std::size_t i = 0; i < kTableEntries; ++i) {
        if (i < f.palette.size()) {
            out.insert(out.end(), f.palette[i].begin(), f.palette[i].end());
        } else {
            out.insert(out.end(), 3, 0);
        }
    }
    out.push_back(0x08);

    enc.codes.clear();
    enc.codes.reserve(f.indices.size() / 2 + 16);
    lzw_encode(f.indices, enc.dictionary, enc.codes);
    for (std::size_t at = 0; at < enc.codes.size(); at += kSubBlock) {
        const std::size_t n = std::min(kSubBlock, enc.codes.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), enc.codes.begin() + static_cast<std::ptrdiff_t>(at),
                   enc.codes.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    out.push_back(0x00);

    ++enc.frames;
    enc.pending.reset();
}

GifFile finish_gif_stream(GifEncoder&& enc) {
    write_frame(enc);
    enc.output.push_back(kGifTrailer);
    return GifFile{std::move(enc.output), enc.frames};
}

GifFrameChannel::SendResult GifFrameChannel::try_send(GifFrameMsg msg) {
    {
        std::lock_guard lock(m_lock);
        if (m_closed) return SendResult::Closed;
        if (m_frames.size() >= m_capacity) return SendResult::Full;
        m_frames.push_back(std::move(msg));
    }
    m_ready.notify_one();
    return SendResult::Queued;
}

std::optional<GifFrameMsg> GifFrameChannel::receive() {
    std::unique_lock lock(m_lock);
    m_ready.wait(lock, [&] { return !m_frames.empty() || m_closed; });
    if (m_frames.empty()) return std::nullopt;
    GifFrameMsg msg = std::move(m_frames.front());
    m_frames.pop_front();
    return msg;
}

void GifFrameChannel::close() {
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
    }
    m_ready.notify_all();
}

std::size_t GifFrameChannel::queued() const {
    std::lock_guard lock(m_lock);
    return m_frames.size();
}

std::uint32_t carried_delay(std::int64_t held_ns, std::int64_t& remainder_ns) {
    const std::int64_t total = std::max<std::int64_t>(held_ns, 0) + remainder_ns;
    // To the nearest hundredth: each frame starts within half a hundredth of its capture time.
    const std::int64_t hundredths = (total + kNanosPerHundredth / 2) / kNanosPerHundredth;
    remainder_ns = total - hundredths * kNanosPerHundredth;
    if (hundredths < kGifMinDelay) return kGifMinDelay;
    return static_cast<std::uint32_t>(
        std::min<std::int64_t>(hundredths, std::numeric_limits<std::uint32_t>::max()));
}

std::uint32_t last_frame_delay(std::uint32_t fps) {
    const std::uint32_t d = fps == 0 ? 0 : 100 / fps;
    return std::max(d, kGifMinDelay);
}

core::Result<GifFile> gif_encode_thread(GifFrameChannel& channel, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps) {
    GifEncoder enc = start_gif_stream(width, height);
    std::optional<GifFrameMsg> held;
    std::int64_t remainder = 0;
    while (auto msg = channel.receive()) {
        if (held) {
            const std::int64_t ns = (msg->at - held->at).count();
            if (!encode_frame(enc, held->pixels, carried_delay(ns, remainder))) {
                channel.close();
                return core::fail_text("frame size");
            }
        }
        held = std::move(msg);
    }
    if (held && !encode_frame(enc, held->pixels, last_frame_delay(fps))) {
        return core::fail_text("frame size");
    }
    return finish_gif_stream(std::move(enc));
}

}  // namespace zv::media
