#include "zv-history/sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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

SweepOutcome sweep_orphan_files(const std::filesystem::path& folder,
                                const std::set<std::string>& referenced,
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
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string rel = it->path().lexically_relative(folder).generic_string();
        if (!is_store_relative_path(rel) || referenced.contains(rel)) continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (written >= started) continue;  // possibly a capture of this very run
        orphans.push_back(it->path());
    }
    out.orphans = orphans.size();
    if (referenced.empty() && !orphans.empty()) {
        out.skipped = true;
        return out;
    }
    for (const auto& path : orphans) {
        if (!remove_library_file(path)) ++out.removed;
    }
    return out;
}

}  // namespace zv::history
