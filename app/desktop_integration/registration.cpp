/*
 * Writes, removes and reads back the program's registration as an image viewer and as an edit
 * verb. Each of the two consists of registry entries, built as plain lists and then written in
 * order, and a desktop entry file in the applications directory. Which program opens a type by
 * default is kept apart from both, in the mimeapps file, which is read whole, edited line by line
 * and replaced atomically. The state functions judge a registration by comparing its stored
 * command with the executable's quoted path. Nothing is remembered between calls, so each one
 * works from what is stored at that moment.
 */
#include "app/desktop_integration/registration.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "shell/app_icon.h"
#include "zv-core/ascii.h"
#include "zv-core/atomic_file.h"
#include "zv-core/image_types.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"

namespace zv::app {
namespace {

namespace fs = std::filesystem;
namespace target = core::log_target;

constexpr std::string_view kProgIdKey = "Software\\Classes\\Zarvelle.Image";
constexpr std::string_view kAppEntryKey = "Software\\Classes\\Applications\\zarvelle.exe";
constexpr std::string_view kProductKey = "Software\\Zarvelle";
constexpr std::string_view kDefaultSection = "[Default Applications]";
constexpr std::string_view kAddedSection = "[Added Associations]";

// The quotes keep a path with spaces together as one argument. `command_state` looks for this same
// form at the start of a stored command, so the commands built below must go on beginning with it.
std::string quoted(const fs::path& exe) { return fmt::format("\"{}\"", exe.string()); }
// The number after the comma is the index of the icon inside the executable, here the first.
std::string icon_ref(const fs::path& exe) { return quoted(exe) + ",0"; }
std::string open_command(const fs::path& exe) { return quoted(exe) + " \"%1\""; }
std::string edit_command(const fs::path& exe) { return quoted(exe) + " --edit \"%1\""; }

// The MIME types of the table, each once, in table order.
std::vector<std::string_view> image_mime_types() {
    std::vector<std::string_view> out;
    for (const auto type : kImageTypes) {
        const auto mime = image_mime_type(type);
        if (std::ranges::find(out, mime) == out.end()) out.push_back(mime);
    }
    return out;
}

// Puts ";" after each type, the last included, which is the form of a list value in a desktop
// entry.
std::string mime_list() {
    std::string out;
    for (const auto mime : image_mime_types()) out += fmt::format("{};", mime);
    return out;
}

// A desktop entry's string value: no line breaks, backslashes doubled.
std::string entry_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // A raw line break would end the key's line and make the rest of the text a line of its
        // own in the file.
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// Stops at the first failure and leaves the entries before it in place. Running the same list
// again overwrites them, so a later attempt completes the set.
core::Status write_entries(platform::Registry& registry, const std::vector<RegEntry>& entries) {
    for (const auto& e : entries) {
        // An entry without data becomes a value with a name and no content, which is different
        // from one holding an empty string.
        const platform::RegistryValue value =
            e.data ? platform::RegistryValue(*e.data)
                   : platform::RegistryValue(platform::RegistryNone{});
        if (const auto done = registry.write(e.key, e.name, value); !done)
            return core::fail(core::CoreError::other(
                fmt::format("RegSetKeyValueW {} failed ({})", e.key, done.error().code)));
    }
    return {};
}

// A failure is logged and dropped, so an unregistration goes on to its remaining keys.
void delete_tree(platform::Registry& registry, std::string_view key) {
    if (const auto done = registry.remove_key(key); !done)
        core::log_warn(target::kWinShell, "RegDeleteTreeW {}: {}", key, done.error().code);
}

void delete_value(platform::Registry& registry, std::string_view key, std::string_view name) {
    if (const auto done = registry.remove_value(key, name); !done)
        core::log_warn(target::kWinShell, "RegDeleteKeyValueW {}\\{}: {}", key, name,
                       done.error().code);
}

// No answer from the registry and a value that is not text both give none, so the state functions
// treat the two alike.
std::optional<std::string> read_text(platform::Registry& registry, std::string_view key,
                                     std::string_view name) {
    const auto value = registry.read(key, name);
    if (!value) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&*value)) return *text;
    return std::nullopt;
}

