/*
 * Damages valid settings text and feeds it to parse_config and, where nlohmann can still parse it,
 * to decode_config_form as well. In each iteration a seeded RandomConfig yields a document,
 * serialize_config turns it into text, and Mutator edits that text with the same random engine, so
 * one seed fixes the whole case. A refusal must explain itself, while an accepted document goes to
 * check_accepted, where a second repair must change nothing and the repaired document must survive
 * a trip through text.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "tests/zv-core/config/config_random.h"
#include "zv-core/config/config.h"
#include "zv-core/config/config_form.h"

// A bounded mutation fuzz loop over valid settings documents, through both roads: the file's
// reader and the form's decoder. Whatever the bytes, reading ends in one error with its place, or
// in a document that repairs into a stable, writable one. Run it under the sanitizers with
// -DZV_SANITIZE=ON; ZV_CONFIG_FUZZ_ITERATIONS sets the number of mutated documents.

namespace zv::core {
namespace {

constexpr int kDefaultIterations = 4000;

int iterations() {
    if (const char* env = std::getenv("ZV_CONFIG_FUZZ_ITERATIONS")) {
        // atoi gives 0 for text that doesn't start with a number, so such a value falls back to
        // the default, as zero and negative counts do.
        const int n = std::atoi(env);
        if (n > 0) return n;
    }
    return kDefaultIterations;
}

// Keeps a reference to the caller's engine, which must outlive it; each draw here also advances
// the state the owner sees.
class Mutator {
public:
    explicit Mutator(std::mt19937_64& rng) : m_rng(rng) {}

    std::string mutate(std::string text) {
        const int rounds = static_cast<int>(between(1, 4));
        for (int i = 0; i < rounds; ++i) mutate_once(text);
        return text;
    }

private:
    static constexpr std::array<std::string_view, 24> kTokens{"null",
                                                              "true",
                                                              "false",
                                                              "1e999",
                                                              "-0",
                                                              "0.5",
                                                              "-1",
                                                              "4294967296",
                                                              "18446744073709551616",
                                                              "[]",
                                                              "{}",
                                                              "\"\"",
                                                              "\"\\ud800\"",
                                                              "\"\\u0000\"",
                                                              "[[[[[[",
                                                              "]]]]",
                                                              "\"kind\"",
                                                              "\"max\": ",
                                                              ",",
                                                              ":",
                                                              "\"pin\"",
                                                              "{\"x\": 1}",
                                                              "\xef\xbb\xbf",
                                                              "\"\xc3\x28\""};
    static constexpr std::string_view kBytes = "{}[]\",:\\0-.eE \n\t\x01\x7f\x80\xff";

    std::size_t between(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(m_rng);
    }

    // Picks a position and a slice of up to 16 bytes, then applies one of seven edits. The slice
    // stops at the end of the text: with 10 bytes and position 7 it has at most 3. It may be
    // empty, which makes erasing or copying it a no-op. The checks for empty text keep size() - 1
    // from wrapping round.
    void mutate_once(std::string& t) {
        const std::size_t at = t.empty() ? 0 : between(0, t.size() - 1);
        const std::size_t len =
            t.empty() ? 0 : between(0, std::min<std::size_t>(16, t.size() - at));
        switch (between(0, 6)) {
            case 0:
                if (!t.empty()) t[at] = kBytes[between(0, kBytes.size() - 1)];
                break;
            case 1:
                if (!t.empty()) t[at] = static_cast<char>(between(0, 255));
                break;
            case 2:
                t.erase(at, len);
                break;
            case 3:
                t.insert(at, t.substr(at, len));
                break;
            case 4:
                t.insert(at, kTokens[between(0, kTokens.size() - 1)]);
                break;
            case 5:
                // Cuts off the tail; position 0 leaves no text at all, which later rounds must
                // cope with.
                t.resize(at);
                break;
            default: {
                const std::size_t other = t.empty() ? 0 : between(0, t.size() - 1);
                t.insert(other, t.substr(at, len));
                break;
            }
        }
    }

    std::mt19937_64& m_rng;
};

// A document that was accepted: its repair is stable and what is written of it reads back.
void check_accepted(const Config& read, std::uint64_t seed) {
    const Config repaired = normalize_config(read);
    ASSERT_EQ(normalize_config(repaired), repaired) << "seed " << seed;
    auto again = parse_config(serialize_config(repaired));
    ASSERT_TRUE(again) << "seed " << seed;
    ASSERT_EQ(*again, repaired) << "seed " << seed;
}

TEST(ConfigFuzz, MutatedDocumentsGiveAnErrorOrARepairableDocument) {
    const int n = iterations();
    // Each document adds to just one of the two counters, so the checks after the loop need at
    // least two documents to pass.
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < n; ++i) {
        const auto seed = static_cast<std::uint64_t>(i) + 1;
        testing::RandomConfig random(seed);
        const Config base = random.document();
        const std::string valid =
            serialize_config(base, i % 2 ? ConfigLayout::Compact : ConfigLayout::Pretty);
        Mutator mutator(random.rng());
        const std::string text = mutator.mutate(valid);

        auto read = parse_config(text);
        if (read) {
            ++accepted;
            check_accepted(*read, seed);
        } else {
            ++refused;
            const auto& e = read.error();
            ASSERT_GE(e.line, 1u) << "seed " << seed;
            ASSERT_TRUE(e.message.ends_with(" at line " + std::to_string(e.line) + " column " +
                                            std::to_string(e.column)))
                << "seed " << seed << ": " << e.message;
            // A column can't exceed the size of the whole text; for empty text it must therefore
            // be 0.
            ASSERT_LE(e.column, text.size()) << "seed " << seed;
        }

        // This runs whatever parse_config decided, and the two verdicts aren't compared. Without
        // exceptions, a syntax error comes back as a discarded value, and there is then no tree
        // for the form's decoder.
        const auto tree = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!tree.is_discarded()) {
            auto form = decode_config_form(tree);
            if (form) {
                check_accepted(*form, seed);
            } else {
                ASSERT_FALSE(form.error().text.empty()) << "seed " << seed;
            }
        }
    }
    // Both outcomes occur, so the loop explores more than one road.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace zv::core
