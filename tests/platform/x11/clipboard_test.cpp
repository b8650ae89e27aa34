// The clipboard on a real X server (Xvfb, started by each test): what we put is read by xclip in
// the forms X programs ask for, large answers go out in INCR pieces, what xclip owns is read by
// us, and a program that never answers costs one bounded wait. The conversions between the
// clipboard's blocks and the X forms are checked on their own first.

#include "platform/x11/clipboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"
#include "zv-core/image.h"
#include "zv-core/png.h"
#include "zv-core/unicode.h"

namespace zv::platform::x11 {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Builds a text block byte by byte: each UTF-16 unit goes low byte first, then one zero unit ends
// it. "hi" gives 68 00 69 00 00 00. A character beyond U+FFFF takes two units, so the tests can
// feed surrogate pairs through here.
Bytes utf16_block(std::string_view text) {
    Bytes out;
    for (const char16_t u : core::utf8_to_utf16(text)) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The same size and seed give the same picture, so a test can compare what comes back with what it
// made. Every fourth byte, the alpha, is 255 and takes no number from the generator: the bitmap
// forms carry no alpha, so a picture that was not opaque could not survive the round trip. Noise
// hardly compresses, which is what keeps the PNGs of the large-transfer tests above their size
// limits.
core::Image noise_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    core::Image image;
    image.width = w;
    image.height = h;
    image.data.resize(std::size_t{w} * h * 4);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < image.data.size(); ++i) {
        image.data[i] = (i % 4 == 3) ? 255 : static_cast<std::uint8_t>(rng());
    }
    return image;
}

// ---- conversions ----------------------------------------------------------------------------

TEST(X11ClipboardForms, TextBlocksBecomeUtf8AndLatin1) {
    struct Case {
        const char* name;
        Bytes block;
        std::string utf8;
        std::string latin1;
    };
    const Bytes lone_high = {0x41, 0, 0x00, 0xD8, 0x42, 0, 0, 0};  // A, lone high surrogate, B
    const Bytes no_end = {0x68, 0, 0x69, 0};                       // "hi" without its zero unit
    // The Latin-1 column counts characters, not bytes or units: the emoji is two UTF-16 units and
    // four UTF-8 bytes, yet gives one "?". The replacement character is outside Latin-1 too and
    // also ends as "?". The text with a zero inside is built with its length, since a plain
    // literal would already stop at that zero.
    const Case kCases[] = {
        {"plain ascii", utf16_block("hello"), "hello", "hello"},
        {"accents stay in latin-1", utf16_block("Grüße"), "Grüße",
         "Gr\xFC\xDF"
         "e"},
        {"pairs become one character", utf16_block("a😀b"), "a😀b", "a?b"},
        {"lone surrogate becomes the replacement", lone_high, "A\uFFFDB", "A?B"},
        {"text ends at the first zero unit", utf16_block(std::string("x\0y", 3)), "x", "x"},
        {"a block without its zero unit", no_end, "hi", "hi"},
        {"odd byte at the end is dropped", {0x41, 0, 0x42}, "A", "A"},
    };
    for (const auto& c : kCases) {
        // The Latin-1 form is made from this UTF-8 result and not from the block, so an error in
        // the first step shows up in both expectations.
        const std::string utf8 = utf8_from_text_block(c.block);
        EXPECT_EQ(utf8, c.utf8) << c.name;
        EXPECT_EQ(latin1_from_utf8(utf8), c.latin1) << c.name;
    }
    // The literal is in two parts because a hex escape takes every hex digit that follows: written
    // together, the "e" would be read as part of the escape.
    EXPECT_EQ(utf8_from_latin1("Gr\xFC\xDF"
                               "e"),
              "Grüße");
}

