// The launcher: hands a command line to the copy that runs, or becomes the application
// (app/launcher.h says why the two are apart).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/launcher.h"

int main(int argc, char** argv) {
    // What the launcher writes (the log) is the user's alone; the application is handed the
    // user's own mask, which it keeps for the files it saves.
    const mode_t user_mask = ::umask(077);
    const std::vector<std::string> raw(argv, argv + argc);
    if (zv::app::hand_over_to_running_copy(raw, ZV_WINDOW_ENGINE_NAME)) return 0;
    ::umask(user_mask);
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    int error = ec ? ec.value() : ENOENT;
    std::string tried;
    if (!ec) {
        for (const auto& place : zv::app::application_places(self)) {
            ::execv(place.c_str(), argv);
            error = errno;
            tried += tried.empty() ? place.string() : ", " + place.string();
            if (error != ENOENT) break;
        }
    }
    std::fprintf(stderr, "zarvelle: the application cannot be started (%s): %s\n",
                 tried.empty() ? "/proc/self/exe" : tried.c_str(), std::strerror(error));
    return 1;
}
