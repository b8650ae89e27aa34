/*
 * Checks the PDF writer from two sides: the exact bytes it emits, and what outside PDF tools make
 * of them. The plain tests build small documents in memory and compare object text, page geometry,
 * title encoding and error results. The PdfTools fixture writes documents to a scratch directory,
 * runs command-line readers on them and compares reports or rendered pixels with the source
 * images. Both groups depend on the writer's call order: declare the page count, add that many
 * pages, then finish with the cross-reference step, which consumes the writer.
 */
#include "zv-encode/pdf.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "zv-core/png.h"

namespace zv::encode {
using namespace zv::core;
namespace {

// Pixels are four bytes in blue, green, red, alpha order with no padding between rows. Widening w
// to size_t before multiplying keeps the buffer size from wrapping at 32 bits.
Image pdf_solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                std::uint8_t a = 255) {
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = b;
        img.data[i + 1] = g;
        img.data[i + 2] = r;
        img.data[i + 3] = a;
    }
    return img;
}

// Seeded noise, so every pixel's position matters when the pages are rendered back.
Image noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 rng(seed);
    Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::size_t i = 0; i < img.data.size(); i += 4) {
        // One 32-bit draw feeds the three colour channels from its low 24 bits; alpha stays opaque
        // so that rendering involves no blending.
        const auto v = rng();
        img.data[i] = static_cast<std::uint8_t>(v);
        img.data[i + 1] = static_cast<std::uint8_t>(v >> 8);
        img.data[i + 2] = static_cast<std::uint8_t>(v >> 16);
        img.data[i + 3] = 255;
    }
    return img;
}

