#pragma once
// The command router: the pages' named commands, matched exactly by name against the table of
// commands and each started as a task on the "zv-async" workers. A body reads its arguments by key
// (a missing or malformed one rejects the call with the shell's argument error before the body
// does anything), does its work and answers one JSON value, raw bytes, or a message key.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/message_key.h"
#include "shell/async_runtime.h"
#include "shell/ipc.h"
#include "shell/shell.h"
#include "zv-core/error.h"

namespace zv::app {

// What a body ends with: its answer, or the message key that rejects the call.
using CommandResult = KeyResult<shell::Answer>;

// The message key of a core error.
inline KeyFailure fail_key(const core::CoreError& error) {
    return KeyFailure(MessageKey(core::error_key(error)));
}

// What a decoder of one JSON argument gives: the value, or an error whose text is the
// decoder's message ("invalid type: ...").
template <typename T>
using ArgRead = core::Result<T>;
// The decoder's message as an error.
inline std::unexpected<core::CoreError> fail_decode(std::string message) {
    return std::unexpected(core::CoreError::other(std::move(message)));
}
// A decoder of one JSON argument. A per-call function handed to `arg_with`, not a service.
template <typename T>
using ArgReader = std::function<ArgRead<T>(const nlohmann::json&)>;
// The decoder's message: every decoder fails with a core error whose text it is.
inline const std::string& decoder_message(const core::CoreError& error) { return error.text; }

// The shell's argument errors.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);

// The description of a received value inside the decoders' messages: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// The longest text an argument error repeats of a wrong value; longer ones are cut with "…".
inline constexpr std::size_t kMaxEchoedTextBytes = 64;

// Readers of the common argument kinds, with the decoders' messages.
ArgRead<std::string> read_string_arg(const nlohmann::json& value);
ArgRead<bool> read_bool_arg(const nlohmann::json& value);
ArgRead<std::uint8_t> read_u8_arg(const nlohmann::json& value);
ArgRead<std::uint32_t> read_u32_arg(const nlohmann::json& value);
ArgRead<std::uint64_t> read_u64_arg(const nlohmann::json& value);
ArgRead<std::int32_t> read_i32_arg(const nlohmann::json& value);
ArgRead<std::int64_t> read_i64_arg(const nlohmann::json& value);
ArgRead<double> read_f64_arg(const nlohmann::json& value);
ArgRead<std::vector<std::string>> read_string_list_arg(const nlohmann::json& value);
// A list of ids (history items).
ArgRead<std::vector<std::int64_t>> read_id_list_arg(const nlohmann::json& value);

// The default reader of each argument type.
template <typename T>
struct ArgKind;
template <>
struct ArgKind<std::string> {
    static constexpr auto read = read_string_arg;
};
template <>
struct ArgKind<bool> {
    static constexpr auto read = read_bool_arg;
};
template <>
struct ArgKind<std::uint8_t> {
    static constexpr auto read = read_u8_arg;
};
template <>
struct ArgKind<std::uint32_t> {
    static constexpr auto read = read_u32_arg;
};
template <>
struct ArgKind<std::uint64_t> {
    static constexpr auto read = read_u64_arg;
};
template <>
struct ArgKind<std::int32_t> {
    static constexpr auto read = read_i32_arg;
};
template <>
struct ArgKind<std::int64_t> {
    static constexpr auto read = read_i64_arg;
};
template <>
struct ArgKind<double> {
    static constexpr auto read = read_f64_arg;
};
template <>
struct ArgKind<std::vector<std::string>> {
    static constexpr auto read = read_string_list_arg;
};
template <>
struct ArgKind<nlohmann::json> {
    static ArgRead<nlohmann::json> read(const nlohmann::json& v) { return v; }
};

// One call as its body sees it.
class Invocation {
public:
    Invocation(shell::AppHandle app, shell::Call call)
        : m_app(std::move(app)), m_call(std::move(call)) {}

