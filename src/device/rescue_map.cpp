/*
 * Keeps the rescue map as an ordered set of adjoining areas keyed by their start, each with one
 * status, plus a per-status byte total that every change keeps in step. Mark splits areas at the
 * edges of the new range, drops what lies inside, inserts one area and merges it with neighbours
 * of the same status. ParseRescueMap reads a status line, then areas that must tile the range from
 * 0 with no gap or overlap, and rebuilds the map through Mark. FormatRescueMap writes the same
 * layout back, and saving goes through a temporary file handed to ReplaceFileDurably.
 */
#include "device/rescue_map.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_lock.h"

namespace aq {
namespace {

// The slot of bytes_ that holds a status's total; a value outside the switch falls to the
// non-tried slot.
int StatusIndex(RescueStatus s) {
  switch (s) {
    case RescueStatus::kNonTried: return 0;
    case RescueStatus::kNonTrimmed: return 1;
    case RescueStatus::kNonScraped: return 2;
    case RescueStatus::kBadSector: return 3;
    case RescueStatus::kFinished: return 4;
  }
  return 0;
}

// The statuses counted by FailedBytes and FailedRuns: read and failed, but not yet rescued.
bool IsFailed(RescueStatus s) {
  return s == RescueStatus::kNonTrimmed || s == RescueStatus::kNonScraped || s == RescueStatus::kBadSector;
}

// The status characters of an area line; any other character makes the line invalid.
bool StatusOfChar(char c, RescueStatus& out) {
  switch (c) {
    case '?': out = RescueStatus::kNonTried; return true;
    case '*': out = RescueStatus::kNonTrimmed; return true;
    case '/': out = RescueStatus::kNonScraped; return true;
    case '-': out = RescueStatus::kBadSector; return true;
    case '+': out = RescueStatus::kFinished; return true;
  }
  return false;
}

// The phase characters of the status line; it accepts 'F' and 'G' besides the area characters.
bool PhaseOfChar(char c, RescuePhase& out) {
  switch (c) {
    case '?': out = RescuePhase::kCopying; return true;
    case '*': out = RescuePhase::kTrimming; return true;
    case '/': out = RescuePhase::kScraping; return true;
    case '-': out = RescuePhase::kRetrying; return true;
    case 'F': out = RescuePhase::kFilling; return true;
    case 'G': out = RescuePhase::kGenerating; return true;
    case '+': out = RescuePhase::kFinished; return true;
  }
  return false;
}

// An integer written as C++ writes constants: 0x hexadecimal, a leading 0
// octal, otherwise decimal. False on anything else and on overflow.
bool ParseNumber(const std::string& t, uint64_t& out) {
  out = 0;
  size_t i = 0;
  unsigned base = 10;
  // "0x" alone has size 2, so it takes the octal branch with i = 1, and the 'x' is then rejected
  // as a digit; "0" alone is read as decimal 0.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    i = 1;
  }
  // An empty word is refused here.
  if (i >= t.size()) return false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // A digit valid in hex but too large for the base is refused, e.g. "08" or "1a".
    if (d >= base) return false;
    // out * base + d fits in 64 bits exactly when out <= (UINT64_MAX - d) / base, so overflow is
    // caught before the multiplication.
    if (out > (UINT64_MAX - d) / base) return false;
    out = out * base + d;
  }
  return true;
}

// The words of a line before its comment.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool afterBlank = true;
  for (char c : line) {
    // '#' starts a comment only at the start of a word: "a#b" stays one word.
    if (c == '#' && afterBlank) break;
    // '\r' counts as a blank, so lines ending in CRLF parse like LF lines.
    if (c == ' ' || c == '\t' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      afterBlank = true;
    } else {
      word += c;
      afterBlank = false;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Filling and generating are reported with the copying text.
const char* PhaseWords(const RescueMap& map) {
  switch (map.currentPhase) {
    case RescuePhase::kCopying:
    case RescuePhase::kFilling:
    case RescuePhase::kGenerating: return "Copying non-tried blocks...";
    case RescuePhase::kTrimming: return "Trimming failed blocks...";
    case RescuePhase::kScraping: return "Scraping failed blocks...";
    case RescuePhase::kRetrying: return "Retrying bad sectors...";
    case RescuePhase::kFinished: return "Finished";
  }
  return "";
}

}  // namespace

// A map of size 0 has no areas at all; any other starts as one non-tried area covering everything.
RescueMap::RescueMap(uint64_t size) : size_(size) {
  if (size_ == 0) return;
  areas_.emplace(0, Span{size_, RescueStatus::kNonTried});
  bytes_[StatusIndex(RescueStatus::kNonTried)] = size_;
}

// Needs an area at or before pos (pos < size_), or std::prev is invalid. Splitting [0, 100) at 40
// gives [0, 40) and [40, 100) with the same status.
void RescueMap::SplitAt(uint64_t pos) {
  auto it = std::prev(areas_.upper_bound(pos));
  if (it->first == pos) return;
  const uint64_t rest = it->first + it->second.size - pos;
  it->second.size = pos - it->first;
  areas_.emplace_hint(std::next(it), pos, Span{rest, it->second.status});
}

// Does nothing when no area starts at pos; otherwise absorbs the next area and then folds into the
// previous one when their statuses match.
void RescueMap::MergeAround(uint64_t pos) {
  auto it = areas_.find(pos);
  if (it == areas_.end()) return;
  auto next = std::next(it);
  if (next != areas_.end() && next->second.status == it->second.status) {
    it->second.size += next->second.size;
    areas_.erase(next);
  }
  if (it != areas_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.status == it->second.status) {
      prev->second.size += it->second.size;
      areas_.erase(it);
    }
  }
}

