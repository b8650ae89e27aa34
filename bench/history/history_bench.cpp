// History library timings over a seeded library: 100,000 items over 400 days from 30
// applications, 40% with 0.5–5 KB of recognised text, 5% favourites, 50 collections (one of
// 5,000 items). Prints p50/p95 of the history list queries, the statistics and insert_capture at
// 1080p and 4K, and the same SQL run by the sqlite3 shell as the baseline.
//
//   history_bench [--items N] [--runs N] [--dir PATH] [--no-shell]

#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zv-core/png.h"
#include "zv-history/collections.h"
#include "zv-history/db.h"
#include "zv-history/query.h"
#include "zv-history/record.h"
#include "zv-history/stats.h"

namespace zh = zv::history;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kApps = 30;
constexpr int kDays = 400;
constexpr int kCollections = 50;
constexpr int kBigCollection = 5000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kStartMs = 1'700'000'000'000;  // the oldest capture day
constexpr const char* kCommonTerm = "invoice";
constexpr const char* kRareTerm = "quetzalcoatl";

const char* const kWords[] = {
    "the",    "report", "meeting", "status", "error",   "build",  "server", "update", "window",
    "notes",  "design", "review",  "ticket", "client",  "budget", "screen", "folder", "upload",
    "chart",  "sales",  "total",   "amount", "date",    "user",   "login",  "config", "release",
    "branch", "commit", "deploy",  "queue",  "message", "thread", "cache",  "metric", "alert"};

