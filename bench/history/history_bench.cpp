// History library timings over a seeded library: 100,000 items over 400 days from 30
// applications, 40% with 0.5–5 KB of recognised text, 5% favourites, 50 collections (one of
// 5,000 items). Prints p50/p95 of the history list queries, the statistics and insert_capture at
// 1080p and 4K, and the same statements run by the sqlite3 shell as the baseline, with our time
// for each as a ratio to the shell's.
//
// The baseline: each case's statements inside one sqlite3 shell on the same database, repeated
// between two clock readings the shell takes itself (`.system date`), as many times as it takes
// for the repeats to last at least 1.5 s, so the shell's start, the opening of the database and
// the clock readings weigh next to nothing; our side runs the same query the same way, repeated
// for at least 1.5 s. Shell and ours run in turn, three rounds, and the medians of the per-run
// times are compared.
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
    // Baseline: the statements our queries run, in the sqlite3 shell on the same database, timed
    // inside one shell between two clock readings it takes itself, so that neither its start nor
    // the opening of the database is counted (see shell_run_ms). Each side is a median of three.
    const std::filesystem::path db = dir / "library" / "library.db";
    const auto sql_quote = [](std::string_view text) {
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') out.push_back('\'');
            out.push_back(c);
        }
        return out + "'";
    };
    // What query_captures runs for a query: the trigram probe when the term can use the index,
    // then the page's SELECT, narrowed by the index when the probe found few candidates.
    struct ShellCase {
        std::string name;
        std::string params;          // .parameter lines, set once
        std::string sql;             // one run
        std::function<void()> ours;  // our side of the same work
    };
    const auto captures_case = [&](std::string name, const zh::HistoryQuery& query) {
        const std::string trimmed = query.text;
        const auto match = trimmed.empty() ? std::nullopt : zh::search_match_expression(trimmed);
        bool narrowed = false;
        std::string sql;
        if (match) {
            const std::string probe =
                "SELECT COUNT(*) FROM (SELECT rowid FROM captures_fts WHERE captures_fts MATCH ?6 "
                "LIMIT ?7)";
            const auto n = zh::query_single_value(
                lib,
                "SELECT COUNT(*) FROM (SELECT rowid FROM captures_fts WHERE captures_fts MATCH ?1 "
                "LIMIT ?2)",
                {std::string_view(*match), std::int64_t{zh::kNarrowedSearchMax}});
            check(n.has_value(), "probe");
            narrowed = *n < zh::kNarrowedSearchMax;
            sql += probe + ";\n";
        }
        sql += zh::query_captures_sql(query, narrowed) + ";\n";
        std::string params = fmt::format(
            ".parameter set ?1 {}\n.parameter set ?2 {}\n.parameter set ?3 {}\n"
            ".parameter set ?4 {}\n.parameter set ?5 {}\n.parameter set ?7 {}\n",
            sql_quote(zh::like_pattern(trimmed)), sql_quote(query.app.value_or("")), query.limit,
            query.offset, query.collection.value_or(0), zh::kNarrowedSearchMax);
        if (match) params += fmt::format(".parameter set ?6 {}\n", sql_quote(*match));
        return ShellCase{std::move(name) + (narrowed ? " (narrowed)" : ""), params, sql,
                         [&lib, query] { check(zh::query_captures(lib, query).has_value(), "q"); }};
    };
    std::vector<ShellCase> shell_cases;
    for (const ListCase& c : cases) shell_cases.push_back(captures_case(c.name, c.query));
    shell_cases.push_back(
        // The same query as ours: the counts the library keeps per app, not a GROUP BY over
        // every capture.
        {"top_apps", "",
         "SELECT app, n c FROM app_counts WHERE app <> '' AND n > 0 ORDER BY c DESC, app LIMIT "
         "30;\n",
         [&] { check(zh::top_apps(lib).has_value(), "top_apps"); }});
    shell_cases.push_back(
        {"list_collections", "",
         "SELECT c.id, c.name, c.created_ms, c.used_ms, (SELECT COUNT(*) FROM collection_items i "
         "WHERE i.collection_id = c.id), (SELECT i.capture_id FROM collection_items i WHERE "
         "i.collection_id = c.id ORDER BY i.position DESC LIMIT 1) FROM collections c ORDER BY "
         "c.used_ms DESC, c.id DESC;\n",
         [&] { check(zh::list_collections(lib).has_value(), "collections"); }});

    constexpr double kMinSpanMs = 1500;
    // One shell: the parameters, a clock reading, `reps` runs, a clock reading; the span between
    // the readings over reps, in ms.
    const auto shell_run_ms = [&](const ShellCase& c, int reps) {
        const auto script = dir / "baseline.sql";
        const auto out = dir / "baseline.out";
        {
            std::ofstream f(script);
            f << c.params << ".output /dev/null\n.system date +%s%N >> '" << out.string() << "'\n";
            for (int i = 0; i < reps; ++i) f << c.sql;
            f << ".system date +%s%N >> '" << out.string() << "'\n";
        }
        std::filesystem::remove(out);
        const std::string cmd =
            fmt::format("sqlite3 '{}' < '{}' > /dev/null 2>&1", db.string(), script.string());
        check(std::system(cmd.c_str()) == 0, "sqlite3 shell (is sqlite3 installed?)");
        std::ifstream in(out);
        long long t0 = 0, t1 = 0;
        in >> t0 >> t1;
        check(t1 > t0, "sqlite3 shell clock readings");
        return double(t1 - t0) / 1e6;
    };
    // Repeats until the span lasts kMinSpanMs; the time of one run.
    const auto shell_per_run = [&](const ShellCase& c) {
        for (int reps = 4;; reps *= 2) {
            const double span = shell_run_ms(c, reps);
            if (span >= kMinSpanMs) return span / reps;
        }
    };
    const auto ours_per_run = [&](const ShellCase& c) {
        for (int reps = 4;; reps *= 2) {
            const auto t0 = Clock::now();
            for (int i = 0; i < reps; ++i) c.ours();
            const double span =
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (span >= kMinSpanMs) return span / reps;
        }
    };
    fmt::print(
        "\nsqlite3 shell, the same statements (inside one shell; each side >= 1.5 s of "
        "repeats, in turn, medians of 3)\n");
    fmt::print("{:<44} {:>10} {:>10} {:>8}\n", "statements", "shell ms", "ours ms", "ratio");
    for (const ShellCase& c : shell_cases) {
        std::vector<double> theirs, ours;
        for (int round = 0; round < 3; ++round) {
            theirs.push_back(shell_per_run(c));
            ours.push_back(ours_per_run(c));
        }
        const double t = percentile(theirs, 0.5), o = percentile(ours, 0.5);
        fmt::print("{:<44} {:>10.3f} {:>10.3f} {:>8.2f}\n", "sqlite3: " + c.name, t, o, o / t);
    }
    return 0;
}
