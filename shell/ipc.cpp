/*
 * Looks up raw request headers and holds each responder to one answer: answer() empties the sink
 * before using it, so a later answer, a move or the destructor finds nothing left to send.
 */
#include "shell/ipc.h"

#include <fmt/format.h>

#include "zv-core/ascii.h"

namespace zv::shell {

namespace {}  // namespace

std::optional<std::string> RawBody::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (core::ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call held so far is rejected before its sink is overwritten.
        if (m_sink) m_sink(core::fail_text(std::string(kDroppedCallText)));
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (m_sink) {
        try {
            m_sink(core::fail_text(std::string(kDroppedCallText)));
        } catch (...) {
            // A sink that fails while the call is being dropped has nobody left to tell.
        }
    }
}

void Responder::answer(Outcome outcome) {
    if (!m_sink) return;
    // Emptied before the sink runs, so a sink that answers again is ignored.
    auto sink = std::exchange(m_sink, nullptr);
    sink(std::move(outcome));
}

std::string unknown_command_text(std::string_view command) {
    return fmt::format("command {} not found", command);
}

}  // namespace zv::shell
