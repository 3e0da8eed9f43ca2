#include "platform/companion.h"

#include <system_error>

namespace sorvel {

namespace {

constexpr const char* unit_name = "sorvel-server.service";

/// `path` as one shell word: as it is when it holds only plain characters,
/// else in single quotes.
std::string shell_word(const std::string& path) {
    bool plain = !path.empty();
    for (char c : path) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                        c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
        plain = plain && ok;
    }
    if (plain) return path;
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

CompanionSetup companion_setup_in(const std::vector<std::filesystem::path>& unit_dirs,
                                  const std::filesystem::path& program_dir) {
    std::error_code ec;
    for (const auto& dir : unit_dirs)
        if (std::filesystem::exists(dir / unit_name, ec)) return {true, "sudo systemctl enable --now sorvel-server"};
    // Beside this program; installed, the desktop program is
    // libexec/sorvel/sorvel and the service bin/sorvel-server; built, they are
    // build/src/libexec/sorvel/sorvel and build/server/sorvel-server.
    for (const auto& candidate : {program_dir / "sorvel-server", program_dir / "../../bin/sorvel-server",
                                  program_dir / "../../../server/sorvel-server"}) {
        if (std::filesystem::is_regular_file(candidate, ec))
            return {false, shell_word(std::filesystem::weakly_canonical(candidate, ec).string())};
    }
    return {false, "sorvel-server"};
}

CompanionSetup companion_setup() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return companion_setup_in({"/etc/systemd/system", "/usr/local/lib/systemd/system", "/usr/lib/systemd/system",
                               "/lib/systemd/system"},
                              ec ? std::filesystem::path() : self.parent_path());
}

}  // namespace sorvel
