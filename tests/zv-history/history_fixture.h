#pragma once
// A real library in a private temporary folder, small images to record, and raw SQL for the
// rows a test needs to shape by hand.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "zv-core/image.h"
#include "zv-core/png.h"
#include "zv-history/db.h"
#include "zv-history/record.h"

namespace zv::history::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zvhist-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A w x h image whose pixels depend on `seed`.
inline core::Image make_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    core::Image img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t{w} * h * 4);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < img.data.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        img.data[i] = static_cast<std::uint8_t>(x >> 24);
    }
    for (std::size_t i = 3; i < img.data.size(); i += 4) img.data[i] = 255;
    return img;
}

inline std::vector<std::uint8_t> png_of(const core::Image& img) {
    return core::encode_png(img.view(), true).value();
}

inline NewCapture capture_at(std::int64_t created_ms, std::string local_time,
                             std::string app = "notepad.exe", std::string title = "Untitled") {
    NewCapture c;
    c.created_ms = created_ms;
    c.local_time = std::move(local_time);
    c.source = "region";
    c.app = std::move(app);
    c.title = std::move(title);
    return c;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct ToolRun {
    int status = -1;
    std::string out;
};
inline ToolRun run_tool(const std::string& cmd) {
    ToolRun r;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}
inline bool have_tool(const std::string& name) {
    return run_tool("command -v " + name + " >/dev/null").status == 0;
}

// A library opened over a fresh folder, with helpers to record and to run raw SQL.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_library(dir.path() / "library");
        ASSERT_TRUE(opened) << display(opened.error());
        lib.emplace(std::move(opened).value());
    }

    // Records a capture of a small image (seed picks its pixels).
    HistoryItem record(std::uint32_t seed, NewCapture c, std::uint32_t w = 4, std::uint32_t h = 3) {
        const core::Image img = make_image(w, h, seed);
        auto r = insert_capture(*lib, img.view(), png_of(img), c);
        EXPECT_TRUE(r) << (r ? "" : display(r.error()));
        return r ? r->item : HistoryItem{};
    }
    HistoryItem record_at(std::uint32_t seed, std::int64_t ms, std::string local_time,
                          std::string app = "notepad.exe") {
        return record(seed, capture_at(ms, std::move(local_time), std::move(app)));
    }

    void sql(const std::string& text) {
        char* err = nullptr;
        ASSERT_EQ(sqlite3_exec(lib->connection(), text.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << (err ? err : "");
    }
    std::int64_t count(const std::string& text) { return query_single_value(*lib, text).value(); }

    std::filesystem::path folder() const { return lib->folder(); }

    TempDir dir;
    std::optional<HistoryLibrary> lib;
};

}  // namespace zv::history::test
