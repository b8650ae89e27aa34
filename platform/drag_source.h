#pragma once
// Dragging data out of the program into other programs. The system runs a modal drag loop on the
// calling thread; each round it asks the program's drop source whether to go on, and drop
// targets under the cursor ask the program's data object for formats. Both objects are the
// engine's; the backend only runs the loop, shows the drag picture and reports the outcome.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace zv::platform {

// Result codes of the data exchange, in the numbers the system's drop targets understand.
inline constexpr std::uint32_t kDragOk = 0;
inline constexpr std::uint32_t kDragNotImplemented = 0x80004001;
inline constexpr std::uint32_t kDragNullPointer = 0x80004003;
inline constexpr std::uint32_t kDragUnexpected = 0x8000FFFF;
inline constexpr std::uint32_t kDragOutOfMemory = 0x8007000E;
inline constexpr std::uint32_t kDragBadFormat = 0x80040064;  // no such format or aspect
inline constexpr std::uint32_t kDragBadMedium = 0x80040069;  // not in a medium asked for

// Media a request may accept (bit flags) and a medium holds (one flag).
inline constexpr std::uint32_t kDragMediumMemory = 1;  // a memory block
inline constexpr std::uint32_t kDragMediumFile = 2;
inline constexpr std::uint32_t kDragMediumStream = 4;  // a stream object

// Aspects of the data a request asks for.
inline constexpr std::uint32_t kDragAspectContent = 1;
inline constexpr std::uint32_t kDragAspectThumbnail = 2;
inline constexpr std::uint32_t kDragAspectIcon = 4;

// Drop effects (bit flags).
inline constexpr std::uint32_t kDropEffectNone = 0;
inline constexpr std::uint32_t kDropEffectCopy = 1;
inline constexpr std::uint32_t kDropEffectMove = 2;
inline constexpr std::uint32_t kDropEffectLink = 4;

// The key state a loop round reports (bit flags).
inline constexpr std::uint32_t kDragKeyLeftButton = 1;
inline constexpr std::uint32_t kDragKeyRightButton = 2;
inline constexpr std::uint32_t kDragKeyShift = 4;
inline constexpr std::uint32_t kDragKeyControl = 8;

struct DragFormat {
    std::uint32_t format = 0;  // a clipboard format number
    std::uint32_t aspect = kDragAspectContent;
    std::int32_t index = -1;
    std::uint32_t media = kDragMediumMemory;
    bool operator==(const DragFormat&) const = default;
};

// A stream object a drop target stored on the data object. Shared; its bytes never change.
struct DragStream {
    std::vector<std::uint8_t> bytes;
};

// Data in one medium.
struct DragMedium {
    std::uint32_t medium = kDragMediumMemory;
    std::vector<std::uint8_t> bytes;           // a memory block's bytes
    std::shared_ptr<const DragStream> stream;  // a stream object
    bool operator==(const DragMedium&) const = default;
};

enum class DragDirection : std::uint8_t { Get, Set };

// The program's data object. Called on the loop's thread by the loop and by drop targets, and by
// the backend when it attaches the drag picture.
class DragData {
public:
    virtual ~DragData() = default;
    virtual std::expected<DragMedium, std::uint32_t> get_data(const DragFormat& request) = 0;
    virtual std::uint32_t query_data(const DragFormat& request) = 0;
    virtual std::expected<std::vector<DragFormat>, std::uint32_t> formats(DragDirection dir) = 0;
    // Keeps its own copy (or reference) of the medium under the format.
    virtual std::uint32_t set_data(const DragFormat& format, const DragMedium& medium) = 0;
};

enum class DragContinue : std::uint8_t { Continue, Drop, Cancel };

// The program's drop source, asked once per round of the loop.
class DropSource {
public:
    virtual ~DropSource() = default;
    virtual DragContinue query_continue(bool escape_pressed, std::uint32_t key_state) = 0;
};

// The picture shown under the cursor: premultiplied blue, green, red, alpha rows, top-down; the
// cursor holds it at `offset`.
struct DragImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    Point offset;
    bool operator==(const DragImage&) const = default;
};

enum class DragEnd : std::uint8_t { Dropped, Cancelled };
struct DragResult {
    DragEnd end = DragEnd::Cancelled;
    std::uint32_t effect = kDropEffectNone;  // what the target did, after a drop
    bool operator==(const DragResult&) const = default;
};

class DragSource {
public:
    virtual ~DragSource() = default;
    // Whether the user swapped the mouse buttons (the right one is then the primary one).
    virtual bool buttons_swapped() = 0;
    // Whether a mouse button is down right now.
    virtual bool button_down(MouseButton button) = 0;
    // Joins the calling thread to the drag machinery; false when that failed. Balanced by
    // `leave` only after a success.
    virtual bool enter() = 0;
    virtual void leave() = 0;
    // Attaches the drag picture to the data object; false when it cannot be shown.
    virtual bool set_drag_image(DragData& data, const DragImage& image) = 0;
    // Runs the modal loop on the calling thread until the drop source ends it; the system's code
    // when the loop itself fails.
    virtual std::expected<DragResult, std::uint32_t> do_drag(DragData& data, DropSource& source,
                                                             std::uint32_t allowed_effects) = 0;
    // The cursor position in screen pixels.
    virtual Point cursor() = 0;
    // Makes the loop run a round, as a mouse move at `cursor` posted to the drag thread would.
    // Callable from any thread; does nothing when no drag runs.
    virtual void wake(Point cursor) = 0;
};

}  // namespace zv::platform