RegState command_state(const std::optional<std::string>& command, const fs::path& exe) {
    if (!command) return RegState::Off;
    // Only the start is compared, so `"C:\a\v.exe" "%1"` and `"C:\a\v.exe" --edit "%1"` both count
    // as on for `C:\a\v.exe`. The closing quote belongs to the prefix, so a longer path that
    // begins the same does not match. Case is ignored for ASCII letters only.
    return core::ascii_lowercase(*command).starts_with(core::ascii_lowercase(quoted(exe)))
               ? RegState::On
               : RegState::Stale;
}

core::Status write_entry_file(const fs::path& file, std::string_view text) {
    std::error_code ec;
    // A directory that already exists is no error here, so `ec` is set only when there is really
    // no place for the file.
    fs::create_directories(file.parent_path(), ec);
    if (ec) return core::fail(core::CoreError::io_error(ec));
    return core::write_file_atomic(file, text);
}

void remove_entry_file(const fs::path& file) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so a repeated removal logs nothing.
    fs::remove(file, ec);
    if (ec) core::log_warn(target::kWinShell, "desktop entry {}: {}", file.string(), ec.message());
}

// None means that the file could not be opened; an empty file gives an empty string. Binary mode
// leaves carriage returns in, and `split_lines` takes them off.
std::optional<std::string> read_whole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Both "a\r\nb" and "a\r\nb\r\n" give {"a", "b"}: a final line break adds no empty line, while
// blank lines in between are kept. The writers below put "\n" after each line, so a rewritten file
// has plain newlines.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const auto stop = end == std::string_view::npos ? text.size() : end;
        std::string line(text.substr(at, stop - at));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        // After a last line without a newline this lands one past the size, which ends the loop.
        at = stop + 1;
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_section(std::string_view line) {
    line = trim(line);
    return line.starts_with('[') && line.ends_with(']');
}

// The key of a "key=value" line, trimmed; empty for other lines.
std::string_view line_key(std::string_view line) {
    const auto eq = line.find('=');
    // A comment such as `#a=b` contains "=" but must not pass for an entry.
    if (eq == std::string_view::npos || trim(line).starts_with('#')) return {};
    return trim(line.substr(0, eq));
}

}  // namespace

// Empty both for a type the table does not have and for one whose row is not marked for the
// viewer.
std::string_view image_mime_type(std::string_view type) {
    const auto* row = core::image_file_type(type);
    return row && row->viewer ? row->shared_mime : std::string_view{};
}

std::string_view reg_state_name(RegState state) {
    switch (state) {
        case RegState::Off:
            return "off";
        case RegState::Stale:
            return "stale";
        case RegState::On:
            return "on";
    }
    return "off";
}

// Only builds the list; `write_entries` stores it. The fixed part describes the program id with
// its open command, the application itself and its capabilities, and the last fixed entry
// announces the capabilities by holding the path of their key.
std::vector<RegEntry> file_type_entries(const fs::path& exe, std::string_view display_name,
                                        std::string_view description) {
    const std::string prog(kProgIdKey);
    const std::string app(kAppEntryKey);
    const std::string caps(kCapabilitiesKey);
    std::vector<RegEntry> out = {
        {prog, "", std::string(display_name)},
        {prog, "FriendlyTypeName", std::string(display_name)},
        {prog + "\\DefaultIcon", "", icon_ref(exe)},
        {prog + "\\shell", "", "open"},
        {prog + "\\shell\\open\\command", "", open_command(exe)},
        {app, "FriendlyAppName", std::string(kAppName)},
        {app + "\\DefaultIcon", "", icon_ref(exe)},
        {app + "\\shell\\open\\command", "", open_command(exe)},
        {caps, "ApplicationName", std::string(kAppName)},
        {caps, "ApplicationDescription", std::string(description)},
        {caps, "ApplicationIcon", icon_ref(exe)},
        {std::string(kRegisteredAppsKey), std::string(kAppName), caps},
    };
    // A type `png` adds three entries: the program id as a name under `.png`, `.png` among the
    // application's supported types, and `.png` mapped to the program id in the capabilities.
    for (const auto type : kImageTypes) {
        const std::string ext = fmt::format(".{}", type);
        // Adds a name beside those of other programs and leaves the extension's own default value
        // alone, so registering takes no type away from anyone.
        out.push_back({fmt::format("Software\\Classes\\{}\\OpenWithProgids", ext),
                       std::string(kProgId), std::nullopt});
        out.push_back({app + "\\SupportedTypes", ext, std::string()});
        out.push_back({caps + "\\FileAssociations", ext, std::string(kProgId)});
    }
    return out;
}

