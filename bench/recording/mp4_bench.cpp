// The MP4 writer on two cores at 1080p30, 1440p60 and 2160p60, side by side with ffmpeg encoding
// the same frames (`ffmpeg -f rawvideo -pix_fmt bgra ... -c:v libx264 -preset veryfast` at the
// writer's bit rate, fed through a pipe):
//
// - sustained frame rate: frames encoded per second when the writer is fed as fast as it takes
//   them (at most four frames in flight, as the recorder allows);
// - the ratio of that rate to ffmpeg's on the same frames (the anchor);
// - headroom: the sustained rate over the recording's frame rate;
// - skipped share: frames offered at the recording's pace that the recorder had to drop because
//   four were still in flight;
// - file size: the writer's file (fed as fast as it takes them) and ffmpeg's, each over the size
//   the requested bit rate gives for the clip, and ours over ffmpeg's;
// - PSNR of Y, U and V against the source frames, both files measured alike at 4:2:0: each
//   decoded file's planes against the source frames brought to 4:2:0 by an area average with
//   accurate rounding (a conversion neither side uses), so the chroma each side's conversion
//   and encoding kept is what differs.
//
// Goal: chroma PSNR within 1 dB of ffmpeg's, file size within 1.1x of ffmpeg's.
//
// Usage: mp4_bench [seconds]   (default 4). Needs ffmpeg on PATH. Runs pinned to CPUs 0 and 1.

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/ffmpeg_media.h"
#include "zv-media/mp4.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Frame = std::vector<std::uint8_t>;

struct Config {
    std::string_view name;
    std::uint32_t width, height, fps;
};
constexpr Config kConfigs[] = {
    {"1080p30", 1920, 1080, 30},
    {"1440p60", 2560, 1440, 60},
    {"2160p60", 3840, 2160, 60},
};

// A desktop-like picture: a gradient wallpaper, a light window with coloured lines of "text", and a
// block that moves a little each frame along with a line being typed.
class Frames {
public:
    Frames(std::uint32_t w, std::uint32_t h) : m_w(w), m_h(h), m_base(std::size_t(w) * h * 4) {
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = &m_base[(std::size_t(y) * w + x) * 4];
                const bool window = x > w / 10 && x < w * 7 / 10 && y > h / 10 && y < h * 9 / 10;
                const bool ink = window && (y / 6) % 4 == 1 && ((x * 7 + y * 3) / 5) % 3 != 0;
                // Lines of "text" in the colours of highlighted code: blue, red, green, grey.
                static constexpr std::uint8_t kInk[4][3] = {
                    {200, 80, 30}, {40, 40, 190}, {50, 150, 40}, {40, 40, 40}};
                const std::uint8_t* c = kInk[(y / 24) % 4];
                p[0] = window ? (ink ? c[0] : 245) : static_cast<std::uint8_t>(120 + 100 * x / w);
                p[1] = window ? (ink ? c[1] : 245) : static_cast<std::uint8_t>(60 + 80 * y / h);
                p[2] = window ? (ink ? c[2] : 245)
                              : static_cast<std::uint8_t>(40 + 60 * (x + y) / (w + h));
                p[3] = 255;
            }
        }
    }
    Frame make(std::uint32_t n) const {
        Frame f = m_base;
        fill(f, (n * 9) % (m_w - 200), m_h / 2 + (n * 5) % (m_h / 3), 160, 120, 0x2050C0);
        fill(f, m_w / 10 + 10, m_h * 8 / 10, 10 + (n % 400) * 4, 14, 0x202020);
        return f;
    }

private:
    void fill(Frame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t rw, std::uint32_t rh,
              std::uint32_t rgb) const {
        for (std::uint32_t y = y0; y < std::min(m_h, y0 + rh); ++y) {
            for (std::uint32_t x = x0; x < std::min(m_w, x0 + rw); ++x) {
                std::uint8_t* p = &f[(std::size_t(y) * m_w + x) * 4];
                p[0] = rgb & 0xFF, p[1] = (rgb >> 8) & 0xFF, p[2] = (rgb >> 16) & 0xFF;
            }
        }
    }
    std::uint32_t m_w, m_h;
    Frame m_base;
};

struct WriterRun {
    double seconds = 0;
    std::uint32_t offered = 0;
    std::uint32_t dropped = 0;
    std::uint32_t written = 0;
};

