// Text recognition side by side with the Tesseract command line: every page of pages.h read
// through the program's road (recognition with the code scan beside it, as the OCR worker runs
// them, then the text the program stores and shows, and the layout for the structure) and by
// `tesseract` in each page mode, in the same run, with one OpenMP thread for the command line.
// Prints per page and per kind the character error rates, table grids, list items, headings and
// the CPU and real time of each side, pooled at the end, and then each goal of the text
// recognition issue with what was measured for it.
// Run by hand: build/bench/ocr/pages_bench [name-filter] (needs the tesseract-ocr package);
// ZV_BENCH_SHOW=1 prints what the program shows and its Markdown for each page; ZV_BENCH_KEEP=dir
// keeps the pages' pictures there as PNG files, each with its text beside it; ZV_BENCH_NO_CLI=1
// reads the pages through the program only (the command line's columns stay 0);
// ZV_BENCH_NO_SCAN=1 leaves the code scan out of the program's road.

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/ocr/pages.h"
#include "bench/ocr/score.h"
#include "zv-core/png.h"
#include "zv-ocr/engine.h"
#include "zv-ocr/layout/pipeline.h"
#include "zv-ocr/tesseract.h"
#include "zv-qr/contained.h"
#include "zv-qr/reader.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;
using ocr::pages::Errors;

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        ::pclose(pipe);
    }
    return out;
}

struct Side {
    Errors errors;
    double cpu = 0, wall = 0;
};

constexpr int kPageModes[] = {3, 4, 6, 11};

}  // namespace