// The range is clipped to the map: pos 90, size 20 on a map of 100 marks [90, 100). Past the end
// or of size 0 nothing changes.
void RescueMap::Mark(uint64_t pos, uint64_t size, RescueStatus status) {
  if (pos >= size_ || size == 0) return;
  const uint64_t end = pos + std::min(size, size_ - pos);
  SplitAt(pos);
  // At end == size_ no area can start there, so there is nothing to split.
  if (end < size_) SplitAt(end);
  auto it = areas_.find(pos);
  while (it != areas_.end() && it->first < end) {
    bytes_[StatusIndex(it->second.status)] -= it->second.size;
    it = areas_.erase(it);
  }
  areas_.emplace(pos, Span{end - pos, status});
  bytes_[StatusIndex(status)] += end - pos;
  // When end == size_ there is no area at end, so pos is merged; the second call then finds
  // nothing more to join.
  MergeAround(end < size_ ? end : pos);
  MergeAround(pos);
}

// Past the end it returns an empty finished area at size_ instead of failing.
RescueArea RescueMap::AreaAt(uint64_t pos) const {
  if (pos >= size_) return RescueArea{size_, 0, RescueStatus::kFinished};
  auto it = std::prev(areas_.upper_bound(pos));
  return RescueArea{it->first, it->second.size, it->second.status};
}

// The search starts at the area that holds pos, so an area beginning before pos is returned whole;
// the callers clamp with max(pos, area.pos). Each call is a linear scan from there.
bool RescueMap::NextArea(uint64_t pos, RescueStatus status, RescueArea& out) const {
  if (pos >= size_) return false;
  for (auto it = std::prev(areas_.upper_bound(pos)); it != areas_.end(); ++it) {
    if (it->second.status == status) {
      out = RescueArea{it->first, it->second.size, status};
      return true;
    }
  }
  return false;
}

std::vector<RescueArea> RescueMap::Areas() const {
  std::vector<RescueArea> out;
  out.reserve(areas_.size());
  for (const auto& [pos, span] : areas_) out.push_back(RescueArea{pos, span.size, span.status});
  return out;
}

uint64_t RescueMap::BytesWith(RescueStatus status) const { return bytes_[StatusIndex(status)]; }

// Adjoining areas of different failed statuses form one run: non-trimmed followed by bad sector
// counts 1.
size_t RescueMap::FailedRuns() const {
  size_t runs = 0;
  bool inRun = false;
  for (const auto& [pos, span] : areas_) {
    const bool failed = IsFailed(span.status);
    if (failed && !inRun) ++runs;
    inRun = failed;
  }
  return runs;
}

uint64_t RescueMap::FailedBytes() const {
  return BytesWith(RescueStatus::kNonTrimmed) + BytesWith(RescueStatus::kNonScraped) +
         BytesWith(RescueStatus::kBadSector);
}