// Registering again overwrites the same four values, so a new language or a moved executable needs
// no removal first.
std::vector<RegEntry> edit_verb_entries(const fs::path& exe, std::string_view verb_text) {
    const std::string k(kEditVerbKey);
    return {
        {k, "", std::string(verb_text)},
        {k, "MUIVerb", std::string(verb_text)},
        {k, "Icon", icon_ref(exe)},
        {k + "\\command", "", edit_command(exe)},
    };
}

std::string desktop_exec_quote(std::string_view arg) {
    // Inside a quoted Exec argument `"`, `` ` ``, `$` and `\` take a backslash; "%" is doubled as
    // a field code would otherwise start.
    std::string quoted_arg = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted_arg += '\\';
        // Puts a second "%" in front of the one added below: `50%` ends up as `"50%%"`.
        if (c == '%') quoted_arg += '%';
        quoted_arg += c;
    }
    quoted_arg += '"';
    // The value is read as a string first and as a command line second, so the backslashes added
    // above are escaped once more: `a$b` is `"a\$b"` after the loop and `"a\\$b"` in the file.
    return entry_value(quoted_arg);
}

std::string desktop_entry_icon(const fs::path& exe) {
    const std::string svg = fmt::format("{}.svg", shell::kAppIconName);
    std::error_code ec;
    const fs::path dir = exe.parent_path();
    // For `/usr/bin/app` this looks under `/usr/share/icons`. An icon installed there is found by
    // its name in the theme, so no path is needed. An error in the lookup counts as not found.
    if (fs::exists(dir.parent_path() / "share/icons/hicolor/scalable/apps" / svg, ec))
        return std::string(shell::kAppIconName);
    const fs::path built =
        dir / "icons/hicolor/256x256/apps" / fmt::format("{}.png", shell::kAppIconName);
    // The icon next to the executable lies outside the theme directories, so it has to be given by
    // its full path.
    if (fs::exists(built, ec)) return entry_value(built.string());
    return std::string(shell::kAppIconName);
}

// Takes no file and lists no MIME types: this entry only starts the program, while the viewer and
// edit entries below receive a file.
std::string launcher_desktop_entry(const fs::path& exe) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "GenericName=Screen Capture\n"
        "Comment=Capture, record and pin what is on the screen\n"
        "Exec={}\n"
        "Icon={}\n"
        "Terminal=false\n"
        "Categories=Graphics;\n"
        "Keywords=screenshot;screen;capture;record;GIF;video;OCR;\n"
        "StartupWMClass=Zarvelle\n",
        kAppName, desktop_exec_quote(exe.string()), desktop_entry_icon(exe));
}

// The translated texts pass through `entry_value`, as a line break in them would split the entry.
// `%f` stands outside the quoted executable because field codes are not allowed inside a quoted
// argument. `NoDisplay` keeps the entry out of the menus while file handling still finds it.
std::string viewer_desktop_entry(const fs::path& exe, std::string_view display_name,
                                 std::string_view description) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "GenericName={}\n"
        "Comment={}\n"
        "Exec={} %f\n"
        "Icon={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "Categories=Graphics;Viewer;\n"
        "MimeType={}\n"
        "StartupWMClass=Zarvelle\n",
        kAppName, entry_value(display_name), entry_value(description),
        desktop_exec_quote(exe.string()), desktop_entry_icon(exe), mime_list());
}

// Lists the same MIME types as the viewer entry and passes the same `--edit` switch as the
// registry command, so both ways of starting the editor act alike.
std::string edit_desktop_entry(const fs::path& exe, std::string_view verb_text) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={} --edit %f\n"
        "Icon={}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "MimeType={}\n"
        "StartupWMClass=Zarvelle\n",
        entry_value(verb_text), desktop_exec_quote(exe.string()), desktop_entry_icon(exe),
        mime_list());
}

core::Status register_file_types(platform::Registry& registry, const DesktopDirs& dirs,
                                 const fs::path& exe, std::string_view display_name,
                                 std::string_view description) {
    // A registry failure returns here, before the desktop entry is touched.
    ZV_TRY(write_entries(registry, file_type_entries(exe, display_name, description)));
    return write_entry_file(dirs.applications / kViewerDesktopId,
                            viewer_desktop_entry(exe, display_name, description));
}

