/*
 * Opens a FreeType face from a font file or from bytes in memory, and copies rendered grey bitmaps
 * into tightly packed rows. Both open functions start a fresh library instance, open the face in
 * it and pass the pair to a FreeTypeFace; when the face cannot be opened they close the library
 * themselves. From then on release() ends both, from the destructor or before a move assignment.
 */
#include "zv-core/freetype_face.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace zv::core {

FreeTypeFace::FreeTypeFace(FT_Library library, FT_Face face, std::vector<std::uint8_t> bytes)
    : m_library(library), m_face(face), m_bytes(std::move(bytes)) {}

// Emptying the source's handles makes its later release() do nothing; otherwise both objects would
// close the same face.
FreeTypeFace::FreeTypeFace(FreeTypeFace&& other) noexcept
    : m_library(std::exchange(other.m_library, nullptr)),
      m_face(std::exchange(other.m_face, nullptr)),
      m_bytes(std::move(other.m_bytes)) {}

FreeTypeFace& FreeTypeFace::operator=(FreeTypeFace&& other) noexcept {
    if (this != &other) {
        // The old face is closed while m_bytes still holds the buffer it reads from, before that
        // buffer is replaced.
        release();
        m_library = std::exchange(other.m_library, nullptr);
        m_face = std::exchange(other.m_face, nullptr);
        m_bytes = std::move(other.m_bytes);
    }
    return *this;
}

FreeTypeFace::~FreeTypeFace() { release(); }

void FreeTypeFace::release() {
    // The face goes before its library, because FT_Done_FreeType also destroys the faces still
    // open in it.
    if (m_face != nullptr) FT_Done_Face(m_face);
    if (m_library != nullptr) FT_Done_FreeType(m_library);
    m_face = nullptr;
    m_library = nullptr;
}

std::expected<FreeTypeFace, FreeTypeFailure> FreeTypeFace::open_file(
    const std::filesystem::path& file) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return std::unexpected(FreeTypeFailure::Engine);
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), 0, &face) != 0) {
        FT_Done_FreeType(library);
        return std::unexpected(FreeTypeFailure::Face);
    }
    return FreeTypeFace(library, face, {});
}

std::expected<FreeTypeFace, FreeTypeFailure> FreeTypeFace::open_memory(
    std::vector<std::uint8_t> bytes, std::uint32_t index) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return std::unexpected(FreeTypeFailure::Engine);
    FT_Face face = nullptr;
    if (bytes.empty() ||
        FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()),
                           static_cast<FT_Long>(index), &face) != 0) {
        FT_Done_FreeType(library);
        return std::unexpected(FreeTypeFailure::Face);
    }
    // The vector's buffer does not move when the vector itself is moved into the face.
    return FreeTypeFace(library, face, std::move(bytes));
}

std::vector<std::uint8_t> gray_coverage(const FT_Bitmap& bitmap) {
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.buffer == nullptr) return {};
    const std::uint32_t width = bitmap.width;
    const std::uint32_t rows = bitmap.rows;
    std::vector<std::uint8_t> out(std::size_t{width} * rows);
    // Rows may be padded: with width 5 and pitch 8, five bytes are copied and three skipped.
    const std::ptrdiff_t stride = std::abs(bitmap.pitch);
    for (std::uint32_t y = 0; y < rows; ++y) {
        // A negative pitch stores the rows bottom-up.
        const std::uint32_t row = bitmap.pitch >= 0 ? y : rows - 1 - y;
        std::copy_n(bitmap.buffer + static_cast<std::ptrdiff_t>(row) * stride, width,
                    out.begin() + static_cast<std::ptrdiff_t>(y) * width);
    }
    return out;
}

}  // namespace zv::core
