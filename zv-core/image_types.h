#pragma once
// The image formats and file types by name: the one table the settings words, the file
// extensions, the log lines' format names and the media types are looked up in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::core {

// The formats captures are written in; the stored setting is the position in this order.
enum class ImageFormat : std::uint8_t { Png, Jpeg, Webp, Avif, Bmp, Tiff };

struct ImageFormatNames {
    ImageFormat format;
    std::string_view word;       // the settings' and the pages' word: "jpeg"
    std::string_view extension;  // the extension files are written with: "jpg"
    std::string_view log_name;   // the log lines' name: "Jpeg"
    std::string_view mime;       // "image/jpeg"
};

// In the enumeration's order.
inline constexpr std::array<ImageFormatNames, 6> kImageFormats{{
    {ImageFormat::Png, "png", "png", "Png", "image/png"},
    {ImageFormat::Jpeg, "jpeg", "jpg", "Jpeg", "image/jpeg"},
    {ImageFormat::Webp, "webp", "webp", "Webp", "image/webp"},
    {ImageFormat::Avif, "avif", "avif", "Avif", "image/avif"},
    {ImageFormat::Bmp, "bmp", "bmp", "Bmp", "image/bmp"},
    {ImageFormat::Tiff, "tiff", "tif", "Tiff", "image/tiff"},
}};

// The names of a format; an out-of-range value reads as PNG.
constexpr const ImageFormatNames& image_format_names(ImageFormat format) {
    const auto i = static_cast<std::size_t>(format);
    return kImageFormats[i < kImageFormats.size() ? i : 0];
}

// An image file type by its lower-case extension.
struct ImageFileType {
    std::string_view extension;
    std::optional<ImageFormat> format;  // the format an export to this extension writes
    std::string_view mime;              // the type the zv scheme serves it as
    // The freedesktop shared-mime-info name the file-type registration uses; it differs from
    // `mime` only for icons, which browsers know as image/x-icon.
    std::string_view shared_mime;
    bool viewer;  // the viewer opens it and the viewer registration claims it
};

// The viewer's types first, in the registration's order.
inline constexpr std::array<ImageFileType, 13> kImageFileTypes{{
    {"png", ImageFormat::Png, "image/png", "image/png", true},
    {"jpg", ImageFormat::Jpeg, "image/jpeg", "image/jpeg", true},
    {"jpeg", ImageFormat::Jpeg, "image/jpeg", "image/jpeg", true},
    {"jfif", ImageFormat::Jpeg, "image/jpeg", "image/jpeg", true},
    {"gif", std::nullopt, "image/gif", "image/gif", true},
    {"bmp", ImageFormat::Bmp, "image/bmp", "image/bmp", true},
    {"webp", ImageFormat::Webp, "image/webp", "image/webp", true},
    {"ico", std::nullopt, "image/x-icon", "image/vnd.microsoft.icon", true},
    {"avif", ImageFormat::Avif, "image/avif", "image/avif", true},
    {"jpe", ImageFormat::Jpeg, "image/jpeg", "image/jpeg", false},
    {"dib", ImageFormat::Bmp, "image/bmp", "image/bmp", false},
    {"tif", ImageFormat::Tiff, "image/tiff", "image/tiff", false},
    {"tiff", ImageFormat::Tiff, "image/tiff", "image/tiff", false},
}};

// The row of a lower-case extension, compared byte for byte; nothing for other extensions.
constexpr const ImageFileType* image_file_type(std::string_view extension) {
    for (const auto& row : kImageFileTypes) {
        if (row.extension == extension) return &row;
    }
    return nullptr;
}

// The extensions the viewer opens, in the table's order.
inline constexpr auto kViewerImageExtensions = [] {
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (const auto& row : kImageFileTypes) n += row.viewer ? 1 : 0;
        return n;
    }();
    std::array<std::string_view, count> out{};
    std::size_t i = 0;
    for (const auto& row : kImageFileTypes) {
        if (row.viewer) out[i++] = row.extension;
    }
    return out;
}();

// The settings words of the formats, in the enumeration's order.
inline constexpr auto kImageFormatWords = [] {
    std::array<std::string_view, kImageFormats.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kImageFormats[i].word;
    return out;
}();

}  // namespace zv::core
