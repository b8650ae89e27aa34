#pragma once
// The one owner of FreeType objects in the core: a face together with the library instance it
// was opened by (FreeType objects of one library must not be used from two threads at once, so
// every face has its own) and, for a face read from memory, the bytes FreeType reads it from.
// Only the core's own font code includes this header.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

namespace zv::core {

enum class FreeTypeFailure : std::uint8_t {
    Engine,  // the library could not be initialised
    Face,    // the file or the bytes hold no such face
};

class FreeTypeFace {
public:
    static std::expected<FreeTypeFace, FreeTypeFailure> open_file(
        const std::filesystem::path& file);
    static std::expected<FreeTypeFace, FreeTypeFailure> open_memory(std::vector<std::uint8_t> bytes,
                                                                    std::uint32_t index);

    FreeTypeFace(FreeTypeFace&& other) noexcept;
    FreeTypeFace& operator=(FreeTypeFace&& other) noexcept;
    FreeTypeFace(const FreeTypeFace&) = delete;
    FreeTypeFace& operator=(const FreeTypeFace&) = delete;
    ~FreeTypeFace();

    FT_Face get() const { return m_face; }
    FT_Face operator->() const { return m_face; }

private:
    FreeTypeFace(FT_Library library, FT_Face face, std::vector<std::uint8_t> bytes);
    void release();

    FT_Library m_library = nullptr;
    FT_Face m_face = nullptr;
    std::vector<std::uint8_t> m_bytes;  // FreeType reads a face opened from memory from these
};

// The coverage of a rendered grey-level bitmap: width x rows bytes, rows top-down whichever way
// the bitmap's pitch runs; empty for any other pixel mode.
std::vector<std::uint8_t> gray_coverage(const FT_Bitmap& bitmap);

}  // namespace zv::core
