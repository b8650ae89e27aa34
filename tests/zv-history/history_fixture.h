#pragma once
// A real library in a private temporary folder, small images to record, and raw SQL for the
// rows a test needs to shape by hand.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-core/image.h"
#include "zv-core/png.h"
#include "zv-history/db.h"
#include "zv-history/record.h"

namespace zv::history::test {

using zv::test::CommandResult;
using zv::test::have_tool;
using zv::test::quote;
using zv::test::read_bytes;
using zv::test::run_command;
using zv::test::ScratchDir;
using zv::test::write_file;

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

    ScratchDir dir;
    std::optional<HistoryLibrary> lib;
};

}  // namespace zv::history::test
