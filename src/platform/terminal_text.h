// Text read from a medium, made fit for a terminal: a file name may hold
// control characters, and printed raw they are commands to the terminal
// (colours, cursor moves, a changed window title).
#pragma once

#include <string>
#include <string_view>

namespace aq {

// Appends text to out with every control character (C0, DEL and the C1
// range U+0080-U+009F, which some terminals also obey) written as a visible
// escape: "\x1b" for a byte below 0x20 or DEL, "\u009b" for a C1 character.
// Bytes that are not UTF-8 are written as "\xNN" too. Everything else is
// copied as it stands.
void AppendForTerminal(std::string& out, std::string_view text);

}  // namespace aq
