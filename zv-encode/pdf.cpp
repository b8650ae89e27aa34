/*
 * Builds a PDF in memory, one full-page image per page with optional invisible text over it. The
 * calls must come in order: write_pdf lays down the header and objects 1 to 3, write_pdf_pages
 * appends one page per call, and write_pdf_xref adds the text font if needed and closes the file.
 * Object numbers are fixed in advance by the page count, so objects can refer to others that are
 * not yet written. The PdfWriter carries the growing buffer, the byte offset of each object and
 * the count of pages written.
 */
#include "zv-encode/pdf.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "zv-core/unicode.h"

namespace zv::encode {

using core::CoreError;

namespace {

// Speed matters more than size for page images: the fastest level that still compresses.
constexpr int kPdfDeflateLevel = 1;

// The 15-byte header: the version line and a comment of four high bytes marking the file binary.
constexpr std::string_view kHeader = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";

// Rounds to the two decimals that are printed, so values derived from a rounded size, such as
// image_y, agree with the text in the file.
double round2(double v) { return std::round(v * 100.0) / 100.0; }

// A placement offset: "0" at the origin, otherwise two decimals like every other length.
std::string offset_text(double v) { return v == 0.0 ? std::string("0") : fmt::format("{:.2f}", v); }

void append(std::vector<std::uint8_t>& buf, std::string_view s) {
    buf.insert(buf.end(), s.begin(), s.end());
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The page's pixels as RGB rows, translucent pixels composited over white.
std::vector<std::uint8_t> rgb_over_white(const ImageView& page) {
    // Widened to size_t so that the buffer size below is not computed in 32 bits.
    const std::size_t w = page.width;
    std::vector<std::uint8_t> rgb(w * page.height * 3);
    std::uint8_t* out = rgb.data();
    for (std::uint32_t y = 0; y < page.height; ++y) {
        const std::uint8_t* p = page.row(y);
        for (std::size_t x = 0; x < w; ++x, p += 4, out += 3) {
            const unsigned a = p[3];
            if (a == 255) {
                // The source pixels are ordered blue, green, red, alpha; DeviceRGB wants red
                // first.
                out[0] = p[2];
                out[1] = p[1];
                out[2] = p[0];
            } else {
                // Colours are not premultiplied, and adding 127 rounds to nearest. For a channel
                // of 200 at alpha 128, white is 255 * 127 = 32385 and (25600 + 32385 + 127) / 255
                // gives 227. Alpha 0 gives 255 whatever the colour, and no sum can pass 255.
                const unsigned white = 255 * (255 - a);
                out[0] = static_cast<std::uint8_t>((p[2] * a + white + 127) / 255);
                out[1] = static_cast<std::uint8_t>((p[1] * a + white + 127) / 255);
                out[2] = static_cast<std::uint8_t>((p[0] * a + white + 127) / 255);
            }
        }
    }
    return rgb;
}

// Produces the zlib wrapping that /FlateDecode expects. The output buffer starts at libdeflate's
// worst-case bound, so it has room for any result; it is then cut to the real length and the slack
// given back, since the caller holds it while the page is written.
Result<std::vector<std::uint8_t>> zlib_compress(const std::vector<std::uint8_t>& data) {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
        libdeflate_alloc_compressor(kPdfDeflateLevel));
    if (!c) return fail(CoreError::other("pdf: no memory for the page compressor"));
    std::vector<std::uint8_t> out(libdeflate_zlib_compress_bound(c.get(), data.size()));
    const std::size_t n =
        libdeflate_zlib_compress(c.get(), data.data(), data.size(), out.data(), out.size());
    if (n == 0) return fail(CoreError::other("pdf: page image could not be compressed"));
    out.resize(n);
    out.shrink_to_fit();
    return out;
}

}  // namespace

// Turns pixels into page units. A page over the size limit keeps its physical size through a
// larger user unit, and is shrunk only once that unit reaches its own maximum; a very small page
// is enlarged instead. A zero side counts as one pixel, which keeps the divisions below defined.
PdfPageGeometry pdf_page_geometry(std::uint32_t w, std::uint32_t h) {
    const double natural_w = std::max<std::uint32_t>(w, 1) * kPdfPointsPerPixel;
    const double natural_h = std::max<std::uint32_t>(h, 1) * kPdfPointsPerPixel;
    const double longest = std::max(natural_w, natural_h);
    const double shortest = std::min(natural_w, natural_h);
    double unit = 1.0;
    double scale = 1.0;
    if (longest > kPdfMaxPageSide) {
        // Rounded up, so the longer side stays within the limit in the page's units.
        unit = std::ceil(longest / kPdfMaxPageSide * 1e6) / 1e6;
        // With the unit capped, this scale makes longest * scale / unit come out at exactly
        // kPdfMaxPageSide.
        if (unit > kPdfMaxUserUnit) {
            unit = kPdfMaxUserUnit;
            scale = kPdfMaxPageSide * kPdfMaxUserUnit / longest;
        }
    } else if (shortest < kPdfMinPageSide) {
        // Enlarges until the shorter side reaches the minimum, but stops when the longer side
        // reaches the maximum. A long thin strip may therefore stay below the minimum on its short
        // side.
        scale = std::min(kPdfMinPageSide / shortest, kPdfMaxPageSide / longest);
    }
    PdfPageGeometry g;
    g.user_unit = unit;
    // Limited again after rounding, which could lift a value just over the maximum.
    g.image_w = std::min(round2(natural_w * scale / unit), kPdfMaxPageSide);
    g.image_h = std::min(round2(natural_h * scale / unit), kPdfMaxPageSide);
    // The box is widened to the minimum where the image is thinner, so box and image can differ.
    g.box_w = std::max(g.image_w, kPdfMinPageSide);
    g.box_h = std::max(g.image_h, kPdfMinPageSide);
    g.image_x = 0;
    // PDF's y axis points up, so this offset puts the image at the top of a taller box.
    g.image_y = round2(g.box_h - g.image_h);
    return g;
}

// FEFF is the byte order mark that announces UTF-16BE; "A" becomes FEFF0041. Surrogate pairs are
// kept, unlike in text_codes, and hexadecimal needs no escaping of brackets in the title.
std::string pdf_title_hex(std::string_view title) {
    std::string out = "FEFF";
    for (const char16_t unit : core::utf8_to_utf16(title)) {
        out += fmt::format("{:04X}", static_cast<unsigned>(unit));
    }
    return out;
}

// Object numbers start at 1, so object 4 has its offset at index 3, and number 0 is ignored.
// Objects may come in any order, but a number that is skipped keeps offset 0, so each one up to
// the highest must be written before the cross-reference table. The pieces are views: strings
// formatted in the call live until it returns.
void write_pdf_object(PdfWriter& w, std::uint64_t number,
                      std::initializer_list<std::string_view> body) {
    if (number == 0) return;
    if (w.m_offsets.size() < number) w.m_offsets.resize(number, 0);
    // Taken before the "obj" line is appended, because the cross-reference table must point at the
    // object number itself.
    w.m_offsets[number - 1] = w.m_buffer.size();
    append(w.m_buffer, fmt::format("{} 0 obj\n", number));
    for (const auto piece : body) append(w.m_buffer, piece);
    append(w.m_buffer, "\nendobj\n");
}

PdfWriter write_pdf(std::uint32_t page_count, std::string_view title) {
    PdfWriter w;
    w.m_page_count = page_count;
    append(w.m_buffer, kHeader);
    write_pdf_object(w, 1, {"<< /Type /Catalog /Pages 2 0 R >>"});

    std::string kids;
    // Three pages give "4 0 R 7 0 R 10 0 R": each page takes three numbers from 4 on, for the
    // page, its content and its image. The list names pages that do not exist yet, so exactly
    // page_count of them must follow.
    for (std::uint64_t i = 0; i < page_count; ++i) {
        if (i > 0) kids.push_back(' ');
        kids += fmt::format("{} 0 R", 3 * i + 4);
    }
    write_pdf_object(w, 2,
                     {fmt::format("<< /Type /Pages /Count {} /Kids [{}] >>", page_count, kids)});
    write_pdf_object(w, 3,
                     {fmt::format("<< /Title <{}> /Producer (Zarvelle) >>", pdf_title_hex(title))});
    return w;
}

namespace {

// The text font's name; its glyphs are never drawn (the text is set invisible), so it has no
// font program: its codes are UTF-16 units and all one width.
constexpr std::string_view kTextFont = "ZvText";
// Used both for the font's /DW entry and for the natural width in text_content; the two must agree
// or the stretched lines miss their width.
constexpr double kTextCodeWidth = 500;  // thousandths of the font size

// A line's codes as a PDF hexadecimal string: its UTF-16 units, with U+FFFD for each unit of a
// surrogate pair (the codes are one unit each).
std::string text_codes(std::string_view text, std::size_t& count) {
    std::string out;
    count = 0;
    for (char16_t unit : core::utf8_to_utf16(text)) {
        // identity_to_unicode maps no surrogates, so such a code would have no meaning. A
        // character outside the basic plane yields FFFDFFFD and counts as two.
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        out += fmt::format("{:04X}", static_cast<unsigned>(unit));
        ++count;
    }
    return out;
}

// The invisible text of one page: each line set from its left edge on its baseline, stretched
// to the width its words take in the image.
std::string text_content(const ImageView& page, const PdfPageGeometry& g,
                         std::span<const PdfTextLine> lines) {
    const double k = g.image_w / std::max<std::uint32_t>(page.width, 1);  // units per pixel
    std::string out;
    for (const PdfTextLine& line : lines) {
        std::size_t count = 0;
        const std::string codes = text_codes(line.text, count);
        // A count or height of zero would make the natural width zero, and the stretch divides by
        // it.
        if (count == 0 || line.height <= 0) continue;
        const double size = line.height * k * 0.8;
        const double natural = static_cast<double>(count) * kTextCodeWidth / 1000.0 * size;
        const double stretch = line.width > 0 ? 100.0 * line.width * k / natural : 100.0;
        const double x = g.image_x + line.x * k;
        // The baseline is taken at 80 percent of the line's height, measured down from the top of
        // the image and flipped into PDF's upward axis.
        const double baseline = g.image_y + g.image_h - (line.top + line.height * 0.8) * k;
        out += fmt::format(" BT 3 Tr /F1 {:.2f} Tf {:.2f} Tz 1 0 0 1 {:.2f} {:.2f} Tm <{}> Tj ET",
                           size, stretch, x, baseline, codes);
    }
    return out;
}

// The map from the font's codes to Unicode: every UTF-16 unit outside the surrogates to itself.
std::string identity_to_unicode() {
    std::vector<unsigned> rows;
    for (unsigned high = 0; high < 256; ++high)
        if (high < 0xD8 || high > 0xDF) rows.push_back(high);
    std::string ranges;
    for (std::size_t i = 0; i < rows.size(); i += 100) {
        // A bfrange block may hold at most 100 entries, and the count in front must match. The 248
        // rows outside the surrogates make blocks of 100, 100 and 48.
        const std::size_t n = std::min<std::size_t>(100, rows.size() - i);
        ranges += fmt::format("{} beginbfrange\n", n);
        for (std::size_t j = i; j < i + n; ++j)
            ranges += fmt::format("<{0:02X}00> <{0:02X}FF> <{0:02X}00>\n", rows[j]);
        ranges += "endbfrange\n";
    }
    return "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
           "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
           "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
           "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n" +
           ranges + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend";
}

// Takes four consecutive numbers: the composite font, its descendant, the descriptor and the
// Unicode map. With Identity-H each two-byte code is used directly as the character id, and the
// map lets readers search and copy the text.
void write_text_font(PdfWriter& w, std::uint64_t first) {
    write_pdf_object(w, first,
                     {fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /{0} /Encoding "
                                  "/Identity-H /DescendantFonts [{1} 0 R] /ToUnicode {2} 0 R >>",
                                  kTextFont, first + 1, first + 3)});
    write_pdf_object(w, first + 1,
                     {fmt::format("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /{0} "
                                  "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
                                  "/Supplement 0 >> /FontDescriptor {1} 0 R /DW {2} "
                                  "/CIDToGIDMap /Identity >>",
                                  kTextFont, first + 2, kTextCodeWidth)});
    write_pdf_object(w, first + 2,
                     {fmt::format("<< /Type /FontDescriptor /FontName /{} /Flags 4 /FontBBox "
                                  "[0 -200 {} 800] /ItalicAngle 0 /Ascent 800 /Descent -200 "
                                  "/CapHeight 700 /StemV 80 >>",
                                  kTextFont, kTextCodeWidth)});
    const std::string cmap = identity_to_unicode();
    write_pdf_object(w, first + 3,
                     {fmt::format("<< /Length {} >>\nstream\n", cmap.size()), cmap, "\nendstream"});
}

}  // namespace

