// OpenSSL's libcrypto behind its seam: a library that cannot be had is a clear error, and the
// program loads the real one only when something first hashes, checks or seals.

#include "zv-core/crypto_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zv-core/sha256.h"
#include "zv-core/update/signature.h"

namespace zv::core {
namespace {

TEST(CryptoLibrary, MissingLibraryIsAClearErrorNotACrash) {
    const auto missing = load_crypto_library("libzv-no-such-crypto.so.0");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CoreError::Kind::Other);
    EXPECT_TRUE(missing.error().text.starts_with("OpenSSL's libcrypto not available ("))
        << missing.error().text;
    const auto loaded = load_crypto_library(kCryptoLibrary);
    ASSERT_TRUE(loaded) << loaded.error().text;
}

bool crypto_loaded() { return ::dlopen(kCryptoLibrary, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

// The exit code of a fresh process that makes the verifier, checks a signature, then hashes: 0
// when the library came only with the check.
int first_use() {
    if (crypto_loaded()) return 2;
    const auto verifier = make_release_verifier();
    if (crypto_loaded()) return 3;
    const std::uint8_t signature[] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
    auto check = verifier->begin();
    check->update(std::span<const std::uint8_t>(signature, 2));
    if (check->finish(signature)) return 4;
    if (!crypto_loaded()) return 5;
    const auto digest = sha256_hex({});
    return digest && digest->size() == 64 ? 0 : 6;
}

// Making the release key's verifier loads nothing (the program makes it at start-up); the first
// check does. Run in a fresh process of its own, since other tests here hash.
TEST(CryptoLibrary, LoadedOnFirstUseOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(first_use()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zv::core
