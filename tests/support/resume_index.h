// A resume index over the test program's private data home (see DataHome),
// loaded as the command line loads its own: each test that scans makes one
// and hands it to its engines, which keep it for as long as they live.
#pragma once

#include "engine/scan_resume_index.h"
#include "platform/user_folders.h"

namespace aq::test {

class ResumeIndex : public ScanResumeIndex {
 public:
  ResumeIndex() : ScanResumeIndex(ScanLogRoot()) { (void)Load(); }  // a missing index is an empty one
};

}  // namespace aq::test