TEST(X11ClipboardForms, FileListsBecomeUriListsAndBack) {
    // The names hold what a URI must escape (space, #, %, ?), bytes outside ASCII, and punctuation
    // whose spelling is not pinned down: the last path is checked only by coming back unchanged.
    const std::vector<std::string> paths = {"/home/u/shot 1.png", "/tmp/a#b%c?.png",
                                            "/data/Grüße/東京.jpg", "/x/+&=;,@!"};
    const std::string list = uri_list(paths);
    EXPECT_EQ(list.substr(0, list.find("\r\n")), "file:///home/u/shot%201.png");
    EXPECT_NE(list.find("file:///tmp/a%23b%25c%3F.png\r\n"), std::string::npos);
    EXPECT_NE(list.find("file:///data/Gr%C3%BC%C3%9Fe/%E6%9D%B1%E4%BA%AC.jpg\r\n"),
              std::string::npos);
    EXPECT_EQ(paths_from_uri_list(list), paths);
    EXPECT_EQ(paths_from_gnome_copied_files(gnome_copied_files(paths)), paths);
    // This form starts with a line naming the action and parts its lines with a bare LF, where the
    // URI list uses CRLF.
    EXPECT_TRUE(gnome_copied_files(paths).starts_with("copy\nfile:///home/u/shot%201.png\n"));

    const Bytes block = file_list_from_paths(paths);
    EXPECT_EQ(paths_from_file_list(block), paths);
}

TEST(X11ClipboardForms, UriListsKeepOnlyLocalFiles) {
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::string> paths;
    };
    // One bad line costs only itself: in the broken escapes case "%2" lacks a digit and "%zz" is
    // not hex, and the third line still gives its path. An empty result stands for a list in which
    // no line named a local file.
    const Case kCases[] = {
        {"lf endings and no final newline", "file:///a\nfile:///b", {"/a", "/b"}},
        {"comments and blank lines skipped", "# from a drop\r\n\r\nfile:///a\r\n", {"/a"}},
        {"localhost and empty host", "file://localhost/a\r\nFILE:///b\r\n", {"/a", "/b"}},
        {"other hosts and schemes skipped", "file://server/a\r\nhttp://x/b\r\nsmb://c\r\n", {}},
        {"no authority", "file:/a/b\r\n", {"/a/b"}},
        {"broken escapes skipped", "file:///a%2\r\nfile:///b%zz\r\nfile:///ok\r\n", {"/ok"}},
        {"an escaped zero byte is refused", "file:///a%00b\r\n", {}},
        {"relative path refused", "file:a/b\r\n", {}},
        {"query and fragment are not the path",
         "file:///a/b?x=1\r\nfile:///c#d\r\n",
         {"/a/b", "/c"}},
    };
    for (const auto& c : kCases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.name;
    // The action line may say cut as well as copy, and the paths come out alike. Without an action
    // line the whole text is refused, even though both of its lines are valid file URIs.
    EXPECT_EQ(paths_from_gnome_copied_files("cut\nfile:///a"), std::vector<std::string>{"/a"});
    EXPECT_TRUE(paths_from_gnome_copied_files("file:///a\nfile:///b").empty());
}

TEST(X11ClipboardForms, DamagedFileListBlocksGiveNoPaths) {
    const std::vector<std::string> one = {"/a/b.png"};
    // For this path the block is 40 bytes: a 20-byte header, eight two-byte units for the name,
    // the zero unit that ends the name and the one that ends the list. The damaged copies below
    // each change one thing in it.
    const Bytes good = file_list_from_paths(one);
    struct Case {
        const char* name;
        Bytes block;
    };
    Bytes cut = good;
    cut.resize(good.size() - 4);  // the final zero units are missing
    // The header's first field is the offset of the first path, stored low byte first. Setting its
    // low byte to 255 points past the 40 bytes of the block; the 4 used further down points back
    // into the header.
    Bytes far = good;
    far[0] = 0xFF;  // the first path lies beyond the block
    Bytes inside = good;
    inside[0] = 4;  // the first path inside the header
    const Case kCases[] = {
        {"empty", {}},
        {"header only, truncated", Bytes(good.begin(), good.begin() + 12)},
        {"no end of list", cut},
        {"offset beyond the block", far},
        {"offset in the header", inside},
    };
    for (const auto& c : kCases) EXPECT_TRUE(paths_from_file_list(c.block).empty()) << c.name;

    // Narrow paths, as older programs write them.
    Bytes narrow(good.begin(), good.begin() + 20);
    // Byte 16 begins the flag that says whether the names are in two-byte units; cleared, they are
    // read as single bytes. The 20 header bytes are kept as they were, so the offset still points
    // right behind them.
    narrow[16] = 0;
    // The length is given because the view would otherwise end at the first zero. The 16 bytes are
    // two names of six bytes, the zero after each, the zero that ends the list and the literal's
    // own terminator.
    for (const char ch : std::string_view("/n/one\0/n/two\0\0", 16)) {
        narrow.push_back(static_cast<std::uint8_t>(ch));
    }
    EXPECT_EQ(paths_from_file_list(narrow), (std::vector<std::string>{"/n/one", "/n/two"}));
}

