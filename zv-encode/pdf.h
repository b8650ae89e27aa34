#pragma once
// PDF 1.7 documents built in memory with a fixed object layout: one full-page RGB image per page,
// shown at 96 pixels per inch, with the document title and the producer name. A page may carry
// lines of text laid over words its image shows: set invisibly (as a scanned page's recognised
// text is), so that the words can be found, selected and copied in every script.
//
// Objects: 1 catalog, 2 page tree, 3 document information, then for page i the page (3i + 4),
// its content stream (3i + 5) and its Flate-compressed image (3i + 6); after the n pages, when
// any page has text, its font: 3n + 4 the composite font, 3n + 5 its CID font, 3n + 6 the font
// descriptor, 3n + 7 the map from its codes (UTF-16 units) to Unicode.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zv-core/error.h"
#include "zv-core/image.h"

namespace zv::encode {

using core::Image;
using core::ImageView;
using core::Result;
using core::Status;

// Readers refuse or clip pages outside 3 to 14,400 units a side. Larger pages keep their physical
// size through the user unit, up to the largest unit readers accept; beyond that they shrink.
inline constexpr double kPdfMinPageSide = 3.0;
inline constexpr double kPdfMaxPageSide = 14400.0;
inline constexpr double kPdfMaxUserUnit = 75000.0;
// The cross-reference table holds offsets of ten digits.
inline constexpr std::uint64_t kPdfMaxDocumentBytes = 9'999'999'999;
// Points per pixel at 96 pixels per inch.
inline constexpr double kPdfPointsPerPixel = 0.75;

// Where one page's image goes, in the page's own units.
struct PdfPageGeometry {
    double box_w = 0;  // MediaBox width and height
    double box_h = 0;
    double image_w = 0;  // the image's placement (bottom-left corner at image_x, image_y)
    double image_h = 0;
    double image_x = 0;
    double image_y = 0;
    double user_unit = 1.0;  // points per unit; 1 unless the page would be too large
};

// The page for an image of w x h pixels: its natural size at 96 dpi, kept within the page-size
// limits. Tiny images are enlarged up to the minimum side; a side that still falls short (an
// extreme aspect ratio) widens the page around the image, which sits at the top-left.
PdfPageGeometry pdf_page_geometry(std::uint32_t w, std::uint32_t h);

// A line of text over a page's image, in the image's pixels: its left edge, the top of its line
// box, the line box's height and the width the words take in the image.
struct PdfTextLine {
    std::string text;  // UTF-8
    double x = 0;
    double top = 0;
    double height = 0;
    double width = 0;
};

class PdfWriter {
public:
    PdfWriter(PdfWriter&&) = default;
    PdfWriter& operator=(PdfWriter&&) = default;

    std::uint32_t page_count() const { return m_page_count; }
    std::uint32_t pages_written() const { return m_pages_written; }

private:
    PdfWriter() = default;
    friend PdfWriter write_pdf(std::uint32_t page_count, std::string_view title);
    friend Status write_pdf_pages(PdfWriter& w, const ImageView& page,
                                  std::span<const PdfTextLine> text);
    friend Result<std::vector<std::uint8_t>> write_pdf_xref(PdfWriter&& w);
    friend void write_pdf_object(PdfWriter& w, std::uint64_t number,
                                 std::initializer_list<std::string_view> body);

    std::vector<std::uint8_t> m_buffer;
    std::vector<std::uint64_t> m_offsets;  // entry k - 1: offset of object k
    std::uint32_t m_page_count = 0;
    std::uint32_t m_pages_written = 0;
    bool m_has_text = false;  // some page refers to the text font
};

// A writer holding the header and objects 1 to 3. The title is UTF-8.
PdfWriter write_pdf(std::uint32_t page_count, std::string_view title);

// Adds the next page, with its lines of text. Translucent pixels are composited over white.
// Fails, leaving the document unchanged, for a view whose rows do not lie inside its buffer,
// when the image cannot be compressed, and when the declared number of pages has already been
// written.
Status write_pdf_pages(PdfWriter& w, const ImageView& page, std::span<const PdfTextLine> text = {});

// The complete document. Fails when fewer pages than declared were written, so a document with
// missing objects never reaches a file, and beyond kPdfMaxDocumentBytes.
Result<std::vector<std::uint8_t>> write_pdf_xref(PdfWriter&& w);

// Records the object's offset and appends "{n} 0 obj\n", the body pieces and "\nendobj\n".
void write_pdf_object(PdfWriter& w, std::uint64_t number,
                      std::initializer_list<std::string_view> body);

// The title as a PDF hexadecimal string body: "FEFF" and each UTF-16 unit as four hex digits.
std::string pdf_title_hex(std::string_view title);

}  // namespace zv::encode