std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The page count is declared from the vector's size, so finishing succeeds only if each page was
// accepted. Since the function returns a value it can't use ASSERT; a failure is recorded and an
// empty buffer returned, which leaves the caller's own checks to fail too.
std::vector<std::uint8_t> document(std::string_view title, const std::vector<Image>& pages) {
    PdfWriter w = write_pdf(static_cast<std::uint32_t>(pages.size()), title);
    for (const auto& p : pages) EXPECT_TRUE(write_pdf_pages(w, p.view()));
    auto bytes = write_pdf_xref(std::move(w));
    EXPECT_TRUE(bytes) << (bytes ? "" : format_core_error(bytes.error()));
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

TEST(PdfWriter, DocumentLayoutOfTwoPages) {
    const std::string pdf =
        as_text(document("", {pdf_solid(1920, 1080, 1, 2, 3), pdf_solid(1, 1, 0, 0, 0)}));

    EXPECT_EQ(pdf.substr(0, 15), "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
    EXPECT_EQ(pdf.substr(15, 57), "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n");
    // Objects 1 to 3 are the catalog, page tree and info. A page without text then takes three
    // more, for page, content and image, so the pages start at 4 and 7.
    EXPECT_NE(pdf.find("<< /Type /Pages /Count 2 /Kids [4 0 R 7 0 R] >>"), std::string::npos);
    EXPECT_NE(pdf.find("3 0 obj\n<< /Title <FEFF> /Producer (Zarvelle) >>\nendobj\n"),
              std::string::npos);
    // Pixels become points at 96 dpi, a factor of 0.75: 1920 x 0.75 = 1440 and 1080 x 0.75 = 810.
    EXPECT_NE(pdf.find("4 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1440.00 810.00] "
                       "/Contents 5 0 R /Resources << /XObject << /Im0 6 0 R >> >> >>\nendobj\n"),
              std::string::npos);
    // The stream length counts the 37 characters from "q" to "Q" and leaves out the line break
    // before endstream.
    EXPECT_NE(pdf.find("5 0 obj\n<< /Length 37 >>\nstream\nq 1440.00 0 0 810.00 0 0 cm /Im0 Do "
                       "Q\nendstream\nendobj\n"),
              std::string::npos);
    EXPECT_NE(pdf.find("6 0 obj\n<< /Type /XObject /Subtype /Image /Width 1920 /Height 1080 "
                       "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length "),
              std::string::npos);
    // The second page's image is /Im1, object 9.
    EXPECT_NE(pdf.find("/Contents 8 0 R /Resources << /XObject << /Im1 9 0 R >> >> >>"),
              std::string::npos);

    // Cross-reference table: the free entry, then objects 1 to 9, every line 20 bytes.
    const std::size_t xref = pdf.rfind("xref\n0 10\n");
    ASSERT_NE(xref, std::string::npos);
    // The keyword line and the "0 10" subsection line take 5 bytes each, so the free entry begins
    // 10 bytes on.
    std::size_t pos = xref + 10;
    EXPECT_EQ(pdf.substr(pos, 20), "0000000000 65535 f \n");
    for (int obj = 1; obj <= 9; ++obj) {
        pos += 20;
        const std::string line = pdf.substr(pos, 20);
        ASSERT_EQ(line.substr(10), " 00000 n \n") << obj;
        // An entry's first ten characters are a byte offset, which must land exactly on that
        // object's own header. The 7 in the comparison is the length of " 0 obj" and its line
        // break.
        const std::size_t off = std::stoull(line.substr(0, 10));
        EXPECT_EQ(pdf.substr(off, std::to_string(obj).size() + 7),
                  std::to_string(obj) + " 0 obj\n");
    }
    // The loop leaves pos at the start of the last entry, so 20 more bytes reach the trailer. The
    // startxref number must equal the offset where the table was found.
    EXPECT_EQ(pdf.substr(pos + 20), "trailer\n<< /Size 10 /Root 1 0 R /Info 3 0 R >>\nstartxref\n" +
                                        std::to_string(xref) + "\n%%EOF\n");
}

TEST(PdfWriter, PageSizes) {
    struct Case {
        const char* what;
        std::uint32_t w, h;
        const char* media_box;
        const char* content;
    };
    // Worked numbers for the harder rows: 200 x 20000 is naturally 150 x 15000 points, so the unit
    // is 15000 / 14400 = 1.041667 and the width 150 / 1.041667 = 144. For 1 x 30000 the unit is
    // 22500 / 14400 = 1.5625, giving a 0.48 wide picture on a 3 wide page. For 16000 x 1 the
    // enlargement stops at 14400 / 12000 = 1.2, so the height is 0.90; the offset 3 - 0.90 = 2.10
    // puts the picture at the top, because PDF's y axis points up.
    const Case kCases[] = {
        {"full HD", 1920, 1080, "[0 0 1440.00 810.00]", "q 1440.00 0 0 810.00 0 0 cm"},
        {"odd width", 333, 200, "[0 0 249.75 150.00]", "q 249.75 0 0 150.00 0 0 cm"},
        {"largest natural page", 19200, 100, "[0 0 14400.00 75.00]", "q 14400.00 0 0 75.00 0 0 cm"},
        // A 1 x 1 picture would be a 0.75-point page, below the minimum: enlarged to 3 points.
        {"tiny is enlarged", 1, 1, "[0 0 3.00 3.00]", "q 3.00 0 0 3.00 0 0 cm"},
        {"thin is enlarged to the minimum", 2, 40, "[0 0 3.00 60.00]", "q 3.00 0 0 60.00 0 0 cm"},
        // A long scrolling capture keeps its size through the user unit.
        {"tall uses the user unit", 200, 20000, "[0 0 144.00 14400.00] /UserUnit 1.041667",
         "q 144.00 0 0 14400.00 0 0 cm"},
        // Too thin to enlarge and too long to fit: the page widens around the picture.
        {"extreme aspect widens the page", 1, 30000, "[0 0 3.00 14400.00] /UserUnit 1.5625",
         "q 0.48 0 0 14400.00 0 0 cm"},
        {"wide and thin is enlarged", 4000, 1, "[0 0 12000.00 3.00]", "q 12000.00 0 0 3.00 0 0 cm"},
        {"enlarged only up to the longest side", 16000, 1, "[0 0 14400.00 3.00]",
         "q 14400.00 0 0 0.90 0 2.10 cm"},
    };
    for (const auto& c : kCases) {
        const std::string pdf = as_text(document("t", {pdf_solid(c.w, c.h, 9, 9, 9)}));
        EXPECT_NE(pdf.find(std::string("/MediaBox ") + c.media_box), std::string::npos)
            << c.what << "\n"
            << pdf.substr(0, 400);
        // This search works because the content stream is written uncompressed; compressing it
        // would hide the matrix from a text search.
        EXPECT_NE(pdf.find(c.content), std::string::npos) << c.what;
    }
}

TEST(PdfWriter, PageGeometryStaysWithinTheLimits) {
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        // The two conditions mix the shapes: n = 1 gives two sides up to 64, n = 2 may be very
        // wide, n = 3 very tall, and multiples of 6 may be large both ways. Adding 1 keeps zero
        // out.
        const std::uint32_t w = 1 + rng() % (n % 2 ? 64 : 200000);
        const std::uint32_t h = 1 + rng() % (n % 3 ? 64 : 200000);
        const PdfPageGeometry g = pdf_page_geometry(w, h);
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        EXPECT_GE(g.box_w, kPdfMinPageSide);
        EXPECT_GE(g.box_h, kPdfMinPageSide);
        EXPECT_LE(g.box_w, kPdfMaxPageSide);
        EXPECT_LE(g.box_h, kPdfMaxPageSide);
        EXPECT_LE(g.image_w, g.box_w);
        // image_y is the picture's lower edge, so the sum is its top. The small slack absorbs
        // floating-point error in sums such as 2.10 + 0.90 against 3.
        EXPECT_LE(g.image_h + g.image_y, g.box_h + 1e-9);
        EXPECT_GE(g.user_unit, 1.0);
        EXPECT_LE(g.user_unit, kPdfMaxUserUnit);
        // The aspect ratio survives (to the two decimals written) wherever the picture is not
        // thinner than a hundredth of a unit.
        if (g.image_w >= 1 && g.image_h >= 1) {
            // The tolerance is 2 per cent of the ratio plus 0.01, so 1920 x 1080 (1.778) may be
            // off by about 0.046.
            EXPECT_NEAR(g.image_w / g.image_h, double(w) / h, 0.02 * double(w) / h + 0.01);
        }
        // Physical size kept at 96 dpi unless the picture was tiny.
        if (std::min(w, h) * 0.75 >= kPdfMinPageSide) {
            // Multiplying by the user unit turns page units back into points, as in 144 x 1.041667
            // = 150 = 200 x 0.75. The tolerance grows with the unit because a rounded hundredth of
            // a unit is worth that much more in points.
            EXPECT_NEAR(g.image_w * g.user_unit, w * 0.75, 0.01 * g.user_unit + 1e-6);
        }
    }
}

TEST(PdfWriter, TitleIsWrittenAsUtf16Hex) {
    struct Case {
        const char* title;
        const char* hex;
    };
    // FEFF is the byte order mark and stands alone for an empty title. Parentheses and backslashes
    // need no escaping in hex, a character beyond 16 bits becomes a surrogate pair, and an invalid
    // UTF-8 byte becomes the replacement character FFFD.
    const Case kCases[] = {
        {"", "FEFF"},          {"é", "FEFF00E9"},    {"A(b)\\", "FEFF0041002800620029005C"},
        {"😀", "FEFFD83DDE00"}, {"\xFF", "FEFFFFFD"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(pdf_title_hex(c.title), c.hex) << c.title;
    }
}

TEST(PdfWriter, ExtraPagesLeaveTheDocumentUnchanged) {
    const Image img = pdf_solid(4, 4, 1, 2, 3);
    PdfWriter a = write_pdf(1, "x");
    ASSERT_TRUE(write_pdf_pages(a, img.view()));
    PdfWriter b = write_pdf(1, "x");
    ASSERT_TRUE(write_pdf_pages(b, img.view()));
    // One page was declared and written, so the second is refused. Document a, built without the
    // extra call, is the reference for the byte comparison below.
    EXPECT_FALSE(write_pdf_pages(b, img.view()));
    EXPECT_EQ(b.pages_written(), 1u);
    EXPECT_EQ(*write_pdf_xref(std::move(a)), *write_pdf_xref(std::move(b)));
}

TEST(PdfWriter, IncompleteDocumentIsAnError) {
    const Image img = pdf_solid(4, 4, 1, 2, 3);
    PdfWriter w = write_pdf(2, "x");
    ASSERT_TRUE(write_pdf_pages(w, img.view()));
    // A view whose rows run past its buffer is refused without writing anything.
    const ImageView short_view{img.data.data(), img.data.size() - 1, 16, 4, 4};
    // Four rows of 16 bytes need 64 bytes, and the view offers 63.
    EXPECT_EQ(write_pdf_pages(w, short_view).error().kind, CoreError::Kind::InvalidImage);
    EXPECT_EQ(w.pages_written(), 1u);
    // The refused page doesn't count, so the document still lacks its second page and finishing
    // must fail instead of returning a truncated file.
    auto r = write_pdf_xref(std::move(w));
    ASSERT_FALSE(r);
    EXPECT_EQ(format_core_error(r.error()), "pdf: 1 of 2 pages written");
}

class PdfTools : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"qpdf", "pdfinfo", "pdfimages", "pdftoppm"}) {
            // A skip in SetUp also keeps the test body from running, so the tests below can assume
            // these four tools.
            if (!zv::test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
        }
    }
    test::ScratchDir m_dir;
};

