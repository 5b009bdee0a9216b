#include "session/image_session.h"

#include "platform/errors.h"

namespace aq {
namespace {

struct CopyCallbacks {
  const std::function<void(const ImageProgress&)>* progress;
  const std::function<bool()>* shouldStop;
};

int OnProgress(void* user, int percent, uint64_t currentSector, uint64_t totalSectors, int64_t secondsLeft) {
  auto* c = static_cast<CopyCallbacks*>(user);
  if (*c->shouldStop && (*c->shouldStop)()) return kCancelCode;
  if (*c->progress) (*c->progress)(ImageProgress{percent, currentSector, totalSectors, secondsLeft});
  return 0;
}

}  // namespace

SessionError PlanImageCopy(const SourceAddress& src, const std::filesystem::path& output, ImagePlan& plan) {
  plan = ImagePlan{};
  plan.source = src;
  plan.output = output;
  // The range to copy, in the source's own sectors.
  std::shared_ptr<SectorSource> probe;
  SourceRange range;
  if (int rc = OpenSource(src, probe, range)) return SessionFailure(src.text, UserMessage(rc), rc);
  const uint64_t bps = probe->bytesPerSector ? probe->bytesPerSector : 512;
  const uint64_t first = src.startSector;
  uint64_t count = src.sectorCount;
  if (count == 0) {
    if (first >= probe->totalSectors) return SessionFailure(src.text, "the range starts beyond the end of the source");
    count = probe->totalSectors - first;
  }
  probe.reset();
  if (count == 0 || count > UINT64_MAX / bps || first > UINT64_MAX / bps) return SessionFailure(src.text, "nothing to copy");

  DestinationFacts facts;
  GatherDestinationFacts(output, src.path, first * bps, count * bps, facts);
  const DestinationVerdict verdict = JudgeImageDestination(facts, count * bps);
  plan.verdict = verdict;
  if (verdict != DestinationVerdict::kAccepted) return SessionFailure(output.string(), DestinationVerdictText(verdict));
  plan.firstSector = first;
  plan.sectorCount = count;
  plan.bytesPerSector = bps;
  return {};
}

SessionError RunImageCopy(const ImagePlan& plan, const std::function<void(const ImageProgress&)>& progress,
                          const std::function<bool()>& shouldStop, ImageOutcome& outcome) {
  outcome = ImageOutcome{};
  ImageCopyState state;
  CopyCallbacks callbacks{&progress, &shouldStop};
  const int rc = CopyToImageFrom(state, plan.source.path, plan.firstSector, plan.sectorCount, plan.output, OnProgress,
                                 &callbacks);
  outcome.sectorsCopied = state.sectorsCopied;
  outcome.stoppedAt = state.stoppedAt;
  if (rc == kCancelCode) {
    outcome.stopped = true;
    return {};
  }
  if (rc == kOk) return {};
  const std::string copied = std::to_string(state.sectorsCopied) + " of " + std::to_string(plan.sectorCount) + " sectors";
  const std::string output = plan.output.string();
  switch (state.stoppedAt) {
    case ImageCopyStage::kRead:
      return SessionFailure(plan.source.text, "read error at sector " + std::to_string(state.failedSector) + ": " +
                                          UserMessage(rc) + " (" + output + " keeps " + copied + ")", rc);
    case ImageCopyStage::kWrite:
      return SessionFailure(output, "write error at sector " + std::to_string(state.failedSector) + ": " + UserMessage(rc) +
                                " (it keeps " + copied + ")", rc);
    case ImageCopyStage::kCreateImage:
      return SessionFailure(output, rc == kErrInvalidParameter ? "is the source itself" : UserMessage(rc), rc);
    default: return SessionFailure(plan.source.text, UserMessage(rc), rc);
  }
}

}  // namespace aq
