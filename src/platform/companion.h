#pragma once
// How the companion service runs on this machine: as the installed package's
// system service, or as a program started by hand (from the source folder,
// or installed without the unit), and the command a person types to start it.
#include <filesystem>
#include <string>
#include <vector>

namespace sorvel {

struct CompanionSetup {
    bool system_unit = false;  ///< sorvel-server.service is installed for systemd
    std::string start;         ///< the command that starts the service here, ready to paste into a shell
};

/// The setup of this machine: the unit in systemd's system unit folders, else
/// the sorvel-server program next to this one (or in the build tree beside it).
CompanionSetup companion_setup();

/// The same, with the unit folders and this program's folder given.
CompanionSetup companion_setup_in(const std::vector<std::filesystem::path>& unit_dirs,
                                  const std::filesystem::path& program_dir);

}  // namespace sorvel
