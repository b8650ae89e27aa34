/*
 * Builds and runs the SQL reads of the history view and turns the results into values and JSON. A
 * search goes through query_captures_planned, which trims the text, picks the trigram index or a
 * plain scan, has query_captures_sql assemble the statement and binds the values by fixed
 * parameter number, so the SQL text and the bound list must change together. Capture rows then
 * pass through read_item_row. The rest are small reads and date arithmetic; nothing here writes to
 * the database or keeps state between calls.
 */
#include "zv-history/query.h"

#include <algorithm>
#include <charconv>

#include "zv-core/unicode.h"

namespace zv::history {

// Columns are read by position, so 0 to 19 must follow the order of kItemColumns; a column
// inserted in the middle shifts all later ones. The statement must stand on a row.
HistoryResult<HistoryItem> read_item_row(const Statement& s) {
    HistoryItem item;
    item.id = ZV_TRY(s.integer(0));
    item.created_ms = ZV_TRY(s.integer(1));
    item.local_time = ZV_TRY(s.text(2));
    item.width = ZV_TRY(s.uint32(3));
    item.height = ZV_TRY(s.uint32(4));
    item.source = ZV_TRY(s.text(5));
    item.app = ZV_TRY(s.text(6));
    item.title = ZV_TRY(s.text(7));
    item.monitor = ZV_TRY(s.opt_integer(8));
    item.bytes = ZV_TRY(s.integer(9));
    item.sha256 = ZV_TRY(s.text(10));
    item.saved_path = ZV_TRY(s.opt_text(11));
    item.favorite = ZV_TRY(s.boolean(12));
    item.tags = ZV_TRY(s.text(13));
    item.pinned = ZV_TRY(s.integer(14));
    item.copied = ZV_TRY(s.integer(15));
    item.file_rel = ZV_TRY(s.text(16));
    item.thumb_rel = ZV_TRY(s.text(17));
    item.has_text = ZV_TRY(s.boolean(18));
    item.editable = ZV_TRY(s.boolean(19));
    return item;
}

nlohmann::ordered_json item_json(const HistoryItem& item) {
    nlohmann::ordered_json j;
    j["id"] = item.id;
    j["createdMs"] = item.created_ms;
    j["localTime"] = item.local_time;
    j["width"] = item.width;
    j["height"] = item.height;
    j["source"] = item.source;
    j["app"] = item.app;
    j["title"] = item.title;
    // A missing monitor becomes a JSON null, not an absent key, so the set of keys is the same for
    // every item; savedPath does likewise.
    j["monitor"] = item.monitor ? nlohmann::ordered_json(*item.monitor) : nullptr;
    j["bytes"] = item.bytes;
    j["sha256"] = item.sha256;
    j["savedPath"] = item.saved_path ? nlohmann::ordered_json(*item.saved_path) : nullptr;
    j["favorite"] = item.favorite;
    j["tags"] = item.tags;
    j["pinned"] = item.pinned;
    j["copied"] = item.copied;
    j["hasText"] = item.has_text;
    j["editable"] = item.editable;
    return j;
}

nlohmann::ordered_json items_json(const std::vector<HistoryItem>& items) {
    auto out = nlohmann::ordered_json::array();
    for (const HistoryItem& item : items) out.push_back(item_json(item));
    return out;
}

nlohmann::ordered_json app_counts_json(const std::vector<AppCount>& apps) {
    auto out = nlohmann::ordered_json::array();
    for (const AppCount& a : apps) {
        nlohmann::ordered_json j;
        j["app"] = a.app;
        j["count"] = a.count;
        out.push_back(std::move(j));
    }
    return out;
}

// Works only together with the ESCAPE clause in query_captures_sql. For example 50%_a becomes
// %50\%\_a%. Going byte by byte suits UTF-8, whose multi-byte characters contain no ASCII bytes.
std::string like_pattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

namespace {

// The expressions a search looks in, in this order.
constexpr std::string_view kSearchExpressions[] = {
    "app",
    "title",
    "tags",
    "IFNULL(saved_path,'')",
    "local_time",
    "source",
    "IFNULL(ocr_text,'')",
    "(CAST(width AS TEXT) || 'x' || CAST(height AS TEXT))",
};

}  // namespace

// Parameter numbers stay fixed whichever parts are used: ?1 pattern, ?2 application, ?3 limit, ?4
// offset, ?5 collection, ?6 index query. WHERE 1=1 lets each optional condition start with AND.
std::string query_captures_sql(const HistoryQuery& query, bool narrowed) {
    std::string sql = "SELECT ";
    sql += kItemColumns;
    if (query.collection) {
        sql +=
            " FROM captures JOIN collection_items ci ON ci.capture_id = captures.id AND "
            "ci.collection_id = ?5 WHERE 1=1";
    } else {
        sql += " FROM captures WHERE 1=1";
    }
    if (!core::trim_unicode(query.text).empty()) {
        if (narrowed) {
            sql +=
                " AND captures.id IN (SELECT rowid FROM captures_fts WHERE captures_fts MATCH ?6)";
        }
        sql += " AND (";
        bool first = true;
        // One matching expression is enough. The last one joins the size as text, so 1920x1080
        // finds captures of that size.
        for (std::string_view e : kSearchExpressions) {
            if (!first) sql += " OR ";
            first = false;
            sql += e;
            sql += " LIKE ?1 ESCAPE '\\'";
        }
        sql += ")";
    }
    if (query.app) sql += " AND app = ?2";
    if (query.favorites_only) sql += " AND favorite = 1";
    if (query.collection) {
        // In both orders the id breaks ties, so pages cut with LIMIT and OFFSET neither repeat nor
        // skip rows while the data is unchanged.
        sql += " ORDER BY ci.position ASC, captures.id ASC LIMIT ?3 OFFSET ?4";
    } else {
        sql += " ORDER BY created_ms DESC, id DESC LIMIT ?3 OFFSET ?4";
    }
    return sql;
}

// The text becomes one quoted FTS5 string, so a word such as AND is searched for literally: say
// "hi" becomes "say ""hi""". Characters are counted, not bytes: né takes three bytes but is too
// short. A nullopt makes the planner use the scan, even for SearchPlan::Narrowed.
std::optional<std::string> search_match_expression(std::string_view trimmed) {
    if (!core::is_valid_utf8(trimmed) || core::scalar_count(trimmed) < kTrigramChars) {
        return std::nullopt;
    }
    if (trimmed.find('\0') != std::string_view::npos) return std::nullopt;
    std::string out = "\"";
    for (char c : trimmed) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

HistoryResult<HistoryItem> read_history_item(HistoryLibrary& library, std::int64_t id) {
    std::string sql("SELECT ");
    sql.append(kItemColumns).append(" FROM captures WHERE id = ?1");
    Statement stmt = ZV_TRY(library.prepare(sql));
    ZV_TRY(stmt.bind_all({id}));
    if (!ZV_TRY(stmt.step())) return fail(HistoryError::not_found());
    return read_item_row(stmt);
}

HistoryResult<std::vector<HistoryItem>> query_captures(HistoryLibrary& library,
                                                       const HistoryQuery& query) {
    return query_captures_planned(library, query, SearchPlan::Auto);
}

HistoryResult<std::vector<HistoryItem>> query_captures_planned(HistoryLibrary& library,
                                                               const HistoryQuery& query,
                                                               SearchPlan plan) {
    std::uint32_t limit = query.limit == 0 ? kDefaultQueryLimit : query.limit;
    limit = std::min(limit, kMaxQueryLimit);
    const std::string trimmed(core::trim_unicode(query.text));
    const std::string pattern = like_pattern(trimmed);
    const std::string app = query.app.value_or("");

    // A rare term is looked up in the trigram index first; a common one is found soonest by the
    // scan, which stops after the page. Either way the LIKE clause alone decides what matches.
    std::optional<std::string> match;
    if (!trimmed.empty() && plan != SearchPlan::Scan) match = search_match_expression(trimmed);
    // The inner LIMIT stops the count at 1000, so the probe stays cheap for a common term. With
    // 999 candidates the index is kept; at 1000 the scan is used. SearchPlan::Narrowed skips this
    // probe.
    if (match && plan == SearchPlan::Auto) {
        const std::int64_t candidates = ZV_TRY(query_single_value(
            library,
            "SELECT COUNT(*) FROM (SELECT rowid FROM captures_fts WHERE captures_fts MATCH ?1 "
            "LIMIT ?2)",
            {std::string_view(*match), std::int64_t{kNarrowedSearchMax}}));
        if (candidates >= kNarrowedSearchMax) match.reset();
    }

    Statement stmt = ZV_TRY(library.prepare(query_captures_sql(query, match.has_value())));
    // ?1 and ?2 are bound even when the text does not use them: SQLite counts parameters up to
    // the highest number used.
    std::vector<SqlValue> values = {std::string_view(pattern), std::string_view(app),
                                    std::int64_t{limit}, std::int64_t{query.offset}};
    // Values are bound by position, so ?6 needs something in the fifth place. A search without a
    // collection puts 0 there, which the SQL text does not refer to.
    if (query.collection || match) values.push_back(query.collection.value_or(0));
    if (match) values.push_back(std::string_view(*match));
    ZV_TRY(stmt.bind_all(values));
    std::vector<HistoryItem> items;
    while (ZV_TRY(stmt.step())) items.push_back(ZV_TRY(read_item_row(stmt)));
    return items;
}

HistoryResult<std::vector<AppCount>> top_apps(HistoryLibrary& library) {
    // The literal LIMIT must be kept equal to kTopAppsLimit. Equal counts are ordered by name,
    // which keeps the list stable.
    Statement stmt = ZV_TRY(library.prepare(
        "SELECT app, n c FROM app_counts WHERE app <> '' AND n > 0 ORDER BY c DESC, app LIMIT 30"));
    ZV_TRY(stmt.bind_all({}));
    std::vector<AppCount> out;
    while (ZV_TRY(stmt.step())) out.push_back({ZV_TRY(stmt.text(0)), ZV_TRY(stmt.integer(1))});
    return out;
}

HistoryResult<std::optional<std::string>> read_ocr_text(HistoryLibrary& library, std::int64_t id) {
    Statement stmt = ZV_TRY(library.prepare("SELECT ocr_text FROM captures WHERE id = ?1"));
    ZV_TRY(stmt.bind_all({id}));
    if (!ZV_TRY(stmt.step())) return fail(HistoryError::database(std::string(kNoRowsText)));
    return stmt.opt_text(0);
}

// The WHERE clause does the checking: a NULL edit_base, or one whose capture is gone, fails the IN
// test, so a row that comes back has both columns set. An unknown id also gives an empty optional,
// not a failure.
HistoryResult<std::optional<EditState>> read_edit_state(HistoryLibrary& library, std::int64_t id) {
    Statement stmt = ZV_TRY(library.prepare(
        "SELECT c.edit_base, c.edit_json FROM captures c WHERE c.id = ?1 AND c.edit_json IS NOT "
        "NULL AND c.edit_base IN (SELECT id FROM captures)"));
    ZV_TRY(stmt.bind_all({id}));
    if (!ZV_TRY(stmt.step())) return std::optional<EditState>{};
    return std::optional<EditState>{EditState{ZV_TRY(stmt.integer(0)), ZV_TRY(stmt.text(1))}};
}

namespace {

// Digits are checked first because from_chars alone would accept a minus sign. A number too large
// for 64 bits gives nullopt.
std::optional<std::int64_t> parse_decimal(std::string_view s, bool allow_plus) {
    if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Years far outside any capture's are refused so the day arithmetic cannot overflow.
constexpr std::int64_t kMaxParsedYear = 1'000'000'000;

}  // namespace

std::optional<std::int64_t> parse_day(std::string_view text) {
    const auto d1 = text.find('-');
    if (d1 == std::string_view::npos) return std::nullopt;
    const auto d2 = text.find('-', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    const std::string_view year_text = text.substr(0, d1);
    const std::string_view month_text = text.substr(d1 + 1, d2 - d1 - 1);
    std::string_view third = text.substr(d2 + 1);
    const auto d3 = third.find('-');
    if (d3 != std::string_view::npos) third = third.substr(0, d3);
    // Only the first two characters count as the day, so 2024-03-01 12:30 parses like 2024-03-01,
    // while the one-digit day of 2024-3-1 is refused.
    if (third.size() < 2) return std::nullopt;

    const auto year = parse_decimal(year_text, true);
    const auto month = parse_decimal(month_text, false);
    const auto day = parse_decimal(third.substr(0, 2), false);
    if (!year || !month || !day) return std::nullopt;
    if (*year > kMaxParsedYear || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
        return std::nullopt;
    }
    std::int64_t y = *year;
    std::int64_t m = *month;
    // The year is counted from March, so the leap day falls at its end: January and February
    // become months 10 and 11 of the year before.
    if (m <= 2) {
        y -= 1;
        m += 9;
    } else {
        m -= 3;
    }
    // Plain division rounds toward zero. January of year 0 gives y = -1, where -1 / 4 must be -1
    // for the days to stay consecutive.
    auto floor_div = [](std::int64_t a, std::int64_t b) {
        std::int64_t q = a / b;
        if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
        return q;
    };
    // (153 * m + 2) / 5 is the number of days before month m: 0 for March, 31 for April, 337 for
    // February. 2024-02-29 gives 738395 + 505 - 20 + 5 + 337 + 28 = 739250, and 2024-03-01 gives
    // 739251.
    return 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) + (153 * m + 2) / 5 +
           *day - 1;
}

// With today 2024-03-02, the days 2024-03-01, 2024-02-29 and 2024-02-27 become 739251, 739250 and
// 739248: the first is yesterday, the second adjoins it and the gap ends the run at 2. Days that
// do not parse are dropped before comparing; a repeated day would end the run.
std::int64_t day_streak(const std::vector<std::string>& days, std::string_view today) {
    const auto today_n = parse_day(today);
    if (!today_n) return 0;
    std::vector<std::int64_t> parsed;
    for (const std::string& d : days) {
        if (auto n = parse_day(d)) parsed.push_back(*n);
    }
    if (parsed.empty()) return 0;
    if (parsed.front() != *today_n && parsed.front() != *today_n - 1) return 0;
    std::int64_t streak = 1;
    for (std::size_t i = 1; i < parsed.size(); ++i) {
        if (parsed[i] != parsed[i - 1] - 1) break;
        ++streak;
    }
    return streak;
}

}  // namespace zv::history
