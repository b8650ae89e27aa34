#pragma once
// A display layout of listed monitors, for the features that only read it.

#include <vector>

#include "app/services.h"

namespace zv::app {

// The monitors of `list` (none unless set), the virtual screen `screen` and the cursor at
// `pointer`.
struct ListedDisplay final : DisplayLayout {
    std::vector<desktop::Monitor> list;
    core::Rect screen;
    core::Point pointer;

    std::vector<desktop::Monitor> monitors() const override { return list; }
    core::Rect virtual_screen() const override { return screen; }
    core::Point cursor() const override { return pointer; }
};

}  // namespace zv::app
