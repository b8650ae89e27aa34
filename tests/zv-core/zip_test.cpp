/*
 * Checks a zip writer that stores entries uncompressed, mostly by comparing its output with exact
 * bytes and exact errors. The tests build a writer from one fixed timestamp, add entries through a
 * call whose result tells acceptance from refusal, then move the writer into the finishing call to
 * get the archive bytes. Golden hex pins the record layout, table cases pin name and time rules,
 * and one test hands an archive to the system's zip tools. A last test covers the Markdown
 * escaping of step text.
 */
#include "zv-core/zip.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zv::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pairs hex digits into bytes, high half first, so "BD6D" gives 0xBD, 0x6D. Multi-byte zip fields
// must therefore be written low byte first. Digits count only as 0-9 and uppercase A-F; a
// lowercase letter is skipped like a space, and an unpaired last digit is dropped.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    // Holds the high half of a byte until its partner arrives; -1 means none is waiting, since 0
    // is a valid half.
    int nibble = -1;
    for (char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

void append_text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// The odd second is deliberate input for the two-second DOS resolution: 13 * 2048 + 45 * 32 + 29 =
// 0x6DBD. The date is 45 * 512 + 3 * 32 + 7 = 0x5A67, counting years from 1980.
constexpr ZipTimestamp kStamp{2025, 3, 7, 13, 45, 59};

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
    auto bytes = zip_finish(ZipWriter(kStamp));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, from_hex("504B0506 0000 0000 0000 0000 00000000 00000000 0000"));
}

TEST(ZipWriter, OneEntryArchiveMatchesGoldenBytes) {
    ZipWriter w(kStamp);
    ASSERT_TRUE(zip_add_stored(w, "note.txt", std::string_view("hello")));
    auto bytes = zip_finish(std::move(w));
    ASSERT_TRUE(bytes);

    // Local header: version 20, UTF-8 flag, stored, DOS time 0x6DBD, date 0x5A67,
    // CRC-32 of "hello" 0x3610A686, sizes 5, name length 8.
    Bytes golden =
        from_hex("504B0304 1400 0008 0000 BD6D 675A 86A61036 05000000 05000000 0800 0000");
    append_text(golden, "note.txthello");
    // The central record repeats the local fields after a "made by" version, then adds comment
    // length, disk number, attributes and the local header's offset, which is 0 for the first
    // entry.
    const Bytes central = from_hex(
        "504B0102 1400 1400 0008 0000 BD6D 675A 86A61036 05000000 05000000 0800 0000"
        "0000 0000 0000 00000000 00000000");
    golden.insert(golden.end(), central.begin(), central.end());
    append_text(golden, "note.txt");
    // End record: one entry, central directory of 54 bytes at offset 43.
    const Bytes end = from_hex("504B0506 0000 0000 0100 0100 36000000 2B000000 0000");
    golden.insert(golden.end(), end.begin(), end.end());

    // Local part 30 + 8 + 5 = 43, central part 46 + 8 = 54, end record 22. Checking the golden's
    // own size first catches a mistyped hex string before the comparison.
    ASSERT_EQ(golden.size(), 119u);
    EXPECT_EQ(*bytes, golden);
}

TEST(ZipWriter, DosDateTimeClampsItsFields) {
    struct Case {
        const char* what;
        ZipTimestamp t;
        DosDateTime want;
    };
    // Each field is clamped by itself: 1975 becomes year 0 but keeps June 15. The year has seven
    // bits, hence the ceiling of 1980 + 127. Seconds are capped before they are halved, so 99
    // becomes 59 and then 29.
    const Case kCases[] = {
        {"seconds halved", {2025, 3, 7, 13, 45, 59}, {0x5A67, 0x6DBD}},
        {"year before 1980 is 1980", {1975, 6, 15, 0, 0, 0}, {6 * 32 + 15, 0}},
        {"year after 2107 is 2107",
         {2200, 12, 31, 23, 59, 59},
         {127 * 512 + 12 * 32 + 31, 23 * 2048 + 59 * 32 + 29}},
        {"month and day 0 become 1", {1980, 0, 0, 0, 0, 0}, {1 * 32 + 1, 0}},
        {"out-of-range fields are capped",
         {1990, 40, 99, 77, 88, 99},
         {10 * 512 + 12 * 32 + 31, 23 * 2048 + 59 * 32 + 29}},
    };
    for (const auto& c : kCases) EXPECT_EQ(dos_date_time(c.t), c.want) << c.what;
}