TEST(X11ClipboardForms, BitmapBlocksBecomePngAndBmp) {
    // At three bytes a pixel a row is 37 * 3 = 111 bytes and is padded to 112. A reader that
    // forgot the padding would shift each following row by one byte, and the comparison would
    // fail.
    core::Image image = noise_image(37, 11, 7);  // odd width: rows are padded
    const Bytes dib = core::encode_dib(image.view());
    const auto png = png_from_dib(dib);
    ASSERT_TRUE(png);
    auto back = core::decode_png(*png, 1'000'000);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, image);

    const Bytes bmp = bmp_from_dib(dib);
    // A BMP file is the same block behind a 14-byte file header, so taking that header off again
    // must give the block back byte for byte.
    ASSERT_EQ(bmp.size(), dib.size() + 14);
    EXPECT_EQ(bmp[0], 'B');
    // Byte 10 is the low byte of the pixel offset: 14 bytes of file header and 40 of bitmap header
    // make 54.
    EXPECT_EQ(bmp[10], 54);  // pixels right after both headers
    const auto again = dib_from_bmp(bmp);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, dib);

    // Top-down 32-bit rows read the same picture.
    Bytes top_down(40, 0);
    const auto le32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) top_down[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    le32(0, 40);
    le32(4, image.width);
    // A negative height marks rows stored from the top down. The number is negated as a signed
    // value and then stored as its two's complement: 11 becomes -11, written as F5 FF FF FF.
    le32(8, static_cast<std::uint32_t>(-static_cast<std::int32_t>(image.height)));
    top_down[12] = 1;
    top_down[14] = 32;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // Rows are appended from y = 0 on, matching the negative height. The fourth byte is 0
            // here while the source picture has alpha 255, so the comparison below also requires
            // that this byte is ignored and the result is opaque.
            const std::uint8_t* p = image.pixel(x, y);
            top_down.insert(top_down.end(), {p[0], p[1], p[2], 0});
        }
    }
    const auto png32 = png_from_dib(top_down);
    ASSERT_TRUE(png32);
    EXPECT_EQ(*core::decode_png(*png32, 1'000'000), image);

    struct Case {
        const char* name;
        std::size_t at;
        std::uint32_t value;
    };
    // Each row overwrites one header field of an otherwise good block, so the refusal can come
    // only from that field. The offsets are those of the 40-byte header: 4 width, 8 height, 14
    // bits per pixel, 16 compression.
    const Case kRefused[] = {
        {"8-bit palette", 14, 8},
        {"run-length compressed", 16, 1},
        {"zero width", 4, 0},
        {"rows beyond the block", 8, 1000},
        {"above the pixel limit", 4, 0x7FFFFFFF},
    };
    for (const auto& c : kRefused) {
        Bytes bad = dib;
        // Four bytes are written at each offset, though the depth at 14 has only two. The value 8
        // is stored as 08 00 00 00, so the spill into the compression field leaves it zero and the
        // block is refused for its depth alone.
        for (int i = 0; i < 4; ++i) bad[c.at + i] = static_cast<std::uint8_t>(c.value >> (8 * i));
        if (c.at == 14) bad[16] = 0, bad[15] = 0;
        EXPECT_FALSE(png_from_dib(bad)) << c.name;
    }
}

TEST(X11ClipboardForms, HtmlFormatGivesTheDocument) {
    const std::string doc = "<html><body><!--StartFragment--><b>x</b></body></html>";
    // The ten-digit padding fixes the header's length whatever the offsets are: 13 bytes for the
    // version line, then 22, 20, 26 and 24 for the four offset lines, 105 together. Changing the
    // header text means counting again.
    const std::size_t header = 105;  // four ten-digit offsets
    const std::string block =
        fmt::format(
            "Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\n"
            "EndFragment:{:010}\r\n",
            header, header + doc.size(), header + 33, header + 41) +
        doc;
    // Checks the hand-counted header length first; if it were off, StartHTML would point to the
    // wrong byte and the next expectation would fail for a misleading reason.
    ASSERT_EQ(block.size(), header + doc.size());
    EXPECT_EQ(html_from_html_format(bytes_of(block)), doc);
    // The end offset 999 lies far beyond this short block, so it is refused and not cut down to
    // what is there.
    EXPECT_FALSE(html_from_html_format(bytes_of("Version:0.9\r\nStartHTML:5\r\nEndHTML:999\r\n")));
    EXPECT_FALSE(html_from_html_format(bytes_of("no offsets at all")));
}

