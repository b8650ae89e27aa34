/*
 * Implements three dialog providers behind one interface: one that cancels, one that answers from
 * queues, and one that runs an external tool for each question. The tool provider builds an
 * argument vector, runs the process to its end, and reads the answer from the exit status and, for
 * files, from the lines written to its output. The scripted provider guards its answer queues and
 * its record of questions with one mutex, so both may be used from several threads.
 */
#include "shell/dialogs.h"

#include <fmt/format.h>

#include <cstdio>

#include "shell/process.h"

namespace zv::shell {

namespace {

// What one dialog may write back: a few thousand paths.
constexpr std::size_t kMaxDialogOutputBytes = 1024 * 1024;

// Empty lines are dropped and a last line without a line break is kept: "a\n\nb" gives "a" and
// "b". For the second break, start and end are both 2, so nothing is added and the search goes on
// at 3.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A filter named Images with "png" and "jpg" becomes "--file-filter=Images | *.png *.jpg".
void add_filters(std::vector<std::string>& args, const std::vector<FileFilter>& filters) {
    for (const auto& filter : filters) {
        std::string patterns;
        for (const auto& ext : filter.extensions) {
            if (!patterns.empty()) patterns += ' ';
            patterns += "*." + ext;
        }
        // A filter without extensions would match nothing, so it is not passed on.
        if (patterns.empty()) continue;
        args.push_back(fmt::format("--file-filter={} | {}", filter.name, patterns));
    }
}

}  // namespace

std::optional<std::vector<std::string>> NoDialogs::open(const FileDialogOptions&) {
    return std::nullopt;
}

std::optional<std::string> NoDialogs::save(const FileDialogOptions&) { return std::nullopt; }

bool NoDialogs::message(const MessageDialog& dialog) {
    std::fprintf(stderr, "%s: %s\n", dialog.title.c_str(), dialog.text.c_str());
    return false;
}

void ScriptedDialogs::answer_open(std::optional<std::vector<std::string>> paths) {
    std::lock_guard guard(m_lock);
    m_open.push_back(std::move(paths));
}

void ScriptedDialogs::answer_save(std::optional<std::string> path) {
    std::lock_guard guard(m_lock);
    m_save.push_back(std::move(path));
}

void ScriptedDialogs::answer_message(bool ok) {
    std::lock_guard guard(m_lock);
    m_message.push_back(ok);
}

// Returns a copy, so the caller can look through it while further questions are recorded.
std::vector<ScriptedDialogs::Question> ScriptedDialogs::questions() const {
    std::lock_guard guard(m_lock);
    return m_questions;
}

std::optional<std::vector<std::string>> ScriptedDialogs::open(const FileDialogOptions& options) {
    std::lock_guard guard(m_lock);
    m_questions.push_back({Question::Kind::Open, options, {}});
    // Two cases cancel here: no answer was scripted, or the next scripted answer is itself a
    // cancel. Only the second takes an entry off the queue, so that later questions get the
    // answers meant for them.
    if (m_open.empty() || !m_open.front()) {
        if (!m_open.empty()) m_open.pop_front();
        return std::nullopt;
    }
    std::vector<std::string> paths = std::move(*m_open.front());
    m_open.pop_front();
    return paths;
}

std::optional<std::string> ScriptedDialogs::save(const FileDialogOptions& options) {
    std::lock_guard guard(m_lock);
    m_questions.push_back({Question::Kind::Save, options, {}});
    if (m_save.empty()) return std::nullopt;
    // A scripted cancel needs no case of its own here, as the optional is returned just as it was
    // queued.
    auto answer = std::move(m_save.front());
    m_save.pop_front();
    return answer;
}

bool ScriptedDialogs::message(const MessageDialog& dialog) {
    std::lock_guard guard(m_lock);
    m_questions.push_back({Question::Kind::Message, {}, dialog});
    if (m_message.empty()) return false;
    const bool answer = m_message.front();
    m_message.pop_front();
    return answer;
}

// The separator is set to a line break because open() splits the output with split_lines. Choosing
// a folder overrides `multiple` and leaves out the filters. Each value is joined to its option
// with "=", so a title that begins with a dash is not taken for another option.
std::vector<std::string> ToolDialogs::open_args(const FileDialogOptions& options) const {
    std::vector<std::string> args{m_tool.string(), "--file-selection", "--separator=\n"};
    if (!options.title.empty()) args.push_back("--title=" + options.title);
    if (!options.default_path.empty()) args.push_back("--filename=" + options.default_path);
    if (options.directory) args.push_back("--directory");
    if (options.multiple && !options.directory) args.push_back("--multiple");
    if (!options.directory) add_filters(args, options.filters);
    return args;
}

// The `multiple` and `directory` fields are ignored here. The tool itself asks before an existing
// file is chosen, so save() returns a path without checking it.
std::vector<std::string> ToolDialogs::save_args(const FileDialogOptions& options) const {
    std::vector<std::string> args{m_tool.string(), "--file-selection", "--save",
                                  "--confirm-overwrite"};
    if (!options.title.empty()) args.push_back("--title=" + options.title);
    if (!options.default_path.empty()) args.push_back("--filename=" + options.default_path);
    add_filters(args, options.filters);
    return args;
}

// The level picks the kind of box only when Ok is the sole button; with two buttons the box is a
// question whatever the level. The labels are set so that the accepting button, Ok or Yes, is the
// one that ends the tool with status 0, which message() tests.
std::vector<std::string> ToolDialogs::message_args(const MessageDialog& dialog) const {
    std::vector<std::string> args{m_tool.string()};
    switch (dialog.buttons) {
        case MessageButtons::Ok:
            args.push_back(dialog.level == MessageLevel::Error     ? "--error"
                           : dialog.level == MessageLevel::Warning ? "--warning"
                                                                   : "--info");
            break;
        case MessageButtons::OkCancel:
            args.insert(args.end(), {"--question", "--ok-label=OK", "--cancel-label=Cancel"});
            break;
        case MessageButtons::YesNo:
            args.insert(args.end(), {"--question", "--ok-label=Yes", "--cancel-label=No"});
            break;
    }
    if (!dialog.title.empty()) args.push_back("--title=" + dialog.title);
    // Shows the text literally, so characters such as "<" and "&" are not parsed as markup.
    args.push_back("--no-markup");
    args.push_back("--text=" + dialog.text);
    return args;
}

std::optional<std::vector<std::string>> ToolDialogs::open(const FileDialogOptions& options) {
    auto result = run_process(open_args(options), kMaxDialogOutputBytes);
    // A process that gave no result and one with a nonzero status, as after a cancel, both count
    // as cancelled.
    if (!result || result->status != 0) return std::nullopt;
    auto paths = split_lines(result->out);
    if (paths.empty()) return std::nullopt;
    return paths;
}

std::optional<std::string> ToolDialogs::save(const FileDialogOptions& options) {
    auto result = run_process(save_args(options), kMaxDialogOutputBytes);
    if (!result || result->status != 0) return std::nullopt;
    auto lines = split_lines(result->out);
    if (lines.empty()) return std::nullopt;
    return lines.front();
}

bool ToolDialogs::message(const MessageDialog& dialog) {
    auto result = run_process(message_args(dialog), kMaxDialogOutputBytes);
    return result && result->status == 0;
}

// The tool is looked for once, when the provider is made, and not at all without a display, where
// it could not open a box.
std::shared_ptr<DialogProvider> make_desktop_dialogs(bool display_present) {
    if (display_present) {
        if (auto tool = find_executable("zenity")) return std::make_shared<ToolDialogs>(*tool);
    }
    return std::make_shared<NoDialogs>();
}

}  // namespace zv::shell
