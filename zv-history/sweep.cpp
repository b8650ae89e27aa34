/*
 * Finds image files that no row names and removes those that can be told to be leftovers.
 * sweep_basis reads what is needed from the database first; sweep_orphan_files then works from
 * that snapshot and the file system alone. Candidates are collected during the walk and deleted
 * afterwards, so the decision to skip falls before anything is removed.
 */
#include "zv-history/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "zv-history/migrate.h"
#include "zv-history/store.h"

namespace zv::history {

HistoryResult<std::set<std::string>> referenced_store_files(HistoryLibrary& library) {
    auto stmt = ZV_TRY(library.prepare("SELECT file_rel, thumb_rel FROM captures"));
    std::set<std::string> out;
    while (ZV_TRY(stmt.step())) {
        out.insert(ZV_TRY(stmt.text(0)));
        out.insert(ZV_TRY(stmt.text(1)));
    }
    return out;
}

HistoryResult<SweepBasis> sweep_basis(HistoryLibrary& library) {
    SweepBasis basis;
    basis.referenced = ZV_TRY(referenced_store_files(library));
    basis.rebuilt = library.rebuilt().has_value();
    const auto since = ZV_TRY(
        query_text_column(library, "SELECT value FROM meta WHERE key = ?1", {kKnownSinceKey}));
    // The whole text must be a number: "12x" or a missing row leaves the time unset, and the sweep
    // then removes nothing.
    if (since.size() == 1) {
        std::int64_t ms = 0;
        const std::string& text = since.front();
        const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        if (ec == std::errc() && at == text.data() + text.size()) basis.known_since_ms = ms;
    }
    return basis;
}

SweepOutcome sweep_orphan_files(const std::filesystem::path& folder, const SweepBasis& basis,
                                std::chrono::system_clock::time_point started) {
    namespace fs = std::filesystem;
    SweepOutcome out;
    std::vector<fs::path> orphans;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder / "items", fs::directory_options::none, ec);
    if (ec) return out;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        // lstat looks at the link itself, so a symbolic link is not a regular file and is passed
        // over.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string rel = it->path().lexically_relative(folder).generic_string();
        if (!is_store_relative_path(rel) || basis.referenced.contains(rel)) continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (written >= started) continue;  // possibly a capture of this very run
        const auto captured = stored_created_ms(rel);
        // With a known time of 1000, a stem dated 999 is kept and one dated 1000 is a candidate.
        if (!basis.known_since_ms || !captured || *captured < *basis.known_since_ms) {
            ++out.earlier;  // a capture from before this database: never its own orphan
            continue;
        }
        orphans.push_back(it->path());
    }
    out.orphans = orphans.size();
    // An empty set of names would make each stored file look orphaned, so the count is reported
    // but the files stay.
    if ((basis.referenced.empty() || basis.rebuilt) && !orphans.empty()) {
        out.skipped = true;
        return out;
    }
    for (const auto& path : orphans) {
        // An error code converts to true on failure, so only successful deletions are counted.
        if (!remove_library_file(path)) ++out.removed;
    }
    return out;
}

}  // namespace zv::history
