#pragma once
// History rows as every read gives them (`HistoryItem`), their JSON form for the pages, and the
// library's reads: one item, the list and search query of the history view, the most frequent
// applications, OCR text and editor state, and the day arithmetic of the statistics.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zv-history/db.h"

namespace zv::history {

struct HistoryItem {
    std::int64_t id = 0;
    std::int64_t created_ms = 0;
    std::string local_time;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string source;
    std::string app;
    std::string title;
    std::optional<std::int64_t> monitor;
    std::int64_t bytes = 0;
    std::string sha256;
    std::optional<std::string> saved_path;
    bool favorite = false;
    std::string tags;
    std::int64_t pinned = 0;
    std::int64_t copied = 0;
    std::string file_rel;
    std::string thumb_rel;
    bool has_text = false;
    bool editable = false;

    bool operator==(const HistoryItem&) const = default;
};

// Maps the current row of a statement that selected kItemColumns.
HistoryResult<HistoryItem> read_item_row(const Statement& stmt);

// The pages' form: keys in the fixed order, the two store paths left out.
nlohmann::ordered_json item_json(const HistoryItem& item);
nlohmann::ordered_json items_json(const std::vector<HistoryItem>& items);

struct HistoryQuery {
    std::string text;
    std::optional<std::string> app;
    bool favorites_only = false;
    std::optional<std::int64_t> collection;
    std::uint32_t limit = 0;  // 0: kDefaultQueryLimit; capped at kMaxQueryLimit
    std::uint32_t offset = 0;
};

inline constexpr std::uint32_t kDefaultQueryLimit = 200;
inline constexpr std::uint32_t kMaxQueryLimit = 1000;
inline constexpr std::size_t kTopAppsLimit = 30;

struct AppCount {
    std::string app;
    std::int64_t count = 0;
    bool operator==(const AppCount&) const = default;
};
nlohmann::ordered_json app_counts_json(const std::vector<AppCount>& apps);

// The search pattern: "%" + text with '%', '_' and '\' escaped by '\' + "%".
std::string like_pattern(std::string_view trimmed_text);
// The SQL text of a query (fixed fragments only). `narrowed` adds the trigram pre-selection
// (?6), which only ever removes rows that the LIKE clause would refuse too.
std::string query_captures_sql(const HistoryQuery& query, bool narrowed = false);

// The trigram index finds substrings of at least three characters.
inline constexpr std::size_t kTrigramChars = 3;
// A search whose term the index finds in fewer rows than this reads only those rows.
inline constexpr std::int64_t kNarrowedSearchMax = 1000;
// The index query for a trimmed search text ("…" with quotes doubled), when one can be used.
std::optional<std::string> search_match_expression(std::string_view trimmed);

enum class SearchPlan : std::uint8_t { Auto, Scan, Narrowed };

HistoryResult<HistoryItem> read_history_item(HistoryLibrary& library, std::int64_t id);
HistoryResult<std::vector<HistoryItem>> query_captures(HistoryLibrary& library,
                                                       const HistoryQuery& query);
// query_captures with the search plan chosen by the caller (tests compare the plans).
HistoryResult<std::vector<HistoryItem>> query_captures_planned(HistoryLibrary& library,
                                                               const HistoryQuery& query,
                                                               SearchPlan plan);
HistoryResult<std::vector<AppCount>> top_apps(HistoryLibrary& library);
// The stored OCR text; a missing row is a Database failure ("Query returned no rows").
HistoryResult<std::optional<std::string>> read_ocr_text(HistoryLibrary& library, std::int64_t id);

struct EditState {
    std::int64_t base = 0;
    std::string doc;
    bool operator==(const EditState&) const = default;
};
// The editor state of an item whose base still exists; none otherwise.
HistoryResult<std::optional<EditState>> read_edit_state(HistoryLibrary& library, std::int64_t id);

// A day number of the proleptic Gregorian calendar for "YYYY-MM-DD…"; consecutive days differ
// by one. None for a text that does not parse.
std::optional<std::int64_t> parse_day(std::string_view text);
// The run of consecutive days that starts at the newest day, when that day is today or
// yesterday; 0 otherwise. `days` are distinct, newest first.
std::int64_t day_streak(const std::vector<std::string>& days, std::string_view today);

}  // namespace zv::history
