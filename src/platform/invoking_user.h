// The desktop program runs with administrator rights when it was started
// through pkexec (or sudo) to read raw disks. What it writes for the person
// (recovered files, their folders, disk images) then belongs to that
// person, not to root: otherwise they could not rename, move or delete their
// own recovered photos.
#pragma once

#include <filesystem>

namespace aq {

// Gives path (a file or folder, never followed through a link) to the user
// who started the program through pkexec or sudo, when it runs as root for
// them; does nothing otherwise. 0, or the error of the change.
[[nodiscard]] int HandToInvokingUser(const std::filesystem::path& path);

}  // namespace aq
