/*
 * Takes command calls from the shell, runs the matching body and sends back its result, with
 * readers that decode JSON arguments strictly. Router looks the command up in its CommandTable,
 * moves the call into shared storage and runs it on the calling thread or on the runtime. The body
 * gets an Invocation, through which it finds its arguments and through which its result is
 * answered. A reader's failure is a text that describes the offending value and what was expected.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include <limits>

#include "app/heap_trim.h"
#include "app/selftest.h"
#include "zv-core/config/config_decode.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {

namespace {

using nlohmann::json;
namespace cd = core::config_detail;

// For a value of the wrong kind, such as a string where u8 is expected; invalid_value is for the
// right kind out of range, such as 300 for u8.
std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value(const json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

template <typename T>
ArgRead<T> read_unsigned(const json& value, std::string_view name) {
    // The library's is_number_integer is also true for unsigned values, so the unsigned case has
    // to be tested first. A float such as 1.0 matches neither and is refused as a wrong type.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::numeric_limits<T>::max()) return fail_decode(invalid_value(value, name));
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {  // a signed integer: built in code, or negative
        const auto i = value.get<std::int64_t>();
        // The sign is tested before the cast: as an unsigned 64-bit number, -1 becomes the largest
        // value there is and would pass the upper check for u64.
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) {
            return fail_decode(invalid_value(value, name));
        }
        return static_cast<T>(i);
    }
    return fail_decode(invalid_type(value, name));
}

template <typename T>
ArgRead<T> read_signed(const json& value, std::string_view name) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // The largest T is never negative, so the cast keeps its value and the comparison stays
        // unsigned. For i32, 2147483647 passes and 2147483648 is refused.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            return fail_decode(invalid_value(value, name));
        }
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
            return fail_decode(invalid_value(value, name));
        }
        return static_cast<T>(i);
    }
    return fail_decode(invalid_type(value, name));
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

// Copies the value into the config decoder's Scalar so that command errors and config errors word
// a value alike. Arrays and objects are named by kind only, and their contents do not reach the
// message.
std::string describe_json_value(const json& value) {
    cd::Scalar s;
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            s.kind = cd::JsonKind::Null;
            break;
        case json::value_t::boolean:
            s.kind = cd::JsonKind::Bool;
            s.boolean = value.get<bool>();
            break;
        case json::value_t::number_unsigned:
            s.kind = cd::JsonKind::Number;
            s.number = cd::Scalar::Number::Unsigned;
            s.u = value.get<std::uint64_t>();
            break;
        case json::value_t::number_integer:
            s.kind = cd::JsonKind::Number;
            s.number = cd::Scalar::Number::Signed;
            s.i = value.get<std::int64_t>();
            // A non-negative number built in code may be stored as signed; it is described as
            // unsigned, so that 5 reads the same however it was stored.
            if (s.i >= 0) {
                s.number = cd::Scalar::Number::Unsigned;
                s.u = static_cast<std::uint64_t>(s.i);
            }
            break;
        case json::value_t::number_float:
            s.kind = cd::JsonKind::Number;
            s.number = cd::Scalar::Number::Float;
            s.f = value.get<double>();
            break;
        case json::value_t::string: {
            s.kind = cd::JsonKind::String;
            // The answer names the value, not repeats it: a long text is cut at a character.
            const auto& text = value.get_ref<const std::string&>();
            if (text.size() <= kMaxEchoedTextBytes) {
                s.text = text;
            } else {
                // text[cut] is the first byte to be dropped, and it exists because the text is
                // longer than the limit. While it is a continuation byte the cut moves back, so a
                // three-byte character that starts one byte before the limit is dropped whole. The
                // ellipsis comes on top of the limit.
                std::size_t cut = kMaxEchoedTextBytes;
                while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
                s.text = text.substr(0, cut) + "…";
            }
            break;
        }
        case json::value_t::array:
        case json::value_t::binary:
            return cd::describe_kind(cd::JsonKind::Array);
        case json::value_t::object:
            return cd::describe_kind(cd::JsonKind::Object);
    }
    return cd::describe_scalar(s);
}

// Nothing is converted: the number 5 is refused, not turned into "5".
ArgRead<std::string> read_string_arg(const json& value) {
    if (!value.is_string()) return fail_decode(invalid_type(value, "a string"));
    return value.get<std::string>();
}

ArgRead<bool> read_bool_arg(const json& value) {
    if (!value.is_boolean()) return fail_decode(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

ArgRead<std::uint8_t> read_u8_arg(const json& value) {
    return read_unsigned<std::uint8_t>(value, "u8");
}
ArgRead<std::uint32_t> read_u32_arg(const json& value) {
    return read_unsigned<std::uint32_t>(value, "u32");
}
ArgRead<std::uint64_t> read_u64_arg(const json& value) {
    return read_unsigned<std::uint64_t>(value, "u64");
}
ArgRead<std::int32_t> read_i32_arg(const json& value) {
    return read_signed<std::int32_t>(value, "i32");
}
ArgRead<std::int64_t> read_i64_arg(const json& value) {
    return read_signed<std::int64_t>(value, "i64");
}

ArgRead<double> read_f64_arg(const json& value) {
    // Integers are accepted too; beyond 2^53 the conversion to double may round them.
    if (!value.is_number()) return fail_decode(invalid_type(value, "f64"));
    return value.get<double>();
}

namespace {

// A sequence whose every element `element` reads.
template <typename T>
ArgRead<std::vector<T>> read_list_arg(const json& value, ArgRead<T> (*element)(const json&)) {
    if (!value.is_array()) return fail_decode(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        // The first element that fails ends the read with its own error, so a list is read
        // completely or not at all. An empty array gives an empty list.
        auto read = ZV_TRY(element(item));
        out.push_back(std::move(read));
    }
    return out;
}

}  // namespace

ArgRead<std::vector<std::string>> read_string_list_arg(const json& value) {
    return read_list_arg(value, read_string_arg);
}

ArgRead<std::vector<std::int64_t>> read_id_list_arg(const json& value) {
    return read_list_arg(value, read_i64_arg);
}

// Null means no JSON arguments, arguments that are not an object, or no such key. A key given as
// JSON null returns a pointer to that null, so a body can tell the two apart. The pointer refers
// into the call's arguments and must not outlive them.
const json* Invocation::find(std::string_view key) const {
    const json* args = m_call.json_args();
    if (!args || !args->is_object()) return nullptr;
    const auto it = args->find(key);
    return it == args->end() ? nullptr : &*it;
}

void Invocation::answer(CommandResult result) {
    if (result) {
        m_call.responder.answer(std::move(*result));
    } else {
        m_call.responder.reject(std::move(result.error()));
    }
}

// Adding a name that is already there replaces both its body and the way it runs.
void CommandTable::add(std::string name, CommandBody body, Runs runs) {
    m_commands.insert_or_assign(std::move(name), Entry{std::move(body), runs});
}

// The pointer refers into the table, so a later add of the same name changes what it points to.
const CommandBody* CommandTable::find(std::string_view name) const {
    const auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : &it->second.body;
}

Runs CommandTable::runs(std::string_view name) const {
    const auto it = m_commands.find(name);
    // A name that is not in the table counts as Async.
    return it == m_commands.end() ? Runs::Async : it->second.runs;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : m_commands) out.push_back(name);
    return out;
}

CommandTable default_commands() {
    CommandTable table;
    table.add("selftest_ping", selftest_ping);
    return table;
}

// The shell is held weakly because install_router puts the router into the shell's own handler; a
// strong pointer would keep both alive in a cycle.
Router::Router(std::weak_ptr<shell::Shell> app, CommandTable table,
               std::shared_ptr<shell::AsyncRuntime> runtime)
    : m_app(std::move(app)), m_table(std::move(table)), m_runtime(std::move(runtime)) {}

// False means the command is not in the table and the call is left untouched for the caller. True
// means the call was moved from and must not be used again.
bool Router::invoke_handler(shell::Call& call) {
    const CommandBody* found = m_table.find(call.command);
    if (!found) return false;
    // Shared, because both the task below and the failure path at the end need the call.
    auto task = std::make_shared<shell::Call>(std::move(call));
    // Copied, so that a task on a worker does not depend on the table still being there.
    CommandBody body = *found;
    // The task holds this handle, so a live shell stays alive until the body has finished; it is
    // null when the shell is already gone.
    shell::AppHandle app = m_app.lock();
    auto run = [app, body, task] {
        Invocation invocation(app, std::move(*task));
        CommandResult result;
        try {
            result = body(invocation);
        } catch (const std::exception& e) {
            core::log_error(core::log_target::kAppCommands, "command {} failed: {}",
                            invocation.command(), core::escape_log_text(e.what()));
            // The page gets only the general key; the exception's own text goes to the log,
            // escaped.
            result = fail_key("error.unknown");
        }
        invocation.answer(std::move(result));
        // Comes after the answer, so that it does not delay the reply.
        note_heap_activity();
    };
    // The command name has to be read before the task starts, because run moves the call out of
    // *task.
    if (m_table.runs(task->command) == Runs::AtOnce) {
        run();
        return true;
    }
    // A missing runtime counts as a failed spawn. The rejection below relies on run not having
    // started, so that the responder is still in *task.
    const bool spawned = m_runtime && m_runtime->spawn(std::move(run));
    // Without workers the call cannot run; it is still ours and is answered at once.
    if (!spawned) task->responder.reject(core::MessageKey("error.unknown"));
    return true;
}

void install_router(const shell::AppHandle& app, CommandTable table,
                    std::shared_ptr<shell::AsyncRuntime> runtime) {
    auto router = std::make_shared<Router>(app, std::move(table), std::move(runtime));
    // The handler owns the router, which therefore lives as long as the handler is installed.
    app->set_invoke_handler([router](shell::Call& call) { return router->invoke_handler(call); });
}

}  // namespace zv::app
