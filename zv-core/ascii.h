#pragma once
// ASCII case folding for the names that compare without case (extensions, header and scheme
// names, registry paths, key names, clipboard formats, language tags): only A to Z change; every
// other byte, UTF-8 sequences included, stays as it is, whatever the process's locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::core {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Whether the two texts are equal once folded.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Whether `text` begins with `prefix` once both are folded.
constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace zv::core
