#pragma once
// The user-interface element tree of other programs' windows: an element's bounding rectangle and
// its children. Each call may cross into the other process and take long, so it is only used from
// worker threads.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/types.h"

namespace zv::platform {

struct ElementRef {
    std::uint64_t value = 0;
    bool operator==(const ElementRef&) const = default;
};

class Automation {
public:
    virtual ~Automation() = default;
    // Whether the element tree can be read at all on this system.
    virtual bool available() = 0;
    // The element of a window, with its children's rectangles read along; absent on failure.
    virtual std::optional<ElementRef> element_for_window(WindowId w) = 0;
    // The children read with the element; absent on failure.
    virtual std::optional<std::vector<ElementRef>> children(ElementRef e) = 0;
    // The element's bounding rectangle as read; absent on failure.
    virtual std::optional<Edges> bounds(ElementRef e) = 0;
    // Reads the element's children (and their rectangles) afresh; false on failure.
    virtual bool refresh(ElementRef e) = 0;
};

}  // namespace zv::platform
