#pragma once
// A table of cases run one test per row: each row is a test of its own (a CTest test of its
// own), so the rows of a heavy table run side by side and each row has its time-out to itself.
// The rows are named by their own texts:
//
//     class Suite : public testing::TestWithParam<std::size_t> {};
//     TEST_P(Suite, Case) { const Row& row = rows()[GetParam()]; ... }
//     INSTANTIATE_TEST_SUITE_P(Rows, Suite, zv::test::row_indices(rows()),
//                              zv::test::row_names(rows()));
//
// The table must outlive the tests (a function's static table).

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace zv::test {

// `text` as a test name: letters and digits as they are, every other run of characters one
// underscore.
inline std::string test_name(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            out += ch;
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? std::string("row") : out;
}

template <typename Table>
auto row_indices(const Table& table) {
    return testing::Range<std::size_t>(0, std::size(table));
}

// Each row's test name, from its `name`.
template <typename Table>
auto row_names(const Table& table) {
    return [&table](const testing::TestParamInfo<std::size_t>& info) {
        return test_name(std::data(table)[info.param].name);
    };
}

}  // namespace zv::test
