// Per-user folders (XDG): where scan logs and the resume index live.
#pragma once

#include <filesystem>

namespace aq {

// $XDG_DATA_HOME, or ~/.local/share when unset or not absolute.
std::filesystem::path UserDataHome();
// <data home>/Ashlock Quarrendel Pro
std::filesystem::path UserProductFolder();
// <data home>/Ashlock Quarrendel Pro/ScanLog
std::filesystem::path ScanLogRoot();
// $XDG_CONFIG_HOME/quarrendel (default ~/.config/quarrendel)
std::filesystem::path UserConfigFolder();
// $XDG_RUNTIME_DIR when it is an absolute folder, else the temporary folder.
std::filesystem::path UserRuntimeFolder();
// The folder of the running program (empty when it cannot be told).
std::filesystem::path ProgramFolder();

}  // namespace aq
