#pragma once
// The two fixed pattern tables of text actions and redaction, compiled once per process with
// PCRE2 (JIT where the machine has it) and shared read-only by every thread. Every search runs
// under match, depth and heap limits: text from a capture is outside input, and a line crafted
// against a pattern must not hold a thread for minutes. A limit hit counts as no match and is
// logged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::ocr {

// Limits of one search (one call into the engine).
inline constexpr std::uint32_t kPatternMatchLimit = 2'000'000;
inline constexpr std::uint32_t kPatternDepthLimit = 10'000;
inline constexpr std::uint32_t kPatternHeapLimitKib = 16'384;

// One compiled pattern. Classes are Unicode-aware (digits of any script, Unicode white space,
// Unicode word boundaries) unless compiled ASCII-only, where every non-ASCII character is a
// non-word character. Match offsets are bytes of the UTF-8 subject.
class Pattern {
public:
    struct Span {
        std::size_t start = 0;
        std::size_t end = 0;
        bool set = false;
    };
    struct Match {
        std::size_t start = 0;
        std::size_t end = 0;
        std::array<Span, 4> groups{};  // groups 1 to 4; unset when the group did not take part
    };

    enum class Classes { Unicode, Ascii };

    // `name` only appears in the log. A pattern that does not compile (the fixed texts always do)
    // is logged and never matches.
    Pattern(std::string name, std::string_view text, Classes classes);

    // The leftmost match that starts at or after `offset`; the characters before `offset` still
    // count for word boundaries. None when there is no match or a limit was hit.
    std::optional<Match> find(std::string_view subject, std::size_t offset) const;

    const std::string& name() const { return m_name; }
    bool compiled() const { return m_code != nullptr; }

private:
    std::string m_name;
    std::shared_ptr<void> m_code;  // pcre2_code_8
};

// The seven text-action patterns, in the order they are applied.
struct ActionPatterns {
    Pattern url_re;
    Pattern email_re;
    Pattern phone_re;
    Pattern date_ymd_re;
    Pattern date_mdy_re;
    Pattern money_re;
    Pattern error_code_re;
};

// Built on first use (a thread-safe one-time initialisation), then kept for the process.
const ActionPatterns& build_action_regexes();

// The pattern texts exactly as stored.
extern const std::string_view kActionPatternTexts[7];

// A detector pattern with ASCII-only classes and case folding.
Pattern compile_ascii_regex(std::string name, std::string_view text);

}  // namespace zv::ocr