Status write_pdf_pages(PdfWriter& w, const ImageView& page, std::span<const PdfTextLine> text) {
    const std::uint64_t i = w.m_pages_written;
    if (i >= w.m_page_count) {
        return fail(CoreError::other(
            fmt::format("pdf: page {} beyond the declared {}", i + 1, w.m_page_count)));
    }
    if (!page.well_formed()) {
        return fail(
            CoreError::invalid_image(fmt::format("pdf page {}: {}x{} stride {} len {}", i + 1,
                                                 page.width, page.height, page.stride, page.len)));
    }

    // Everything that can fail happens before the first byte of the page is written.
    std::vector<std::uint8_t> compressed;
    {
        // The uncompressed copy is released at the end of this block, before the page is appended
        // to the document.
        const std::vector<std::uint8_t> rgb = rgb_over_white(page);
        compressed = ZV_TRY(zlib_compress(rgb));
    }

    const PdfPageGeometry g = pdf_page_geometry(page.width, page.height);
    const std::string unit =
        g.user_unit == 1.0 ? std::string() : fmt::format("/UserUnit {} ", g.user_unit);
    const std::string words = text_content(page, g, text);
    // The font's number follows those of all the pages: with two pages, which use 4 to 9, it is
    // 10. write_pdf_xref writes the font there, so the two formulas must stay the same.
    const std::string font = words.empty() ? std::string()
                                           : fmt::format(" /Font << /F1 {} 0 R >>",
                                                         3 * std::uint64_t{w.m_page_count} + 4);
    write_pdf_object(
        w, 3 * i + 4,
        {fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] {}/Contents {} 0 R "
            "/Resources << /XObject << /Im{} {} 0 R >>{} >> >>",
            g.box_w, g.box_h, unit, 3 * i + 5, i, 3 * i + 6, font)});

    // The image fills a unit square, which the matrix scales to its size and moves into place. q
    // and Q confine that matrix, so the text after Q is set in plain page units.
    const std::string content =
        fmt::format("q {:.2f} 0 0 {:.2f} {} {} cm /Im{} Do Q", g.image_w, g.image_h,
                    offset_text(g.image_x), offset_text(g.image_y), i) +
        words;
    if (!words.empty()) w.m_has_text = true;
    write_pdf_object(
        w, 3 * i + 5,
        {fmt::format("<< /Length {} >>\nstream\n", content.size()), content, "\nendstream"});

    const std::string image_dict = fmt::format(
        "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter /FlateDecode /Length {} >>\nstream\n",
        page.width, page.height, compressed.size());
    // The length is passed explicitly because the compressed data may contain zero bytes.
    write_pdf_object(
        w, 3 * i + 6,
        {image_dict,
         std::string_view(reinterpret_cast<const char*>(compressed.data()), compressed.size()),
         "\nendstream"});
    // Advanced last, so a call that failed leaves the count alone and the same page can be tried
    // again.
    w.m_pages_written = static_cast<std::uint32_t>(i + 1);
    return {};
}

