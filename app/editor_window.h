#pragma once
// The editor window's close. Its page holds edits that exist nowhere else until they are copied
// or saved, so a close the user asks for (the window's close button, the window manager, the
// page's own close) is handed to the page, which asks about unsaved changes and then closes the
// window itself.

#include <string>

#include "shell/shell.h"

namespace zv::app {

// The window event handler's part for the editor: a close request is kept back and sent to the
// page as "window:closeRequested" while the page listens and the program is not quitting.
void on_editor_window_event(const shell::AppHandle& app, const std::string& label,
                            shell::WindowEvent& event);

}  // namespace zv::app