// Outside input never makes a reader crash or read out of bounds (run under the sanitizers).
TEST(X11ClipboardForms, ReadersSurviveRandomInput) {
    // The seed is fixed, so a round that fails fails again on the next run.
    std::mt19937 rng(20240611);
    const Bytes seed_dib = core::encode_dib(noise_image(3, 2, 1).view());
    const Bytes seed_list = file_list_from_paths(std::vector<std::string>{"/a", "/bb"});
    for (int round = 0; round < 3000; ++round) {
        // The rounds alternate between a good bitmap and a good file list, lightly damaged: such
        // input gets past the first checks of a reader more often than pure noise would. Each
        // buffer then goes to all the readers, whichever kind it began as.
        const Bytes& seed = round % 2 ? seed_dib : seed_list;
        Bytes b = seed;
        const int flips = 1 + static_cast<int>(rng() % 6);
        // The bytes are changed before the buffer is cut, while it still has the seed's full
        // length; the other way round it could be empty, and the remainder by its size would
        // divide by zero.
        for (int i = 0; i < flips; ++i) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
        // About one round in four is cut to a random length. The + 1 lets the result be anything
        // from empty to the full length.
        if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
        (void)paths_from_file_list(b);
        (void)png_from_dib(b);
        (void)dib_from_bmp(bmp_from_dib(b));
        (void)utf8_from_text_block(b);
        (void)html_from_html_format(b);
        const std::string text(b.begin(), b.end());
        (void)paths_from_uri_list(text);
        (void)paths_from_gnome_copied_files(text);
    }
}

// ---- on a real X server ----------------------------------------------------------------------

