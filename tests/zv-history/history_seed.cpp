// Seeds a history library for the page tests: `history_seed <library folder> <count>` records
// `count` plain captures spread over an earlier year, the last month and yesterday, then four
// captures of today that the tests look for by their titles:
//   "Compare before"  160 x 100, white
//   "Compare after"   the same with two red 32 x 32 blocks, at (16, 16) and (112, 48)
//   "Compare wider"   200 x 140, white
//   "Invoice notes"   recognised text with word boxes and the tags "invoice q3"
// The plain captures cycle through three applications; every tenth title holds markup, which the
// pages must show as text. Prints the number of rows written.

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "zv-core/image.h"
#include "zv-core/png.h"
#include "zv-history/db.h"
#include "zv-history/items.h"
#include "zv-history/record.h"

namespace zh = zv::history;

namespace {

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "history_seed: {}\n", what);
    std::exit(1);
}

zv::core::Image filled(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                       std::uint8_t b) {
    zv::core::Image img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = b;
        img.data[i + 1] = g;
        img.data[i + 2] = r;
        img.data[i + 3] = 255;
    }
    return img;
}

void paint(zv::core::Image& img, std::uint32_t x0, std::uint32_t y0, std::uint32_t side) {
    for (std::uint32_t y = y0; y < y0 + side && y < img.height; ++y) {
        for (std::uint32_t x = x0; x < x0 + side && x < img.width; ++x) {
            std::uint8_t* p = &img.data[(std::size_t{y} * img.width + x) * 4];
            p[0] = 0x44;  // blue
            p[1] = 0x44;  // green
            p[2] = 0xEF;  // red
        }
    }
}

// A small picture that differs for every seed, so no two plain captures are duplicates.
zv::core::Image plain(std::uint32_t seed) {
    zv::core::Image img = filled(48, 32, static_cast<std::uint8_t>(seed * 37),
                                 static_cast<std::uint8_t>(seed * 11), 200);
    img.data[0] = static_cast<std::uint8_t>(seed);
    img.data[1] = static_cast<std::uint8_t>(seed >> 8);
    return img;
}

std::string local_text(std::time_t secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Noon of the day `days_back` days before today, plus `offset` seconds.
std::time_t day_time(int days_back, int offset) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_mday -= days_back;
    tm.tm_hour = 12;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::mktime(&tm) + offset;
}

std::int64_t record(zh::HistoryLibrary& lib, const zv::core::Image& img, std::time_t when,
                    std::string app, std::string title, int ms) {
    auto png = zv::core::encode_png(img.view(), false);
    if (!png) die("png");
    zh::NewCapture c;
    c.created_ms = static_cast<std::int64_t>(when) * 1000 + ms;
    c.local_time = local_text(when);
    c.source = "region";
    c.app = std::move(app);
    c.title = std::move(title);
    auto r = zh::insert_capture(lib, img.view(), *png, c);
    if (!r) die(zh::display(r.error()));
    return r->item.id;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: history_seed <library folder> <count>");
    const int count = std::atoi(argv[2]);
    if (count < 0) die("count");
    auto opened = zh::open_library(argv[1]);
    if (!opened) die(zh::display(opened.error()));
    zh::HistoryLibrary lib = std::move(opened).value();
    const char* apps[] = {"chrome.exe", "code.exe", "slack.exe"};
    // A year and a bit back, the last month, then yesterday; oldest first.
    const int earlier = count / 4;
    const int yesterday = count >= 10 ? 10 : 0;
    const int month = count - earlier - yesterday;
    int seed = 0;
    auto plain_one = [&](std::time_t when) {
        ++seed;
        const std::string title =
            seed % 10 == 0 ? fmt::format("<b>Window {}</b>", seed) : fmt::format("Window {}", seed);
        record(lib, plain(static_cast<std::uint32_t>(seed)), when, apps[seed % 3], title, 0);
    };
    for (int i = 0; i < earlier; ++i) plain_one(day_time(400, i * 60));
    for (int i = 0; i < month; ++i) plain_one(day_time(30 - (i * 28 / std::max(month, 1)), i));
    for (int i = 0; i < yesterday; ++i) plain_one(day_time(1, i * 60));

    const std::time_t today = std::time(nullptr) - 120;
    zv::core::Image before = filled(160, 100, 255, 255, 255);
    record(lib, before, today, "paint.exe", "Compare before", 1);
    zv::core::Image after = before;
    paint(after, 16, 16, 32);
    paint(after, 112, 48, 32);
    record(lib, after, today, "paint.exe", "Compare after", 2);
    record(lib, filled(200, 140, 255, 255, 255), today, "paint.exe", "Compare wider", 3);
    zv::core::Image page = filled(240, 80, 250, 250, 250);
    paint(page, 200, 20, 24);
    const std::int64_t notes = record(lib, page, today, "notepad.exe", "Invoice notes", 4);
    const char* lines =
        R"([{"text":"Invoice 2024-117","words":[{"text":"Invoice","x":10,"y":10,"w":70,"h":20},)"
        R"({"text":"2024-117","x":86,"y":10,"w":80,"h":20}]},)"
        R"({"text":"Total 42.00 <script>","words":[{"text":"Total","x":10,"y":44,"w":50,"h":14},)"
        R"({"text":"42.00","x":66,"y":44,"w":50,"h":14},)"
        R"({"text":"<script>","x":122,"y":44,"w":70,"h":14}]}])";
    if (!zh::set_ocr_text(lib, notes, "Invoice 2024-117\nTotal 42.00 <script>")) die("text");
    if (!zh::set_ocr_lines(lib, notes, lines)) die("lines");
    if (!zh::set_tags(lib, notes, "invoice q3")) die("tags");
    fmt::print("{}\n", count + 4);
    return 0;
}
