#pragma once
// One page command call as the shell hands it to the program: the calling window, the command
// name, its arguments (named JSON values, or a raw request body with its "x-zv-" headers) and the
// responder through which exactly one answer goes back to the page.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zv-core/error.h"
#include "zv-core/message_key.h"

namespace zv::shell {

// Bytes answered or sent as they are, with their media type.
struct Bytes {
    std::string data;
    std::string content_type = "application/octet-stream";
    bool operator==(const Bytes&) const = default;
};

// A raw request body and the request headers named with the prefix "x-zv-" (names lower-cased,
// values percent-decoded; the shell's own "x-zv-secret" and "x-zv-label" are not among them).
struct RawBody {
    std::string bytes;
    std::map<std::string, std::string> headers;

    // The header's value; `name` is matched without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// A successful answer: one JSON value, or bytes.
using Answer = std::variant<nlohmann::json, Bytes>;

// The text a page receives for a refused call: the message key a command refused it with, which
// the page translates, or the English text of the shell's own failure (a call dropped unanswered,
// an unknown command, a request it could not read), which the page shows as it stands. Made only
// from one of the two; it reads as its text.
class Rejection : public std::string {
public:
    Rejection(core::MessageKey key) : std::string(std::move(key)) {}
    Rejection(const core::CoreError& error) : std::string(core::format_core_error(error)) {}
};

// The answer of a call: success, or its rejection.
using Outcome = std::expected<Answer, Rejection>;

// The rejection a page receives when a call was dropped without any answer.
inline constexpr std::string_view kDroppedCallText = "command ended without an answer";

// Carries one answer back. Move-only; the first answer counts and later ones are ignored. A
// responder destroyed unanswered rejects the call with kDroppedCallText, so no page waits forever.
class Responder {
public:
    using Sink = std::function<void(Outcome)>;

    Responder() = default;  // answers go nowhere
    explicit Responder(Sink sink) : m_sink(std::move(sink)) {}
    Responder(Responder&& other) noexcept : m_sink(std::exchange(other.m_sink, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void answer(Outcome outcome);
    void resolve(nlohmann::json value) { answer(Answer{std::move(value)}); }
    void resolve_bytes(Bytes bytes) { answer(Answer{std::move(bytes)}); }
    void reject(Rejection why) { answer(std::unexpected(std::move(why))); }
    // Whether an answer can still be given.
    bool pending() const { return static_cast<bool>(m_sink); }

private:
    Sink m_sink;
};

struct Call {
    std::string window;   // label of the calling window
    std::string command;  // the name, as the page sent it (UTF-8)
    std::variant<nlohmann::json, RawBody> args = nlohmann::json::object();
    Responder responder;

    // The named arguments, a JSON object; null for a raw call.
    const nlohmann::json* json_args() const { return std::get_if<nlohmann::json>(&args); }
    // The raw body; null for a call with named arguments.
    const RawBody* raw() const { return std::get_if<RawBody>(&args); }
};

// Receives every call. Returns true when it took the call (it then owns the responder and must
// answer); false when the command is not known, and the shell rejects the call itself.
using InvokeHandler = std::function<bool(Call& call)>;

// The shell's rejection text for a command name nobody handles.
std::string unknown_command_text(std::string_view command);

}  // namespace zv::shell