struct Timing {
    std::string name;
    double p50 = 0;
    double p95 = 0;
    std::size_t rows = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i =
        std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

template <typename Fn>
Timing measure(const std::string& name, int runs, Fn&& fn) {
    std::vector<double> ms;
    std::size_t rows = 0;
    for (int i = 0; i < runs + 2; ++i) {
        const auto t0 = Clock::now();
        rows = fn();
        const auto t1 = Clock::now();
        if (i >= 2) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return {name, percentile(ms, 0.5), percentile(ms, 0.95), rows};
}

std::string ocr_text(std::mt19937_64& rng, std::size_t bytes, bool common, bool rare) {
    std::string out;
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    while (out.size() < bytes) {
        out += kWords[word(rng)];
        out += (rng() % 9 == 0) ? "\n" : " ";
    }
    if (common) out.insert(out.size() / 2, std::string(" ") + kCommonTerm + " ");
    if (rare) out.insert(out.size() / 3, std::string(" ") + kRareTerm + " ");
    return out;
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        fmt::print(stderr, "history_bench: {}\n", what);
        std::exit(1);
    }
}

void seed(zh::HistoryLibrary& lib, int items) {
    std::mt19937_64 rng(20250307);
    check(lib.execute_script("BEGIN").has_value(), "begin");
    {
        auto stmt = lib.prepare(
            "INSERT INTO captures (created_ms, local_time, width, height, source, app, title, "
            "monitor, bytes, sha256, saved_path, favorite, ocr_text, file_rel, thumb_rel) VALUES "
            "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
        check(stmt.has_value(), "prepare insert");
        const std::pair<int, int> sizes[] = {{1920, 1080}, {2560, 1440}, {1280, 720},
                                             {800, 600},   {3840, 2160}, {640, 480}};
        for (int i = 0; i < items; ++i) {
            const std::int64_t created =
                kStartMs + (static_cast<std::int64_t>(i) * kDays * kDayMs) / items;
            const std::time_t secs = static_cast<std::time_t>(created / 1000);
            std::tm tm{};
            gmtime_r(&secs, &tm);
            const std::string local =
                fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            const auto [w, h] = sizes[rng() % std::size(sizes)];
            const std::string app = fmt::format("app{:02}.exe", static_cast<int>(rng() % kApps));
            const std::string title =
                fmt::format("Window {} — {}", rng() % 500, kWords[rng() % std::size(kWords)]);
            const std::string sha =
                fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
            const bool with_text = rng() % 100 < 40;
            std::optional<std::string> text;
            if (with_text) {
                const std::size_t bytes = 500 + rng() % 4500;
                text = ocr_text(rng, bytes, rng() % 10 == 0, i % 20'000 == 7);
            }
            const std::string day = local.substr(0, 4) + local.substr(5, 2) + local.substr(8, 2);
            const std::string rel =
                fmt::format("items/{}/{}/{}_{}", day.substr(0, 6), day, created, sha.substr(0, 12));
            const std::string file = rel + ".png";
            const std::string thumb = rel + ".thumb.png";
            const std::optional<std::string> saved =
                rng() % 2 ? std::optional<std::string>(fmt::format(
                                "/home/user/Pictures/Screenshots/Screenshot_{}.png", created))
                          : std::nullopt;
            auto& s = *stmt;
            check(s.bind_all({created, std::string_view(local), std::int64_t{w}, std::int64_t{h},
                              std::string_view("region"), std::string_view(app),
                              std::string_view(title), std::int64_t{0},
                              static_cast<std::int64_t>(50'000 + rng() % 900'000),
                              std::string_view(sha), zh::sql_opt(saved),
                              std::int64_t{rng() % 100 < 5 ? 1 : 0}, zh::sql_opt(text),
                              std::string_view(file), std::string_view(thumb)})
                      .has_value(),
                  "bind");
            check(s.step().has_value(), "insert");
            s.reset();
        }
    }
    check(lib.execute_script("COMMIT").has_value(), "commit");
    // Collections: one of 5,000 items, the others of 20 to 200.
    std::vector<std::int64_t> ids;
    for (int c = 0; c < kCollections; ++c) {
        const auto id = zh::create_collection(lib, fmt::format("Collection {}", c), kStartMs + c);
        check(id.has_value(), "create collection");
        const int n = c == 0 ? kBigCollection : 20 + static_cast<int>(rng() % 180);
        ids.clear();
        for (int k = 0; k < n; ++k) ids.push_back(1 + static_cast<std::int64_t>(rng() % items));
        check(lib.execute_script("BEGIN").has_value(), "begin");
        check(zh::add_to_collection(lib, *id, ids, kStartMs + c).has_value(), "add");
        check(lib.execute_script("COMMIT").has_value(), "commit");
    }
}

}  // namespace

int main(int argc, char** argv) {
    int items = 100'000;
    int runs = 50;
    bool shell = true;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "zv-history-bench";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--items" && i + 1 < argc)
            items = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc)
            runs = std::atoi(argv[++i]);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--no-shell")
            shell = false;
    }
    std::filesystem::remove_all(dir);
    auto opened = zh::open_library(dir / "library");
    check(opened.has_value(), "open library");
    zh::HistoryLibrary lib = std::move(opened).value();
    const auto t0 = Clock::now();
    seed(lib, items);
    fmt::print("seeded {} items in {:.1f} s ({})\n", items,
               std::chrono::duration<double>(Clock::now() - t0).count(), dir.string());
    lib.execute_script("ANALYZE");

    const std::int64_t big = zh::list_collections(lib)->back().id;  // the oldest: Collection 0

