#pragma once
// The program's own icon. The build renders it into the sizes of an icon theme and compiles them
// in beside the pages, as "icons/hicolor/<n>x<n>/apps/zarvelle.png"; an installed program also has
// them under <prefix>/share/icons/hicolor, where the desktop finds the icon by its name.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::shell {

inline constexpr std::string_view kAppIconName = "zarvelle";
inline constexpr int kAppIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The embedded file of the icon in one size.
std::string app_icon_file(int size);

using FileLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

// Every size of the icon that `file` holds, as PNG bytes by size.
std::map<int, std::string> app_icon_images(const FileLookup& file);

// The icon of the program that runs, as the shell's files held it when the shell was made (none
// when they hold no icon): every size, and the PNG bytes of one.
void remember_app_icons(std::map<int, std::string> pngs);
std::map<int, std::string> remembered_app_icons();
std::optional<std::string> app_icon_png(int size);

// Makes the icon the one every GTK window of the process shows in its title bar and task list
// (_NET_WM_ICON), in every size given; false when none could be read. On the GTK thread.
bool set_default_window_icon(const std::map<int, std::string>& pngs);

}  // namespace zv::shell