TEST(ZipWriter, Crc32OfKnownInputs) {
    EXPECT_EQ(zip_crc32({}), 0u);
    const std::string_view check = "123456789";
    // 0xCBF43926 is the standard check value of CRC-32 for these nine digits.
    EXPECT_EQ(
        zip_crc32(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
        0xCBF43926u);
}

TEST(ZipWriter, EntryNameRules) {
    struct Case {
        const char* name;
        bool ok;
    };
    // A single dot is an accepted component, while "..", empty components, a leading or trailing
    // slash, backslashes, colons and bytes that are not UTF-8 are refused.
    const Case kCases[] = {
        {"images/001.png", true},
        {"a/./b", true},
        {".", true},
        {"päivä/ß.txt", true},
        {"", false},
        {"/abs.txt", false},
        {"a//b", false},
        {"dir/", false},
        {"../up.txt", false},
        {"a/../b", false},
        {"a/..", false},
        {"back\\slash", false},
        {"c:drive", false},
        {"stream:name", false},
        {"bad\xFF.txt", false},
    };
    for (const auto& c : kCases) {
        // A new writer for each case lets the zero count below show that a refused name left no
        // entry.
        ZipWriter w(kStamp);
        auto r = zip_add_stored(w, c.name, std::string_view("x"));
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error(), ZipError::invalid_name(c.name)) << c.name;
            EXPECT_EQ(w.count(), 0);
        }
    }
    // An embedded zero byte would cut the name short in every reader.
    ZipWriter w(kStamp);
    // The explicit length keeps the zero byte in the view; built from the bare literal it would be
    // just "a", a valid name.
    EXPECT_FALSE(zip_add_stored(w, std::string_view("a\0b", 3), std::string_view("x")));
    // The name's length is a 16-bit field.
    EXPECT_FALSE(zip_add_stored(w, std::string(0x10000, 'n'), std::string_view("x")));
    EXPECT_TRUE(zip_add_stored(w, std::string(0xFFFF, 'n'), std::string_view("x")));
}

TEST(ZipWriter, DuplicateNamesAreRefusedCaseInsensitivelyAndLeaveTheWriterUsable) {
    ZipWriter w(kStamp);
    ASSERT_TRUE(zip_add_stored(w, "Report.md", std::string_view("one")));
    EXPECT_EQ(zip_add_stored(w, "Report.md", std::string_view("two")).error(),
              ZipError::invalid_name("Report.md"));
    EXPECT_EQ(zip_add_stored(w, "rEPORT.MD", std::string_view("two")).error(),
              ZipError::invalid_name("rEPORT.MD"));
    // Only ASCII letters fold: "É" and "é" are different names.
    ASSERT_TRUE(zip_add_stored(w, "\xC3\x89.txt", std::string_view("a")));
    ASSERT_TRUE(zip_add_stored(w, "\xC3\xA9.txt", std::string_view("b")));
    ASSERT_TRUE(zip_add_stored(w, "other.md", std::string_view("")));
    EXPECT_EQ(w.count(), 4);

    auto bytes = zip_finish(std::move(w));
    ASSERT_TRUE(bytes);
    // Four entries and nothing of the refused ones.
    const std::size_t n = bytes->size();
    // The end record fills the last 22 bytes, and its entry count for this disk starts at offset
    // 8, hence n - 14.
    EXPECT_EQ((*bytes)[n - 14], 4);
    // The first header takes 30 bytes, the name 9 and the data 3, so the next local signature must
    // start at 42. Bytes left by a refused duplicate would push it further.
    EXPECT_EQ(std::string(bytes->begin() + 30, bytes->begin() + 39), "Report.md");
    EXPECT_EQ(std::string(bytes->begin() + 39, bytes->begin() + 42), "one");
    EXPECT_EQ(std::string(bytes->begin() + 42, bytes->begin() + 46), "PK\x03\x04");
}

TEST(ZipWriter, SizeLimits) {
    // The 65,536th entry does not fit the 16-bit count.
    ZipWriter w(kStamp);
    // Numbering the entries keeps their names distinct, as duplicates would be refused before the
    // count limit was reached.
    for (int i = 0; i < 0xFFFF; ++i) {
        ASSERT_TRUE(zip_add_stored(w, std::to_string(i), std::span<const std::uint8_t>()));
    }
    EXPECT_EQ(zip_add_stored(w, "last", std::span<const std::uint8_t>()).error(),
              ZipError::archive_too_large());
    auto full = zip_finish(std::move(w));
    ASSERT_TRUE(full);
    // The total entry count sits at offset 10 of the 22-byte end record, low byte first.
    EXPECT_EQ((*full)[full->size() - 12], 0xFF);
    EXPECT_EQ((*full)[full->size() - 11], 0xFF);

    // Data of 4 GiB does not fit the size fields; the pages are never touched.
    const std::size_t big = std::size_t{1} << 32;
    // An unreserved, read-only mapping supplies a span of the full length without committing 4 GiB
    // of memory. The size is one more than a 32-bit field can hold.
    void* mem = ::mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED) GTEST_SKIP() << "no address space for the 4 GiB case";
    ZipWriter w2(kStamp);
    EXPECT_EQ(zip_add_stored(w2, "huge.bin", std::span(static_cast<const std::uint8_t*>(mem), big))
                  .error(),
              ZipError::archive_too_large());
    EXPECT_EQ(w2.count(), 0);
    ::munmap(mem, big);
}

