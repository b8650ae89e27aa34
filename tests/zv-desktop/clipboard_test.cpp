/*
 * Checks what the clipboard functions put on the clipboard, byte for byte, and what they leave
 * there when a step fails. A call goes through a ClipboardAccess, which joins a simulated
 * clipboard to a virtual clock; the clipboard records the call as a transaction with its empty and
 * its puts in order, and the clock shows how long opening was retried. Failures are set on the
 * simulated clipboard before the call, then the returned status, the remaining contents and the
 * captured log are compared. The builders of the file list and HTML blocks are checked on their
 * bytes alone.
 */
#include "zv-desktop/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/sim/clipboard.h"
#include "platform/sim/clock.h"
#include "tests/zv-desktop/log_capture.h"

namespace zv::desktop {
namespace {

using platform::ClipboardPutFailure;
using platform::sim::SimClipboard;
using Block = SimClipboard::Block;
using ByteVec = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Writes each unit low byte first, so U+00FC becomes FC 00. No zero unit is added; the caller
// appends it where the format needs one.
ByteVec utf16(std::u16string_view s) {
    ByteVec out;
    for (char16_t u : s) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

class ClipboardTest : public testing::Test {
protected:
    // Sets up the captured log ahead of the test body, so that messages logged by the calls can be
    // found there.
    ClipboardTest() { test::captured_log_path(); }

    // The one transaction the call made.
    SimClipboard::Transaction only_transaction() {
        auto all = m_clipboard.transactions();
        EXPECT_EQ(all.size(), 1u);
        // A failed EXPECT does not stop the function, so the empty list needs its own answer:
        // back() on an empty vector is undefined.
        return all.empty() ? SimClipboard::Transaction{} : all.back();
    }
    // Registering a name again gives the number the tested code got for it, which is how a test
    // learns the number to compare with or to refuse.
    std::uint32_t format(std::string_view name) { return m_clipboard.register_format(name); }
    std::string error_text(const core::Status& s) {
        // The error is read only from a failed status; an unexpected success shows up as "<ok>" in
        // the comparison.
        return s ? std::string("<ok>") : core::format_core_error(s.error());
    }

    SimClipboard m_clipboard;
    platform::sim::SimClock m_clock;
    // Built from the two members above, so it has to stay below them: members are initialised in
    // the order of their declaration.
    ClipboardAccess m_access{m_clipboard, m_clock};
};

TEST_F(ClipboardTest, TextGoesOnAsUtf16WithAZeroUnit) {
    struct Case {
        const char* what;
        std::string text;
        ByteVec block;
    };
    // The emoji is U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits are 0x3D and lower
    // ten 0x200, giving the units D83D and DE00 and, low byte first, 3D D8 00 DE.
    const Case kCases[] = {
        {"empty text is the zero unit alone", "", {0, 0}},
        {"ascii", "Hi", {'H', 0, 'i', 0, 0, 0}},
        {"accented letter", "é", {0xE9, 0, 0, 0}},
        {"emoji as a surrogate pair", "😀", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
        {"ill-formed bytes become U+FFFD", "\xFF", {0xFD, 0xFF, 0, 0}},
    };
    for (const auto& c : kCases) {
        // A new clipboard for each row keeps the count of transactions at one.
        SimClipboard clipboard;
        ClipboardAccess access{clipboard, m_clock};
        ASSERT_TRUE(set_clipboard_text(access, c.text)) << c.what;
        const auto done = clipboard.transactions();
        ASSERT_EQ(done.size(), 1u) << c.what;
        EXPECT_TRUE(done[0].emptied) << c.what;
        EXPECT_EQ(done[0].puts, (std::vector<Block>{{platform::kClipboardText, c.block}}))
            << c.what;
        EXPECT_FALSE(clipboard.is_open());
    }
}

TEST_F(ClipboardTest, DataPutsBitmapPngAndFilesInOneTransaction) {
    const ByteVec dib = {40, 0, 0, 0, 1, 2, 3};
    const ByteVec png = {0x89, 'P', 'N', 'G'};
    const std::vector<std::filesystem::path> files = {"/tmp/a.png", "/tmp/b c.png"};
    ASSERT_TRUE(set_clipboard_data(m_access, dib, png, files));
    const auto t = only_transaction();
    EXPECT_TRUE(t.emptied);
    // The vectors are compared in order, so the bitmap must come first, then the PNG, then the
    // file list.
    EXPECT_EQ(t.puts,
              (std::vector<Block>{{platform::kClipboardBitmap, dib},
                                  {format("PNG"), png},
                                  {platform::kClipboardFileList, build_drop_files(files)}}));
}

TEST_F(ClipboardTest, DataWithNothingEmptiesTheClipboard) {
    // Something has to be there beforehand, or an empty clipboard at the end would prove nothing.
    m_clipboard.set_contents({{platform::kClipboardText, {'x', 0, 0, 0}}});
    ASSERT_TRUE(set_clipboard_data(m_access, std::nullopt, std::nullopt, {}));
    const auto t = only_transaction();
    EXPECT_TRUE(t.emptied);
    EXPECT_TRUE(t.puts.empty());
    EXPECT_TRUE(m_clipboard.contents().empty());
}

TEST_F(ClipboardTest, RefusedPngIsLoggedAndTheRestStays) {
    const ByteVec dib = {1}, png = {2};
    const std::vector<std::filesystem::path> files = {"/x"};
    // The number has to be known before the call, both to refuse this format and to find it in the
    // log message.
    const std::uint32_t png_format = format("PNG");
    m_clipboard.set_put_failure(png_format,
                                ClipboardPutFailure{ClipboardPutFailure::Step::Hand, 5});
    // The call still succeeds: a refused PNG costs that one format, unlike a refused bitmap or
    // file list, which the next test shows to be returned as errors.
    ASSERT_TRUE(set_clipboard_data(m_access, dib, png, files));
    const auto c = m_clipboard.contents();
    EXPECT_TRUE(c.contains(platform::kClipboardBitmap));
    EXPECT_TRUE(c.contains(platform::kClipboardFileList));
    EXPECT_FALSE(c.contains(png_format));
    EXPECT_NE(test::captured_log().find(fmt::format(
                  "[zv_core::win::clipboard] clipboard PNG: clipboard is busy or unavailable: "
                  "SetClipboardData({}) failed (5)\n",
                  png_format)),
              std::string::npos)
        << test::captured_log();

    // An unregistered "PNG" is skipped silently.
    SimClipboard clipboard;
    clipboard.refuse_registration("PNG");
    ClipboardAccess access{clipboard, m_clock};
    ASSERT_TRUE(set_clipboard_data(access, dib, png, files));
    // The bitmap and the file list.
    EXPECT_EQ(clipboard.transactions().back().puts.size(), 2u);
}

TEST_F(ClipboardTest, FailuresAndTheirTexts) {
    using Step = ClipboardPutFailure::Step;
    struct Case {
        const char* what;
        std::optional<std::uint32_t> empty_failure;
        std::uint32_t failing_format;
        ClipboardPutFailure failure;
        std::string want;
        std::size_t puts;  // blocks that stay put
    };
    // The puts happen in the order bitmap, PNG, file list, so refusing the bitmap leaves nothing
    // and refusing the file list leaves 2 blocks. The number in brackets after SetClipboardData is
    // the format, 8 for the bitmap and 15 for the file list; the allocate and lock texts carry
    // neither format nor code.
    const Case kCases[] = {
        {"empty refused",
         87,
         0,
         {},
         "clipboard is busy or unavailable: EmptyClipboard failed (87)",
         0},
        {"bitmap refused ends the call",
         std::nullopt,
         platform::kClipboardBitmap,
         {Step::Hand, 1418},
         "clipboard is busy or unavailable: SetClipboardData(8) failed (1418)",
         0},
        {"no memory",
         std::nullopt,
         platform::kClipboardBitmap,
         {Step::Allocate, 8},
         "clipboard is busy or unavailable: GlobalAlloc failed",
         0},
        {"memory not reachable",
         std::nullopt,
         platform::kClipboardBitmap,
         {Step::Lock, 8},
         "clipboard is busy or unavailable: GlobalLock failed",
         0},
        {"file list refused, earlier formats stay",
         std::nullopt,
         platform::kClipboardFileList,
         {Step::Hand, 5},
         "clipboard is busy or unavailable: SetClipboardData(15) failed (5)",
         2},
    };
    for (const auto& c : kCases) {
        SimClipboard clipboard;
        ClipboardAccess access{clipboard, m_clock};
        clipboard.set_empty_failure(c.empty_failure);
        // A format of 0 means that no put is to fail, as in the row where emptying already does.
        if (c.failing_format) clipboard.set_put_failure(c.failing_format, c.failure);
        const std::vector<std::filesystem::path> files = {"/f"};
        const auto r = set_clipboard_data(access, ByteVec{1}, ByteVec{2}, files);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, core::CoreError::Kind::Clipboard);
        EXPECT_EQ(error_text(r), c.want) << c.what;
        EXPECT_EQ(core::error_key(r.error()), "error.clipboard");
        EXPECT_EQ(clipboard.contents().size(), c.puts) << c.what;
        // The clipboard must be closed on the failing paths too, since one left open keeps others
        // from opening it.
        EXPECT_FALSE(clipboard.is_open()) << c.what;
    }
}

TEST_F(ClipboardTest, OpenRetriesOnTheVirtualClock) {
    // Busy for three attempts: the fourth succeeds after sleeps of 15, 25 and 35 ms.
    m_clipboard.hold_for_attempts(3);
    auto start = m_clock.now();
    ASSERT_TRUE(set_clipboard_text(m_access, "a"));
    // 15 + 25 + 35 = 75: the wait grows by 10 ms after each failed attempt.
    EXPECT_EQ(m_clock.now() - start, 75ms);
    EXPECT_EQ(m_clipboard.open_attempts(), 4u);

    // Held throughout: twelve attempts, 840 ms of sleeping, then the error.
    m_clipboard.hold(true);
    start = m_clock.now();
    const auto r = set_clipboard_text(m_access, "b");
    EXPECT_EQ(error_text(r), "clipboard is busy or unavailable: OpenClipboard failed (5)");
    // Twelve sleeps from 15 to 125 ms add up to 840, so the code also sleeps after the twelfth
    // attempt, before it gives up.
    EXPECT_EQ(m_clock.now() - start, 840ms);
    // The count runs on from the first part: 4 + 12. The transactions stay at 1, as a call that
    // cannot open the clipboard records none.
    EXPECT_EQ(m_clipboard.open_attempts(), 16u);
    EXPECT_EQ(m_clipboard.transactions().size(), 1u);

    // Busy for eleven attempts: the twelfth and last succeeds.
    m_clipboard.hold(false);
    m_clipboard.hold_for_attempts(11);
    start = m_clock.now();
    EXPECT_TRUE(set_clipboard_text(m_access, "c"));
    // Eleven sleeps from 15 to 115 ms make 715; the successful twelfth attempt adds none.
    EXPECT_EQ(m_clock.now() - start, 715ms);
}

TEST(DropFiles, BlockLayout) {
    const std::vector<std::filesystem::path> two = {"C:/a.png", "/tmp/ab"};
    const ByteVec block = build_drop_files(two);
    // A header of 20 bytes, then eight characters and a zero unit (18), seven and a zero unit
    // (16), and one more zero unit that ends the list: 56 bytes.
    ASSERT_EQ(block.size(), 20u + 18 + 16 + 2);
    ByteVec want = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    for (const auto& p : two) {
        const std::string text = p.string();
        // Widening byte by byte is right for ASCII paths alone, where a byte is a character. That
        // is why the expected bytes of the non-ASCII path further down are written out.
        const ByteVec u = utf16(std::u16string(text.begin(), text.end()));
        want.insert(want.end(), u.begin(), u.end());
        want.insert(want.end(), {0, 0});
    }
    want.insert(want.end(), {0, 0});
    EXPECT_EQ(block, want);

    // Two paths of eight characters: 20 + 18 + 18 + 2.
    EXPECT_EQ(build_drop_files(std::vector<std::filesystem::path>{"/a/b.txt", "/c/d.txt"}).size(),
              58u);
    // No paths: the header and one zero unit.
    EXPECT_EQ(build_drop_files({}),
              ByteVec({20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}));
    // Non-ASCII paths are UTF-16.
    const ByteVec u = build_drop_files(std::vector<std::filesystem::path>{"/ü/😀"});
    // The first 20 bytes are the header. The two zero units at the end close the path and then the
    // list.
    EXPECT_EQ(ByteVec(u.begin() + 20, u.end()),
              ByteVec({'/', 0, 0xFC, 0, '/', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0, 0, 0}));
}

// The offsets are written with ten digits each, so the header stays 105 bytes long whatever their
// values, and they can be worked out before the text is put together.
TEST(HtmlFormat, BlockIsByteExact) {
    const ByteVec block = build_html_format("<b>x</b>");
    const std::string want =
        "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000233\r\nStartFragment:0000000191\r\n"
        "EndFragment:0000000199\r\n<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"></head>"
        "<body>\r\n<!--StartFragment--><b>x</b><!--EndFragment-->\r\n</body></html>";
    // EndHTML is 233 and leaves out the closing zero byte, which makes the block 234 bytes long.
    ASSERT_EQ(block.size(), 234u);
    EXPECT_EQ(std::string(block.begin(), block.end() - 1), want);
    EXPECT_EQ(block.back(), 0);
    // The offsets point where they say.
    const std::string s(block.begin(), block.end());
    EXPECT_EQ(s.substr(105, 15), "<!DOCTYPE html>");
    EXPECT_EQ(s.substr(191, 8), "<b>x</b>");
    EXPECT_EQ(s.substr(233 - 7, 7), "</html>");

    const ByteVec empty = build_html_format("");
    // Eight bytes fewer than with "<b>x</b>". The fragment then starts and ends at the same
    // offset, 191.
    EXPECT_EQ(empty.size(), 226u);
    EXPECT_NE(std::string(empty.begin(), empty.end()).find("EndFragment:0000000191\r\n"),
              std::string::npos);
}

TEST_F(ClipboardTest, HtmlPutsTextAndHtmlFormat) {
    ASSERT_TRUE(set_clipboard_html(m_access, "bold", "<b>bold</b>"));
    // The plain text goes on first, so a failure of the HTML block still leaves something to
    // paste.
    EXPECT_EQ(only_transaction().puts,
              (std::vector<Block>{{platform::kClipboardText, utf16_block("bold")},
                                  {format("HTML Format"), build_html_format("<b>bold</b>")}}));

    // A refused HTML block is logged; the text stays.
    SimClipboard refusing;
    ClipboardAccess access{refusing, m_clock};
    // Registered here so that its number is known and its put can be made to fail; the text put
    // before it is the one block that remains.
    refusing.set_put_failure(refusing.register_format("HTML Format"),
                             ClipboardPutFailure{ClipboardPutFailure::Step::Allocate, 0});
    ASSERT_TRUE(set_clipboard_html(access, "t", "<i>t</i>"));
    EXPECT_EQ(refusing.contents().size(), 1u);
    EXPECT_NE(test::captured_log().find("[zv_core::win::clipboard] clipboard HTML: clipboard is "
                                        "busy or unavailable: GlobalAlloc failed\n"),
              std::string::npos);

    // Without the format, the text alone.
    SimClipboard unregistered;
    unregistered.refuse_registration("HTML Format");
    ClipboardAccess plain{unregistered, m_clock};
    ASSERT_TRUE(set_clipboard_html(plain, "t", "<i>t</i>"));
    EXPECT_EQ(unregistered.transactions().back().puts,
              (std::vector<Block>{{platform::kClipboardText, utf16_block("t")}}));
}

TEST_F(ClipboardTest, CopyTextLimit) {
    // The limit itself is allowed, and one character more is refused. The refused text leaves the
    // transaction count at 1, so the length is checked before the clipboard is emptied.
    EXPECT_TRUE(copy_text(m_access, std::string(65'536, 'a')));
    EXPECT_EQ(core::error_key(copy_text(m_access, std::string(65'537, 'a')).error()),
              "error.tooLarge");
    EXPECT_EQ(m_clipboard.transactions().size(), 1u);
    m_clipboard.hold(true);
    // A short text passes the length check, so here the error comes from the clipboard that cannot
    // be opened.
    EXPECT_EQ(core::error_key(copy_text(m_access, "x").error()), "error.clipboard");
}

TEST_F(ClipboardTest, CopySecretPutsThePrivacyMarkers) {
    ASSERT_TRUE(copy_secret(m_access, "hunter2"));
    // Text and markers belong to one transaction, so the clipboard is not closed between the
    // secret and the formats that go with it.
    EXPECT_EQ(only_transaction().puts,
              (std::vector<Block>{{platform::kClipboardText, utf16_block("hunter2")},
                                  {format("CanIncludeInClipboardHistory"), {0, 0, 0, 0}},
                                  {format("CanUploadToCloudClipboard"), {0, 0, 0, 0}},
                                  {format("ExcludeClipboardContentFromMonitorProcessing"), {0}}}));
    EXPECT_TRUE(copy_secret(m_access, std::string(1'024, 's')));
    EXPECT_EQ(core::error_key(copy_secret(m_access, std::string(1'025, 's')).error()),
              "error.tooLarge");
    // The first secret and the one of exactly 1,024 characters; the longer one did not get as far
    // as a transaction.
    EXPECT_EQ(m_clipboard.transactions().size(), 2u);
}

// Forwards to the simulated clipboard but refuses every empty after the first.
class SecondEmptyFails final : public platform::Clipboard {
public:
    explicit SecondEmptyFails(SimClipboard& inner) : m_inner(inner) {}
    platform::OsStatus open() override { return m_inner.open(); }
    platform::OsStatus empty() override {
        // The count is read before it goes up: the first call sees 0 and is forwarded, the second
        // sees 1 and fails with code 5.
        if (m_empties++ > 0) return platform::os_fail(5);
        return m_inner.empty();
    }
    std::uint32_t register_format(std::string_view name) override {
        return m_inner.register_format(name);
    }
    std::expected<void, ClipboardPutFailure> put(std::uint32_t f,
                                                 std::span<const std::uint8_t> b) override {
        return m_inner.put(f, b);
    }
    std::optional<ByteVec> get(std::uint32_t f) override { return m_inner.get(f); }
    void close() override { m_inner.close(); }

private:
    SimClipboard& m_inner;
    int m_empties = 0;
};

TEST_F(ClipboardTest, SecretNeverStaysWithoutItsMarkers) {
    const std::string marker = "CanUploadToCloudClipboard";
    struct Case {
        const char* what;
        bool refuse_registration;
    };
    const Case kCases[] = {
        {"second marker refused", false},
        {"second marker not registered", true},
    };
    for (const auto& c : kCases) {
        SimClipboard clipboard;
        ClipboardAccess access{clipboard, m_clock};
        // Earlier contents, so that the empty clipboard expected below covers them as well as the
        // secret.
        clipboard.set_contents({{platform::kClipboardBitmap, {9}}});
        if (c.refuse_registration) {
            clipboard.refuse_registration(marker);
        } else {
            clipboard.set_put_failure(clipboard.register_format(marker),
                                      ClipboardPutFailure{ClipboardPutFailure::Step::Hand, 5});
        }
        EXPECT_EQ(core::error_key(copy_secret(access, "secret").error()), "error.clipboard")
            << c.what;
        // The text goes on before the markers, so it is already there when the second marker
        // fails. The call has to empty the clipboard again before it returns its error.
        EXPECT_TRUE(clipboard.contents().empty()) << c.what;
        EXPECT_FALSE(clipboard.is_open());
    }

    // When emptying fails as well, an empty text takes the secret's place.
    SimClipboard inner;
    // The first empty, at the start of the call, succeeds. The one meant to remove the secret
    // fails, which forces the last resort.
    SecondEmptyFails clipboard(inner);
    ClipboardAccess access{clipboard, m_clock};
    inner.set_put_failure(inner.register_format(marker),
                          ClipboardPutFailure{ClipboardPutFailure::Step::Hand, 5});
    EXPECT_EQ(core::error_key(copy_secret(access, "secret").error()), "error.clipboard");
    const auto left = inner.contents();
    ASSERT_TRUE(left.contains(platform::kClipboardText));
    // The zero unit alone is what an empty text looks like on the clipboard, so nothing of the
    // secret remains in the text format.
    EXPECT_EQ(left.at(platform::kClipboardText), ByteVec({0, 0}));
}

}  // namespace
}  // namespace zv::desktop