// The value of one "Name: value" line of pdfinfo's report.
std::string info_field(const std::string& report, const std::string& name) {
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the line's start. Including the
        // colon stops a name from matching a longer one that begins the same way.
        if (line.rfind(name + ":", 0) != 0) continue;
        const std::size_t start = line.find_first_not_of(' ', name.size() + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    // The marker sets an absent field apart from one that is present but blank, which yields an
    // empty string.
    return "<missing>";
}

// The pixels of a binary PPM file.
struct Ppm {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> rgb;
};
Ppm read_ppm(const std::filesystem::path& p) {
    const auto bytes = test::read_bytes(p);
    Ppm out;
    // sscanf needs a terminated string, so only the first 64 bytes at most are copied for parsing
    // the header.
    std::string head(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 64));
    unsigned maxv = 0;
    int consumed = 0;
    // The %n conversion stores how many characters were read but isn't counted in the result,
    // hence 3. A header that doesn't parse gives an empty Ppm, which the callers' size or
    // emptiness checks catch.
    if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &out.w, &out.h, &maxv, &consumed) != 3)
        return {};
    // Exactly one whitespace byte separates the header from the pixels. Skipping more could
    // swallow pixel bytes that happen to look like spaces.
    out.rgb.assign(bytes.begin() + consumed + 1, bytes.end());
    return out;
}

