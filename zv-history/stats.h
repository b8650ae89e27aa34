#pragma once
// The counters of the home view: totals, today, the last seven days, favourites, bytes, pins and
// copies, the three most frequent applications, the streak of capture days and the newest items.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zv-history/db.h"
#include "zv-history/query.h"

namespace zv::history {

inline constexpr std::int64_t kWeekMs = 604'800'000;
inline constexpr std::size_t kStatsTopApps = 3;
inline constexpr std::int64_t kStatsMaxDays = 400;
inline constexpr std::uint32_t kStatsRecentItems = 8;

struct HistoryStats {
    std::int64_t total = 0;
    std::int64_t today = 0;
    std::int64_t week = 0;
    std::int64_t favorites = 0;
    std::int64_t bytes = 0;
    std::int64_t pins = 0;
    std::int64_t copies = 0;
    std::vector<AppCount> top_apps;
    std::int64_t streak_days = 0;
};

struct StatsAnswer {
    HistoryStats stats;
    std::vector<HistoryItem> recent;
};

// "YYYY-MM-DD" of a local date.
std::string day_text(int year, int month, int day);
// The week start: now (0 before 1970) minus seven days.
std::int64_t week_start_ms(std::int64_t now_ms);

// All counters in one pass over the library, `today` as "YYYY-MM-DD".
HistoryResult<StatsAnswer> history_stats(HistoryLibrary& library, const std::string& today,
                                         std::int64_t week_start);

// {"stats": {...}, "recent": [...]}
nlohmann::ordered_json stats_json(const StatsAnswer& answer);

}  // namespace zv::history
