/*
 * Gathers the home view's counters with one SQL statement after another and shapes the result as
 * JSON. history_stats stops at the first query that fails and returns that error, so a caller gets
 * a complete answer or none. The caller supplies both the date and the week's start, hence no
 * clock is read here.
 */
#include "zv-history/stats.h"

#include <fmt/format.h>

#include <algorithm>

namespace zv::history {

std::string day_text(int year, int month, int day) {
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

// The clamp applies before the subtraction: a clock reading of -5 gives -604800000, the same as a
// reading of 0.
std::int64_t week_start_ms(std::int64_t now_ms) {
    return std::max<std::int64_t>(now_ms, 0) - kWeekMs;
}

HistoryResult<StatsAnswer> history_stats(HistoryLibrary& library, const std::string& today,
                                         std::int64_t week_start) {
    StatsAnswer a;
    HistoryStats& s = a.stats;
    s.total = ZV_TRY(query_single_value(library, "SELECT COUNT(*) FROM captures"));
    // A prefix match: "2024-05-01%" takes in each time of that day. The named string must outlive
    // the query, which is handed only a view of it.
    const std::string today_pattern = today + "%";
    s.today =
        ZV_TRY(query_single_value(library, "SELECT COUNT(*) FROM captures WHERE local_time LIKE ?1",
                                  {std::string_view(today_pattern)}));
    s.week = ZV_TRY(query_single_value(
        library, "SELECT COUNT(*) FROM captures WHERE created_ms >= ?1", {week_start}));
    s.favorites =
        ZV_TRY(query_single_value(library, "SELECT COUNT(*) FROM captures WHERE favorite = 1"));
    // SUM over no rows is NULL in SQL, so IFNULL turns an empty library into 0.
    s.bytes = ZV_TRY(query_single_value(library, "SELECT IFNULL(SUM(bytes), 0) FROM captures"));
    s.pins = ZV_TRY(query_single_value(library, "SELECT IFNULL(SUM(pinned), 0) FROM captures"));
    s.copies = ZV_TRY(query_single_value(library, "SELECT IFNULL(SUM(copied), 0) FROM captures"));
    s.top_apps = ZV_TRY(top_apps(library));
    // Resizing only when too long matters, since resize would otherwise pad a short list with
    // empty entries.
    if (s.top_apps.size() > kStatsTopApps) s.top_apps.resize(kStatsTopApps);
    const std::vector<std::string> days = ZV_TRY(query_text_column(
        library,
        "SELECT DISTINCT substr(local_time, 1, 10) d FROM captures ORDER BY d DESC LIMIT 400"));
    s.streak_days = day_streak(days, today);
    HistoryQuery recent;
    recent.limit = kStatsRecentItems;
    a.recent = ZV_TRY(query_captures(library, recent));
    return a;
}

nlohmann::ordered_json stats_json(const StatsAnswer& answer) {
    const HistoryStats& s = answer.stats;
    nlohmann::ordered_json stats;
    stats["total"] = s.total;
    stats["today"] = s.today;
    stats["week"] = s.week;
    stats["favorites"] = s.favorites;
    stats["bytes"] = s.bytes;
    stats["pins"] = s.pins;
    stats["copies"] = s.copies;
    stats["topApps"] = app_counts_json(s.top_apps);
    stats["streakDays"] = s.streak_days;
    nlohmann::ordered_json out;
    out["stats"] = std::move(stats);
    out["recent"] = items_json(answer.recent);
    return out;
}

}  // namespace zv::history
