#pragma once
// The log target of the Wayland backend's lines.

#include <string_view>

namespace zv::platform::wayland {

inline constexpr std::string_view kLogTarget = "zv_platform::wayland";

}  // namespace zv::platform::wayland
