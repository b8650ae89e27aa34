#pragma once
// Observation of all mouse and keyboard input on the desktop (step recorder, input overlay). An
// installed hook posts the Hook* events to its queue; it never swallows or changes input.

#include <cstdint>
#include <optional>

#include "platform/event_queue.h"
#include "platform/types.h"

namespace zv::platform {

enum class HookKind : std::uint8_t { Mouse, Keyboard };

struct HookId {
    std::uint64_t value = 0;
    bool operator==(const HookId&) const = default;
};

class InputHooks {
public:
    virtual ~InputHooks() = default;
    // Starts posting input of that kind to `sink` (which must outlive the hook).
    virtual OsResult<HookId> install(HookKind kind, EventQueue& sink) = 0;
    virtual void remove(HookId hook) = 0;
    // Milliseconds since the last keyboard or mouse input on the desktop, or nothing when the
    // system cannot say.
    virtual std::optional<std::uint32_t> idle_ms() { return std::nullopt; }
};

}  // namespace zv::platform