TEST_F(PdfTools, ToolsReadTheDocument) {
    const std::string title = "Überprüfung (a) \\ b) — 日本 😀";
    const std::vector<Image> pages = {noise(640, 360, 1), noise(333, 200, 2), noise(200, 20000, 3)};
    const auto file = m_dir.write("doc.pdf", document(title, pages));

    const auto check = test::run_command("qpdf --check " + test::quote(file));
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos)
        << check.out;

    // The page range makes pdfinfo print a numbered size line per page, which the "Page    1 size"
    // lookups rely on.
    const auto info = test::run_command("pdfinfo -f 1 -l 3 " + test::quote(file));
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_EQ(info_field(info.out, "Title"), title) << info.out;
    EXPECT_EQ(info_field(info.out, "Producer"), "Zarvelle");
    EXPECT_EQ(info_field(info.out, "Pages"), "3");
    EXPECT_EQ(info_field(info.out, "PDF version"), "1.7");
    EXPECT_EQ(info_field(info.out, "Page    1 size"), "480 x 270 pts");
    EXPECT_EQ(info_field(info.out, "Page    2 size"), "249.75 x 150 pts");
    // The long page is within the limit in its own units (its user unit keeps it 15,000 points
    // long in readers that honour the unit; poppler shows the units).
    EXPECT_EQ(info_field(info.out, "Page    3 size"), "144 x 14400 pts");

    const auto images = test::run_command("pdfimages -list " + test::quote(file));
    EXPECT_EQ(images.status, 0) << images.out;
    std::istringstream lines(images.out);
    std::string line;
    // The two discarded lines are the column titles and the rule beneath them.
    std::getline(lines, line);
    std::getline(lines, line);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        ASSERT_TRUE(std::getline(lines, line)) << images.out;
        std::istringstream cols(line);
        std::string page, num, type, width, height, color, comp, bpc, enc;
        cols >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc;
        EXPECT_EQ(page, std::to_string(i + 1)) << line;
        EXPECT_EQ(type, "image") << line;
        EXPECT_EQ(width, std::to_string(pages[i].width)) << line;
        EXPECT_EQ(height, std::to_string(pages[i].height)) << line;
        EXPECT_EQ(color, "rgb") << line;
        EXPECT_EQ(comp, "3") << line;
        EXPECT_EQ(bpc, "8") << line;
        // pdfimages reports "image" for Flate data, as opposed to names such as "jpeg" for
        // image-specific encodings.
        EXPECT_EQ(enc, "image") << line;
    }
    // A further row would mean an extra image in the file; a soft mask, for instance, is listed as
    // a row of its own.
    EXPECT_FALSE(std::getline(lines, line)) << images.out;
}