// out and reason are reset first, so any failure leaves an empty map and says why.
bool ParseRescueMap(const std::string& text, RescueMap& out, std::string& reason, size_t maxAreas) {
  out = RescueMap{};
  reason.clear();
  if (text.size() > kMaxRescueMapFileBytes) {
    reason = "the map is larger than " + std::to_string(kMaxRescueMapFileBytes >> 20) + " MiB";
    return false;
  }
  // Lines beyond the area limit leave room for the status line, comments and blank lines.
  const size_t maxLines = maxAreas + 4096;
  bool haveStatus = false;
  RescuePhase phase = RescuePhase::kCopying;
  uint64_t statusPos = 0;
  uint64_t pass = 1;
  std::vector<RescueArea> areas;
  uint64_t end = 0;
  size_t lineNo = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t stop = text.find('\n', start);
    if (stop == std::string::npos) stop = text.size();
    ++lineNo;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (lineNo > maxLines) {
      reason = where + "more than " + std::to_string(maxLines) + " lines";
      return false;
    }
    if (stop - start > kMaxRescueMapLineBytes) {
      reason = where + "longer than " + std::to_string(kMaxRescueMapLineBytes) + " characters";
      return false;
    }
    const std::vector<std::string> w = Words(text.substr(start, stop - start));
    start = stop + 1;
    if (w.empty()) continue;
    // The first line with words must be the status line: position, phase character, optional pass.
    if (!haveStatus) {
      if (w.size() < 2 || w.size() > 3 || w[1].size() != 1 || !ParseNumber(w[0], statusPos) ||
          !PhaseOfChar(w[1][0], phase)) {
        reason = where + "expected the status line (position, status character, pass)";
        return false;
      }
      if (w.size() == 3) {
        pass = 0;
        for (char c : w[2]) {
          // Testing pass > 1000000 before multiplying keeps the sum within 64 bits; a pass of 0 is
          // refused below.
          if (c < '0' || c > '9' || pass > 1000000) {
            pass = 0;
            break;
          }
          pass = pass * 10 + static_cast<uint64_t>(c - '0');
        }
        if (pass == 0 || pass > 1000000) {
          reason = where + "the pass is not a positive decimal number";
          return false;
        }
      }
      haveStatus = true;
      continue;
    }
    uint64_t pos = 0, size = 0;
    RescueStatus status;
    if (w.size() != 3 || !ParseNumber(w[0], pos) || !ParseNumber(w[1], size) || w[2].size() != 1 ||
        !StatusOfChar(w[2][0], status)) {
      reason = where + "expected an area (position, size, status character)";
      return false;
    }
    if (size == 0) {
      reason = where + "an area of size 0";
      return false;
    }
    // After "0x0 0x200 +" the next area must start at exactly 0x200.
    if (pos != end) {
      reason = where + (pos < end ? "the area overlaps the one before or is out of order"
                                  : areas.empty() ? "the first area does not start at 0"
                                                  : "a gap before the area");
      return false;
    }
    // Offsets must stay valid file positions.
    if (size > static_cast<uint64_t>(INT64_MAX) - pos) {
      reason = where + "the area reaches beyond the largest possible position";
      return false;
    }
    if (areas.size() >= maxAreas) {
      reason = where + "more than " + std::to_string(maxAreas) + " areas";
      return false;
    }
    areas.push_back(RescueArea{pos, size, status});
    end = pos + size;
  }
  if (!haveStatus) {
    reason = "no status line: not a map";
    return false;
  }
  // Rebuilding through Mark merges equal neighbours and fills the byte totals; non-tried areas are
  // skipped because a new map is already non-tried.
  RescueMap map(end);
  for (const RescueArea& a : areas) {
    if (a.status != RescueStatus::kNonTried) map.Mark(a.pos, a.size, a.status);
  }
  // A saved position past the last area is clamped to the map's end.
  map.currentPos = std::min(statusPos, end);
  map.currentPhase = phase;
  map.currentPass = static_cast<int>(pass);
  out = std::move(map);
  return true;
}

// Line breaks inside a comment become spaces, so each comment stays a single '#' line.
std::string FormatRescueMap(const RescueMap& map, const std::vector<std::string>& comments) {
  std::string text = "# Mapfile. Created by Ashlock Quarrendel\n";
  for (const std::string& c : comments) {
    std::string line = c;
    for (char& ch : line) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    text += "# " + line + "\n";
  }
  text += std::string("# ") + PhaseWords(map) + " Pass " + std::to_string(map.currentPass) + "\n";
  char buf[96];
  // Positions are written as uppercase hexadecimal with 0x and at least eight digits, which
  // ParseNumber reads back in base 16.
  std::snprintf(buf, sizeof buf, "# current_pos  current_status  current_pass\n0x%08" PRIX64 "     %c               %d\n",
                map.currentPos, static_cast<char>(map.currentPhase), map.currentPass);
  text += buf;
  text += "#      pos        size  status\n";
  for (const RescueArea& a : map.Areas()) {
    std::snprintf(buf, sizeof buf, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", a.pos, a.size, static_cast<char>(a.status));
    text += buf;
  }
  return text;
}

// The text is written to path with ".tmp" appended, and both paths go to ReplaceFileDurably.
int SaveRescueMapAtomically(const std::filesystem::path& path, const RescueMap& map,
                            const std::vector<std::string>& comments) {
  const std::string text = FormatRescueMap(map, comments);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  return ReplaceFileDurably(path, tmp, std::vector<uint8_t>(text.begin(), text.end()));
}

// Open, size and read errors return their code with reason left empty; a map that is too large or
// fails to parse returns kErrInvalidData with a reason.
int LoadRescueMap(const std::filesystem::path& path, RescueMap& out, std::string& reason) {
  out = RescueMap{};
  reason.clear();
  File f;
  if (int rc = f.Open(path, OpenMode::kRead)) return rc;
  uint64_t size = 0;
  if (int rc = f.Size(size)) return rc;
  if (size > kMaxRescueMapFileBytes) {
    reason = "the map is larger than " + std::to_string(kMaxRescueMapFileBytes >> 20) + " MiB";
    return kErrInvalidData;
  }
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  if (int rc = f.ReadAt(0, text.data(), text.size(), got)) return rc;
  // Keeps only the bytes actually read when fewer arrived than the size said.
  text.resize(got);
  return ParseRescueMap(text, out, reason) ? kOk : kErrInvalidData;
}

// The map sits next to its image with ".map" appended: "disk.img" gives "disk.img.map".
std::filesystem::path RescueMapPathOf(const std::filesystem::path& image) {
  std::filesystem::path p = image;
  p += ".map";
  return p;
}

}  // namespace aq
