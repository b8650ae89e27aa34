#pragma once
// The operating system's own name and version, as the About section and the diagnostics show it:
// the distribution's name from os-release ("/etc/os-release", else "/usr/lib/os-release") and the
// kernel's from uname, "Debian GNU/Linux 13 (trixie) · Linux 6.12.48-amd64".

#include <optional>
#include <string>
#include <string_view>

namespace zv::platform::linux_os {

// The distribution's name in an os-release text: PRETTY_NAME, else NAME with VERSION, else NAME.
// Values may be quoted ('...' or "..." with \ escapes), as the os-release rules allow.
std::optional<std::string> os_release_name(std::string_view text);
// The name and the kernel's: "<distribution> · <sysname> <release>", or only the kernel's when
// the distribution has no name.
std::string os_description(std::optional<std::string> distribution, std::string_view sysname,
                           std::string_view release);
// The description of this machine; "Linux" when uname fails too.
std::string current_os_description();

}  // namespace zv::platform::linux_os
