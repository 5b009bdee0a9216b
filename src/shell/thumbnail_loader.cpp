/*
 * ThumbnailLoader keeps a request deque fed by Find on the interface thread and drained, newest
 * first, by one worker thread that reads and decodes each photo; results return through a queued
 * call that fills the cache or the failed set and emits ready. ThumbnailsModel asks Find from data
 * and, on ready, tells the view that row's picture changed. Clear bumps a generation counter that
 * both cancels the read under way and discards its late result.
 */
#include "shell/thumbnail_loader.h"

#include <QPainter>
#include <chrono>

#include "shell/found_files_model.h"
#include "shell/picture_pane.h"

namespace aq::shell {

ThumbnailLoader::ThumbnailLoader(Resolver resolver, QObject* parent) : QObject(parent), resolver_(std::move(resolver)) {
  // Needed so that ready, which carries a SelectedKey, can be delivered across threads.
  qRegisterMetaType<aq::shell::SelectedKey>("aq::shell::SelectedKey");
  // About 50 KiB a picture: some four thousand photos stay at hand.
  cache_.setMaxCost(200 << 20);
  worker_ = std::thread([this] { Run(); });
}

ThumbnailLoader::~ThumbnailLoader() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Quit also makes the cancel callback of a read under way return true, so join does not wait
    // for the whole photo.
    quit_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  worker_.join();
}

const QImage* ThumbnailLoader::Find(const ScanRecord& record) {
  const SelectedKey key = KeyOf(record);
  if (const QImage* picture = cache_.object(key)) return picture;
  // These records are never queued, so ThumbnailsModel::data repeats the same tests to show the
  // type's icon instead of a placeholder.
  if (failed_.count(key) || record.isFolder || record.size == 0 || record.size > kMaxBytes) return nullptr;
  ScanTarget* target = resolver_ ? resolver_(record) : nullptr;
  if (!target) return nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // queued_ keeps a key until its result reaches the interface thread, so a photo being read is
    // neither queued twice nor found in the deque below.
    if (queued_.insert(key).second) {
      queue_.push_front({record, target});
    } else {
      // Asked again (scrolled back to): it goes first.
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (KeyOf(it->record) == key) {
          Request again = *it;
          queue_.erase(it);
          queue_.push_front(again);
          break;
        }
      }
    }
  }
  wake_.notify_one();
  return nullptr;
}

void ThumbnailLoader::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.clear();
  queued_.clear();
  ++generation_;
  cache_.clear();
  failed_.clear();
}

bool ThumbnailLoader::DropRequests() {
  std::lock_guard<std::mutex> hold(lock_);
  queue_.clear();
  queued_.clear();
  return !busy_;
}

// Polls every 10 ms; true can come before the last result's queued call has run.
bool ThumbnailLoader::WaitIdle(int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (queue_.empty() && !busy_) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ThumbnailLoader::Run() {
  for (;;) {
    ScanRecord record{};
    ScanTarget* target = nullptr;
    uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [this] { return quit_ || !queue_.empty(); });
      if (quit_) return;
      record = queue_.front().record;
      target = queue_.front().target;
      queue_.pop_front();
      // The generation is taken with the request, under the same lock, so a Clear after this point
      // marks this read as stale.
      generation = generation_;
      busy_ = true;
    }
    QImage picture;
    if (target) {
      std::vector<uint8_t> bytes;
      int rc = -1;
      {
        // engineLock keeps this read apart from any other use of the same source's session.
        std::lock_guard<std::mutex> engine(target->engineLock);
        if (target->session) {
          rc = target->session->ReadFirstBytes(record, static_cast<size_t>(record.size), bytes, [this, generation] {
            std::lock_guard<std::mutex> hold(lock_);
            return quit_ || generation != generation_;
          });
        }
      }
      if (rc == 0) {
        picture = ReadPictureScaled(
            QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())),
            kSide);
        if (!picture.isNull()) {
          // Every picture in a square of the same size, so that the grid's
          // names line up whatever shape the photos have.
          QImage square(kSide, kSide, QImage::Format_ARGB32_Premultiplied);
          square.fill(Qt::transparent);
          QPainter p(&square);
          // Centred: a 112×84 result is drawn at (0, 14).
          p.drawImage((kSide - picture.width()) / 2, (kSide - picture.height()) / 2, picture);
          p.end();
          picture = square;
        }
      }
    }
    const SelectedKey key = KeyOf(record);
    // Back on the interface thread: kept, unless a new search came meanwhile.
    QMetaObject::invokeMethod(
        this,
        [this, key, picture, generation] {
          {
            std::lock_guard<std::mutex> hold(lock_);
            queued_.erase(key);
            if (generation != generation_) return;
          }
          // A failed read lands here too, so the photo then keeps its icon and is not asked for
          // again until Clear.
          if (picture.isNull()) {
            failed_.insert(key);
          } else {
            cache_.insert(key, new QImage(picture), static_cast<int>(picture.sizeInBytes()));
          }
          // Emitted on failure as well, so the view swaps the placeholder for the icon.
          emit ready(key);
        },
        Qt::QueuedConnection);
    // busy_ is cleared only after the result is posted, so DropRequests sees the target as held
    // until then.
    std::lock_guard<std::mutex> hold(lock_);
    busy_ = false;
  }
}

ThumbnailsModel::ThumbnailsModel(ThumbnailLoader& loader, QObject* parent)
    : QIdentityProxyModel(parent), loader_(loader) {
  placeholder_ = QImage(ThumbnailLoader::kSide, ThumbnailLoader::kSide, QImage::Format_ARGB32_Premultiplied);
  placeholder_.fill(Qt::transparent);
  connect(&loader_, &ThumbnailLoader::ready, this, [this](SelectedKey key) {
    auto* found = qobject_cast<FoundFilesModel*>(sourceModel());
    if (!found) return;
    const int row = found->RowOf(key);
    if (row < 0) return;
    const QModelIndex at = index(row, FoundFilesModel::kName);
    // The proxy's rows match the source's, so the source row indexes the proxy directly.
    emit dataChanged(at, at, {Qt::DecorationRole});
  });
}

QVariant ThumbnailsModel::data(const QModelIndex& index, int role) const {
  auto* found = qobject_cast<FoundFilesModel*>(sourceModel());
  if (role == Qt::DecorationRole && found && index.isValid() && index.column() == FoundFilesModel::kName) {
    const QModelIndex source = mapToSource(index);
    const ScanRecord& record = found->RecordAt(source.row());
    // Find also queues the read on a miss, so drawing a row is what asks for its thumbnail.
    if (const QImage* picture = loader_.Find(record)) return *picture;
    // A photo that does not decode keeps its type's icon; one on its way
    // keeps an empty square, so the grid does not jump.
    if (record.isFolder || loader_.Failed(record) || record.size == 0 || record.size > ThumbnailLoader::kMaxBytes) {
      return QIdentityProxyModel::data(index, role);
    }
    return placeholder_;
  }
  return QIdentityProxyModel::data(index, role);
}

}  // namespace aq::shell