    struct ListCase {
        std::string name;
        zh::HistoryQuery query;
    };
    auto q = [](auto&& set) {
        zh::HistoryQuery query;
        query.limit = 120;
        set(query);
        return query;
    };
    const ListCase cases[] = {
        {"first page (empty query)", q([](auto&) {})},
        {fmt::format("common term \"{}\"", kCommonTerm), q([](auto& x) { x.text = kCommonTerm; })},
        {fmt::format("rare term \"{}\"", kRareTerm), q([](auto& x) { x.text = kRareTerm; })},
        {"\"1920x1080\"", q([](auto& x) { x.text = "1920x1080"; })},
        {"app filter", q([](auto& x) { x.app = "app07.exe"; })},
        {"favourites", q([](auto& x) { x.favorites_only = true; })},
        {"5,000-item collection", q([&](auto& x) { x.collection = big; })},
        {"deep offset (50,000)", q([](auto& x) { x.offset = 50'000; })},
    };

    std::vector<Timing> timings;
    for (const ListCase& c : cases) {
        // What history_list runs under the lock: the page, the applications, the collections.
        timings.push_back(measure("history_list: " + c.name, runs, [&] {
            auto page = zh::query_captures(lib, c.query);
            auto apps = zh::top_apps(lib);
            auto cols = zh::list_collections(lib);
            check(page && apps && cols, "list");
            return page->size();
        }));
        timings.push_back(measure("  query_captures alone", runs,
                                  [&] { return zh::query_captures(lib, c.query)->size(); }));
    }
    timings.push_back(measure("  top_apps alone", runs, [&] { return zh::top_apps(lib)->size(); }));
    timings.push_back(measure("  list_collections alone", runs,
                              [&] { return zh::list_collections(lib)->size(); }));
    timings.push_back(measure("history_stats", runs, [&] {
        auto s = zh::history_stats(lib, "2025-01-08", kStartMs + (kDays - 7) * kDayMs);
        check(s.has_value(), "stats");
        return static_cast<std::size_t>(s->stats.total);
    }));

    // Recording: a fresh library, so the digests and files do not pile up in the seeded one.
    {
        auto rec = zh::open_library(dir / "record");
        check(rec.has_value(), "open record library");
        for (auto [w, h, label] : {std::tuple{1920u, 1080u, "1080p"}, {3840u, 2160u, "4K"}}) {
            zv::core::Image img;
            img.width = w;
            img.height = h;
            img.data.resize(std::size_t{w} * h * 4);
            std::mt19937 rng(7);
            for (auto& b : img.data) b = static_cast<std::uint8_t>(rng() & 0x3F);
            const auto png = zv::core::encode_png(img.view(), true).value();
            std::int64_t ms = kStartMs;
            timings.push_back(
                measure(fmt::format("insert_capture {}", label), std::max(runs / 5, 5), [&] {
                    zh::NewCapture c;
                    c.created_ms = ++ms;
                    c.local_time = "2025-03-07 10:00:00";
                    c.source = "region";
                    auto r = zh::insert_capture(*rec, img.view(), png, c);
                    check(r.has_value(), "insert_capture");
                    return std::size_t{1};
                }));
        }
    }

    fmt::print("\n{:<44} {:>10} {:>10} {:>8}\n", "operation", "p50 ms", "p95 ms", "rows");
    for (const Timing& t : timings) {
        fmt::print("{:<44} {:>10.2f} {:>10.2f} {:>8}\n", t.name, t.p50, t.p95, t.rows);
    }

    if (!shell) return 0;
    // Baseline: the same SQL in the sqlite3 shell, values written as literals.
    const std::string cols(zh::kItemColumns);
    const std::string like_cols =
        "(app LIKE {0} ESCAPE '\\' OR title LIKE {0} ESCAPE '\\' OR tags LIKE {0} ESCAPE '\\' OR "
        "IFNULL(saved_path,'') LIKE {0} ESCAPE '\\' OR local_time LIKE {0} ESCAPE '\\' OR source "
        "LIKE {0} ESCAPE '\\' OR IFNULL(ocr_text,'') LIKE {0} ESCAPE '\\' OR (CAST(width AS TEXT) "
        "|| 'x' || CAST(height AS TEXT)) LIKE {0} ESCAPE '\\')";
    auto text_sql = [&](const std::string& term) {
        return fmt::format(
            "SELECT {} FROM captures WHERE 1=1 AND {} ORDER BY created_ms DESC, id "
            "DESC LIMIT 120 OFFSET 0;",
            cols, fmt::format(fmt::runtime(like_cols), "'%" + term + "%'"));
    };
    const std::pair<std::string, std::string> shell_cases[] = {
        {"first page", fmt::format("SELECT {} FROM captures WHERE 1=1 ORDER BY created_ms DESC, id "
                                   "DESC LIMIT 120 OFFSET 0;",
                                   cols)},
        {"common term", text_sql(kCommonTerm)},
        {"rare term", text_sql(kRareTerm)},
        {"1920x1080", text_sql("1920x1080")},
        {"top_apps",
         "SELECT app, COUNT(*) c FROM captures WHERE app <> '' GROUP BY app ORDER BY c "
         "DESC, app LIMIT 30;"},
        {"deep offset",
         fmt::format("SELECT {} FROM captures WHERE 1=1 ORDER BY created_ms DESC, id "
                     "DESC LIMIT 120 OFFSET 50000;",
                     cols)},
        {"app filter", fmt::format("SELECT {} FROM captures WHERE 1=1 AND app = 'app07.exe' ORDER "
                                   "BY created_ms DESC, id DESC LIMIT 120 OFFSET 0;",
                                   cols)},
        {"favourites", fmt::format("SELECT {} FROM captures WHERE 1=1 AND favorite = 1 ORDER BY "
                                   "created_ms DESC, id DESC LIMIT 120 OFFSET 0;",
                                   cols)},
        {"5,000-item collection",
         fmt::format("SELECT {} FROM captures JOIN collection_items ci ON ci.capture_id = "
                     "captures.id AND ci.collection_id = {} WHERE 1=1 ORDER BY ci.position ASC, "
                     "captures.id ASC LIMIT 120 OFFSET 0;",
                     cols, big)},
        {"list_collections",
         "SELECT c.id, c.name, c.created_ms, c.used_ms, (SELECT COUNT(*) FROM collection_items i "
         "WHERE i.collection_id = c.id), (SELECT i.capture_id FROM collection_items i WHERE "
         "i.collection_id = c.id ORDER BY i.position DESC LIMIT 1) FROM collections c ORDER BY "
         "c.used_ms DESC, c.id DESC;"},
        {"stats (11 statements)",
         "SELECT COUNT(*) FROM captures; SELECT COUNT(*) FROM captures WHERE local_time LIKE "
         "'2025-01-08%'; SELECT COUNT(*) FROM captures WHERE created_ms >= 1733900000000; SELECT "
         "COUNT(*) FROM captures WHERE favorite = 1; SELECT IFNULL(SUM(bytes), 0) FROM captures; "
         "SELECT IFNULL(SUM(pinned), 0) FROM captures; SELECT IFNULL(SUM(copied), 0) FROM "
         "captures; SELECT app, COUNT(*) c FROM captures WHERE app <> '' GROUP BY app ORDER BY c "
         "DESC, app LIMIT 30; SELECT DISTINCT substr(local_time, 1, 10) d FROM captures ORDER BY "
         "d DESC LIMIT 400; SELECT " +
             cols +
             " FROM captures WHERE 1=1 ORDER BY created_ms DESC, "
             "id DESC LIMIT 8 OFFSET 0;"},
    };
    fmt::print("\nsqlite3 shell baseline (same SQL, {} runs each)\n", runs);
    for (const auto& [name, sql] : shell_cases) {
        const auto script = dir / "baseline.sql";
        {
            std::ofstream f(script);
            f << ".output /dev/null\n.timer on\n";
            for (int i = 0; i < runs; ++i) f << sql << "\n";
        }
        const std::string cmd = fmt::format(
            "sqlite3 '{}' < '{}' 2>&1", (dir / "library" / "library.db").string(), script.string());
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) continue;
        // One run of a case may be several statements; their times are added up per run.
        const std::size_t per_run =
            static_cast<std::size_t>(std::count(sql.begin(), sql.end(), ';'));
        std::vector<double> ms;
        double run_total = 0;
        std::size_t in_run = 0;
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
            double real = 0;
            if (std::sscanf(line, "Run Time: real %lf", &real) != 1) continue;
            run_total += real * 1000.0;
            if (++in_run == per_run) {
                ms.push_back(run_total);
                run_total = 0;
                in_run = 0;
            }
        }
        ::pclose(p);
        fmt::print("{:<44} {:>10.2f} {:>10.2f}\n", "sqlite3: " + name, percentile(ms, 0.5),
                   percentile(ms, 0.95));
    }
    return 0;
}
