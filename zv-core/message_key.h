#pragma once
// A message key the pages translate ("error.save"), as its own type: a text becomes a key only
// where the code says so (`MessageKey(...)`, `fail_key`), while a key reads as text anywhere (the
// log, a comparison, a test's message). A library whose failure is already what the user is told
// answers a `KeyResult`; one whose failure is English for the log answers a `core::Result`
// (error.h), and its caller chooses the key.

#include <expected>
#include <string>
#include <string_view>

namespace zv::core {

class MessageKey : public std::string {
public:
    explicit MessageKey(std::string key) : std::string(std::move(key)) {}
    explicit MessageKey(std::string_view key) : std::string(key) {}
    explicit MessageKey(const char* key) : std::string(key) {}

    const std::string& text() const { return *this; }
};

// A value, or the key it fails with.
template <typename T>
using KeyResult = std::expected<T, MessageKey>;

// A failure that is a key; `ZV_TRY` passes it on unchanged.
using KeyFailure = std::unexpected<MessageKey>;
inline KeyFailure fail_key(std::string_view key) { return KeyFailure(MessageKey(key)); }

}  // namespace zv::core