TEST_F(PdfTools, RenderingAt96DpiGivesBackTheSourcePixels) {
    if (!zv::test::have_tool("pdftocairo")) GTEST_SKIP() << "pdftocairo is not installed";
    Image img = noise(96, 48, 11);
    // Translucent pixels land on the page composited over white, not with their stored colour.
    const std::uint8_t translucent[4] = {0, 0, 255, 128};  // half red
    const std::uint8_t clear[4] = {10, 20, 30, 0};
    std::copy(translucent, translucent + 4, img.pixel(5, 5));
    std::copy(clear, clear + 4, img.pixel(6, 5));
    const Image second = noise(333, 17, 12);
    const auto file = m_dir.write("px.pdf", document("px", {img, second}));

    // Gives the expected colour over white, reordered to red, green, blue. The alpha 128 branch is
    // fixed to the one half-red pixel planted above: red stays 255, while green and blue become
    // 255 x 127 / 255 = 127. Another translucent colour would need real blending here.
    const auto want_rgb = [](const Image& src, std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = src.pixel(x, y);
        if (p[3] == 0) return std::vector<int>{255, 255, 255};
        if (p[3] == 128) return std::vector<int>{255, 127, 127};
        return std::vector<int>{p[2], p[1], p[0]};
    };

    // pdftoppm renders each page at 96 dpi to exactly the picture's size.
    const auto r =
        test::run_command("cd " + test::quote(m_dir.path()) + " && pdftoppm -r 96 px.pdf page");
    ASSERT_EQ(r.status, 0) << r.out;
    const Ppm p1 = read_ppm(m_dir.path() / "page-1.ppm");
    EXPECT_EQ(p1.w, 96u);
    EXPECT_EQ(p1.h, 48u);
    // Page 2 is 249.75 points wide, and 249.75 / 72 x 96 is 333 again, so the fractional page size
    // must survive in the file for this to hold.
    const Ppm p2 = read_ppm(m_dir.path() / "page-2.ppm");
    EXPECT_EQ(p2.w, 333u);
    EXPECT_EQ(p2.h, 17u);
    // Its top-left pixel is mapped one to one. (Elsewhere poppler's Splash backend stretches a
    // picture that ends exactly on a pixel edge over one extra pixel, so its interior is a
    // resampling; the cairo backend below maps every pixel one to one.)
    ASSERT_EQ(p1.rgb.size(), 96u * 48 * 3);
    EXPECT_EQ(std::vector<int>(p1.rgb.begin(), p1.rgb.begin() + 3), want_rgb(img, 0, 0));

    // Every pixel comes back.
    const auto c = test::run_command("cd " + test::quote(m_dir.path()) +
                                     " && pdftocairo -png -r 96 px.pdf cairo");
    ASSERT_EQ(c.status, 0) << c.out;
    const std::vector<const Image*> sources = {&img, &second};
    for (std::size_t page = 0; page < sources.size(); ++page) {
        const Image& src = *sources[page];
        auto decoded = decode_png(
            test::read_bytes(m_dir.path() / ("cairo-" + std::to_string(page + 1) + ".png")),
            1u << 20);
        ASSERT_TRUE(decoded) << page;
        // Matching sizes are required before the loops, which index the decoded image by the
        // source's dimensions.
        ASSERT_EQ(decoded->width, src.width);
        ASSERT_EQ(decoded->height, src.height);
        for (std::uint32_t y = 0; y < src.height; ++y) {
            for (std::uint32_t x = 0; x < src.width; ++x) {
                const std::uint8_t* got = decoded->pixel(x, y);
                // The inner parentheses keep the macro from splitting the braced list at its
                // commas. ASSERT stops at the first wrong pixel, so a shifted page doesn't flood
                // the log.
                ASSERT_EQ((std::vector<int>{got[2], got[1], got[0]}), want_rgb(src, x, y))
                    << "page " << page + 1 << " pixel " << x << "," << y;
            }
        }
    }
}

