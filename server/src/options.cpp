/*
 * Turns command-line arguments into Options through the table of settings: each flag is looked up
 * there, and the kind of its row decides how the text is checked and which store function takes
 * it. Parsing starts from the caller's base, so a flag replaces what the base holds and the last
 * of several repeats wins. The usage text is built from the same table, with defaults read from a
 * fresh Options. The default data folder is worked out separately, from the environment.
 */
#include "options.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <variant>

#include "settings.h"

namespace sorvel::server {

namespace {

// The number must fill the whole text: for "80x" from_chars stops at the x, end falls short and
// the result is nullopt. Empty text, a leading space or plus sign, and values too big for long
// fail as well.
std::optional<long> parse_number(const std::string& text, long min, long max) {
    long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

// Checks the text given to the row's flag by the row's rule and stores it.
Status set_from_flag(const Setting& setting, Options& options, const std::string& text) {
    const std::string flag(setting.flag);
    switch (setting.kind) {
        case ValueKind::text:
        case ValueKind::url:
            if (text.empty()) return err(flag + " must not be empty");
            if (setting.kind == ValueKind::url && !is_http_url(text))
                return err(flag + ": expected an http:// or https:// URL: " + text);
            store_text(setting, options, text);
            return ok_status();
        case ValueKind::integer: {
            auto number = parse_number(text, setting.min, setting.max);
            if (!number) return err(flag + ": " + std::string(setting.flag_error) + ": " + text);
            store_integer(setting, options, *number);
            return ok_status();
        }
        case ValueKind::choice:
            // The row names its two accepted words. Anything else is refused here, so below this
            // check a text that differs from yes can only be no.
            if (text != setting.yes && text != setting.no)
                return err(flag + ": expected " + std::string(setting.yes) + " or " + std::string(setting.no) + ": " +
                           text);
            store_flag(setting, options, text == setting.yes);
            return ok_status();
        case ValueKind::presence:
        case ValueKind::file_path: break;  // no value (parse_options)
    }
    return ok_status();
}

// The default of `setting` as the usage shows it.
std::string default_text(const Setting& setting) {
    // A fresh Options, so the usage shows the built-in defaults even when a settings file changes
    // them.
    const Options defaults;
    // The target is a pointer to a member of Options, and its type picks the formatting. A row
    // without a target holds monostate and yields empty text; the last branch prints the numeric
    // members.
    return std::visit(
        [&](auto member) -> std::string {
            using Member = decltype(member);
            if constexpr (std::is_same_v<Member, std::monostate>) return "";
            else if constexpr (std::is_same_v<Member, std::string Options::*>) return defaults.*member;
            else if constexpr (std::is_same_v<Member, bool Options::*>)
                return std::string(defaults.*member ? setting.yes : setting.no);
            else return std::to_string(defaults.*member);
        },
        setting.target);
}

}  // namespace

std::string usage_text() {
    // Descriptions start in this column; a longer flag puts its description on the next line.
    constexpr std::size_t column = 23;
    std::string text = "usage: sorvel-server [options]\n";
    for (const Setting& setting : settings()) {
        std::string head = "  " + std::string(setting.flag);
        if (!setting.metavar.empty()) head += " " + std::string(setting.metavar);
        std::string usage(setting.usage);
        if (auto at = usage.find("{}"); at != std::string::npos) usage.replace(at, 2, default_text(setting));
        text += head;
        // At least two spaces separate flag and description: a head of 21 characters still fits
        // before column 23, one of 22 moves the description to the next line.
        if (head.size() + 2 > column) text += "\n" + std::string(column, ' ');
        else text += std::string(column - head.size(), ' ');
        for (char c : usage) text += c == '\n' ? "\n" + std::string(column, ' ') : std::string(1, c);
        text += "\n";
    }
    return text + "  --help, --version\n"
                  "Port 0 picks a free port. SORVEL_APP_API_KEY overrides the built-in application key.\n";
}

Result<std::string> default_data_dir() {
    // Started by systemd with StateDirectory=, the service's own folder (the
    // first one when the unit names several, which systemd joins with ':').
    const char* state = std::getenv("STATE_DIRECTORY");
    // A value that is not an absolute path is passed over here and in the two fallbacks below.
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a"; without a colon, find returns npos and substr
    // keeps the whole text.
    if (state && state[0] == '/') {
        std::string dir(state);
        return dir.substr(0, dir.find(':'));
    }
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/sorvel-server";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/share/sorvel-server";
    return err("neither STATE_DIRECTORY, XDG_DATA_HOME nor HOME is set; pass --data-dir");
}

Result<Options> parse_options(const std::vector<std::string>& args, Options base) {
    Options options = std::move(base);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::optional<std::string> inline_value;
        // Splits at the first '=', so a value may itself contain that sign, as a URL query does.
        // "--flag=" yields an empty value that still counts as given, and the next argument is not
        // consumed.
        if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = flag.substr(eq + 1);
            flag.resize(eq);
        }
        if (flag == "--help" || flag == "-h") { options.show_help = true; continue; }
        if (flag == "--version") { options.show_version = true; continue; }
        const Setting* setting = find_flag(flag);
        if (!setting) return err("unknown option: " + args[i]);
        if (setting->kind == ValueKind::presence) {
            store_flag(*setting, options, true);
            continue;
        }
        // The separate path argument is stepped over too, or the next round would take it for an
        // unknown option.
        if (setting->kind == ValueKind::file_path) {  // read before the flags, by config_file_path
            if (!inline_value) ++i;
            continue;
        }

        std::string text;
        if (inline_value) text = *inline_value;
        else if (i + 1 >= args.size()) return err(flag + " needs a value");
        else text = args[++i];
        if (auto status = set_from_flag(*setting, options, text); !status) return err(status.error());
    }
    return options;
}

}  // namespace sorvel::server
