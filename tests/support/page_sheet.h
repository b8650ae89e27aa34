#pragma once
// The background a page's style sheet (web/<page>/<page>.css) gives it in the light or the dark
// look, as 0xRRGGBB: its `--bg`, either `light-dark(#light, #dark)` or a plain colour, in which
// case the dark look's is the one of a `:root[data-theme="dark"]` block where the sheet has one.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace zv::test {

inline std::uint32_t sheet_background(const std::string& sheet, bool dark) {
    const std::string css = read_text(std::filesystem::path(ZV_SOURCE_DIR) / "web" / sheet);
    std::size_t from = dark ? css.find(":root[data-theme=\"dark\"]") : std::string::npos;
    if (from == std::string::npos) from = 0;
    std::size_t at = css.find("--bg:", from);
    if (at == std::string::npos) at = css.find("--bg:");
    if (at == std::string::npos) return 0;
    std::size_t hash = css.find('#', at);
    const std::size_t pair = css.find("light-dark(", at);
    if (pair != std::string::npos && pair < hash && dark) hash = css.find('#', hash + 1);
    return static_cast<std::uint32_t>(std::stoul(css.substr(hash + 1, 6), nullptr, 16));
}

}  // namespace zv::test