// Words over the pages: pdftotext finds every line of each page on that page (in scripts that
// need more than Latin-1 too), qpdf finds the document sound, the font is listed, and the words
// are invisible: the page renders to exactly the pixels it renders to without them.
TEST_F(PdfTools, TextOverThePagesIsFoundAndNotDrawn) {
    for (const char* tool : {"pdftotext", "pdffonts"})
        if (!zv::test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
    // The outer index is the page, in step with the images below; the second page holds the
    // Cyrillic and Chinese lines.
    const std::vector<std::vector<PdfTextLine>> text = {
        {{"Guide zum Drucken", 10, 10, 20, 200},
         {"Schritt 1", 10, 30, 24, 120},
         {"Auf „Datei“ klicken", 10, 54, 20, 220}},
        {{"Шаг 2", 10, 10, 24, 80}, {"设置 · 保存", 10, 34, 20, 90}},
    };
    const std::vector<Image> pages = {noise(400, 300, 7), noise(300, 200, 8)};
    // Builds the same two pages with or without words, so that the text is the only difference
    // between the two files compared at the end.
    const auto write = [&](bool with_text) {
        PdfWriter w = write_pdf(2, "Guide");
        for (std::size_t i = 0; i < pages.size(); ++i) {
            EXPECT_TRUE(write_pdf_pages(w, pages[i].view(),
                                        with_text ? std::span<const PdfTextLine>(text[i])
                                                  : std::span<const PdfTextLine>()));
        }
        auto bytes = write_pdf_xref(std::move(w));
        EXPECT_TRUE(bytes);
        return bytes ? *bytes : std::vector<std::uint8_t>{};
    };
    const auto file = m_dir.write("words.pdf", write(true));
    const auto plain = m_dir.write("plain.pdf", write(false));
    EXPECT_EQ(test::run_command("qpdf --check " + test::quote(file)).status, 0);
    for (std::size_t page = 1; page <= text.size(); ++page) {
        // Equal first and last page numbers limit the output to one page, so a line placed on the
        // wrong page isn't found. The final dash sends the text to standard output.
        const auto out = test::run_command(
            fmt::format("pdftotext -f {0} -l {0} {1} -", page, test::quote(file)));
        ASSERT_EQ(out.status, 0) << out.out;
        for (const PdfTextLine& line : text[page - 1])
            EXPECT_NE(out.out.find(line.text), std::string::npos) << page << ": " << out.out;
    }
    const auto fonts = test::run_command("pdffonts " + test::quote(file));
    EXPECT_NE(fonts.out.find("ZvText"), std::string::npos) << fonts.out;
    // Returns the first page's pixels only; the stem keeps the two renderings from overwriting
    // each other.
    const auto render = [&](const std::filesystem::path& pdf, const std::string& stem) {
        test::run_command("pdftoppm -r 96 " + test::quote(pdf) + " " +
                          test::quote(m_dir.path() / stem));
        return read_ppm(m_dir.path() / (stem + "-1.ppm")).rgb;
    };
    const auto drawn = render(file, "words");
    // Without this check, two failed renderings would compare equal as empty buffers and the test
    // would pass.
    EXPECT_FALSE(drawn.empty());
    EXPECT_EQ(drawn, render(plain, "plain"));
}

}  // namespace
}  // namespace zv::encode
