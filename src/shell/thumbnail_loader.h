// Small pictures of the found photos, for the result page's thumbnail view:
// people looking for one photo among thousands find it by sight, not by
// name. A worker thread reads each photo's bytes through its engine (one
// reader at a time per source, shared with the preview window), decodes it
// at thumbnail size and hands the picture to the interface thread, which
// keeps it for the session. Only the photos the view asks for are read, the
// last asked first, so scrolling shows what is on screen soonest.
#pragma once

#include <QCache>
#include <QIdentityProxyModel>
#include <QImage>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "engine/scan_record.h"
#include "shell/scan_target.h"
#include "shell/selected_files.h"

namespace aq::shell {

class ThumbnailLoader : public QObject {
  Q_OBJECT
 public:
  static constexpr int kSide = 112;  // pixels, the longer side
  // A photo larger than this is not read for a thumbnail.
  static constexpr uint64_t kMaxBytes = 32ull << 20;

  // target: the source a record was found on (null: none). Asked on the
  // interface thread only, when a thumbnail is asked for.
  using Resolver = std::function<ScanTarget*(const ScanRecord&)>;
  explicit ThumbnailLoader(Resolver resolver, QObject* parent = nullptr);
  ~ThumbnailLoader() override;

  // The thumbnail of a record: the picture, or null while it is being made
  // (it is then asked for) or when the photo does not decode.
  const QImage* Find(const ScanRecord& record);
  // The photo was read and does not decode: it keeps its type's icon.
  bool Failed(const ScanRecord& record) const { return failed_.count(KeyOf(record)) != 0; }
  // Forgets every picture and every request (a new search).
  void Clear();
  // Forgets the requests not yet started; true when no read is under way
  // either, so that no source is held (the disk list may then drop
  // sources). Interface thread.
  bool DropRequests();
  // Waits until no request is left (tests).
  bool WaitIdle(int timeoutMs);

 signals:
  void ready(aq::shell::SelectedKey key);

 private:
  void Run();

  Resolver resolver_;
  QCache<SelectedKey, QImage> cache_;
  std::set<SelectedKey> failed_;
  std::mutex lock_;
  std::condition_variable wake_;
  struct Request {
    ScanRecord record;
    ScanTarget* target;  // resolved on the interface thread; valid while queued or busy (see DropRequests)
  };
  std::deque<Request> queue_;     // under lock_, newest at the front
  std::set<SelectedKey> queued_;  // under lock_
  bool busy_ = false;             // under lock_
  bool quit_ = false;             // under lock_
  uint64_t generation_ = 0;       // under lock_, bumped by Clear
  std::thread worker_;
};

// The found files as the thumbnail view shows them: the photo as the
// picture of each row, a placeholder while it is being made.
class ThumbnailsModel : public QIdentityProxyModel {
  Q_OBJECT
 public:
  ThumbnailsModel(ThumbnailLoader& loader, QObject* parent = nullptr);
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  ThumbnailLoader& loader_;
  QImage placeholder_;
};

}  // namespace aq::shell
