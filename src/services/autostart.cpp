/*
 * Turns starting at login on and off by writing or removing one desktop entry in the user's
 * configuration folder. set_autostart gathers the entry path, the running program and the state
 * folder, and hands them to set_autostart_at, which does the file work on whatever paths it is
 * given. On enabling, the program path goes first through program_for_entry, which swaps a path
 * holding "%" for a symbolic link, and then through autostart_entry_text, which refuses what the
 * entry cannot carry. No state is kept in memory: autostart_status looks at the file system each
 * time.
 */
#include "services/autostart.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/settings.h"
#include "util/env.h"
#include "util/utf8.h"

namespace sorvel {

namespace {

// Escapes of a desktop entry's string values: a backslash starts an escape.
std::string escape_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    return out;
}

// The program path as the Exec key's single argument: quoted when it holds
// anything beyond plain path characters, with the characters the quoting
// reserves escaped. It holds no "%" (see program_for_entry).
std::string exec_argument(const std::string& path) {
    bool plain = true;
    // strchr also matches the NUL that ends its list, so the c != 0 test keeps a NUL byte from
    // counting as plain.
    for (unsigned char c : path)
        if (!(std::isalnum(c) || (c != 0 && std::strchr("/._+-", c)))) plain = false;
    if (plain) return path;
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    // Two layers of escapes, in this order: the loop escapes for the quoting, then escape_value
    // doubles the backslashes for the file. A "$" in the path is "\$" after the loop and "\\$" in
    // the entry; a path with just a space gains only the quotes.
    return escape_value(quoted + "\"");
}

// Call it right after the failed call, since a later library call may overwrite errno.
Error errno_error(const std::string& what) { return err(what + ": " + std::strerror(errno)); }

}  // namespace

std::optional<std::filesystem::path> autostart_entry_path() {
    auto base = xdg_config_home();
    if (!base) return std::nullopt;
    return *base / "autostart" / "sorvel.desktop";
}

Result<std::filesystem::path> running_program() {
    // Started through the `sorvel` command, which names itself here.
    const std::string launcher = env_or("SORVEL_LAUNCHER", "");
    // A relative value is passed over, because autostart_entry_text accepts absolute paths only.
    if (!launcher.empty() && std::filesystem::path(launcher).is_absolute()) return std::filesystem::path(launcher);
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err("cannot find the running program: " + ec.message());
    // A program replaced while it runs (a package upgrade) reads "PATH (deleted)".
    std::string text = exe.string();
    const std::string deleted = " (deleted)";
    // "/opt/sorvel (deleted)" becomes "/opt/sorvel", the path where the replacement now lies.
    if (text.size() > deleted.size() && text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return std::filesystem::path(text);
}

Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
    const std::string path = program.string();
    if (!program.is_absolute()) return err("the program path is not absolute: " + path);
    if (!utf8::is_valid(path)) return err("the program path is not UTF-8");
    // A line break in the path would end the Exec line and let the rest be read as another key.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return err("the program path holds a control character");
    if (path.find('%') != std::string::npos) return err("the program path holds \"%\": " + path);
    // TryExec is a plain string value, not a command line, so it gets the value escapes but not
    // the quoting of Exec.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Sorvel\n"
           "GenericName=Dictation\n"
           "Comment=Hold Alt, speak, release: the words are typed where you work\n"
           "Exec=" + exec_argument(path) + "\n"
           "TryExec=" + escape_value(path) + "\n"
           "Icon=sorvel\n"
           "Terminal=false\n"
           "Categories=Utility;Accessibility;\n"
           "StartupNotify=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled(const std::filesystem::path& entry) {
    std::error_code ec;
    // symlink_status does not follow links, and a missing entry gives another type than regular,
    // hence false.
    return std::filesystem::symlink_status(entry, ec).type() == std::filesystem::file_type::regular;
}

Result<std::filesystem::path> program_for_entry(const std::filesystem::path& program,
                                                const std::optional<std::filesystem::path>& link_folder) {
    // The usual case: no link is made and link_folder may be empty.
    if (program.string().find('%') == std::string::npos) return program;
    if (!link_folder) return err("the program path holds \"%\" and there is no state folder for a link to it");
    const std::filesystem::path link = *link_folder / k_program_link_name;
    if (link.string().find('%') != std::string::npos)
        return err("the program path and the state folder both hold \"%\": " + link.string());
    // Made beside it and renamed over it: a link there already is replaced.
    const std::filesystem::path made = *link_folder / (std::string(k_program_link_name) + ".new");
    ::unlink(made.c_str());
    // symlink fails on a name that exists, which is why a leftover ".new" is unlinked first.
    if (::symlink(program.c_str(), made.c_str()) != 0) return errno_error("cannot make " + made.string());
    if (::rename(made.c_str(), link.c_str()) != 0) {
        // The error is built before the clean-up, as unlink may change errno.
        Error failed = errno_error("cannot make " + link.string());
        ::unlink(made.c_str());
        return failed;
    }
    return link;
}

Status set_autostart_at(const std::filesystem::path& entry, bool enabled, const std::filesystem::path& program,
                        const std::optional<std::filesystem::path>& link_folder) {
    if (!enabled) {
        // An entry that is already gone counts as removed, so disabling twice succeeds.
        if (unlink(entry.c_str()) != 0 && errno != ENOENT) return errno_error("cannot remove " + entry.string());
        std::error_code ec;
        // Only a symbolic link is removed, so a regular file of that name stays. A failure here is
        // not reported, since the entry that mattered is already gone.
        if (link_folder && std::filesystem::is_symlink(*link_folder / k_program_link_name, ec))
            std::filesystem::remove(*link_folder / k_program_link_name, ec);
        return ok_status();
    }
    // The link is made before the entry is written, so a failure to make it leaves the entry as it
    // was.
    auto target = program_for_entry(program, link_folder);
    if (!target) return Error{target.error()};
    auto text = autostart_entry_text(*target);
    if (!text) return Error{text.error()};
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return err("cannot create " + entry.parent_path().string() + ": " + ec.message());
    // A directory (or anything else that is not a file or a link) in the
    // entry's place is the user's, not ours to replace.
    auto type = std::filesystem::symlink_status(entry, ec).type();
    if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular &&
        type != std::filesystem::file_type::symlink)
        return err("cannot write " + entry.string() + ": something else is in its place");
    if (!write_file_atomically(entry, *text)) return errno_error("cannot write " + entry.string());
    return ok_status();
}

bool autostart_status() {
    auto entry = autostart_entry_path();
    return entry && autostart_enabled(*entry);
}

Status set_autostart(bool enabled) {
    auto entry = autostart_entry_path();
    if (!entry) return err("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
    auto program = running_program();
    if (!program) return Error{program.error()};
    return set_autostart_at(*entry, enabled, *program, ensure_state_dir());
}

}  // namespace sorvel
