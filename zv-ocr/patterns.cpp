// Compiles regular expressions with PCRE2 and searches UTF-8 text with them under fixed limits.
// Each Pattern is compiled once, when constructed; a search then brings its own match data and
// borrows the thread's scratch. A failed compilation or a stopped search is logged and looks to
// the caller like no match. The macro must come before pcre2.h, where it makes the plain function
// names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "zv-ocr/patterns.h"

#include <pcre2.h>

#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::ocr {
namespace {

// The per-thread scratch of searches: the match context with the limits and the JIT stack.
struct SearchScratch {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    SearchScratch() {
        context = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(context, kPatternMatchLimit);
        pcre2_set_depth_limit(context, kPatternDepthLimit);
        pcre2_set_heap_limit(context, kPatternHeapLimitKib);
        // The stack starts at 32 KiB and may grow to 1 MiB. If it cannot be created, compiled
        // matches use PCRE2's small default on the machine stack.
        jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
        if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    // The context only refers to the JIT stack and does not own it, so both are freed.
    ~SearchScratch() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }
};

// A JIT stack must not serve two matches at once, so each thread has its own scratch, made at its
// first search and freed when it ends.
SearchScratch& scratch() {
    thread_local SearchScratch s;
    return s;
}

std::string pcre_error_text(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    // PCRE2 returns the length without the closing zero, or a negative value for an unknown code
    // or a message too long for the buffer.
    return n < 0 ? "error " + std::to_string(code)
                 : std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

Pattern::Pattern(std::string name, std::string_view text, Classes classes)
    : m_name(std::move(name)) {
    // With PCRE2_MATCH_INVALID_UTF, broken bytes in a subject match nothing instead of failing the
    // search. PCRE2_UCP makes \b, \d and \s go by Unicode properties; without it 오 is no word
    // character, and the \b before 오류 would fail after a space.
    std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (classes == Classes::Unicode) options |= PCRE2_UCP;
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     options, &error, &error_offset, nullptr);
    if (!code) {
        core::log_error(core::log_target::kOcrPatterns, "pattern {}: {} at {}", m_name,
                        pcre_error_text(error), error_offset);
        // m_code stays empty, which `find` checks first.
        return;
    }
    // Without JIT support the interpreter runs the same pattern under the same limits.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    // Copies of a Pattern share the compiled code, and the last one frees it. Matching does not
    // change it, so threads may share it too.
    m_code =
        std::shared_ptr<void>(code, [](void* c) { pcre2_code_free(static_cast<pcre2_code*>(c)); });
}

std::optional<Pattern::Match> Pattern::find(std::string_view subject, std::size_t offset) const {
    if (!m_code || offset > subject.size()) return std::nullopt;
    auto* code = static_cast<pcre2_code*>(m_code.get());
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    if (!data) return std::nullopt;
    // The whole subject is passed along with the offset, in bytes, so \b still sees what stands
    // before it and the results count from the subject's start.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               offset, 0, data.get(), scratch().context);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        core::log_warn(core::log_target::kOcrPatterns, "pattern {}: search of {} bytes stopped: {}",
                       m_name, subject.size(), pcre_error_text(rc));
        return std::nullopt;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    Match m;
    m.start = ov[0];
    m.end = ov[1];
    // rc is one more than the highest group that was set; the entries from there on are not read.
    // Group g goes to groups[g - 1], and a group that took no part keeps its default.
    for (int g = 1; g <= 4 && g < rc; ++g) {
        if (ov[2 * g] == PCRE2_UNSET) continue;
        m.groups[g - 1] = Span{ov[2 * g], ov[2 * g + 1], true};
    }
    return m;
}

// build_action_regexes picks these by index, so the order matters. In the phone text (?x) lets a #
// comment run to the next \n; without that \n it would swallow the part after it. The last text
// captures the code alone: "error code: E-1234" gives "E-1234".
const std::string_view kActionPatternTexts[7] = {
    R"((?i)\b(?:https?://|www\.)[^\s<>"'“”‘’()\[\]{}]+[^\s<>"'“”‘’().,;:!?\[\]{}])",
    R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9-]+(?:\.[A-Z0-9-]+)*\.[A-Z]{2,}\b)",
    "(?x)\n"
    "            (?:\\+\\d{1,3}[\\s.-]?)?            # country code\n"
    "            (?:\\(?0?\\d{1,3}\\)?[\\s.-]?)       # area / mobile prefix\n"
    "            \\d{3,4}[\\s.-]\\d{4}\\b",
    R"(\b((?:19|20)\d{2})\s?[-./년]\s?(\d{1,2})\s?[-./월]\s?(\d{1,2})\s?일?)",
    R"(\b(\d{1,2})/(\d{1,2})/((?:19|20)\d{2})\b)",
    R"((?:[₩$€£¥]\s?\d{1,3}(?:,\d{3})*(?:\.\d{1,2})?|\b\d{1,3}(?:,\d{3})+(?:\.\d{1,2})?\s?(?:원|KRW|USD|달러)|\b\d+\s?(?:원|KRW)))",
    R"((?i)(?:\b(?:error|err|code|오류|에러|코드)\s*(?:code|코드)?\s*[:#-]?\s*)([A-Z]*[-_]?\d{3,}[A-Z0-9_-]*))",
};

const ActionPatterns& build_action_regexes() {
    using C = Pattern::Classes;
    // Built once, on the first call, even when threads race for it; the reference stays valid
    // until the program exits.
    static const ActionPatterns patterns{
        Pattern("link", kActionPatternTexts[0], C::Unicode),
        Pattern("e-mail", kActionPatternTexts[1], C::Unicode),
        Pattern("phone", kActionPatternTexts[2], C::Unicode),
        Pattern("year-month-day date", kActionPatternTexts[3], C::Unicode),
        Pattern("month/day/year date", kActionPatternTexts[4], C::Unicode),
        Pattern("money", kActionPatternTexts[5], C::Unicode),
        Pattern("error code", kActionPatternTexts[6], C::Unicode),
    };
    return patterns;
}

Pattern compile_ascii_regex(std::string name, std::string_view text) {
    return Pattern(std::move(name), text, Pattern::Classes::Ascii);
}

}  // namespace zv::ocr
