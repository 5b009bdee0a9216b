// The result page's list with a hundred thousand found files: how long the
// search's listing, the type map, filling the list, each sort and a jump
// to the end take, with the list shown (offscreen unless a display is
// set). Every step is one pass of the interface thread: its time is the
// longest the window could stop answering.
//
//   result_list_gui_bench [RECORDS]     (default 100000)
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QTreeView>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/scan_log_store.h"
#include "engine/scan_record.h"
#include "shell/found_files_model.h"
#include "shell/selected_files.h"
#include "shell/type_map.h"

namespace {

const char* const kStems[] = {"IMG_", "DSC", "Report ", "track", "VID_", "notes", "backup-", "setup", "P10", "data"};
// Most of a camera card's finds are photos: one node gets most rows.
const char* const kExtensions[] = {".jpg", ".jpg", ".JPG", ".jpeg", ".jpg", ".png", ".docx", ".pdf",
                                   ".mp3", ".MP4", ".zip", ".xyz", ".jpg", ".jpg", ".jpg", ".txt"};

void Report(const char* what, size_t rows, qint64 ms) {
  std::printf("%-34s %8zu rows  %6lld ms\n", what, rows, static_cast<long long>(ms));
}

}  // namespace

int main(int argc, char** argv) {
  // Without a DISPLAY the offscreen platform is chosen. This has to happen before QApplication is
  // constructed, because the platform plugin is picked at construction.
  if (qEnvironmentVariableIsEmpty("DISPLAY")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // A count on the command line replaces the default of 100000 and is read as a base-10 number.
  const uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  // mkdtemp rewrites the XXXXXX in place, so the template is a mutable string and its data() is
  // passed. A null return ends the run with 1.
  std::string tmpl = "/tmp/aq-result-bench.XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::filesystem::path folder = tmpl;

  // The results outlive the store's block, because the model is later given a pointer to them and
  // reads them until the end.
  std::vector<aq::ScanRecord> results;
  {
    aq::ScanLogStore store;
    if (store.OpenIn(folder, aq::FormatLogBaseName("File_Type_", 2048, 2026, 12, 13, 9, 0)) != 0) return 1;
    char name[64];
    for (uint64_t i = 0; i < total; ++i) {
      // Each appended record is filled in full before the next AppendRecord call.
      aq::ScanRecord* r = store.AppendRecord();
      r->driveLetter = 1001;
      r->source = aq::kSourceFileType;
      r->clusterBytes = 4096;
      // Sizes stay between 4096 and 4096 + 8999999; for example, i = 1 gives 4096 + 7919 = 12015.
      r->size = 4096 + (i * 7919) % 9000000;
      // Modified times fall on 100000 distinct steps of 10000000, and each file is created a fixed
      // 36000000000 units earlier.
      r->modified = 133000000000000000ull + (i * 104729ull % 100000ull) * 10000000ull;
      r->created = r->modified - 36000000000ull;
      r->entrySector = 2048 + i * 8;
      r->contentOk = 1;
      // The stem index (i*7) % 10 visits all ten stems over ten records. For example, i = 0 gives
      // "IMG_000000.jpg" and i = 1 gives "setup048271.jpg".
      std::snprintf(name, sizeof name, "%s%06llu%s", kStems[(i * 7) % std::size(kStems)],
                    static_cast<unsigned long long>((i * 48271) % 1000000), kExtensions[i % std::size(kExtensions)]);
      r->SetName(name);
    }
    // The log is flushed before the timer starts, so writing it is not counted in the search step.
    if (store.Flush() != 0) return 1;
    QElapsedTimer t;
    t.start();
    // A return of 1 is taken as success. The *.xyz listing is appended to the same result, and its
    // time counts in the same step.
    if (store.ListByPatterns(aq::AllTypesList().c_str(), results) != 1) return 1;
    std::vector<aq::ScanRecord> other;
    (void)store.ListByPatterns("*.xyz", other);
    results.insert(results.end(), other.begin(), other.end());
    Report("search: list from the scan log", results.size(), t.elapsed());
  }

  QElapsedTimer t;
  t.start();
  // Each map entry holds the row indexes in results that belong to one extension.
  const aq::shell::TypeMap map = aq::shell::BuildTypeMap(results);
  Report("type map", results.size(), t.elapsed());
  const std::vector<int>* largest = nullptr;
  // This picks the type with the most rows. On a tie the entry met first in map order stays.
  for (const auto& [ext, rows] : map) {
    if (!largest || rows.size() > largest->size()) largest = &rows;
  }

  aq::shell::SelectedFiles selected;
  aq::shell::FoundFilesModel model;
  QTreeView view;
  view.setUniformRowHeights(true);
  view.setRootIsDecorated(false);
  // The view is shown and its pending events run before any timer starts, so creating the window
  // is never counted.
  view.setModel(&model);
  view.resize(900, 600);
  view.show();
  QApplication::processEvents();

  t.restart();
  // With the largest type's row list, only those rows are shown. The later Reset with nullptr is
  // measured against every record.
  model.Reset(&results, &selected, largest);
  // Running the queued events and then forcing a repaint makes each step include the view's full
  // reaction and a draw, which is one pass of the interface thread.
  QApplication::processEvents();
  view.repaint();
  Report("fill the list (largest type)", largest->size(), t.elapsed());

  const struct {
    const char* label;
    int column;
    Qt::SortOrder order;
  } sorts[] = {{"sort by name", aq::shell::FoundFilesModel::kName, Qt::AscendingOrder},
               {"sort by name, turned round", aq::shell::FoundFilesModel::kName, Qt::DescendingOrder},
               {"sort by size", aq::shell::FoundFilesModel::kSize, Qt::DescendingOrder},
               {"sort by modified time", aq::shell::FoundFilesModel::kModified, Qt::DescendingOrder},
               {"sort by type", aq::shell::FoundFilesModel::kType, Qt::AscendingOrder}};
  // Each sort starts from the order the previous one left and is timed together with its redraw.
  for (const auto& s : sorts) {
    t.restart();
    model.sort(s.column, s.order);
    QApplication::processEvents();
    view.repaint();
    Report(s.label, largest->size(), t.elapsed());
  }
  t.restart();
  model.SetAllChecked(true);
  QApplication::processEvents();
  Report("check every row", largest->size(), t.elapsed());
  t.restart();
  // Jumping to the last row makes the view lay out and draw the far end of the list. Uniform row
  // heights, set above, let it place rows from a single height.
  view.scrollToBottom();
  QApplication::processEvents();
  view.repaint();
  Report("jump to the end and draw", largest->size(), t.elapsed());
  t.restart();
  model.Reset(&results, &selected, nullptr);
  QApplication::processEvents();
  view.repaint();
  Report("fill the list (every file)", results.size(), t.elapsed());
  t.restart();
  model.sort(aq::shell::FoundFilesModel::kName, Qt::AscendingOrder);
  QApplication::processEvents();
  view.repaint();
  Report("sort every file by name", results.size(), t.elapsed());

  // Only a successful run gets here, so the temporary log folder is removed only then.
  std::filesystem::remove_all(folder);
  return 0;
}