void unregister_file_types(platform::Registry& registry, const DesktopDirs& dirs) {
    delete_tree(registry, kProgIdKey);
    delete_tree(registry, kAppEntryKey);
    delete_tree(registry, kProductKey);
    // The extension keys are shared with other programs, so only our own value is taken out of
    // each; whole trees are deleted only for keys that belong to this program.
    for (const auto type : kImageTypes)
        delete_value(registry, fmt::format("Software\\Classes\\.{}\\OpenWithProgids", type),
                     kProgId);
    delete_value(registry, kRegisteredAppsKey, kAppName);
    remove_entry_file(dirs.applications / kViewerDesktopId);
    // Without this step the mimeapps file would go on naming the desktop entry removed just above.
    if (const auto done = forget_default_viewer(dirs.mimeapps); !done)
        core::log_warn(target::kWinShell, "mimeapps.list {}: {}", dirs.mimeapps.string(),
                       core::format_core_error(done.error()));
}

core::Status register_edit_verb(platform::Registry& registry, const DesktopDirs& dirs,
                                const fs::path& exe, std::string_view verb_text) {
    ZV_TRY(write_entries(registry, edit_verb_entries(exe, verb_text)));
    return write_entry_file(dirs.applications / kEditDesktopId, edit_desktop_entry(exe, verb_text));
}

// Leaves the mimeapps file alone, since `set_default_viewer` enters only the viewer's desktop id
// there.
void unregister_edit_verb(platform::Registry& registry, const DesktopDirs& dirs) {
    delete_tree(registry, kEditVerbKey);
    remove_entry_file(dirs.applications / kEditDesktopId);
}

RegState viewer_registration_state(platform::Registry& registry, const fs::path& exe) {
    const auto command =
        read_text(registry, fmt::format("{}\\shell\\open\\command", kProgIdKey), "");
    const RegState state = command_state(command, exe);
    // A matching command is not enough: without the value among the registered applications the
    // registration is incomplete. Answering stale makes `register_default_app` and the start-up
    // repair write the whole set again.
    if (state == RegState::On && !read_text(registry, kRegisteredAppsKey, kAppName))
        return RegState::Stale;
    return state;
}

RegState edit_verb_state(platform::Registry& registry, const fs::path& exe) {
    return command_state(read_text(registry, fmt::format("{}\\command", kEditVerbKey), ""), exe);
}

// A file that cannot be read counts as no defaults. Works in two passes: first the deciding
// desktop id for each MIME type is gathered, then the image types are looked up in that list.
std::uint32_t count_default_types(const fs::path& mimeapps) {
    const auto text = read_whole(mimeapps);
    if (!text) return 0;
    bool in_defaults = false;
    std::vector<std::pair<std::string, std::string>> defaults;  // MIME type, first desktop id
    for (const auto& line : split_lines(*text)) {
        if (is_section(line)) {
            in_defaults = trim(line) == kDefaultSection;
            continue;
        }
        const auto key = line_key(line);
        if (!in_defaults || key.empty()) continue;
        // A key that is not empty proves that the line has an "=", so the `find` cannot miss.
        const std::string_view value = trim(std::string_view(line).substr(line.find('=') + 1));
        // From `image/png=a.desktop;b.desktop;` only `a.desktop` is kept, as the ids after the
        // first are fallbacks. Without a ";" the whole value is taken.
        const std::string first(trim(value.substr(0, value.find(';'))));
        // The first line for a type decides, as the desktop reads it.
        if (std::ranges::find(defaults, std::string(key),
                              &std::pair<std::string, std::string>::first) == defaults.end())
            defaults.emplace_back(std::string(key), first);
    }
    std::uint32_t count = 0;
    // Goes over types, not MIME types: two types that share a MIME type add two, which keeps the
    // result comparable with `kImageTypeCount`.
    for (const auto type : kImageTypes) {
        const auto mime = image_mime_type(type);
        const auto found = std::ranges::find(defaults, std::string(mime),
                                             &std::pair<std::string, std::string>::first);
        if (found == defaults.end()) continue;
        // Matches part of the id in either case, so it also accepts desktop ids of this program
        // other than the viewer's.
        if (core::ascii_lowercase(found->second).find("zarvelle") != std::string::npos) ++count;
    }
    return count;
}

