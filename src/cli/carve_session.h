// The carving-only mode of scan and recover (--mode carve): every sector of
// the source is searched for known file headers, with no file-system
// analysis, for media whose file system is beyond repair.
#pragma once

#include <memory>

#include "device/source_spec.h"
#include "engine/file_recovery_parse.h"

namespace aq::cli {

// Opens the signature engine on the whole source (an image, a partition of
// an image, or a drive range) in a fresh scan-log folder and carves it.
// Returns 0 with the engine (stopped set when the user pressed Ctrl-C), or
// an exit code after reporting why.
int OpenAndCarve(const SourceSpec& src, std::unique_ptr<IFileRecoveryParse>& engine, bool& stopped);

}  // namespace aq::cli
