#pragma once
// The settings real Linux desktops keep their look in, made private for a test:
//
// - GSettings: the schemas of the desktops' backgrounds and icon switches (as the desktops
//   install them, with only the keys the clean desktop touches), compiled into a folder of the
//   test, read through GLib's keyfile backend from the test's config folder. `gsettings_env()`
//   is the environment that points a process there.
// - xfconf: its daemon started on a private session bus, with its files in the test's folder.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/child_output.h"
#include "tests/support/test_support.h"

namespace zv::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kDesktopSchemas = R"(<?xml version="1.0" encoding="UTF-8"?>
<schemalist>
  <enum id="org.gnome.desktop.GDesktopBackgroundStyle">
    <value nick="none" value="0"/><value nick="wallpaper" value="1"/>
    <value nick="centered" value="2"/><value nick="scaled" value="3"/>
    <value nick="stretched" value="4"/><value nick="zoom" value="5"/>
    <value nick="spanned" value="6"/>
  </enum>
  <enum id="org.gnome.desktop.GDesktopBackgroundShading">
    <value nick="solid" value="0"/><value nick="vertical" value="1"/>
    <value nick="horizontal" value="2"/>
  </enum>
  <schema id="org.gnome.desktop.background" path="/org/gnome/desktop/background/">
    <key name="picture-options" enum="org.gnome.desktop.GDesktopBackgroundStyle">
      <default>'zoom'</default></key>
    <key name="picture-uri" type="s">
      <default>'file:///usr/share/backgrounds/gnome/adwaita-l.jpg'</default></key>
    <key name="picture-uri-dark" type="s">
      <default>'file:///usr/share/backgrounds/gnome/adwaita-d.jpg'</default></key>
    <key name="primary-color" type="s"><default>'#023c88'</default></key>
    <key name="secondary-color" type="s"><default>'#5789ca'</default></key>
    <key name="color-shading-type" enum="org.gnome.desktop.GDesktopBackgroundShading">
      <default>'solid'</default></key>
    <key name="show-desktop-icons" type="b"><default>true</default></key>
  </schema>
  <schema id="org.cinnamon.desktop.background" path="/org/cinnamon/desktop/background/">
    <key name="picture-options" enum="org.gnome.desktop.GDesktopBackgroundStyle">
      <default>'zoom'</default></key>
    <key name="picture-uri" type="s">
      <default>'file:///usr/share/backgrounds/linuxmint/default_background.jpg'</default></key>
    <key name="primary-color" type="s"><default>'#000000'</default></key>
    <key name="secondary-color" type="s"><default>'#000000'</default></key>
    <key name="color-shading-type" enum="org.gnome.desktop.GDesktopBackgroundShading">
      <default>'solid'</default></key>
  </schema>
  <schema id="org.nemo.desktop" path="/org/nemo/desktop/">
    <key name="desktop-layout" type="s"><default>'true::false'</default></key>
  </schema>
  <schema id="org.mate.background" path="/org/mate/desktop/background/">
    <key name="draw-background" type="b"><default>true</default></key>
    <key name="show-desktop-icons" type="b"><default>true</default></key>
    <key name="picture-options" enum="org.gnome.desktop.GDesktopBackgroundStyle">
      <default>'zoom'</default></key>
    <key name="picture-filename" type="s">
      <default>'/usr/share/backgrounds/mate/desktop/Stripes.png'</default></key>
    <key name="primary-color" type="s"><default>'#58589191bcbc'</default></key>
    <key name="secondary-color" type="s"><default>'#3c3c8f8f2525'</default></key>
    <key name="color-shading-type" enum="org.gnome.desktop.GDesktopBackgroundShading">
      <default>'vertical'</default></key>
  </schema>
  <schema id="org.buddiesofbudgie.budgie-desktop-view"
          path="/org/buddiesofbudgie/budgie-desktop-view/">
    <key name="show" type="b"><default>true</default></key>
  </schema>
</schemalist>
)";

// Writes and compiles the schemas into `dir`; empty on success, else what failed.
inline std::string compile_desktop_schemas(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "zv-test-desktops.gschema.xml") << kDesktopSchemas;
    const auto r = run_command("glib-compile-schemas " + quote(dir) + " 2>&1");
    if (r.status != 0) return "glib-compile-schemas failed (Debian libglib2.0-bin): " + r.out;
    return {};
}

// A process reading GSettings from `schemas` and the keyfile under `config_home`.
inline EnvList gsettings_env(const std::filesystem::path& schemas,
                             const std::filesystem::path& config_home) {
    return {{"GSETTINGS_BACKEND", "keyfile"},
            {"GSETTINGS_SCHEMA_DIR", schemas.string()},
            {"XDG_CONFIG_HOME", config_home.string()}};
}
inline std::filesystem::path keyfile_of(const std::filesystem::path& config_home) {
    return config_home / "glib-2.0" / "settings" / "keyfile";
}

// The keyfile's settings as "group/key" -> value: what a reader sees, whatever empty groups or
// blank lines the file keeps.
inline std::map<std::string, std::string> keyfile_entries(const std::string& text) {
    std::map<std::string, std::string> out;
    std::string group, line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
        } else if (const auto eq = line.find('='); eq != std::string::npos) {
            out[group + "/" + line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

inline std::string env_prefix(const EnvList& env) {
    std::string cmd = "env";
    for (const auto& [name, value] : env) cmd += " " + name + "=" + quote(value);
    return cmd;
}
// `gsettings ARGS` in that environment; its output without the last line end.
inline CommandResult gsettings(const EnvList& env, const std::string& args) {
    auto r = run_command(env_prefix(env) + " gsettings " + args + " 2>&1");
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
}

// xfconf's daemon on the bus at `bus_address`, keeping its channels under `config_home`.
class Xfconfd {
public:
    static constexpr const char* kDaemon = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

    Xfconfd(std::string bus_address, std::filesystem::path config_home)
        : m_env{{"DBUS_SESSION_BUS_ADDRESS", std::move(bus_address)},
                {"XDG_CONFIG_HOME", config_home.string()}} {
        if (::access(kDaemon, X_OK) != 0) {
            m_error = "xfconfd is not installed (Debian package xfconf)";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            for (const auto& [name, value] : m_env) ::setenv(name.c_str(), value.c_str(), 1);
            ::setpgid(0, 0);
            ::execl(kDaemon, kDaemon, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Answering once it owns its name: up to a minute on a loaded machine.
        for (int i = 0; i < 600; ++i) {
            if (query("-l").status == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the daemon's start
        }
        m_error = "xfconfd did not answer on the private session bus";
    }
    ~Xfconfd() { end_child(m_pid); }
    Xfconfd(const Xfconfd&) = delete;
    Xfconfd& operator=(const Xfconfd&) = delete;

    bool ok() const { return m_pid > 0 && m_error.empty(); }
    const std::string& error() const { return m_error; }
    // `xfconf-query ARGS`; its output without the last line end.
    CommandResult query(const std::string& args) const {
        auto r = run_command(env_prefix(m_env) + " xfconf-query " + args + " 2>&1");
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r;
    }

private:
    EnvList m_env;
    pid_t m_pid = -1;
    std::string m_error;
};

}  // namespace zv::test