// Feeds the writer `count` frames: as fast as it takes them, or paced at the frame rate with the
// recorder's rule (a frame is dropped while four are in flight).
WriterRun run_writer(zv::platform::Media& media, const Config& c, const Frames& frames,
                     std::uint32_t count, bool paced, const fs::path& out) {
    using namespace zv::media;
    auto [sender, receiver] = WriterChannel::make();
    auto [reply, waiter] = WriterStartReply::make();
    auto in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    WriterStart start;
    start.media = &media;
    start.path = out;
    start.width = c.width;
    start.height = c.height;
    start.fps = c.fps;
    start.messages = std::move(receiver);
    start.reply = std::make_shared<WriterStartReply::Sender>(std::move(reply));
    start.in_flight = in_flight;
    start.failed = std::make_shared<std::atomic<bool>>(false);
    WriterMsg no_sound;
    no_sound.kind = WriterMsg::Kind::AudioFormat;
    no_sound.sample_rate = 0;
    sender.send(std::move(no_sound));
    std::expected<WriterSummary, WriterFailure> summary;
    std::thread writer([&] { summary = mp4_writer_thread(std::move(start)); });
    const auto answer = waiter.wait(std::chrono::seconds(30));
    if (!answer || !*answer) {
        std::fprintf(stderr, "writer did not start\n");
        std::exit(1);
    }
    // The frames are made before the clock starts: drawing them is not the writer's work.
    std::vector<Frame> made;
    const std::uint32_t distinct = 16;
    for (std::uint32_t i = 0; i < distinct; ++i) made.push_back(frames.make(i));

    WriterRun r;
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / c.fps);
    const auto t0 = Clock::now();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (paced) {
            std::this_thread::sleep_until(t0 + interval * i);
        } else {
            while (in_flight->load() >= kMaxFramesInFlight) std::this_thread::yield();
        }
        ++r.offered;
        if (in_flight->load() >= kMaxFramesInFlight) {
            ++r.dropped;
            continue;
        }
        in_flight->fetch_add(1);
        WriterMsg m;
        m.kind = WriterMsg::Kind::Video;
        m.timestamp = static_cast<std::int64_t>(i) * kTicksPerSecond / c.fps;
        m.pixels = made[i % distinct];
        sender.send(std::move(m));
    }
    WriterMsg stop;
    stop.kind = WriterMsg::Kind::Stop;
    sender.send(std::move(stop));
    sender.release();
    writer.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.written = summary ? summary->frames : 0;
    return r;
}

// ffmpeg on the same frames through a pipe, at the writer's bit rate.
double run_ffmpeg(const Config& c, const Frames& frames, std::uint32_t count, const fs::path& out) {
    const std::string cmd = fmt::format(
        "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s {}x{} -r {} -i - -c:v libx264 -preset "
        "veryfast -b:v {} -pix_fmt yuv420p -f mp4 '{}'",
        c.width, c.height, c.fps, zv::media::video_bit_rate(c.width, c.height, c.fps),
        out.string());
    std::vector<Frame> made;
    for (std::uint32_t i = 0; i < 16; ++i) made.push_back(frames.make(i));
    const auto t0 = Clock::now();
    FILE* p = ::popen(cmd.c_str(), "w");
    if (!p) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Frame& f = made[i % made.size()];
        if (std::fwrite(f.data(), 1, f.size(), p) != f.size()) break;
    }
    ::pclose(p);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Psnr {
    double y = 0, u = 0, v = 0;
};

// PSNR of a file against the frames it was made from (made[i % 16]), at 4:2:0.
std::optional<Psnr> psnr_of(const Config& c, const Frames& frames, std::uint32_t count,
                            const fs::path& file, const fs::path& dir) {
    const fs::path log = dir / "psnr.txt";
    const std::string cmd = fmt::format(
        "ffmpeg -v error -y -i '{}' -f rawvideo -pix_fmt bgra -s {}x{} -r {} -i - -lavfi "
        "\"[1:v]scale=flags=area+accurate_rnd+full_chroma_inp,format=yuv420p[b];"
        "[0:v][b]psnr=stats_file=-\" -f null - > '{}'",
        file.string(), c.width, c.height, c.fps, log.string());
    std::vector<Frame> made;
    for (std::uint32_t i = 0; i < 16; ++i) made.push_back(frames.make(i));
    FILE* p = ::popen(cmd.c_str(), "w");
    if (!p) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Frame& f = made[i % made.size()];
        if (std::fwrite(f.data(), 1, f.size(), p) != f.size()) break;
    }
    ::pclose(p);
    // One line per frame: "n:1 mse_avg:... mse_y:... mse_u:... mse_v:... psnr_avg:... ..."; the
    // mean squared errors are averaged over the frames and turned into PSNR once.
    std::ifstream in(log);
    std::string line;
    double my = 0, mu = 0, mv = 0;
    std::uint32_t n = 0;
    const auto field = [&](const std::string& name) {
        const auto at = line.find(name + ":");
        return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + name.size() + 1);
    };
    while (std::getline(in, line)) {
        if (line.find("mse_y:") == std::string::npos) continue;
        my += field("mse_y");
        mu += field("mse_u");
        mv += field("mse_v");
        ++n;
    }
    if (n == 0) return std::nullopt;
    const auto db = [&](double mse) {
        return mse <= 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (mse / n));
    };
    return Psnr{db(my), db(mu), db(mv)};
}

