/*
 * The quotes keep a program path with blanks in one piece.
 */
#include "app/settings/settings_apply.h"

namespace zv::app {

std::string autostart_command(const std::filesystem::path& exe) {
    return "\"" + exe.string() + "\" --tray";
}

}  // namespace zv::app
