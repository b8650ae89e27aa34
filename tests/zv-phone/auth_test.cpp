/*
 * Follows the ways a phone shows that it holds the pairing key: the key itself in a header, a
 * proof computed for a time, or an upload sealed under the key. The last tests cover the cache
 * that refuses a nonce seen before. test_key gives the same valid key on each call, and bad inputs
 * are made from good ones by one small change, so a refusal can be traced to that change. Checks
 * that depend on the clock take it as an argument, which lets the limits be tested to the
 * millisecond.
 */
#include "zv-phone/auth.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace zv::phone {
namespace {

// A fixed key: 32 bytes 0, 1, ..., 31.
std::string test_key() {
    Bytes raw(32);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
    return base64url_encode(raw);
}

constexpr std::int64_t kNow = 1'700'000'000'000;

// 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding. '+'
// belongs to the standard base64 alphabet, not to the URL one.
TEST(PairingKey, IsFortyThreeBase64UrlCharacters) {
    const std::string key = test_key();
    EXPECT_TRUE(is_valid_pairing_key(key));
    EXPECT_FALSE(is_valid_pairing_key(key.substr(0, 42)));
    EXPECT_FALSE(is_valid_pairing_key(key + "="));
    std::string plus = key;
    plus[5] = '+';
    EXPECT_FALSE(is_valid_pairing_key(plus));
    EXPECT_FALSE(is_valid_pairing_key(""));
    EXPECT_FALSE(derive_phone_keys(plus));
    const auto keys = derive_phone_keys(key);
    ASSERT_TRUE(keys);
    const auto raw = base64url_decode(key);
    // Both keys are HMACs keyed with the 32 decoded bytes, not with the key's text; the label
    // alone sets them apart.
    EXPECT_EQ(keys->encryption, hmac_sha256(*raw, as_bytes(kEncryptionLabel)));
    EXPECT_EQ(keys->authentication, hmac_sha256(*raw, as_bytes(kAuthenticationLabel)));
    EXPECT_NE(keys->encryption, keys->authentication);
    // The labels are input to the HMAC, so one character more or less would give keys that no
    // longer match the other side's.
    EXPECT_EQ(kEncryptionLabel.size(), 9u);
    EXPECT_EQ(kAuthenticationLabel.size(), 10u);
    EXPECT_EQ(kProofPrefix.size(), 6u);
    EXPECT_EQ(kSealingPrefix.size(), 4u);
}

TEST(TokenCheck, AcceptsTheKeyInEitherHeaderUnderTheRules) {
    const std::string key = test_key();
    std::string other = key;
    // The key's last character is '8', so here it becomes 'A', still a valid character.
    other[42] = other[42] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        Headers headers;
        bool accepted;
    };
    // The first Authorization field decides, even when a later one or x-zv-key holds the right
    // key. Header names match in any case, but the word "Bearer" does not: "bearer " stays part of
    // the value and the comparison fails.
    const Case kCases[] = {
        {"bearer", {{"Authorization", "Bearer " + key}}, true},
        {"bare key in authorization", {{"authorization", key}}, true},
        {"lower-case bearer kept", {{"Authorization", "bearer " + key}}, false},
        {"x-zv-key with spaces around", {{"X-ZV-Key", "  " + key + " "}}, true},
        {"padding added", {{"x-zv-key", key + "="}}, false},
        {"last character differs", {{"x-zv-key", other}}, false},
        {"authorization wins over x-zv-key",
         {{"Authorization", "Bearer nope"}, {"x-zv-key", key}},
         false},
        {"first authorization counts",
         {{"Authorization", "Bearer " + other}, {"Authorization", "Bearer " + key}},
         false},
        {"no header", {{"Host", "x"}}, false},
        {"bearer and spaces", {{"Authorization", "Bearer   " + key + " "}}, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_phone_token(c.headers, key), c.accepted);
    }
    // Equal strings are not enough: the expected key must itself be valid, so an empty key does
    // not let an empty header in.
    EXPECT_FALSE(check_phone_token({{"x-zv-key", ""}}, ""));
    EXPECT_FALSE(check_phone_token({{"x-zv-key", key.substr(0, 42)}}, key.substr(0, 42)));
}