// Takes the viewer's id out of the default and added sections and keeps the other programs' ids in
// their order. A file that cannot be read has nothing to forget and counts as success.
core::Status forget_default_viewer(const fs::path& mimeapps) {
    const auto text = read_whole(mimeapps);
    if (!text) return {};
    bool in_choices = false;
    bool changed = false;
    std::string out;
    for (const auto& line : split_lines(*text)) {
        if (is_section(line)) {
            const auto name = trim(line);
            in_choices = name == kDefaultSection || name == kAddedSection;
            out += line + "\n";
            continue;
        }
        const auto key = line_key(line);
        if (!in_choices || key.empty()) {
            out += line + "\n";
            continue;
        }
        // The value is a list of desktop ids, each ended by ";" (the last one may not be).
        std::string kept;
        // Becomes true once our id is met. From `image/png=viewer;other;`, with `viewer` as our
        // id, `kept` ends as `other;` and the line is rebuilt from it.
        bool ours = false;
        std::string_view rest = std::string_view(line).substr(line.find('=') + 1);
        while (!rest.empty()) {
            const auto end = rest.find(';');
            const std::string_view id = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (id.empty()) continue;
            if (id == kViewerDesktopId) {
                ours = true;
                continue;
            }
            kept += fmt::format("{};", id);
        }
        // A line without our id is copied as it stood, not rebuilt from `kept`, so its spacing
        // survives.
        if (!ours) {
            out += line + "\n";
            continue;
        }
        changed = true;
        // When ours was the only id, the line is left out altogether, not written with an empty
        // list.
        if (!kept.empty()) out += fmt::format("{}={}\n", key, kept);
    }
    // Without a change the file is not written at all, so its line endings and time stay as they
    // were.
    if (!changed) return {};
    return core::write_file_atomic(mimeapps, out);
}

// Makes the viewer the single default for each image MIME type: earlier lines for these types in
// the defaults section are replaced, not kept as fallbacks, and the other lines stay in order. A
// file that cannot be read is treated as empty.
core::Status set_default_viewer(const fs::path& mimeapps) {
    std::vector<std::string> lines;
    if (const auto text = read_whole(mimeapps)) lines = split_lines(*text);
    const auto mimes = image_mime_types();
    // Where the defaults section is and which of its lines name our types.
    auto section = std::ranges::find_if(
        lines, [](const std::string& l) { return trim(l) == kDefaultSection; });
    if (section == lines.end()) {
        // A blank line separates the new section from what precedes it, unless the file is empty
        // or already ends with one.
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        lines.emplace_back(kDefaultSection);
        // Taken anew because appending may have moved the lines in memory and made the earlier
        // iterator invalid.
        section = lines.end() - 1;
    }
    // `start` to `end` is the section's body without its heading, and `end` itself is excluded.
    // With the heading at 0, two entries at 1 and 2, a blank line at 3 and the next heading at 4,
    // `start` is 1 and `end` is 4.
    const std::size_t start = static_cast<std::size_t>(section - lines.begin()) + 1;
    std::size_t end = start;
    while (end < lines.size() && !is_section(lines[end])) ++end;
    std::vector<std::string> body;
    for (std::size_t i = start; i < end; ++i) {
        const auto key = line_key(lines[i]);
        // Old lines for our types have to go: the first line for a type decides, so one left here
        // would win over the line appended below.
        if (!key.empty() && std::ranges::find(mimes, key) != mimes.end()) continue;
        body.push_back(lines[i]);
    }
    // Keep a blank line before the next section where there was one.
    std::vector<std::string> tail_blank;
    while (!body.empty() && body.back().empty()) {
        tail_blank.push_back(body.back());
        body.pop_back();
    }
    for (const auto mime : mimes) body.push_back(fmt::format("{}={};", mime, kViewerDesktopId));
    body.insert(body.end(), tail_blank.begin(), tail_blank.end());
    // Up to `start` means that the heading is included; the rebuilt body follows, and then
    // everything from `end` on, unchanged.
    std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start));
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
    std::string text;
    for (const auto& l : out) text += l + "\n";
    std::error_code ec;
    // The directory has to exist before the file can be written into it, and it may be missing
    // when no default was ever chosen.
    fs::create_directories(mimeapps.parent_path(), ec);
    if (ec) return core::fail(core::CoreError::io_error(ec));
    return core::write_file_atomic(mimeapps, text);
}

}  // namespace zv::app