std::uint64_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t seconds = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 4;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    CPU_SET(1, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::perror("sched_setaffinity");
    const fs::path dir = fs::temp_directory_path() / fmt::format("zv-mp4-bench-{}", ::getpid());
    fs::create_directories(dir);
    auto media = zv::platform::linux_os::make_ffmpeg_media();
    fmt::print("{} s of frames per size, on 2 cores\n", seconds);
    fmt::print("{:<8} {:>10} {:>10} {:>7} {:>9} {:>8}\n", "size", "ours fps", "ffmpeg fps", "ratio",
               "headroom", "skipped");
    struct Quality {
        std::string name;
        double ours_size, their_size, size_ratio;
        Psnr ours, theirs;
    };
    std::vector<Quality> quality;
    for (const Config& c : kConfigs) {
        const Frames frames(c.width, c.height);
        const std::uint32_t count = seconds * c.fps;
        const WriterRun flat = run_writer(*media, c, frames, count, false, dir / "flat.mp4");
        const WriterRun paced = run_writer(*media, c, frames, count, true, dir / "paced.mp4");
        const double anchor = run_ffmpeg(c, frames, count, dir / "anchor.mp4");
        const double ours_fps = flat.written / flat.seconds;
        const double ffmpeg_fps = anchor > 0 ? count / anchor : 0;
        fmt::print("{:<8} {:>10.1f} {:>10.1f} {:>7.2f} {:>9.2f} {:>7.1f}%\n", c.name, ours_fps,
                   ffmpeg_fps, ffmpeg_fps > 0 ? ours_fps / ffmpeg_fps : 0, ours_fps / c.fps,
                   100.0 * paced.dropped / std::max<std::uint32_t>(paced.offered, 1));
        const double requested =
            double(zv::media::video_bit_rate(c.width, c.height, c.fps)) * seconds / 8;
        const double ours_bytes = double(size_of(dir / "flat.mp4"));
        const double their_bytes = double(size_of(dir / "anchor.mp4"));
        const auto ours_q = psnr_of(c, frames, count, dir / "flat.mp4", dir);
        const auto their_q = psnr_of(c, frames, count, dir / "anchor.mp4", dir);
        Quality q{std::string(c.name),     ours_bytes / requested,
                  their_bytes / requested, their_bytes > 0 ? ours_bytes / their_bytes : 0,
                  ours_q.value_or(Psnr{}), their_q.value_or(Psnr{})};
        quality.push_back(q);
    }
    fmt::print("\nfile size over the requested bit rate's, and PSNR (dB) against the source:\n");
    fmt::print("{:<8} {:>7} {:>7} {:>7}   {:>6} {:>6} {:>6}   {:>6} {:>6} {:>6}\n", "size", "ours",
               "ffmpeg", "ratio", "Y", "U", "V", "ff Y", "ff U", "ff V");
    bool goal = true;
    for (const Quality& q : quality) {
        fmt::print(
            "{:<8} {:>7.2f} {:>7.2f} {:>7.2f}   {:>6.2f} {:>6.2f} {:>6.2f}   {:>6.2f} "
            "{:>6.2f} {:>6.2f}\n",
            q.name, q.ours_size, q.their_size, q.size_ratio, q.ours.y, q.ours.u, q.ours.v,
            q.theirs.y, q.theirs.u, q.theirs.v);
        if (q.size_ratio > 1.1 || q.ours.u < q.theirs.u - 1 || q.ours.v < q.theirs.v - 1)
            goal = false;
    }
    fmt::print("Goal (chroma PSNR within 1 dB of ffmpeg's, size within 1.1x): {}\n",
               goal ? "met" : "NOT met");
    fs::remove_all(dir);
    return 0;
}
