#pragma once
// Files compiled into the executable (see cmake/embed.cmake).
#include <span>
#include <string_view>

namespace zv {
struct EmbeddedFile {
    std::string_view path;  // relative to the embedded folder, with "/" separators
    std::string_view data;
};
}  // namespace zv