// A second X client of the test's own: watches who owns CLIPBOARD, takes it without ever
// answering, or reads a conversion's first property to see how it is sent.
class TestClient {
public:
    // On a failed connection it returns before making any request, and ok() then says so. The
    // window is never mapped: it exists only to own the selection, to receive converted properties
    // and to be sent events.
    explicit TestClient(const std::string& display) {
        m_conn = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(m_conn)) return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        m_window = xcb_generate_id(m_conn);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                          &mask);
        m_clipboard = atom("CLIPBOARD");
        // The extension expects a client to announce its version before it uses other requests, so
        // this comes before selecting owner changes. Only the exchange matters, and the reply is
        // freed unread.
        free(xcb_xfixes_query_version_reply(m_conn, xcb_xfixes_query_version(m_conn, 5, 0),
                                            nullptr));
        m_xfixes_event = xcb_get_extension_data(m_conn, &xcb_xfixes_id)->first_event;
        // These events are what wakes wait_for_new_owner when another client takes the clipboard.
        xcb_xfixes_select_selection_input(m_conn, m_window, m_clipboard,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
        xcb_flush(m_conn);
    }
    ~TestClient() {
        if (m_conn) xcb_disconnect(m_conn);
    }
    bool ok() const { return m_conn && !xcb_connection_has_error(m_conn); }

    xcb_atom_t atom(const std::string& name) {
        // The 0 is "only if it exists": a name the server does not know yet is created, so the
        // test can ask for a target before any other client has used it. The result is 0 only when
        // the request fails.
        auto* r = xcb_intern_atom_reply(
            m_conn,
            xcb_intern_atom(m_conn, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }

    xcb_window_t owner() {
        auto* r = xcb_get_selection_owner_reply(
            m_conn, xcb_get_selection_owner(m_conn, m_clipboard), nullptr);
        // 0 means that nobody owns the clipboard, and is also the answer when the request fails.
        const xcb_window_t w = r ? r->owner : 0;
        free(r);
        return w;
    }

    // Waits (at most `limit`) until CLIPBOARD is owned by a window other than `not_this`.
    bool wait_for_new_owner(xcb_window_t not_this, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // The owner is asked for before any waiting, so a change that came before this call is
            // seen at once. Events only say when to look again; what they hold is not used.
            const xcb_window_t now = owner();
            if (now != XCB_NONE && now != not_this) return true;
            xcb_generic_event_t* e = nullptr;
            while (!e) {
                // The queue is looked at before the socket: reading the reply in owner() may
                // already have taken events off the socket, and a poll on it would then not report
                // them. The deadline is checked only when the queue is empty, so a wait can run
                // over by about one 200 ms poll.
                e = xcb_poll_for_event(m_conn);
                if (e) break;
                if (std::chrono::steady_clock::now() > deadline) return false;
                pollfd fd{xcb_get_file_descriptor(m_conn), POLLIN, 0};
                ::poll(&fd, 1, 200);
            }
            free(e);  // an owner change (or anything else): look again
        }
    }

    // Takes CLIPBOARD and never answers a request for it. Returns once the server has made it
    // the owner, so a request made after this reaches it.
    void own_silently() {
        // The request has no reply of its own, so the round trip after it is what shows that the
        // server has handled it.
        xcb_set_selection_owner(m_conn, m_window, m_clipboard, XCB_CURRENT_TIME);
        round_trip();
    }
    // The conversion requests this window was sent since the last look: after a round trip, so
    // every one the server sent before now is counted.
    int selection_requests() {
        round_trip();
        int n = 0;
        while (auto* e = xcb_poll_for_event(m_conn)) {
            // The top bit only marks events sent by another client and is masked off. Events of
            // other kinds are dropped here too, so this also empties the queue for the next look.
            n += (e->response_type & 0x7F) == XCB_SELECTION_REQUEST;
            free(e);
        }
        return n;
    }
    void round_trip() {
        // Any request with a reply would do. The server handles one client's requests in order and
        // sends events and replies on the same stream, so once this reply is here, earlier
        // requests are done and earlier events are in the queue.
        free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    }
    xcb_window_t window() const { return m_window; }

    // Converts CLIPBOARD to `target` and returns the first property's type name and its first
    // 32-bit value (the announced size when the type is INCR).
    std::pair<std::string, std::uint32_t> first_answer(const std::string& target) {
        const xcb_atom_t prop = atom("ZV_TEST");
        xcb_convert_selection(m_conn, m_window, m_clipboard, atom(target), prop, XCB_CURRENT_TIME);
        xcb_flush(m_conn);
        // This wait has no time limit of its own: it ends at the selection's notification, or with
        // null when the connection breaks.
        while (auto* e = xcb_wait_for_event(m_conn)) {
            const bool notify = (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
            free(e);
            if (notify) break;
        }
        // Asks for one 32-bit unit and does not delete the property. In an INCR transfer the
        // deletion is the requester's signal for the next piece, so the owner is left with a
        // transfer that has only been announced.
        auto* r = xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, 0, m_window, prop, XCB_ATOM_ANY, 0, 1), nullptr);
        if (!r) return {};
        std::uint32_t first = 0;
        // A value shorter than four bytes leaves the number at 0. A refused conversion leaves no
        // property, so its type has no name and the answer is an empty name with 0.
        if (xcb_get_property_value_length(r) >= 4)
            std::memcpy(&first, xcb_get_property_value(r), 4);
        auto* name = xcb_get_atom_name_reply(m_conn, xcb_get_atom_name(m_conn, r->type), nullptr);
        std::string type =
            name ? std::string(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name))
                 : "";
        free(name);
        free(r);
        return {type, first};
    }

private:
    xcb_connection_t* m_conn = nullptr;
    xcb_window_t m_root = 0;
    xcb_window_t m_window = 0;
    xcb_atom_t m_clipboard = 0;
    std::uint8_t m_xfixes_event = 0;
};

