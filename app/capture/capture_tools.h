#pragma once
// Page commands of the capture engine that act outside a capture: `capture_apps` (the running
// screenshot, recording and cloud-sync tools that may hold the hotkeys) and `present` (presenter
// mode, with the main window out of the way while it runs).
//
// The services they use belong to other areas and are handed in as interfaces, so the bodies run
// the same against the real desktop and in tests on the virtual clock.

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/services.h"
#include "platform/clock.h"

namespace zv::app {

// The known tools: a process name in lower case and the name the pages show. The Windows
// executables come first; beside them the names the same programs' Linux builds run under, as
// /proc shows them (bare, without ".exe"). A display name first appears where the Windows table
// has it, so the answer's order is that table's order.
struct KnownTool {
    std::string_view exe;
    std::string_view name;
};
inline constexpr std::array<KnownTool, 31> kKnownCaptureTools = {{
    {"picpick.exe", "PicPick"},
    {"sharex.exe", "ShareX"},
    {"greenshot.exe", "Greenshot"},
    {"lightshot.exe", "Lightshot"},
    {"snagit32.exe", "Snagit"},
    {"snagit.exe", "Snagit"},
    {"snagiteditor.exe", "Snagit"},
    {"alcapture.exe", "ALCapture"},
    {"ocam.exe", "oCam"},
    {"fscapture.exe", "FastStone Capture"},
    {"powertoys.exe", "PowerToys"},
    {"powertoys.textextractor.exe", "PowerToys"},
    {"powertoys.powerocr.exe", "PowerToys"},
    {"screenpresso.exe", "Screenpresso"},
    {"gyazowin.exe", "Gyazo"},
    {"gyazo.exe", "Gyazo"},
    {"gyazo", "Gyazo"},
    {"snipaste.exe", "Snipaste"},
    {"snipaste", "Snipaste"},
    {"flameshot.exe", "Flameshot"},
    {"flameshot", "Flameshot"},
    {"monosnap.exe", "Monosnap"},
    {"winsnap.exe", "WinSnap"},
    {"hypersnap.exe", "HyperSnap"},
    {"screentogif.exe", "ScreenToGif"},
    {"bandicam.exe", "Bandicam"},
    {"obs64.exe", "OBS Studio"},
    {"obs", "OBS Studio"},
    {"dropbox.exe", "Dropbox"},
    {"dropbox", "Dropbox"},
    {"onedrive.exe", "OneDrive"},
}};

// The display names of the known tools among the processes, each once, in table order. Names
// are compared after lower-casing ASCII letters only, whole and byte for byte.
std::vector<std::string> running_capture_apps(const std::vector<std::string>& process_names);

// The presenter command's waits.
inline constexpr platform::Duration kPresentHideWait = std::chrono::milliseconds(250);
inline constexpr platform::Duration kPresentStartWait = std::chrono::milliseconds(500);
inline constexpr platform::Duration kPresentPoll = std::chrono::milliseconds(200);

// The presenter and the main window, as `present` drives them.
class Presentation {
public:
    virtual ~Presentation() = default;
    // Hides the main window when it is visible and not minimised; true when it did.
    virtual bool hide_main_window() const = 0;
    virtual void start_presentation() const = 0;
    virtual bool presenter_running() const = 0;
    virtual void show_main_window() const = 0;
    // True once the program quits: the command stops waiting for the presenter then, so the
    // quit does not wait for a presentation nobody ends.
    virtual bool quitting() const = 0;
};

// The body of `present`: with the main window on screen it is hidden, the presenter starts 250
// ms later, and the window comes back once the presenter has ended (first checked 500 ms after
// the start), the waits on `clock`. Otherwise the presenter starts at once. A quit ends the
// wait, and the window stays hidden.
void run_present(const Presentation& present, platform::Clock& clock);

struct CaptureToolCommandEnv {
    // The running processes, among which the known tools are looked for.
    const RunningPrograms& programs;
    const Presentation& present;
    platform::Clock& clock;
};

// Adds `capture_apps` and `present` to the table.
void add_capture_tool_commands(CommandTable& table,
                               std::shared_ptr<const CaptureToolCommandEnv> env);

}  // namespace zv::app