    // The application; null only where a router runs without a shell (tests).
    const shell::AppHandle& app() const { return m_app; }
    const std::string& window() const { return m_call.window; }
    const std::string& command() const { return m_call.command; }
    // The raw body and its "x-zv-" headers, when the page sent bytes; null for named arguments.
    const shell::RawBody* raw() const { return m_call.raw(); }

    // A required argument: absent gives "command C missing required key K", a value the reader
    // refuses gives its message, both inside "invalid args `K` for command `C`: ...".
    template <typename T>
    KeyResult<T> arg(std::string_view key) const {
        return arg_with<T>(key, ArgKind<T>::read);
    }
    template <typename T, typename Reader>
    KeyResult<T> arg_with(std::string_view key, Reader&& reader) const {
        const nlohmann::json* value = find(key);
        if (!value)
            return fail_key(invalid_args_text(key, command(), missing_key_text(command(), key)));
        auto read = reader(*value);
        if (!read)
            return fail_key(invalid_args_text(key, command(), decoder_message(read.error())));
        return std::move(*read);
    }
    // An optional argument: absent or null gives none.
    template <typename T>
    KeyResult<std::optional<T>> optional_arg(std::string_view key) const {
        return optional_arg_with<T>(key, ArgKind<T>::read);
    }
    template <typename T, typename Reader>
    KeyResult<std::optional<T>> optional_arg_with(std::string_view key, Reader&& reader) const {
        const nlohmann::json* value = find(key);
        if (!value || value->is_null()) return std::optional<T>();
        auto read = reader(*value);
        if (!read)
            return fail_key(invalid_args_text(key, command(), decoder_message(read.error())));
        return std::optional<T>(std::move(*read));
    }

    // Sends the result back to the page; only the first answer counts.
    void answer(CommandResult result);

private:
    const nlohmann::json* find(std::string_view key) const;

    shell::AppHandle m_app;
    shell::Call m_call;
};

// A command's body: what the router runs for each call of the command (the table's entries, not a
// service).
using CommandBody = std::function<CommandResult(Invocation&)>;

// Where the router runs a command's body.
enum class Runs {
    Async,   // on a "zv-async" worker: every command unless it says otherwise
    AtOnce,  // on the thread the call arrives on (the window engine's main loop for a page's
             // call), before that thread takes anything else: only for a body that holds a lock
             // for a moment and never waits, whose effect must not wait for a worker either
};

// The commands by exact name.
class CommandTable {
public:
    // Adds or replaces a command.
    void add(std::string name, CommandBody body, Runs runs = Runs::Async);
    // Exact, case-sensitive lookup; null when there is no such command.
    const CommandBody* find(std::string_view name) const;
    // Where the command `name` runs (Async for a name that is none).
    Runs runs(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    struct Entry {
        CommandBody body;
        Runs runs = Runs::Async;
    };
    std::map<std::string, Entry, std::less<>> m_commands;
};

// The commands built so far; each feature adds its own here.
CommandTable default_commands();

// Matches each call against the table and starts its body on the async runtime, or runs it at
// once where its entry says so.
class Router {
public:
    Router(std::weak_ptr<shell::Shell> app, CommandTable table,
           std::shared_ptr<shell::AsyncRuntime> runtime);

    // The shell's invoke handler: true when the name is a command (the call now belongs to the
    // started task, which answers it), false otherwise (the call is left to the shell).
    bool invoke_handler(shell::Call& call);

    const CommandTable& table() const { return m_table; }

private:
    std::weak_ptr<shell::Shell> m_app;
    CommandTable m_table;
    std::shared_ptr<shell::AsyncRuntime> m_runtime;
};

// Installs a router with `table` as the shell's invoke handler. The shell keeps the router; the
// router keeps only a weak reference back to the shell.
void install_router(const shell::AppHandle& app, CommandTable table,
                    std::shared_ptr<shell::AsyncRuntime> runtime);

}  // namespace zv::app
