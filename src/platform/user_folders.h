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

}  // namespace aq
