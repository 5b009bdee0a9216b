// The program's window and its workflow: choose what to look for (start
// page), choose a disk, partition or image file (disk page), scan it (scan
// window), list what was found (search window), check files and recover them
// into a folder on another drive (result page, recovery window). It follows
// disks being plugged in and pulled out, and copies a disk into an image
// file that can be scanned instead.
#pragma once

#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "device/disk_enumerator.h"
#include "platform/device_monitor.h"
#include "shell/extension_selection.h"
#include "shell/notify.h"
#include "shell/scan_target.h"
#include "shell/selected_files.h"
#include "shell/type_map.h"

class QAbstractButton;
class QLabel;
class QMenu;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace aq::shell {

class FoundFilesModel;
class PreviewPane;
class ThumbnailLoader;

class CMainWnd : public QWidget {
  Q_OBJECT
 public:
  enum Page { kStartPage = 0, kDiskPage = 1, kFileTypePage = 2, kResultPage = 3 };

  // diskRoot: "/" for this machine's disks; a fixture tree in tests.
  explicit CMainWnd(std::filesystem::path diskRoot = "/");
  ~CMainWnd() override;

  // Where the file dialogs are answered from in tests (an empty answer is Cancel).
  struct DialogHooks {
    std::function<QString()> openImage, saveImage, chooseFolder;
  };
  static void SetDialogHooks(DialogHooks hooks);

  int page() const;
  const std::vector<ScanRecord>& searchResults() const { return searchResults_; }
  const SelectedFiles& selectedFiles() const { return selectedFiles_; }
  QTreeWidget* diskList() const { return diskList_; }
  PreviewPane* previewPane() const { return preview_; }
  ThumbnailLoader* thumbnails() const { return thumbnails_; }
  // Adds an image file as a row (as "Load image" does) and selects it.
  void AddImageFile(const QString& path);
  // Sets the texts of the whole window again from the current language.
  void Relocalise();
  // Checks or clears every found file of the result page.
  void CheckAllFound(bool checked);
  // The assist menu (languages, about, exit), as "BtnAssist" opens it.
  QMenu* assistMenu() const { return assist_; }

 signals:
  // The workflow reached a resting point: a window closed, a page is shown.
  void settled();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QAbstractButton* Button(const char* name) const;
  QLabel* Label(const char* name) const;
  void Wire();
  // The window's one dispatch of its controls' notifications.
  void Notify(const Notification& n);
  void ShowPage(int page);
  void ChooseMode(bool deep, bool imageMode);
  void SelectDefaultRow();
  void OnCategoryChanged(Category c, bool checked);
  void OnRecoverAllChanged();
  void UpdateStartButton();

  // Disk list.
  void BuildDiskList(int mode);
  QTreeWidgetItem* AddDiskRow(const PartitionEntry& e);
  void AddPartitionRow(QTreeWidgetItem* disk, ScanTarget* target);
  QTreeWidgetItem* ImageGroup(bool create);
  ScanTarget* TargetOf(const QTreeWidgetItem* item) const;
  void FillInfoPanel();
  void OnDeviceEvent();
  void RefreshDevices(int mode);

  // Workflow.
  void StartScan();
  void OnScanDone();
  void OnSearchDone();
  void Recover();
  void CreateImage();
  void LoadImage();
  void UpdateSelectionSummary();
  // The result page's type tree: category nodes, one node per extension.
  void BuildTypeTree();
  void ShowTypeNode(QTreeWidgetItem* node);
  void OnTypeNodeChanged(QTreeWidgetItem* node);
  void SyncShownNode();
  void BuildAssistMenu();
  // The source a found file was found on (its scan's session), or null.
  ScanTarget* TargetOfRecord(const ScanRecord& r) const;
  // Shows the file of a row of the result list in the preview pane.
  void PreviewRow(int row);
  void ExplainFailure(const SessionError& err, const char* messageId);

  std::filesystem::path diskRoot_;
  QWidget* root_ = nullptr;
  QStackedWidget* tabPage_ = nullptr;
  QTreeWidget* diskList_ = nullptr;
  QMenu* assist_ = nullptr;
  std::unique_ptr<FoundFilesModel> found_;
  class ThumbnailLoader* thumbnails_ = nullptr;
  class ThumbnailsModel* thumbModel_ = nullptr;
  class PreviewPane* preview_ = nullptr;
  SelectedKey previewKey_{};
  bool previewShown_ = false;
  bool previewing_ = false;
  int sortColumn_ = -1;
  Qt::SortOrder sortOrder_ = Qt::AscendingOrder;

  bool deepScan_ = true;
  bool imageMode_ = false;
  std::vector<std::unique_ptr<ScanTarget>> targets_;
  std::vector<PartitionEntry> known_;
  int nextImageKey_ = 1000;
  bool diskChosen_ = false;
  ScanTarget* lastScanned_ = nullptr;
  bool lastScanDeep_ = true;
  bool scanFromFileTypePage_ = false;
  bool workerRunning_ = false;
  std::vector<ScanTarget*> scanned_;  // the targets of the last scan
  std::vector<ScanRecord> searchResults_;
  SelectedFiles selectedFiles_;
  TypeMap typeMap_;
  QTreeWidgetItem* shownNode_ = nullptr;
  bool syncingChecks_ = false;
  std::filesystem::path destinationFolder_;
  ExtensionSelection selection_;

  DeviceMonitor monitor_;
  std::unique_ptr<QSocketNotifier> deviceNotifier_;
  QTimer arrivalTimer_, removalTimer_;
};

}  // namespace aq::shell