TEST(ZipWriter, UnzipAndZipinfoAcceptTheArchive) {
    if (!test::have_tool("unzip") || !test::have_tool("zipinfo")) GTEST_SKIP() << "no unzip";
    ZipWriter w(kStamp);
    const std::string png_like(3000, '\x89');
    ASSERT_TRUE(zip_add_stored(w, "index.html", std::string_view("<!doctype html>\n")));
    ASSERT_TRUE(zip_add_stored(w, "images/001.png", std::string_view(png_like)));
    ASSERT_TRUE(zip_add_stored(w, "Überblick — ß.md", std::string_view("# Ü\n")));
    ASSERT_TRUE(zip_add_stored(w, "empty.txt", std::string_view("")));
    auto bytes = zip_finish(std::move(w));
    ASSERT_TRUE(bytes);

    test::ScratchDir dir;
    const auto file = dir.write("bundle.zip", *bytes);
    const auto t = test::run_command("unzip -t " + test::quote(file));
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;

    const auto v = test::run_command("zipinfo -v " + test::quote(file));
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(
        test::run_command("zipinfo -v " + test::quote(file) + " | grep -c 'none (stored)'").out,
        "4\n");
    // 59 seconds was stored as 29 two-second units, so it reads back as 58. The count of 4 shows
    // that each entry carries the stamp.
    EXPECT_EQ(test::run_command("zipinfo -v " + test::quote(file) +
                                " | grep -c 'DOS date/time):  *2025 Mar 7 13:45:58'")
                  .out,
              "4\n");

    // ASCII names come back in the order added, and contents are unchanged.
    const auto list = test::run_command("zipinfo -1 " + test::quote(file) + " | grep -v berblick");
    EXPECT_EQ(list.out, "index.html\nimages/001.png\nempty.txt\n");
    const auto x =
        test::run_command("cd " + test::quote(dir.path()) +
                          " && mkdir out && unzip -q bundle.zip -d out && cat out/index.html"
                          " && wc -c < out/images/001.png");
    EXPECT_EQ(x.out, "<!doctype html>\n3000\n");

    // The non-ASCII name is stored as its UTF-8 bytes under the UTF-8 flag, in the local header
    // and in the central directory. (Info-ZIP's readers still translate names of entries made on
    // MS-DOS from code page 437, so their listing of this one name differs.)
    const std::string raw(bytes->begin(), bytes->end());
    const std::string name = "Überblick — ß.md";
    // The first match is the name after the local header and the last is the one in the central
    // directory.
    const std::size_t local = raw.find(name);
    const std::size_t central = raw.rfind(name);
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, local);
    // The name follows a 30-byte local header with flags at offset 6, or a 46-byte central header
    // with flags at offset 8. The bytes 00 08 are 0x0800, bit 11; the explicit length is needed
    // because the literal begins with a zero byte.
    EXPECT_EQ(raw.substr(local - 30 + 6, 2), std::string("\x00\x08", 2));
    EXPECT_EQ(raw.substr(central - 46 + 8, 2), std::string("\x00\x08", 2));
}

TEST(ExportEscapes, MarkdownEscapesOnOneLine) {
    // Each line-break character becomes its own space, so "\r\n" leaves two.
    EXPECT_EQ(escape_step_text("first line\nsecond\r\nthird"), "first line second  third");
    EXPECT_EQ(escape_step_text("a *bold* word"), "a \\*bold\\* word");
    EXPECT_EQ(escape_step_text("\\`*_[]<>#|"), "\\\\\\`\\*\\_\\[\\]\\<\\>\\#\\|");
    // Parentheses and the exclamation mark stay bare, and multi-byte characters pass through
    // unchanged.
    EXPECT_EQ(escape_step_text("ünïcode 😀 (ok) !"), "ünïcode 😀 (ok) !");
}

}  // namespace
}  // namespace zv::core
