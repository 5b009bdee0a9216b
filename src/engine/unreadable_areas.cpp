#include "engine/unreadable_areas.h"

#include <algorithm>
#include <iterator>

namespace aq {

void UnreadableAreas::Reset(uint32_t sectorSize) {
  std::lock_guard<std::mutex> hold(lock_);
  areas_.clear();
  total_ = 0;
  sectorSize_ = sectorSize ? sectorSize : 512;
}

void UnreadableAreas::Add(uint64_t firstSector, uint64_t sectorCount) {
  if (sectorCount == 0) return;
  const uint64_t end = sectorCount > UINT64_MAX - firstSector ? UINT64_MAX : firstSector + sectorCount;
  std::lock_guard<std::mutex> hold(lock_);
  AddLocked(firstSector, end);
}

void UnreadableAreas::AddLocked(uint64_t first, uint64_t end) {
  if (first >= end) return;
  // The first area that could overlap or touch: the one before first, if it
  // reaches first.
  auto it = areas_.upper_bound(first);
  if (it != areas_.begin()) {
    auto before = std::prev(it);
    if (before->second >= first) it = before;
  }
  while (it != areas_.end() && it->first <= end) {
    first = std::min(first, it->first);
    end = std::max(end, it->second);
    total_ -= it->second - it->first;
    it = areas_.erase(it);
  }
  if (areas_.size() >= kMaxAreas) {
    // Full: join the nearest neighbour, gap and all.
    auto next = areas_.lower_bound(first);
    const bool hasNext = next != areas_.end();
    const bool hasPrev = next != areas_.begin();
    auto prev = hasPrev ? std::prev(next) : areas_.end();
    const uint64_t gapBefore = hasPrev ? first - prev->second : UINT64_MAX;
    const uint64_t gapAfter = hasNext ? next->first - end : UINT64_MAX;
    if (hasPrev && gapBefore <= gapAfter) {
      first = prev->first;
      total_ -= prev->second - prev->first;
      areas_.erase(prev);
    } else if (hasNext) {
      end = next->second;
      total_ -= next->second - next->first;
      areas_.erase(next);
    }
  }
  areas_.emplace(first, end);
  total_ += end - first;
}

std::vector<UnreadableAreas::Area> UnreadableAreas::Areas() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Area> out;
  out.reserve(areas_.size());
  for (const auto& [first, end] : areas_) out.push_back({first, end - first});
  return out;
}

size_t UnreadableAreas::Count() const {
  std::lock_guard<std::mutex> hold(lock_);
  return areas_.size();
}

uint64_t UnreadableAreas::TotalSectors() const {
  std::lock_guard<std::mutex> hold(lock_);
  return total_;
}

uint64_t UnreadableAreas::TotalBytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return total_ > UINT64_MAX / sectorSize_ ? UINT64_MAX : total_ * sectorSize_;
}

uint32_t UnreadableAreas::sectorSize() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sectorSize_;
}

bool UnreadableAreas::Overlaps(uint64_t firstSector, uint64_t sectorCount) const {
  if (sectorCount == 0) return false;
  const uint64_t end = sectorCount > UINT64_MAX - firstSector ? UINT64_MAX : firstSector + sectorCount;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = areas_.upper_bound(firstSector);
  if (it != areas_.begin() && std::prev(it)->second > firstSector) return true;
  return it != areas_.end() && it->first < end;
}

}  // namespace aq