Result<std::vector<std::uint8_t>> write_pdf_xref(PdfWriter&& w) {
    if (w.m_pages_written != w.m_page_count) {
        return fail(CoreError::other(
            fmt::format("pdf: {} of {} pages written", w.m_pages_written, w.m_page_count)));
    }
    // Written before the table, so that its four offsets are listed and its bytes count towards
    // the size limit.
    if (w.m_has_text) write_text_font(w, 3 * std::uint64_t{w.m_page_count} + 4);
    if (w.m_buffer.size() > kPdfMaxDocumentBytes)
        return fail(CoreError::other("pdf: document too large"));
    std::vector<std::uint8_t> buf = std::move(w.m_buffer);
    const std::uint64_t xref_offset = buf.size();
    // One more than the highest object number, for the free entry 0: a single page without text
    // has objects 1 to 6 and size 7.
    const std::uint64_t size = w.m_offsets.size() + 1;
    append(buf, fmt::format("xref\n0 {}\n0000000000 65535 f \n", size));
    // Readers find entries by position, so each must be exactly 20 bytes: ten digits, a space,
    // five digits, a space, the letter, and a space with the newline.
    for (const std::uint64_t off : w.m_offsets) append(buf, fmt::format("{:010} 00000 n \n", off));
    append(buf,
           fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info 3 0 R >>\nstartxref\n{}\n%%EOF\n",
                       size, xref_offset));
    w.m_offsets = {};
    return buf;
}

}  // namespace zv::encode
