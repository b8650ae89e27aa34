#pragma once
// What a command fails with: the message key the pages translate ("error.save"), or, for a call
// the router refuses before its body runs, the router's own argument text, which the pages show as
// it stands. English text for the log is a core error's description, never a key: a text becomes a
// key only where the code says so (`MessageKey(...)`), while a key reads as text anywhere (the log,
// a comparison, a test's message).

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace zv::app {

class MessageKey : public std::string {
public:
    explicit MessageKey(std::string key) : std::string(std::move(key)) {}
    explicit MessageKey(std::string_view key) : std::string(key) {}
    explicit MessageKey(const char* key) : std::string(key) {}

    const std::string& text() const { return *this; }
};

// A step of a command: its value, or the key it fails with.
template <typename T>
using KeyResult = std::expected<T, MessageKey>;

// A failure at the command boundary. Every step of a command fails with one, so `ZV_TRY` passes it
// on unchanged.
using KeyFailure = std::unexpected<MessageKey>;
inline KeyFailure fail_key(std::string_view key) { return KeyFailure(MessageKey(key)); }

// A library's result whose failure text is already a message key (the history slot's `with`).
template <typename LibraryResult>
KeyResult<typename LibraryResult::value_type> keyed(LibraryResult result) {
    static_assert(std::is_same_v<typename LibraryResult::error_type, std::string>,
                  "only a failure that is a key's text becomes a key");
    if (!result) return fail_key(result.error());
    if constexpr (std::is_void_v<typename LibraryResult::value_type>) {
        return {};
    } else {
        return std::move(result).value();
    }
}

}  // namespace zv::app
