#pragma once
// The program a user starts, `zarvelle`, is a small launcher beside the application,
// `zarvelle-app`. A command line for a copy that already runs is handed over by the launcher
// itself: it loads no window engine and none of the application's libraries, so a second copy
// costs about what a small client of the running copy's socket costs. Every other start becomes
// the application in the same process (exec), which answers it as it always did: the first copy,
// a copy that waits for a first one still starting, the usage text, an unknown option and the
// background-removal worker.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zv::app {

inline constexpr std::string_view kLauncherName = "zarvelle";
inline constexpr std::string_view kApplicationName = "zarvelle-app";

// Where the launcher at `launcher` finds the application: beside it (a build tree), then in its
// prefix's lib/zarvelle/ (an installed program).
std::vector<std::filesystem::path> application_places(const std::filesystem::path& launcher);
// The launcher that starts the application at `application`, for what names the program to the
// desktop (the autostart entry, the default viewer): beside it or in its prefix's bin/ when it is
// there; the path itself otherwise (and for a program not named as the application).
std::filesystem::path launcher_of(const std::filesystem::path& application);

// Hands the command line `raw` (program path first) to a copy that runs, after writing this
// copy's launch line ("launch <version> (os <os>, <engine>)") to the log; true once the running
// copy acted on it. False, with nothing handed over, for a command line the application answers
// itself (the usage text, the version, an unknown option, the background-removal worker) and when
// no copy runs or the one that holds the lock does not answer.
bool hand_over_to_running_copy(const std::vector<std::string>& raw, std::string_view engine);

}  // namespace zv::app
