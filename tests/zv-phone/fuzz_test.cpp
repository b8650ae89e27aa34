// Bounded fuzzing of the parsers that read what a phone sends: seeded mutations (bit flips,
// inserted, removed and repeated bytes, cuts, splices) of small valid inputs, a million runs of
// each parser. Each run must end without a crash or a sanitizer report and with an answer that
// keeps the parser's own promises.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zv-core/unicode.h"
#include "zv-phone/crypto.h"
#include "zv-phone/http_head.h"
#include "zv-phone/received_image.h"

namespace zv::phone {
namespace {

constexpr int kRuns = 1'000'000;

// Makes a stream of damaged inputs from its seeds. The generator starts from a fixed number, so a
// failing run can be repeated; adding or removing a call to pick changes the inputs that follow
// it.
class Mutator {
public:
    explicit Mutator(std::vector<std::string> seeds, std::uint32_t seed)
        : m_seeds(std::move(seeds)), m_rng(seed) {}

    std::string next() {
        // Works on a copy, so the seeds stay whole, and stacks one to six changes on it.
        std::string s = m_seeds[pick(m_seeds.size())];
        const int steps = 1 + static_cast<int>(pick(6));
        for (int i = 0; i < steps; ++i) {
            switch (pick(7)) {
                case 0:
                    if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                    break;
                case 1:
                    // The + 1 lets the new byte land after the last one as well.
                    s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
                             static_cast<char>(pick(256)));
                    break;
                case 2:
                    if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
                    break;
                case 3:
                    // May cut down to nothing, which is why the steps that need an existing byte
                    // test for an empty string first.
                    s.resize(pick(s.size() + 1));
                    break;
                case 4: {
                    const std::string& other = m_seeds[pick(m_seeds.size())];
                    const std::size_t from = pick(other.size() + 1);
                    s.insert(pick(s.size() + 1), other.substr(from, pick(32)));
                    break;
                }
                case 5:
                    if (!s.empty()) {
                        const std::size_t at = pick(s.size());
                        s.insert(at, std::string(pick(64), s[at]));
                    }
                    break;
                default:
                    // Eight bytes that matter to the parsers, the NUL written out in the literal
                    // included, so pick(8) can reach each of them.
                    if (!s.empty()) s[pick(s.size())] = "\r\n:% \t\xff\x00"[pick(8)];
                    break;
            }
        }
        return s;
    }

private:
    // Gives 0 to n - 1, and 0 for n = 0, where the remainder would be undefined.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : m_rng() % n; }
    std::vector<std::string> m_seeds;
    std::mt19937 m_rng;
};

TEST(PhoneFuzz, RequestHeadParser) {
    Mutator m({"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
               "\r\nPOST /zv/v1/sealed?x HTTP/1.0\nX-ZV-Time: +12\nX-ZV-Nonce: AAAA\n\nbody",
               "GET /zv/v1/hello HTTP/1.1\r\nAuthorization: Bearer k\r\nA: \xe2\x9c\x93\r\n\r\n"},
              1);
    std::size_t complete = 0;
    for (int i = 0; i < kRuns; ++i) {
        const std::string input = m.next();
        const HeadParse p = parse_request_head(input);
        if (p.state != HeadState::Complete) continue;
        // Inputs that are refused or unfinished skip the checks below, so without this count the
        // test could pass while checking hardly any head.
        ++complete;
        ASSERT_LE(p.head.length, input.size());
        ASSERT_LE(p.head.headers.size(), kMaxHeaderFields);
        // The target and the values reach valid UTF-8 by different ways: a bad byte makes a target
        // malformed, but in a value it is replaced.
        ASSERT_TRUE(core::is_valid_utf8(p.head.target));
        for (const Header& h : p.head.headers) ASSERT_TRUE(core::is_valid_utf8(h.value));
        ASSERT_TRUE(p.head.version == "HTTP/1.1" || p.head.version == "HTTP/1.0");
    }
    EXPECT_GT(complete, 1000u) << "the mutations still reach the complete path";
}

TEST(PhoneFuzz, HeaderTextAndCleaning) {
    Mutator m({"%E2%9C%93a.jpg", "a%2Fb.png", "%zz%4", "\xc3\xa9 \xe2\x80\x83name"}, 2);
    for (int i = 0; i < kRuns; ++i) {
        const std::string input = m.next();
        const std::string text = decode_header_text(input);
        ASSERT_TRUE(core::is_valid_utf8(text));
        // Cleaning has to come after decoding: "%2F" holds no slash until it is decoded, and the
        // result must hold none. The limit of 40 counts characters, not bytes.
        const std::string clean = truncate_chars(text, 40);
        ASSERT_LE(core::scalar_count(clean), 40u);
        ASSERT_EQ(clean.find('/'), std::string::npos);
    }
}

TEST(PhoneFuzz, Base64Url) {
    Mutator m({"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "-_8", "aGVsbG8", "ab=="}, 3);
    for (int i = 0; i < kRuns; ++i) {
        const std::string input = m.next();
        const auto bytes = base64url_decode(input);
        if (!bytes) continue;
        // Four characters carry three bytes, rounded down: 43 characters give 129 / 4 = 32 bytes.
        ASSERT_EQ(bytes->size(), input.size() * 3 / 4);
        // Decoding the encoding gives the bytes back.
        ASSERT_EQ(base64url_decode(base64url_encode(*bytes)), bytes);
    }
}

TEST(PhoneFuzz, ExifWalker) {
    const std::string exif_le =
        std::string(
            "\xff\xd8\xff\xe1\x00\x22"
            "Exif\0\0"
            "II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0",
            40) +
        "\xff\xda";
    const std::string exif_be = std::string(
        "\xff\xd8\xff\xe0\x00\x04\0\0\xff\xe1\x00\x22"
        "Exif\0\0"
        "MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x08\0\0\0\0\0\0",
        46);
    // The seeds cover both byte orders, "II" for little-endian and "MM" for big-endian.
    Mutator m({exif_le, exif_be}, 4);
    std::size_t found = 0;
    for (int i = 0; i < kRuns; ++i) {
        const std::string input = m.next();
        const auto o = read_exif_orientation(as_bytes(input));
        ASSERT_GE(o, 1);
        ASSERT_LE(o, 8);
        // A reader that answered 1 for everything would pass the range checks, so the other
        // answers are counted.
        if (o != 1) ++found;
    }
    EXPECT_GT(found, 1000u) << "the mutations still reach the directory";
}

}  // namespace
}  // namespace zv::phone
