// Writes the desktop entries an installed program comes with, for the program installed at the
// given path: the launcher ("zarvelle.desktop") and the viewer's entry, into the given folder.
// The install step runs it, so the entries say what the running program itself writes.
//
//     zv-desktop-entries <installed program> <applications folder>

#include <fstream>
#include <iostream>

#include "app/desktop_integration/registration.h"
#include "zv-core/locale.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: zv-desktop-entries <installed program> <applications folder>\n";
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path exe = argv[1];
    const fs::path folder = argv[2];
    const auto catalogue = zv::core::load_catalogue("en");
    const std::string name = zv::core::translate(catalogue, "windows.progName");
    const std::string description = zv::core::translate(catalogue, "windows.progDesc");
    struct Entry {
        std::string_view id;
        std::string text;
    };
    const Entry entries[] = {
        {zv::app::kLauncherDesktopId, zv::app::launcher_desktop_entry(exe)},
        {zv::app::kViewerDesktopId, zv::app::viewer_desktop_entry(exe, name, description)},
    };
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (const Entry& entry : entries) {
        const fs::path file = folder / entry.id;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << entry.text;
        out.close();
        if (!out) {
            std::cerr << "zv-desktop-entries: " << file.string() << " could not be written\n";
            return 1;
        }
        fs::permissions(file,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read,
                        ec);
    }
    return 0;
}
