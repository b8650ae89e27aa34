#pragma once
// A guard for JSON text that the program reads into a tree: the tree keeps only the last of two
// equal keys in one object, so a document that names a key twice is refused before it is read.

#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

// The first fault of `text` as one JSON document whose objects name each key once: a syntax fault
// as the JSON reader words it (with its position, trailing characters included), or "duplicate
// field `name`"; none when the text is sound.
std::optional<std::string> json_key_fault(std::string_view text);

}  // namespace zv::core
