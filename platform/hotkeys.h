#pragma once
// System-wide key combinations. A press is posted as an `EventKind::Hotkey` event carrying the id
// to the queue that registered it; holding a combination down never repeats it.

#include <cstdint>

#include "platform/event_queue.h"
#include "platform/types.h"

namespace zv::platform {

enum class HotkeyOutcome : std::uint8_t {
    Registered,
    AlreadyHeld,  // another program, or another registration, holds the combination
    Failed,       // any other refusal; `code` says why
};

struct HotkeyResult {
    HotkeyOutcome outcome = HotkeyOutcome::Failed;
    std::uint32_t code = 0;
    bool operator==(const HotkeyResult&) const = default;
};

class Hotkeys {
public:
    virtual ~Hotkeys() = default;
    // Registers `modifiers` (kMod* flags) + `key` under `id` for `owner`, which must outlive the
    // registration.
    virtual HotkeyResult register_hotkey(EventQueue& owner, std::uint32_t id,
                                         std::uint32_t modifiers, KeyCode key) = 0;
    // Removes the owner's registration of `id`; nothing happens when there is none.
    virtual void unregister_hotkey(EventQueue& owner, std::uint32_t id) = 0;
};

}  // namespace zv::platform
