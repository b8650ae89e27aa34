/*
 * Checks the base64url coding, HMAC-SHA256, AES-256-GCM, the constant-time comparison and the
 * random bytes. Known answers stand beside the round trips because a mistake made alike in sealing
 * and opening would pass a round trip. The failure cases start from a good input and change one
 * byte. hex and unhex translate between bytes and the text the expected values are written in.
 */
#include "zv-phone/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::phone {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Reads two digits at a time; an odd last digit is left out, so "abc" gives the single byte 0xab.
// Text that is not hexadecimal makes std::stoi throw.
Bytes unhex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(Base64Url, EncodesAndDecodesTheRfcAlphabetWithoutPadding) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* text;
    };
    // 0xFB is 11111011: the first six bits are 62, '-', and the other two, filled up with zeros,
    // are 48, 'w'. The first rows reach '-' and '_', the two characters that differ from standard
    // base64.
    const Case kCases[] = {
        {"empty", {}, ""},
        {"one byte gives two characters", {0xFB}, "-w"},
        {"two bytes give three", {0xFB, 0xFF}, "-_8"},
        {"three bytes give four", {0x00, 0x10, 0x83}, "ABCD"},
        {"text", {'h', 'e', 'l', 'l', 'o'}, "aGVsbG8"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64url_encode(c.bytes), c.text);
        const auto back = base64url_decode(c.text);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.bytes);
    }
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 5);
    const std::string text = base64url_encode(key);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(base64url_decode(text), key);
}

TEST(Base64Url, RefusesLengthsAndCharactersOutsideTheForm) {
    struct Case {
        const char* name;
        const char* text;
        bool decodes;
        std::size_t bytes;
    };
    // Five characters leave one over after a group of four, and its 6 bits cannot make a byte. Six
    // characters hold 36 bits, so four bytes and 4 spare bits.
    const Case kCases[] = {
        {"five characters", "abcde", false, 0},
        {"six characters give four bytes", "abcdef", true, 4},
        {"padding character", "ab==", false, 0},
        {"standard alphabet plus", "ab+c", false, 0},
        {"standard alphabet slash", "ab/c", false, 0},
        {"space", "ab c", false, 0},
        {"spare low bits ignored", "-x", true, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto got = base64url_decode(c.text);
        ASSERT_EQ(got.has_value(), c.decodes);
        if (got) {
            EXPECT_EQ(got->size(), c.bytes);
        }
    }
    // Two texts can stand for the same bytes, so different texts do not prove different values.
    EXPECT_EQ(base64url_decode("-x"), base64url_decode("-w"));
}

TEST(Hmac, MatchesThePublishedVectors) {
    // RFC 4231 test cases 1 and 2, and a key longer than the block.
    EXPECT_EQ(hex(*hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(*hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // At 131 bytes the key exceeds SHA-256's 64-byte block, so HMAC hashes it first, a path the
    // short keys above do not take.
    EXPECT_EQ(hex(*hmac_sha256(Bytes(131, 0xaa),
                               as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(AesGcm, MatchesTheStandardVectorsAndRefusesAnyChange) {
    const Bytes key(32, 0), nonce(12, 0);
    // The GCM submission's test cases 13 and 14 (AES-256, zero key and nonce).
    auto empty = aes256gcm_seal(key, nonce, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(hex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
    auto block = aes256gcm_seal(key, nonce, {}, Bytes(16, 0));
    ASSERT_TRUE(block);
    // 16 bytes of ciphertext followed by the 16-byte tag; the empty message above gives the tag
    // alone.
    EXPECT_EQ(hex(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

    const Bytes aad = {1, 2, 3};
    const Bytes image = unhex("89504e470d0a1a0a0000000d49484452");
    auto sealed = aes256gcm_seal(key, nonce, aad, image);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(aes256gcm_open(key, nonce, aad, *sealed), image);
    struct Case {
        const char* name;
        std::size_t flip;  // the byte of key, nonce, aad or body to change
        int which;
    };
    // The sealed body is 32 bytes long, so byte 0 is ciphertext and byte 31 the end of the tag.
    const Case kCases[] = {
        {"ciphertext", 0, 0}, {"tag", 31, 0}, {"aad", 1, 1}, {"nonce", 11, 2}, {"key", 0, 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each row, so that exactly one input differs from the sealing.
        Bytes k = key, n = nonce, a = aad, body = *sealed;
        Bytes& target = c.which == 0 ? body : c.which == 1 ? a : c.which == 2 ? n : k;
        target[c.flip] ^= 0x01;
        EXPECT_FALSE(aes256gcm_open(k, n, a, body));
        Bytes in_place = body;
        EXPECT_FALSE(aes256gcm_open_in_place(k, n, a, in_place));
        // Opening in place must not leave unverified plaintext behind when the tag does not match.
        EXPECT_TRUE(in_place.empty());
    }
    EXPECT_FALSE(aes256gcm_open(key, nonce, aad, Bytes(15, 0)));
}

TEST(ConstantTimeCompare, NeedsTheSameLengthAndBytes) {
    EXPECT_TRUE(equal_in_constant_time("abc", "abc"));
    EXPECT_FALSE(equal_in_constant_time("abc", "abd"));
    EXPECT_FALSE(equal_in_constant_time("abc", "abcd"));
    EXPECT_TRUE(equal_in_constant_time("", ""));
}

TEST(RandomBytes, GivesFreshBytesOfTheAskedLength) {
    auto a = random_bytes(32), b = random_bytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    // Two equal draws of 32 bytes have a chance of 1 in 2^256, so a match means a source that
    // repeats itself.
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace zv::phone