// Each test gets its own server, one clipboard under test and one independent client. The helpers
// assert, and a failed assertion in a helper only leaves that helper, so tests wrap them in
// ASSERT_NO_FATAL_FAILURE to stop as well.
class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_XVFB(m_x);
        ASSERT_TRUE(zv::test::have_tool("xclip"))
            << "xclip is not installed (Debian package xclip)";
        auto made = X11Clipboard::connect(m_x.display().c_str());
        ASSERT_TRUE(made) << core::format_core_error(made.error());
        clipboard = std::move(*made);
        client = std::make_unique<TestClient>(m_x.display());
        ASSERT_TRUE(client->ok());
        // The process id keeps test processes that run at the same time out of each other's files.
        m_dir = fs::temp_directory_path() / ("zv-x11clip-" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        // With an error code the removal does not throw, so a leftover file cannot fail a test
        // that passed.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // One transaction putting the blocks.
    void copy(const std::vector<std::pair<std::uint32_t, Bytes>>& blocks) {
        // The order is the clipboard's protocol: open, empty, put, and the close that publishes.
        // Ownership is therefore checked only after the close. An empty list is allowed and
        // publishes a clipboard without formats.
        ASSERT_TRUE(clipboard->open());
        ASSERT_TRUE(clipboard->empty());
        for (const auto& [format, bytes] : blocks) ASSERT_TRUE(clipboard->put(format, bytes));
        clipboard->close();
        ASSERT_TRUE(clipboard->owns_selection());
    }
    std::optional<Bytes> read(std::uint32_t format) {
        // A refused open is only recorded, since a function that returns a value cannot use the
        // fatal assertions. No value means that the format could not be had from the current
        // owner.
        EXPECT_TRUE(clipboard->open());
        auto got = clipboard->get(format);
        clipboard->close();
        return got;
    }
    // xclip reading the clipboard in `target` into a file; its bytes.
    Bytes xclip_out(const std::string& target) {
        // The output goes through a file because it may be binary, such as a PNG with zero bytes
        // in it.
        const fs::path out = m_dir / "out";
        const auto r =
            zv::test::run_command(m_x.env_prefix() + "xclip -selection clipboard -o -t " +
                                  zv::test::quote(target) + " > " + zv::test::quote(out));
        EXPECT_EQ(r.status, 0) << r.out;
        return zv::test::read_bytes(out);
    }
    // xclip taking the clipboard with the file's bytes under `target`; returns once it owns it.
    void xclip_in(const std::string& target, const Bytes& bytes) {
        const fs::path in = m_dir / "in";
        zv::test::write_file(in, bytes);
        // The owner is noted before xclip starts. Read afterwards, it could already be xclip's
        // window, and the wait below would run to its limit looking for yet another one.
        const xcb_window_t before = client->owner();
        const auto r = zv::test::run_command(
            m_x.env_prefix() + "xclip -selection clipboard -i -t " + zv::test::quote(target) + " " +
            zv::test::quote(in) + " > /dev/null");  // it stays on, serving, in the background
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(client->wait_for_new_owner(before, std::chrono::seconds(20)));
    }

    // Declared first and so destroyed last: the clipboard and the client disconnect while their
    // server is still there.
    zv::test::Xvfb m_x;
    fs::path m_dir;
    std::unique_ptr<X11Clipboard> clipboard;
    std::unique_ptr<TestClient> client;
};

TEST_F(X11ClipboardTest, TextWePutIsReadByXclipInEveryTextForm) {
    const std::string text = "Grüße aus 東京 🎉\nzweite Zeile";
    ASSERT_NO_FATAL_FAILURE(copy({{kClipboardText, utf16_block(text)}}));
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"}) {
        EXPECT_EQ(xclip_out(target), bytes_of(text)) << target;
    }
    // STRING is Latin-1, so the umlauts stay while the two Japanese characters and the emoji
    // become one "?" each.
    EXPECT_EQ(xclip_out("STRING"), bytes_of(latin1_from_utf8(text)));
    const std::string targets = [&] {
        const Bytes b = xclip_out("TARGETS");
        return std::string(b.begin(), b.end());
    }();
    for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "STRING"}) {
        EXPECT_NE(targets.find(t), std::string::npos) << targets;
    }
    // Only what can be made from the blocks put is offered: text alone gives no picture target.
    EXPECT_EQ(targets.find("image/png"), std::string::npos) << targets;
    // And we read our own text back as the block we put.
    EXPECT_EQ(read(kClipboardText), utf16_block(text));
}

TEST_F(X11ClipboardTest, LargePngGoesOutInIncrPiecesAndXclipGetsEveryByte) {
    const auto png = core::encode_png(noise_image(1400, 1000, 3).view(), true);
    ASSERT_TRUE(png);
    // Guards the test's premise that the picture is large: 1400 * 1000 pixels with three random
    // bytes each are 4,200,000 bytes, just above the 4,194,304 asked for. A smaller picture would
    // fail here.
    ASSERT_GT(png->size(), 4u * 1024 * 1024);
    const std::uint32_t png_format = clipboard->register_format("PNG");
    ASSERT_NE(png_format, 0u);
    ASSERT_NO_FATAL_FAILURE(copy({{png_format, *png}}));

    // The client reads the announcement and never takes the pieces, so the xclip reads that follow
    // also show that one stalled reader does not hold up the others.
    const auto [type, size] = client->first_answer("image/png");
    EXPECT_EQ(type, "INCR");
    EXPECT_EQ(size, png->size());
    EXPECT_EQ(xclip_out("image/png"), *png);
    // A second reader while the first transfer may still be pending gets the same bytes.
    EXPECT_EQ(xclip_out("image/png"), *png);
}

