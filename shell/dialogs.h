#pragma once
// Dialogs: choosing files to open, a file to save and a folder, and message boxes. The provider is
// chosen when the shell is built: GTK's dialogs with the window engine, a scripted one in tests,
// and otherwise one that cancels every question.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zv::shell {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "png"
    bool operator==(const FileFilter&) const = default;
};

struct FileDialogOptions {
    std::string title;
    std::string default_path;  // a folder, or a file name to suggest
    std::vector<FileFilter> filters;
    bool multiple = false;   // open: more than one file
    bool directory = false;  // open: a folder instead of files
    bool operator==(const FileDialogOptions&) const = default;
};

enum class MessageLevel { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
    std::string title;
    std::string text;
    MessageLevel level = MessageLevel::Info;
    MessageButtons buttons = MessageButtons::Ok;
    bool operator==(const MessageDialog&) const = default;
};

class DialogProvider {
public:
    virtual ~DialogProvider() = default;
    // The chosen files or folder; none when cancelled.
    virtual std::optional<std::vector<std::string>> open(const FileDialogOptions& options) = 0;
    // The chosen path; none when cancelled.
    virtual std::optional<std::string> save(const FileDialogOptions& options) = 0;
    // True for Ok or Yes; false for Cancel, No or a closed box.
    virtual bool message(const MessageDialog& dialog) = 0;
};

// Cancels every file dialog; a message box is written to the error output and answered false.
class NoDialogs final : public DialogProvider {
public:
    std::optional<std::vector<std::string>> open(const FileDialogOptions&) override;
    std::optional<std::string> save(const FileDialogOptions&) override;
    bool message(const MessageDialog& dialog) override;
};

// Answers from a script, in order, and records every question asked. An unscripted question is
// cancelled (false for a message box).
class ScriptedDialogs final : public DialogProvider {
public:
    struct Question {
        enum class Kind { Open, Save, Message };
        Kind kind = Kind::Open;
        FileDialogOptions file;
        MessageDialog box;
    };

    void answer_open(std::optional<std::vector<std::string>> paths);
    void answer_save(std::optional<std::string> path);
    void answer_message(bool ok);
    std::vector<Question> questions() const;

    std::optional<std::vector<std::string>> open(const FileDialogOptions& options) override;
    std::optional<std::string> save(const FileDialogOptions& options) override;
    bool message(const MessageDialog& dialog) override;

private:
    mutable std::mutex m_lock;
    std::deque<std::optional<std::vector<std::string>>> m_open;
    std::deque<std::optional<std::string>> m_save;
    std::deque<bool> m_message;
    std::vector<Question> m_questions;
};

// The desktop's dialog tool (zenity), started once per question.
class ToolDialogs final : public DialogProvider {
public:
    explicit ToolDialogs(std::filesystem::path tool) : m_tool(std::move(tool)) {}

    std::optional<std::vector<std::string>> open(const FileDialogOptions& options) override;
    std::optional<std::string> save(const FileDialogOptions& options) override;
    bool message(const MessageDialog& dialog) override;

    // The tool's argument vectors, program first.
    std::vector<std::string> open_args(const FileDialogOptions& options) const;
    std::vector<std::string> save_args(const FileDialogOptions& options) const;
    std::vector<std::string> message_args(const MessageDialog& dialog) const;

private:
    std::filesystem::path m_tool;
};

// The desktop's dialogs when a display and the tool are there, else NoDialogs.
std::shared_ptr<DialogProvider> make_desktop_dialogs(bool display_present);

class WebKitEngine;
// GTK's dialogs on the window engine's main thread: files and folders through
// GtkFileChooserNative (the desktop portal's chooser where there is one), message boxes through
// GtkMessageDialog. Asked from another thread, the question waits for the main thread's answer.
std::shared_ptr<DialogProvider> make_gtk_dialogs(std::shared_ptr<WebKitEngine> engine);

}  // namespace zv::shell