TEST(ProofCheck, AcceptsAProofWithinTenMinutesEitherWay) {
    const std::string key = test_key();
    const auto proof_at = [&](std::uint64_t t) { return *compute_phone_proof(key, t); };
    const auto now = static_cast<std::uint64_t>(kNow);
    EXPECT_EQ(proof_at(now).size(), 43u);
    EXPECT_NE(proof_at(now), proof_at(now + 1));
    struct Case {
        const char* name;
        std::string time;
        std::string proof;
        bool accepted;
    };
    // In the window rows the proof belongs to the time sent, so the distance from the clock alone
    // decides: 600,000 ms passes, 600,001 does not. The proof covers the number, not its text,
    // which is why "+00" before the time still matches proof_at(now).
    const Case kCases[] = {
        {"now", std::to_string(now), proof_at(now), true},
        {"600000 ms behind", std::to_string(now - 600'000), proof_at(now - 600'000), true},
        {"600000 ms ahead", std::to_string(now + 600'000), proof_at(now + 600'000), true},
        {"600001 ms behind", std::to_string(now - 600'001), proof_at(now - 600'001), false},
        {"600001 ms ahead", std::to_string(now + 600'001), proof_at(now + 600'001), false},
        {"leading zeros and plus", "+00" + std::to_string(now), proof_at(now), true},
        {"minus sign", "-" + std::to_string(now), proof_at(now), false},
        {"letters", std::to_string(now) + "ms", proof_at(now), false},
        {"proof for another time", std::to_string(now), proof_at(now - 1), false},
        {"proof cut short", std::to_string(now), proof_at(now).substr(0, 42), false},
        {"proof with spaces", " " + std::to_string(now), " " + proof_at(now) + " ", true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const Headers h = {{"X-ZV-Time", c.time}, {"X-ZV-Proof", c.proof}};
        EXPECT_EQ(check_phone_proof(h, key, kNow), c.accepted);
    }
    EXPECT_FALSE(check_phone_proof({{"x-zv-time", std::to_string(now)}}, key, kNow));
    EXPECT_FALSE(check_phone_proof({{"x-zv-proof", proof_at(now)}}, key, kNow));
    EXPECT_FALSE(compute_phone_proof(key.substr(1), now));
}

struct Sealed {
    std::string nonce;
    Bytes body;
};

Sealed seal(const std::string& key, std::uint64_t time, const std::string& name,
            const std::string& device, const Bytes& image, std::uint8_t nonce_seed = 7) {
    // A nonce counted up from the seed (7 to 18 by default) makes the sealed body the same on each
    // run.
    Bytes nonce(12);
    for (std::size_t i = 0; i < nonce.size(); ++i)
        nonce[i] = static_cast<std::uint8_t>(nonce_seed + i);
    auto body = seal_phone_upload(key, nonce, time, name, device, image);
    // EXPECT and not ASSERT, since a fatal assertion cannot return from a function that has a
    // result; a failure goes on with an empty body.
    EXPECT_TRUE(body);
    return {base64url_encode(nonce), body ? *body : Bytes()};
}

TEST(SealedUpload, OpensOnlyWhatWasSealedWithTheSameHeaders) {
    const std::string key = test_key();
    const Bytes image = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
    const std::uint64_t t = kNow;
    const Sealed s = seal(key, t, "a%20b.jpg", "Pixel", image);
    ASSERT_EQ(s.nonce.size(), 16u);
    ASSERT_EQ(s.body.size(), image.size() + 16);
    {
        // Opening works in place and turns the body into the image, so the sealed bytes are copied
        // first.
        Bytes body = s.body;
        ASSERT_TRUE(open_sealed_upload(key, s.nonce, t, "a%20b.jpg", "Pixel", body));
        EXPECT_EQ(body, image);
    }
    std::string other_key = key;
    other_key[0] = other_key[0] == 'A' ? 'B' : 'A';
    Bytes tampered = s.body;
    tampered[3] ^= 0x80;
    struct Case {
        const char* name;
        std::string key;
        std::string nonce;
        std::uint64_t time;
        std::string name_value;
        std::string device;
        Bytes body;
    };
    // Each row changes one thing from the upload that opened above. The name is bound as it was
    // sent, escapes included, so "a b.jpg" does not stand for "a%20b.jpg". In "another nonce" the
    // text begins with 'C' in place of 'B', which turns the first byte from 7 into 11. 15 bytes
    // cannot even hold the 16-byte tag.
    const Case kCases[] = {
        {"another key", other_key, s.nonce, t, "a%20b.jpg", "Pixel", s.body},
        {"invalid key", key.substr(1), s.nonce, t, "a%20b.jpg", "Pixel", s.body},
        {"changed time", key, s.nonce, t + 1, "a%20b.jpg", "Pixel", s.body},
        {"name sent decoded", key, s.nonce, t, "a b.jpg", "Pixel", s.body},
        {"escape in other case", key, s.nonce, t, "a%20B.jpg", "Pixel", s.body},
        {"changed device", key, s.nonce, t, "a%20b.jpg", "Pixel2", s.body},
        {"device missing", key, s.nonce, t, "a%20b.jpg", "", s.body},
        {"tampered body", key, s.nonce, t, "a%20b.jpg", "Pixel", tampered},
        {"nonce of 15 characters", key, s.nonce.substr(0, 15), t, "a%20b.jpg", "Pixel", s.body},
        {"nonce of 17 characters", key, s.nonce + "A", t, "a%20b.jpg", "Pixel", s.body},
        {"nonce outside the alphabet", key, "+" + s.nonce.substr(1), t, "a%20b.jpg", "Pixel",
         s.body},
        {"another nonce", key, "C" + s.nonce.substr(1), t, "a%20b.jpg", "Pixel", s.body},
        {"body of 15 bytes", key, s.nonce, t, "a%20b.jpg", "Pixel", Bytes(15, 1)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes body = c.body;
        EXPECT_FALSE(open_sealed_upload(c.key, c.nonce, c.time, c.name_value, c.device, body));
        // A refused body is emptied, so a caller that ignores the result has no unverified bytes
        // to use.
        EXPECT_TRUE(body.empty());
    }
    // Exactly the tag: an empty image opens.
    const Sealed empty = seal(key, t, "", "", {});
    Bytes body = empty.body;
    ASSERT_EQ(body.size(), 16u);
    EXPECT_TRUE(open_sealed_upload(key, empty.nonce, t, "", "", body));
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(sealed_upload_aad(12, "n", "d"), "zv1|12|n|d");
}

TEST(ReplayCheck, RefusesSeenNoncesAndTimesTooFarFromTheClock) {
    NonceCache cache;
    const auto t = static_cast<std::uint64_t>(kNow);
    EXPECT_TRUE(check_replay(cache, "n1", t, kNow));
    EXPECT_FALSE(check_replay(cache, "n1", t, kNow + 1000)) << "seen before";
    EXPECT_TRUE(check_replay(cache, "n2", t - 600'000, kNow));
    EXPECT_FALSE(check_replay(cache, "n3", t - 600'001, kNow));
    EXPECT_FALSE(check_replay(cache, "n3", t + 600'001, kNow));
    EXPECT_EQ(cache.entries.size(), 2u) << "refused times leave the cache alone";
    // Sent again 25 minutes later: refused by its time.
    EXPECT_FALSE(check_replay(cache, "n1", t, kNow + 25 * 60'000));
    // An entry older than 20 minutes goes at the next check; its nonce may come again.
    EXPECT_TRUE(check_replay(cache, "n1", t + 1'200'001, kNow + 1'200'001));
    // The first n1 and n2 are both gone, and the one entry is the new n1. Twenty minutes is the
    // shortest time that works: a request stamped 10 minutes ahead stays within the time window
    // until 20 minutes after it was first seen, and its nonce must be remembered that long.
    EXPECT_EQ(cache.entries.size(), 1u);
}

TEST(ReplayCheck, HoldsAtMost4096NoncesDroppingTheOldest) {
    NonceCache cache;
    const auto t = static_cast<std::uint64_t>(kNow);
    for (std::size_t i = 0; i < kMaxNonces; ++i)
        ASSERT_TRUE(check_replay(cache, fmt::format("n{}", i), t, kNow));
    // The loop filled the cache with n0 to n4095 at one clock time, so nothing is dropped for age.
    // This entry pushes out n0, which leaves n1 in front.
    EXPECT_TRUE(check_replay(cache, "new", t, kNow));
    EXPECT_EQ(cache.entries.size(), kMaxNonces);
    EXPECT_EQ(cache.entries.front().nonce, "n1");
    EXPECT_TRUE(check_replay(cache, "n0", t, kNow)) << "the dropped nonce is forgotten";
    // Letting n0 in again pushed out n1, so n2 is the oldest nonce still held.
    EXPECT_FALSE(check_replay(cache, "n2", t, kNow));
}

}  // namespace
}  // namespace zv::phone