int main(int argc, char** argv) {
    const std::string filter = argc > 1 ? argv[1] : "";
    if (run_output("command -v tesseract").empty()) {
        std::fprintf(stderr, "the tesseract command is missing (Debian tesseract-ocr)\n");
        return 1;
    }
    const char* keep = std::getenv("ZV_BENCH_KEEP");
    const bool skip_cli = std::getenv("ZV_BENCH_NO_CLI") != nullptr;
    const bool skip_scan = std::getenv("ZV_BENCH_NO_SCAN") != nullptr;
    const fs::path dir =
        keep && *keep ? fs::path(keep)
                      : fs::temp_directory_path() / ("zv-ocr-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto engine = ocr::make_tesseract_engine(ocr::default_tessdata_dir(), {});

    std::map<std::string, Side> program_by_kind;
    std::map<std::string, std::map<int, Side>> cli_by_kind;
    Side program_all;
    Errors engine_lines;
    std::map<int, Side> cli_all;
    std::size_t tables = 0, exact_tables = 0, false_tables = 0, list_pages = 0;
    // The pages' first view, by the text views' rule: the table when the tables' cells hold at
    // least 60 % of the text's non-blank characters. Pages without a table that open as one.
    std::size_t table_views_without_table = 0;
    std::size_t items_want = 0, items_found = 0, headings_want = 0, headings_found = 0;
    std::size_t titles_want = 0, titles_found = 0, shaped_tables = 0;

    std::printf("%-32s %8s", "page", "program");
    for (int m : kPageModes) std::printf("   psm %-2d", m);
    std::printf("  %s\n", "structure");
    for (const ocr::pages::Page& page : ocr::pages::benchmark_pages()) {
        if (!filter.empty() && page.name.find(filter) == std::string::npos) continue;
        const std::string kind = ocr::pages::kind_name(page.kind);

        // The program's road: the code scan on a thread of its own while this one recognises,
        // joined, then the text it stores and shows and the layout. The scan's reader is a helper
        // process started for the page and ended with it, so that its CPU time is counted here.
        const double c0 = cpu_seconds(RUSAGE_SELF), cc0 = cpu_seconds(RUSAGE_CHILDREN),
                     w0 = now_seconds();
        core::Result<ocr::OcrOutput> read;
        std::size_t codes = 0;
        {
            std::optional<qr::CodeReader> reader;
            std::jthread scanner;
            if (!skip_scan) {
                reader.emplace(ZV_CODE_READER_PATH);
                scanner = std::jthread(
                    [&] { codes = qr::scan_codes_job(*reader, page.image.view()).texts.size(); });
            }
            read = ocr::recognize(*engine, page.image.view(), page.language);
        }
        if (!read) {
            std::fprintf(stderr, "%s: %s\n", page.name.c_str(),
                         core::format_core_error(read.error()).c_str());
            return 1;
        }
        const std::string shown = ocr::layout::reading_order_text(read->lines, "\n");
        const ocr::layout::LayoutResult layout = ocr::layout::layout_text(read->lines);
        Side program{ocr::pages::character_errors(page.text, shown),
                     cpu_seconds(RUSAGE_SELF) - c0 + cpu_seconds(RUSAGE_CHILDREN) - cc0,
                     now_seconds() - w0};
        if (codes) std::fprintf(stderr, "%s: %zu codes found\n", page.name.c_str(), codes);
        // The engine's own lines joined, for comparison with the rebuilt rows.
        engine_lines += ocr::pages::character_errors(page.text, read->text);

        const fs::path png = dir / (page.name + ".png");
        {
            auto bytes = core::encode_png(page.image.view(), true);
            std::ofstream(png, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()),
                       static_cast<std::streamsize>(bytes->size()));
            if (keep && *keep) std::ofstream(dir / (page.name + ".txt")) << page.text << "\n";
        }
        std::map<int, Side> cli;
        for (int mode : kPageModes) {
            if (skip_cli) {
                cli[mode] = {};
                continue;
            }
            const double cc = cpu_seconds(RUSAGE_CHILDREN), cw = now_seconds();
            const std::string text =
                run_output("OMP_THREAD_LIMIT=1 tesseract " + png.string() + " stdout -l " +
                           page.tess_language + " --psm " + std::to_string(mode) + " 2>/dev/null");
            cli[mode] = {ocr::pages::character_errors(page.text, text),
                         cpu_seconds(RUSAGE_CHILDREN) - cc, now_seconds() - cw};
        }

        std::string structure;
        const auto found = ocr::pages::markdown_structure(layout.markdown);
        {
            auto non_blank = [](std::string_view t) {
                std::size_t n = 0;
                for (char32_t c : core::decode_utf8(t)) n += !core::is_unicode_space(c);
                return n;
            };
            std::size_t cells = 0;
            for (const auto& table : layout.tables)
                for (const auto& row : table.cells)
                    for (const auto& cell : row)
                        if (!cell.covered) cells += non_blank(cell.text);
            const std::size_t total = non_blank(shown);
            const bool table_view = total > 0 && double(cells) >= 0.6 * double(total);
            if (table_view && page.grid.empty()) {
                ++table_views_without_table;
                structure += "OPENS AS A TABLE ";
            }
        }
        if (!page.grid.empty()) {
            ++tables;
            const bool exact = ocr::pages::exact_grid(layout, page.grid);
            const bool shape = ocr::pages::grid_shape(layout, page.grid);
            exact_tables += exact;
            shaped_tables += shape;
            structure += exact ? "grid exact" : shape ? "grid shape, cells WRONG" : "grid WRONG";
        } else if (!layout.tables.empty()) {
            if (page.kind == ocr::pages::Kind::List || page.kind == ocr::pages::Kind::Code ||
                page.kind == ocr::pages::Kind::Sidebar) {
                ++false_tables;
                structure += "FALSE TABLE";
            }
        }
        if (!page.items.empty()) {
            ++list_pages;
            const std::size_t n = ocr::pages::found_count(page.items, found.items);
            items_want += page.items.size();
            items_found += n;
            structure += " items " + std::to_string(n) + "/" + std::to_string(page.items.size());
        }
        if (!page.headings.empty()) {
            const std::size_t n = ocr::pages::found_count(page.headings, found.headings);
            headings_want += page.headings.size();
            headings_found += n;
            if (!page.grid.empty()) {
                titles_want += page.headings.size();
                titles_found += n;
            }
            structure +=
                " headings " + std::to_string(n) + "/" + std::to_string(page.headings.size());
        }
        std::printf("%-32s %8.4f", page.name.c_str(), program.errors.rate());
        for (int m : kPageModes) std::printf("  %7.4f", cli[m].errors.rate());
        std::printf("  %s\n", structure.c_str());
        if (std::getenv("ZV_BENCH_SHOW"))
            std::printf("--- shown:\n%s\n--- markdown:\n%s---\n", shown.c_str(),
                        layout.markdown.c_str());

        auto add = [](Side& to, const Side& s) {
            to.errors += s.errors;
            to.cpu += s.cpu;
            to.wall += s.wall;
        };
        add(program_by_kind[kind], program);
        // The interface pages pooled: dialogs and menus.
        if (page.kind == ocr::pages::Kind::Dialog || page.kind == ocr::pages::Kind::Menu) {
            add(program_by_kind["~ui"], program);
            for (int m : kPageModes) add(cli_by_kind["~ui"][m], cli[m]);
        }
        add(program_all, program);
        for (int m : kPageModes) {
            add(cli_by_kind[kind][m], cli[m]);
            add(cli_all[m], cli[m]);
        }
    }

    if (!(keep && *keep)) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    auto best_mode = [](const std::map<int, Side>& modes) {
        int best = kPageModes[0];
        for (int m : kPageModes)
            if (modes.at(m).errors.rate() < modes.at(best).errors.rate()) best = m;
        return best;
    };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : a > 0 ? INFINITY : 0.0; };
    std::printf("\ncharacter error rate, pooled (program | tesseract per page mode)\n");
    for (const auto& [kind, side] : program_by_kind) {
        const int kind_best = best_mode(cli_by_kind[kind]);
        std::printf("%-10s %8.4f", kind == "~ui" ? "ui" : kind.c_str(), side.errors.rate());
        for (int m : kPageModes) std::printf("  %7.4f", cli_by_kind[kind][m].errors.rate());
        std::printf("   %.2f of psm %d  (%zu / %zu errors, cpu %.2f s, psm %d cpu %.2f s)\n",
                    ratio(side.errors.rate(), cli_by_kind[kind][kind_best].errors.rate()),
                    kind_best, side.errors.errors, side.errors.chars, side.cpu, kind_best,
                    cli_by_kind[kind][kind_best].cpu);
    }
    if (program_all.errors.chars == 0) return 0;
    const int best = best_mode(cli_all);
    std::printf("%-10s %8.4f", "all", program_all.errors.rate());
    for (int m : kPageModes) std::printf("  %7.4f", cli_all[m].errors.rate());
    std::printf("\nthe engine's lines joined instead of the rebuilt rows: %.4f",
                engine_lines.rate());
    std::printf("\nprogram / best page mode (%d): %.2f\n", best,
                ratio(program_all.errors.rate(), cli_all[best].errors.rate()));
    std::printf(
        "tables exact %zu/%zu, false tables on list, code and side-bar pages %zu, list items "
        "%zu/%zu,"
        " headings %zu/%zu (titles over tables %zu/%zu)\n",
        exact_tables, tables, false_tables, items_found, items_want, headings_found, headings_want,
        titles_found, titles_want);
    std::printf("time: program cpu %.2f s real %.2f s", program_all.cpu, program_all.wall);
    for (int m : kPageModes)
        std::printf("; psm %d cpu %.2f s real %.2f s", m, cli_all[m].cpu, cli_all[m].wall);
    std::printf("\n");
    if (skip_cli) return 0;

    // The goals, each with what was measured for it.
    int missed = 0;
    auto goal = [&](bool met, const std::string& what) {
        missed += !met;
        std::printf("  %-6s %s\n", met ? "met" : "MISSED", what.c_str());
    };
    auto fmt_ratio = [](double r) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", r);
        return std::string(buf);
    };
    std::printf("\ngoals\n");
    const double all_ratio = ratio(program_all.errors.rate(), cli_all[best].errors.rate());
    goal(all_ratio <= 0.5, "pooled error rate <= 0.5 x the best page mode's: " +
                               fmt_ratio(all_ratio) + " of psm " + std::to_string(best));
    for (const char* kind : {"~ui", "table", "code"}) {
        if (!program_by_kind.count(kind)) continue;
        const auto& modes = cli_by_kind[kind];
        const int b = best_mode(modes);
        const double r = ratio(program_by_kind[kind].errors.rate(), modes.at(b).errors.rate());
        goal(r <= 0.5, std::string(kind == std::string("~ui") ? "ui" : kind) +
                           " pages <= 0.5 x the best page mode's: " + fmt_ratio(r) + " of psm " +
                           std::to_string(b));
    }
    for (const auto& [kind, side] : program_by_kind) {
        const auto& modes = cli_by_kind[kind];
        const int b = best_mode(modes);
        const double r = ratio(side.errors.rate(), modes.at(b).errors.rate());
        goal(r <= 0.6, std::string(kind == "~ui" ? "ui" : kind) +
                           " pages <= 0.6 x the best page mode's: " + fmt_ratio(r) + " of psm " +
                           std::to_string(b));
    }
    if (program_by_kind.count("korean"))
        goal(program_by_kind["korean"].errors.rate() <= 0.05,
             "Korean error rate <= 0.05: " + fmt_ratio(program_by_kind["korean"].errors.rate()));
    goal(exact_tables == tables,
         "every table page's exact grid with its header: " + std::to_string(exact_tables) + "/" +
             std::to_string(tables) + " (rows, columns and header " +
             std::to_string(shaped_tables) + "/" + std::to_string(tables) + ")");
    goal(false_tables == 0,
         "no table on list, code and side-bar pages: " + std::to_string(false_tables) + " found");
    goal(table_views_without_table == 0, "no page without a table opens as a table: " +
                                             std::to_string(table_views_without_table) + " do");
    goal(items_found == items_want,
         "list items with their markers: " + std::to_string(items_found) + "/" +
             std::to_string(items_want));
    goal(titles_found == titles_want,
         "titles over tables are headings: " + std::to_string(titles_found) + "/" +
             std::to_string(titles_want));
    // The program reads with the single-block page mode; the command line's default is psm 3.
    for (int m : {6, 3}) {
        const double r = program_all.cpu / std::max(cli_all[m].cpu, 1e-9);
        goal(r <= 1.2, "CPU time <= 1.2 x the command line's on one thread (psm " +
                           std::to_string(m) + "): " + fmt_ratio(r));
    }
    const double real = program_all.wall / std::max(cli_all[6].wall, 1e-9);
    goal(real <= 1.2, "real time <= 1.2 x the command line's (psm 6): " + fmt_ratio(real));
    std::printf("%d goals missed\n", missed);
    (void)list_pages;
    return 0;
}
