#pragma once
// The program's name for the desktop and its version: what the launcher and the application
// both write.

#include <string_view>

namespace zv::app {

inline constexpr std::string_view kAppId = "com.orrindale.zarvelle";
inline constexpr std::string_view kAppVersion = "0.4.9";

}  // namespace zv::app