TEST_F(X11ClipboardTest, BitmapAloneIsOfferedAsPngAndBmp) {
    const core::Image image = noise_image(64, 48, 5);
    const Bytes dib = core::encode_dib(image.view());
    ASSERT_NO_FATAL_FAILURE(copy({{kClipboardBitmap, dib}}));
    const Bytes png = xclip_out("image/png");
    auto decoded = core::decode_png(png, 1'000'000);
    ASSERT_TRUE(decoded) << png.size();
    EXPECT_EQ(*decoded, image);
    const Bytes bmp = xclip_out("image/bmp");
    EXPECT_EQ(dib_from_bmp(bmp), dib);
}

TEST_F(X11ClipboardTest, FileListIsReadAsUriListAndCopiedFiles) {
    const std::vector<std::string> paths = {"/home/user/Pictures/shot 1.png", "/tmp/Grüße.png"};
    ASSERT_NO_FATAL_FAILURE(copy({{kClipboardFileList, file_list_from_paths(paths)}}));
    EXPECT_EQ(
        xclip_out("text/uri-list"),
        bytes_of("file:///home/user/Pictures/shot%201.png\r\nfile:///tmp/Gr%C3%BC%C3%9Fe.png\r\n"));
    EXPECT_EQ(
        xclip_out("x-special/gnome-copied-files"),
        bytes_of("copy\nfile:///home/user/Pictures/shot%201.png\nfile:///tmp/Gr%C3%BC%C3%9Fe.png"));
}

TEST_F(X11ClipboardTest, WeReadWhatXclipOwns) {
    const std::string text = "von xclip: Ärger 🙂";
    ASSERT_NO_FATAL_FAILURE(xclip_in("UTF8_STRING", bytes_of(text)));
    EXPECT_EQ(read(kClipboardText), utf16_block(text));
    EXPECT_FALSE(clipboard->owns_selection());

    // A second xclip takes over with the URI list as its only content, so the text of the first
    // must be gone.
    ASSERT_NO_FATAL_FAILURE(xclip_in(
        "text/uri-list", bytes_of("# two files\r\nfile:///a/b%20c.png\r\nfile:///d.png\r\n")));
    const auto list = read(kClipboardFileList);
    ASSERT_TRUE(list);
    EXPECT_EQ(paths_from_file_list(*list), (std::vector<std::string>{"/a/b c.png", "/d.png"}));
    EXPECT_FALSE(read(kClipboardText)) << "xclip offers no text now";
}

TEST_F(X11ClipboardTest, WeReadALargePngFromXclipInPieces) {
    const auto png = core::encode_png(noise_image(1200, 900, 9).view(), true);
    ASSERT_TRUE(png);
    // The same premise as for writing: 1200 * 900 * 3 = 3,240,000 random bytes against a limit of
    // 3,145,728.
    ASSERT_GT(png->size(), 3u * 1024 * 1024);
    ASSERT_NO_FATAL_FAILURE(xclip_in("image/png", *png));
    // Registered in lower case on purpose: the name still has to lead to the image/png target.
    const std::uint32_t png_format = clipboard->register_format("png");
    EXPECT_EQ(read(png_format), *png);
    // The bitmap form is made from it.
    const auto dib = read(kClipboardBitmap);
    ASSERT_TRUE(dib);
    EXPECT_EQ(*dib, core::encode_dib(core::decode_png(*png, 10'000'000)->view()));
}

TEST_F(X11ClipboardTest, TakingItBackFromXclipAndLosingItAgain) {
    ASSERT_NO_FATAL_FAILURE(xclip_in("UTF8_STRING", bytes_of("theirs")));
    ASSERT_NO_FATAL_FAILURE(copy({{kClipboardText, utf16_block("ours")}}));
    EXPECT_EQ(xclip_out("UTF8_STRING"), bytes_of("ours"));
    // Another copy replaces ours; we hear of it and read theirs.
    ASSERT_NO_FATAL_FAILURE(xclip_in("UTF8_STRING", bytes_of("theirs again")));
    EXPECT_EQ(read(kClipboardText), utf16_block("theirs again"));
    EXPECT_FALSE(clipboard->owns_selection());
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersCostsOneBoundedWait) {
    client->own_silently();
    EXPECT_FALSE(read(kClipboardText));
    // One request, so one wait: once it has not answered, the owner is not asked for the
    // other formats.
    EXPECT_EQ(client->selection_requests(), 1);
    // And nobody owning it answers at once with nothing.
    ASSERT_NO_FATAL_FAILURE(copy({{kClipboardText, utf16_block("x")}}));
    // Shows that a read that timed out leaves the clipboard usable: it could be taken from the
    // silent owner and is served as usual.
    EXPECT_EQ(xclip_out("UTF8_STRING"), bytes_of("x"));
}

