// The record of a rescue copy: which byte areas of the copied range are
// rescued, not yet tried, or failed at which stage. Kept beside the image as
// OUT.map in the mapfile format of GNU ddrescue, so that its ddrescuelog and
// the other tools that read that format read ours, and so that a copy that
// was stopped, killed or cut off by a power loss continues where the last
// saved map says. The map is also read back by scans of the image: an area
// that is not rescued holds zeros there, not the medium's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace aq {

// State of an area (the characters of the mapfile).
enum class RescueStatus : char {
  kNonTried = '?',    // not read yet
  kNonTrimmed = '*',  // a large read failed somewhere in it; its edges not yet read sector by sector
  kNonScraped = '/',  // trimmed; its inside not yet read sector by sector
  kBadSector = '-',   // sectors that failed when read one by one
  kFinished = '+',    // rescued: the image holds the medium's bytes
};

// What the copy was doing when the map was saved (the status line).
enum class RescuePhase : char {
  kCopying = '?',
  kTrimming = '*',
  kScraping = '/',
  kRetrying = '-',
  kFilling = 'F',     // only in maps of other tools; read as copying
  kGenerating = 'G',  // the same
  kFinished = '+',
};

struct RescueArea {
  uint64_t pos = 0;
  uint64_t size = 0;
  RescueStatus status = RescueStatus::kNonTried;
  bool operator==(const RescueArea&) const = default;
};

// Limits on a map read from a file: a map is as hostile as any other input.
inline constexpr size_t kMaxRescueMapLineBytes = 1024;
inline constexpr size_t kMaxRescueMapAreas = size_t{1} << 22;
inline constexpr uint64_t kMaxRescueMapFileBytes = uint64_t{256} << 20;

// Areas covering [0, size) with no gap and no overlap, neighbours of the same
// status merged; where the copy was (position, phase, pass).
class RescueMap {
 public:
  RescueMap() = default;
  // One area of size bytes, not tried.
  explicit RescueMap(uint64_t size);

  uint64_t size() const { return size_; }
  // Sets [pos, pos + size) to status; the part beyond the map's end is ignored.
  void Mark(uint64_t pos, uint64_t size, RescueStatus status);
  // The area holding pos (pos < size()).
  RescueArea AreaAt(uint64_t pos) const;
  // The first area of status that ends after pos; false when there is none.
  bool NextArea(uint64_t pos, RescueStatus status, RescueArea& out) const;
  std::vector<RescueArea> Areas() const;
  size_t AreaCount() const { return areas_.size(); }

  uint64_t BytesWith(RescueStatus status) const;
  // Runs of failed areas ('*', '/', '-' side by side count as one).
  size_t FailedRuns() const;
  uint64_t FailedBytes() const;

  uint64_t currentPos = 0;
  RescuePhase currentPhase = RescuePhase::kCopying;
  int currentPass = 1;

 private:
  // Splits the area holding pos so that one starts there (pos < size_).
  void SplitAt(uint64_t pos);
  void MergeAround(uint64_t pos);

  uint64_t size_ = 0;
  struct Span {
    uint64_t size;
    RescueStatus status;
  };
  std::map<uint64_t, Span> areas_;  // by position
  uint64_t bytes_[5] = {};          // by status, see StatusIndex
};

// Reads a map from text; false with the reason (naming the line) when it is
// not one: lines too long or too many, numbers that overflow, areas out of
// order, overlapping, with gaps, of size 0, or not starting at 0, unknown
// status characters. Comments ('#' at a line's start or after a blank) are
// ignored; the status line's pass may be missing (older maps). At most
// maxAreas areas, and as many lines and a few thousand more.
[[nodiscard]] bool ParseRescueMap(const std::string& text, RescueMap& out, std::string& reason,
                                  size_t maxAreas = kMaxRescueMapAreas);

// The map as text: heading comments (the lines given, then the phase in
// words), the status line and one line per area, in hexadecimal.
std::string FormatRescueMap(const RescueMap& map, const std::vector<std::string>& comments = {});

// Replaces the file at path with the map, atomically and durably (the file
// is written beside it, flushed, renamed over it, and the folder flushed).
[[nodiscard]] int SaveRescueMapAtomically(const std::filesystem::path& path, const RescueMap& map,
                                          const std::vector<std::string>& comments = {});

// Reads and parses the map file at path (at most kMaxRescueMapFileBytes).
// 0 and the map; 2 when there is none; 13 (invalid data) with the reason when
// it does not parse; another error when it cannot be read.
[[nodiscard]] int LoadRescueMap(const std::filesystem::path& path, RescueMap& out, std::string& reason);

// Where the map of an image lives: OUT.img -> OUT.img.map.
std::filesystem::path RescueMapPathOf(const std::filesystem::path& image);

}  // namespace aq
