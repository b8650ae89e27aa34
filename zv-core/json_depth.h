#pragma once
// A guard for JSON text from outside (pages, files, peers): how deeply its arrays and objects
// nest, counted before the text is parsed, so that a document nested thousands of levels deep is
// refused instead of exhausting the stack of the code that copies, prints or frees its tree.

#include <cstddef>
#include <string_view>

namespace zv::core {

// Deeper than any document the program or its pages write.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Whether no array or object in `text` lies deeper than `max_depth` levels (the outermost one is
// level 1). Brackets inside strings do not count. Says nothing else about the text's validity.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace zv::core