TEST_F(X11ClipboardTest, EmptyingAloneLeavesAnEmptyClipboardThatWeOwn) {
    ASSERT_NO_FATAL_FAILURE(xclip_in("UTF8_STRING", bytes_of("theirs")));
    ASSERT_NO_FATAL_FAILURE(copy({}));
    EXPECT_FALSE(read(kClipboardText));
    const auto r =
        zv::test::run_command(m_x.env_prefix() + "xclip -selection clipboard -o -t UTF8_STRING");
    // xclip fails because the owner has no text to give; the text of the earlier xclip is no
    // longer reachable.
    EXPECT_NE(r.status, 0) << r.out;
}

TEST_F(X11ClipboardTest, TransactionRules) {
    // Not open: puts, empties and reads are refused.
    EXPECT_EQ(clipboard->empty(), os_fail(kClipboardNotOpenCode));
    const auto refused = clipboard->put(kClipboardText, utf16_block("x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, kClipboardNotOpenCode);
    EXPECT_FALSE(clipboard->get(kClipboardText));
    clipboard->close();  // harmless

    // Registered numbers: the same name (any case) gives the same number, from 0xC000 on.
    const std::uint32_t png = clipboard->register_format("PNG");
    EXPECT_GE(png, kClipboardFirstRegistered);
    EXPECT_EQ(clipboard->register_format("png"), png);
    EXPECT_NE(clipboard->register_format("HTML Format"), png);
    EXPECT_EQ(clipboard->register_format(""), 0u);
    EXPECT_EQ(clipboard->format_name(png), "PNG") << "kept as first spelled";

    // One thread of the process at a time, across every clipboard of the process.
    auto second = X11Clipboard::connect(m_x.display().c_str());
    ASSERT_TRUE(second);
    ASSERT_TRUE(clipboard->open());
    EXPECT_TRUE(clipboard->open()) << "the holder may open again";
    // The attempt needs a thread of its own, since the holding thread may open again. Its result
    // is written before the count down and read after the join, so the two threads never touch it
    // at once.
    std::latch tried(1);
    OsStatus other;
    std::thread t([&] {
        other = (*second)->open();
        tried.count_down();
    });
    tried.wait();
    t.join();
    EXPECT_EQ(other, os_fail(kClipboardBusyCode));
    // Within the transaction, what was put is read back before it is published.
    ASSERT_TRUE(clipboard->empty());
    ASSERT_TRUE(clipboard->put(kClipboardText, utf16_block("pending")));
    EXPECT_EQ(clipboard->get(kClipboardText), utf16_block("pending"));
    EXPECT_FALSE(clipboard->get(kClipboardBitmap));
    clipboard->close();
    // The first clipboard was opened twice and closed once, and this succeeds: opens do not add
    // up, and one close releases the process-wide hold.
    EXPECT_TRUE((*second)->open());
    EXPECT_EQ((*second)->get(kClipboardText), utf16_block("pending")) << "read from the owner";
    (*second)->close();
}

TEST_F(X11ClipboardTest, AConnectionThatEndsFailsReadsAndWritesInsteadOfHanging) {
    ASSERT_NO_FATAL_FAILURE(copy({{kClipboardText, utf16_block("x")}}));
    m_x.stop();
    // With the server gone, opening, emptying and putting still succeed, as the blocks are only
    // held until the close. The loss shows after it: the selection is not owned, and a read gives
    // nothing.
    ASSERT_TRUE(clipboard->open());
    ASSERT_TRUE(clipboard->empty());
    ASSERT_TRUE(clipboard->put(kClipboardText, utf16_block("y")));
    clipboard->close();
    EXPECT_FALSE(clipboard->owns_selection());
    EXPECT_FALSE(read(kClipboardBitmap));
}

}  // namespace
}  // namespace zv::platform::x11
