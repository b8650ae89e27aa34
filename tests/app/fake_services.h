#pragma once
// Fakes of the program's small services for the features that only read or use part of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>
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

// A clipboard for file lists only: a picture or text put there fails the test.
struct FileListClipboard : ClipboardWriter {
    core::Status copy_image(std::span<const std::uint8_t>,
                            std::span<const std::uint8_t>) const override {
        ADD_FAILURE() << "a picture was copied";
        return {};
    }
    core::Status copy_text(std::string_view) const override {
        ADD_FAILURE() << "text was copied";
        return {};
    }
};

}  // namespace zv::app
