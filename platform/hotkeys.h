#pragma once
// System-wide key combinations. A press is posted as an `EventKind::Hotkey` event carrying the id
// to the queue that registered it; holding a combination down never repeats it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/event_queue.h"
#include "platform/types.h"

namespace zv::platform {

enum class HotkeyOutcome : std::uint8_t {
    Registered,
    AlreadyHeld,  // another program, or another registration, holds the combination
    Failed,       // any other refusal; `code` says why
    Unavailable,  // the desktop gives programs no global hotkeys at all (its own keyboard
                  // settings bind keys to the command line instead)
};

// Added to a registration's modifiers: a press also takes the pointer and keyboard at once, before
// anything is on the screen, so that what the user does next is kept for the surface that shows
// (a selection drawn before the overlay paints is not lost). The hold passes to the first topmost
// surface asked to be the foreground, or ends with `release_held_input`. A backend that cannot
// take input that early ignores the flag.
inline constexpr std::uint32_t kHotkeyHoldsInput = 0x2000;

struct HotkeyResult {
    HotkeyOutcome outcome = HotkeyOutcome::Failed;
    std::uint32_t code = 0;
    // Where the desktop keeps the keys: the trigger it assigned, in its own words ("Ctrl+Shift+A",
    // or what the user chose in its dialog); empty where it says nothing.
    std::string assigned;
    // A Failed refusal the user can be told: a message key ("hotkeys.desktopRefused"); empty for a
    // plain error code.
    std::string reason;
    bool operator==(const HotkeyResult&) const = default;
};

// One combination of a registration batch, with what the desktop may show the user of it.
struct HotkeyRegistration {
    std::uint32_t id = 0;
    std::uint32_t modifiers = 0;
    KeyCode key = 0;
    std::string name;         // a stable word for the action ("region")
    std::string description;  // what it does, in the user's language ("Capture region")
};

class Hotkeys {
public:
    virtual ~Hotkeys() = default;
    // Registers `modifiers` (kMod* flags) + `key` under `id` for `owner`, which must outlive the
    // registration.
    virtual HotkeyResult register_hotkey(EventQueue& owner, std::uint32_t id,
                                         std::uint32_t modifiers, KeyCode key) = 0;
    // Registers a batch for `owner`: one result per entry, in order. A desktop that binds its
    // shortcuts as one set (the GlobalShortcuts portal) binds the batch at once, so it asks the
    // user at most once; any other backend registers one combination after another.
    virtual std::vector<HotkeyResult> register_hotkeys(
        EventQueue& owner, const std::vector<HotkeyRegistration>& batch) {
        std::vector<HotkeyResult> out;
        out.reserve(batch.size());
        for (const HotkeyRegistration& r : batch)
            out.push_back(register_hotkey(owner, r.id, r.modifiers, r.key));
        return out;
    }
    // Takes `key` alone for `owner` under `id`, whichever window has the focus, for a short task
    // (a recording's stop key) until `unregister_hotkey(owner, id)`: its presses come as hotkey
    // events and reach no other program meanwhile. A desktop that gives programs no such grab
    // answers Unavailable.
    virtual HotkeyResult grab_key(EventQueue& owner, std::uint32_t id, KeyCode key) {
        (void)owner;
        (void)id;
        (void)key;
        return HotkeyResult{HotkeyOutcome::Unavailable, 0};
    }
    // Removes the owner's registration of `id`; nothing happens when there is none.
    virtual void unregister_hotkey(EventQueue& owner, std::uint32_t id) = 0;
    // Lets go of input a press took (`kHotkeyHoldsInput`) that no surface took over: the capture
    // it was for ended without one. Nothing happens when no input is held; a backend that never
    // holds input has nothing to let go.
    virtual void release_held_input() {}

    // A desktop that keeps the program's shortcuts in its own settings tells when the user binds
    // one anew there: `changed` is called, on a thread of the backend's, with the hotkey's id and
    // the trigger the desktop shows for it now, in its own words. Nothing is registered again;
    // the desktop holds the new trigger. Set before the first registration; a backend whose
    // desktop never tells has nothing to call.
    using TriggerChanged = std::function<void(std::uint32_t id, const std::string& trigger)>;
    virtual void on_trigger_changed(TriggerChanged changed) { (void)changed; }
};

}  // namespace zv::platform
