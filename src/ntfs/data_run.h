// Run lists of non-resident attributes: where on the volume the clusters of
// an attribute lie.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/byte_view.h"

namespace aq {

struct Attribute;

// One decoded run-list entry. offsetClusters is relative to the previous
// run's start (the first run's to cluster 0), so a run's start cluster is the
// sum of the offsets up to and including its own. A sparse run (no offset
// field) is a hole: its clusters read as zeros and its offset is 0, so it does
// not move the running position.
struct DataRun {
  uint64_t lengthClusters = 0;
  int64_t offsetClusters = 0;
  bool sparse = false;

  bool operator==(const DataRun&) const = default;
};

// Appends the runs of the mapping pairs at runListOffset of the attribute's
// bytes. Decoding stops at a 0 header byte, at the attribute's end, at a
// field size above 7, at a length field of 0 bytes or a length of 0, and at a
// pair cut off by the attribute's end.
// Returns false when it stopped at malformed bytes rather than at the 0
// terminator; the runs before the fault are kept.
bool DecodeRunList(ByteView attribute, uint16_t runListOffset, std::vector<DataRun>& out);
bool DecodeRunList(const Attribute& attr, std::vector<DataRun>& out);

// Appends the runs of a later extent of the same attribute. Each extent's
// mapping pairs start again from cluster 0, so the first real run of the
// extent is rebased onto the running position of the list. false (nothing
// appended) when the positions overflow.
bool AppendExtentRuns(std::vector<DataRun>& list, const std::vector<DataRun>& extent);

// A run placed on the volume: clusters [lcn, lcn + length) hold virtual
// clusters [vcn, vcn + length) of the attribute; lcn is 0 for a hole.
struct RunExtent {
  uint64_t vcn = 0;
  uint64_t lcn = 0;
  uint64_t length = 0;
  bool sparse = false;
};

// Places the runs on a volume of volumeClusters clusters. A run that starts
// before cluster 0 or reaches past the volume, or positions that overflow, end
// the placement with 87; the extents before it are kept in out.
[[nodiscard]] int ResolveRuns(const std::vector<DataRun>& runs, uint64_t volumeClusters, std::vector<RunExtent>& out);

}  // namespace aq
