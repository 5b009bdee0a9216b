/*
 * Runs the main recovery window. It steps through a start page, a disk list, a file-type page and
 * a result page, with every button routed by name through Notify. The disk list is built from the
 * disk enumerator and rebuilt after device events once they settle, and each partition or image
 * row carries a pointer to a ScanTarget owned by targets_. A scan fills each target's session and
 * a search then fills searchResults_. These feed typeMap_, the type tree and FoundFilesModel,
 * which all share the selectedFiles_ map that Recover copies out. Every long step runs in a modal
 * window, and workerRunning_ and inUse keep device refreshes from taking a disk away from a
 * running worker.
 */
#include "shell/main_wnd.h"

#include <QAbstractButton>
#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QTimer>
#include <QMenu>
#include <QSplitter>
#include <QStackedWidget>
#include <QTreeView>
#include <QTreeWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <set>

#include "platform/errors.h"
#include "session/image_session.h"
#include "session/source_probe.h"
#include "shell/create_image_process_wnd.h"
#include "shell/found_files_model.h"
#include "shell/preview_pane.h"
#include "shell/preview_process_wnd.h"
#include "shell/thumbnail_loader.h"
#include "shell/language_table.h"
#include "shell/notify.h"
#include "shell/pop_up_wnd.h"
#include "shell/recover_process_wnd.h"
#include "shell/row_markup.h"
#include "shell/scan_process_wnd.h"
#include "shell/search_process_wnd.h"
#include "shell/texts.h"
#include "shell/ui_form.h"

namespace aq::shell {
namespace {

// Item data roles of the disk list. kDiskRole + 10 and kDiskRole + 11 also hold each disk row's
// removable flag and disk number.
constexpr int kTargetRole = Qt::UserRole + 1;  // partition and image rows: the ScanTarget
constexpr int kDiskRole = Qt::UserRole + 2;    // disk rows: the disk's node
constexpr int kGroupRole = Qt::UserRole + 3;   // the image group row
constexpr int kRefreshMs = 5000;               // devices settle before the list is read again
constexpr char16_t kLastDeviceKey = 1000;      // image files are numbered from 1001

// One set of hooks for every window. An empty member makes Recover, LoadImage and CreateImage use
// the standard file dialogs instead.
CMainWnd::DialogHooks& Hooks() {
  static CMainWnd::DialogHooks hooks;
  return hooks;
}

// For text placed inside the row markup, so a label or file name is shown as written and not read
// as markup.
QString Escaped(const std::string& s) { return EscapeMarkup(QString::fromStdString(s)); }

// The page colours of the banner, lightened on a dark desktop palette so
// that they stay readable.
QString BannerColour(const QWidget* w, const char* hex) {
  QColor c(QString::fromLatin1(hex));
  // On a window background darker than mid-grey, the colour is shown at 170 % lightness.
  if (w->palette().color(QPalette::Window).lightness() < 128) c = c.lighter(170);
  return c.name();
}

}  // namespace

void CMainWnd::SetDialogHooks(DialogHooks hooks) { Hooks() = std::move(hooks); }

CMainWnd::CMainWnd(std::filesystem::path diskRoot) : diskRoot_(std::move(diskRoot)) {
  setObjectName(QStringLiteral("MainWnd"));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  root_ = LoadLayout(QStringLiteral("skin"), this);
  // qFatal ends the process: the window has nothing to show without its layout.
  if (!root_) qFatal("the main window cannot be built");
  box->addWidget(root_);
  tabPage_ = Find<QStackedWidget>(this, "TabPage");
  for (const char* page : {"ControlPanel", "ScanDisk", "FileType", "RecoverFile"}) {
    QWidget* w = LoadLayout(QString::fromLatin1(page), tabPage_);
    if (!w) qFatal("the page %s cannot be built", page);
    tabPage_->addWidget(w);
  }
  setMinimumSize(1000, 650);
  resize(1000, 650);
  setWindowIcon(QIcon(QStringLiteral(":/skin/images/quarrendel.svg")));

  diskList_ = Find<QTreeWidget>(this, "DiskList");
  diskList_->setItemDelegateForColumn(0, new MarkupDelegate(diskList_));
  diskList_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  diskList_->header()->setStretchLastSection(false);
  // Longer languages have longer headers: those columns take what they need.
  diskList_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  diskList_->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);

  found_ = std::make_unique<FoundFilesModel>();
  auto* typeTree = Find<QTreeWidget>(this, "TypeTree");
  typeTree->setHeaderHidden(true);
  connect(typeTree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* node) { OnTypeNodeChanged(node); });
  auto* fileList = Find<QTreeView>(this, "FileList");
  fileList->setModel(found_.get());
  // Asked by the model once per record, whose answer the model keeps. The target's engine lock is
  // held while the session builds the folder path.
  found_->SetPathSource([this](const ScanRecord& r) {
    ScanTarget* t = TargetOfRecord(r);
    if (!t || !t->session) return QString();
    std::lock_guard<std::mutex> engine(t->engineLock);
    return QString::fromStdString(t->session->FolderPath(r));
  });
  // A header click sorts: names, paths and types first A to Z, sizes and
  // times first largest and newest; a second click turns the order round.
  fileList->header()->setSectionsClickable(true);
  fileList->header()->setSortIndicatorShown(true);
  fileList->header()->setSortIndicator(-1, Qt::AscendingOrder);
  // Example: a first click on Size sorts largest first, a second click on Size turns it to
  // smallest first, and a click on Name then starts at A to Z. sortColumn_ and sortOrder_ are
  // kept, so ShowTypeNode can sort the next extension the same way.
  connect(fileList->header(), &QHeaderView::sectionClicked, this, [this, fileList](int column) {
    const bool numeric = column == FoundFilesModel::kSize || column == FoundFilesModel::kModified ||
                         column == FoundFilesModel::kCreated;
    Qt::SortOrder order = numeric ? Qt::DescendingOrder : Qt::AscendingOrder;
    if (sortColumn_ == column) order = sortOrder_ == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    sortColumn_ = column;
    sortOrder_ = order;
    fileList->header()->setSortIndicator(column, order);
    found_->sort(column, order);
  });
  fileList->setUniformRowHeights(true);  // a hundred thousand rows scroll without measuring each
  fileList->setSelectionMode(QAbstractItemView::SingleSelection);
  fileList->header()->setStretchLastSection(false);
  fileList->header()->setSectionResizeMode(FoundFilesModel::kName, QHeaderView::Interactive);
  fileList->header()->resizeSection(FoundFilesModel::kName, 220);
  fileList->header()->resizeSection(FoundFilesModel::kSize, 80);
  fileList->header()->resizeSection(FoundFilesModel::kModified, 140);
  fileList->header()->resizeSection(FoundFilesModel::kCreated, 140);
  fileList->header()->resizeSection(FoundFilesModel::kPath, 160);
  fileList->header()->resizeSection(FoundFilesModel::kType, 60);
  fileList->header()->resizeSection(FoundFilesModel::kState, 80);
  // The photo view: the same rows as small pictures.
  thumbnails_ = new ThumbnailLoader([this](const ScanRecord& r) { return TargetOfRecord(r); }, this);
  auto* thumbList = Find<QListView>(this, "ThumbList");
  thumbModel_ = new ThumbnailsModel(*thumbnails_, this);
  // The photo view is a proxy over the same model, so it shows the same rows and the same checks.
  thumbModel_->setSourceModel(found_.get());
  thumbList->setModel(thumbModel_);
  thumbList->setModelColumn(FoundFilesModel::kName);
  thumbList->setIconSize(QSize(ThumbnailLoader::kSide, ThumbnailLoader::kSide));
  thumbList->setGridSize(QSize(ThumbnailLoader::kSide + 28, ThumbnailLoader::kSide + 40));
  thumbList->setTextElideMode(Qt::ElideMiddle);
  thumbList->setWordWrap(false);
  thumbList->setSelectionMode(QAbstractItemView::SingleSelection);
  connect(Button("BtnListView"), &QAbstractButton::toggled, this, [this](bool on) {
    if (on) Find<QStackedWidget>(this, "FileViews")->setCurrentIndex(0);
  });
  connect(Button("BtnThumbView"), &QAbstractButton::toggled, this, [this](bool on) {
    if (on) Find<QStackedWidget>(this, "FileViews")->setCurrentIndex(1);
  });
  // Choosing a row shows the file in the preview pane (after the click has
  // been handled: the preview window is modal).
  const auto previewRow = [this](const QModelIndex& current) {
    if (!current.isValid()) return;
    const int row = current.row();
    QTimer::singleShot(0, this, [this, row] { PreviewRow(row); });
  };
  connect(fileList->selectionModel(), &QItemSelectionModel::currentRowChanged, this, previewRow);
  connect(thumbList->selectionModel(), &QItemSelectionModel::currentRowChanged, this, previewRow);
  preview_ = new PreviewPane(tabPage_->widget(kResultPage));
  // The list gets the room; the preview a column beside it.
  Find<QSplitter>(this, "ResultSplitter")->setSizes({200, 500, 340});
  // A check changed in the list updates the type node, the list's header box and the summary of
  // selected files.
  connect(found_.get(), &FoundFilesModel::checksChanged, this, [this] {
    SyncShownNode();
    UpdateSelectionSummary();
  });

  selection_.Bind(tabPage_->widget(kFileTypePage));
  // Wired, localised and listed in this order; BuildDiskList calls Relocalise again, so that the
  // new rows get their texts.
  Wire();
  BuildAssistMenu();
  Relocalise();
  BuildDiskList(0);

  // Disks plugged in or pulled out: the list is read again once they settle.
  arrivalTimer_.setSingleShot(true);
  removalTimer_.setSingleShot(true);
  arrivalTimer_.setInterval(kRefreshMs);
  removalTimer_.setInterval(kRefreshMs);
  connect(&arrivalTimer_, &QTimer::timeout, this, [this] { RefreshDevices(1); });
  connect(&removalTimer_, &QTimer::timeout, this, [this] { RefreshDevices(2); });
  // Device events are followed only when the disks are read from the machine's own root and the
  // monitor started with a usable descriptor.
  if (diskRoot_ == "/" && monitor_.Start() == kOk && monitor_.fd() >= 0) {
    deviceNotifier_ = std::make_unique<QSocketNotifier>(monitor_.fd(), QSocketNotifier::Read);
    connect(deviceNotifier_.get(), &QSocketNotifier::activated, this, &CMainWnd::OnDeviceEvent);
  }
  ShowPage(kStartPage);
}

CMainWnd::~CMainWnd() {
  // Quick scans are not resumed: their logs go with the window.
  for (auto& t : targets_) {
    if (t->session && !t->lastScanDeep) t->session->DiscardQuickScanLog();
  }
}

QAbstractButton* CMainWnd::Button(const char* name) const { return Find<QAbstractButton>(this, name); }
QLabel* CMainWnd::Label(const char* name) const { return Find<QLabel>(this, name); }

int CMainWnd::page() const { return tabPage_->currentIndex(); }

void CMainWnd::Wire() {
  ConnectNotifications(this, this, [this](const Notification& n) { Notify(n); },
                       {QStringLiteral("BtnStart"), QStringLiteral("BtnDeletedRecovery"),
                        QStringLiteral("BtnCreateImageMode")});
}

// Dispatches first on the notification type (click, selectchanged, itemselect, itemdbclick, onhot
// or offhot) and then on the control's name.
void CMainWnd::Notify(const Notification& n) {
  const QString& name = n.name;
  if (n.type == QLatin1String("click")) {
    if (name == QLatin1String("BtnStart")) ChooseMode(true, false);
    else if (name == QLatin1String("BtnDeletedRecovery")) ChooseMode(false, false);
    else if (name == QLatin1String("BtnCreateImageMode")) ChooseMode(deepScan_, true);
    else if (name == QLatin1String("BtnScan")) StartScan();
    else if (name == QLatin1String("BtnRecover")) Recover();
    else if (name == QLatin1String("BtnLoadImage")) LoadImage();
    else if (name == QLatin1String("BtnCreateImage")) CreateImage();
    else if (name == QLatin1String("TabScan")) ShowPage(kDiskPage);
    else if (name == QLatin1String("TabFileType")) ShowPage(kFileTypePage);
    else if (name == QLatin1String("TabRecover")) ShowPage(kResultPage);
    else if (name == QLatin1String("BtnAssist")) {
      QAbstractButton* b = Button("BtnAssist");
      assist_->popup(b->mapToGlobal(QPoint(0, b->height())));
    } else if (name == QLatin1String("BtnPrev")) {
      switch (page()) {
        case kDiskPage: ShowPage(kStartPage); break;
        case kFileTypePage: ShowPage(kDiskPage); break;
        // Going back from the results returns to the page the scan was started from.
        case kResultPage: ShowPage(scanFromFileTypePage_ ? kFileTypePage : kDiskPage); break;
        default: break;
      }
    } else if (name == QLatin1String("BtnNext")) {
      // Next on the start page keeps the scan depth chosen last.
      if (page() == kStartPage) ChooseMode(deepScan_, false);
      else if (page() == kDiskPage && !searchResults_.empty()) ShowPage(kResultPage);
      else if (page() == kFileTypePage) ShowPage(kDiskPage);
    } else if (name == QLatin1String("ChkRecoverAll")) {
      // The master box only sets or clears; its third state shows a mixture.
      const bool on = Find<QCheckBox>(this, "ChkRecoverAll")->checkState() != Qt::Unchecked;
      for (int i = 0; i < kCategoryCount; ++i) {
        Find<QCheckBox>(this, CategoryBoxName(static_cast<Category>(i)))->setChecked(on);
      }
      OnRecoverAllChanged();
    }
    return;
  }
  if (n.type == QLatin1String("selectchanged")) {
    if (name == QLatin1String("ChkAllListSel")) {
      found_->SetAllChecked(n.checked);
      return;
    }
    // For each category, the notification may come from the category's own box, from its heading
    // in the selection, or from one of its options. The boxes are updated with their signals
    // blocked, so a change does not come back through Notify as a second notification.
    for (int i = 0; i < kCategoryCount; ++i) {
      const auto c = static_cast<Category>(i);
      if (name == QLatin1String(CategoryBoxName(c))) {
        OnCategoryChanged(c, n.checked);
        return;
      }
      auto* box = Find<QCheckBox>(this, CategoryBoxName(c));
      if (n.sender == selection_.Heading(c)) {
        selection_.SetGroup(c, n.checked);
        const QSignalBlocker quiet(box);
        box->setChecked(n.checked);
        OnRecoverAllChanged();
        return;
      }
      const auto& options = selection_.Options(c);
      if (std::find(options.begin(), options.end(), n.sender) != options.end()) {
        // An option changed by hand counts: the search looks for what is checked.
        selection_.Rebuild();
        const QSignalBlocker quiet(box);
        box->setChecked(selection_.GroupSelected(c));
        OnRecoverAllChanged();
        return;
      }
    }
    return;
  }
  if (name == QLatin1String("TypeTree")) {
    if (n.type == QLatin1String("itemselect")) ShowTypeNode(Find<QTreeWidget>(this, "TypeTree")->currentItem());
    return;
  }
  if (name == QLatin1String("DiskList")) {
    if (n.type == QLatin1String("itemselect")) FillInfoPanel();
    // Disk and group rows open and close on their own; a partition or
    // image row starts its scan.
    if (n.type == QLatin1String("itemdbclick") && TargetOf(diskList_->currentItem()) && !imageMode_) StartScan();
    return;
  }
  if (n.type == QLatin1String("onhot") || n.type == QLatin1String("offhot")) {
    // The mode buttons describe themselves while the pointer is over them.
    QString text;
    if (n.type == QLatin1String("onhot")) {
      if (name == QLatin1String("BtnDeletedRecovery")) text = Msg("MSG0101");
      if (name == QLatin1String("BtnStart")) text = Msg("MSG0103");
      if (name == QLatin1String("BtnCreateImageMode")) text = Msg("MSG0104");
    }
    // With no description, the page's default info text from the MainWnd section is shown.
    if (text.isEmpty()) text = Q(LanguageTable::Instance().Section("MainWnd")["TxtMainInfo"]);
    Label("TxtMainInfo")->setText(text);
  }
}

void CMainWnd::OnCategoryChanged(Category c, bool checked) {
  selection_.SetGroup(c, checked);
  OnRecoverAllChanged();
}

// Example: with no boxes checked the master box is clear, with all checked it is checked, and with
// some checked it shows the mixed state.
void CMainWnd::OnRecoverAllChanged() {
  int on = 0;
  for (int i = 0; i < kCategoryCount; ++i) on += Find<QCheckBox>(this, CategoryBoxName(static_cast<Category>(i)))->isChecked();
  auto* all = Find<QCheckBox>(this, "ChkRecoverAll");
  const QSignalBlocker quiet(all);
  all->setCheckState(on == 0 ? Qt::Unchecked : on == kCategoryCount ? Qt::Checked : Qt::PartiallyChecked);
  UpdateStartButton();
}

// Neither scan mode can be started while no category is checked.
void CMainWnd::UpdateStartButton() {
  bool any = false;
  for (int i = 0; i < kCategoryCount; ++i) any |= Find<QCheckBox>(this, CategoryBoxName(static_cast<Category>(i)))->isChecked();
  Button("BtnStart")->setEnabled(any);
  Button("BtnDeletedRecovery")->setEnabled(any);
}

void CMainWnd::ChooseMode(bool deep, bool imageMode) {
  deepScan_ = deep;
  imageMode_ = imageMode;
  // Image files are not copied into images: their rows rest in image mode.
  if (QTreeWidgetItem* group = ImageGroup(false)) group->setHidden(imageMode_);
  SelectDefaultRow();
  ShowPage(kDiskPage);
}

// The first removable partition is chosen, or else the first target row of any visible disk. Image
// rows count too while their group is shown; their targets have no entry, so they are never taken
// as removable.
void CMainWnd::SelectDefaultRow() {
  QTreeWidgetItem* chosen = nullptr;
  QTreeWidgetItem* firstPartition = nullptr;
  for (int i = 0; i < diskList_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* disk = diskList_->topLevelItem(i);
    if (disk->isHidden()) continue;
    for (int j = 0; j < disk->childCount(); ++j) {
      ScanTarget* t = TargetOf(disk->child(j));
      if (!t) continue;
      if (!firstPartition) firstPartition = disk->child(j);
      // A removable disk is what most people come with.
      if (!chosen && t->entry && t->entry->removable) chosen = disk->child(j);
    }
  }
  if (!chosen) chosen = firstPartition;
  if (chosen) diskList_->setCurrentItem(chosen);
}

void CMainWnd::ShowPage(int p) {
  tabPage_->setCurrentIndex(p);
  const bool start = p == kStartPage;
  // The step toolbars are hidden only on the start page, which has SubBar1 in their place.
  for (const char* name : {"ToolBar2", "ToolBar3", "SubBar2"}) Find<QWidget>(this, name)->setVisible(!start);
  Find<QWidget>(this, "SubBar1")->setVisible(start);
  auto* txt1 = Label("Txt1");
  auto* txt2 = Label("Txt2");
  auto* logo = Label("ToolBar2Logo");
  auto setLogo = [&](const char* image) { logo->setPixmap(QIcon(SkinImage(QLatin1String(image))).pixmap(48, 48)); };
  auto show = [&](const char* name, bool on) { Find<QWidget>(this, name)->setVisible(on); };
  show("BtnPrev", !start);
  show("SelectedFileInfo", p == kResultPage);
  show("BtnRecover", p == kResultPage);
  show("BtnScan", (p == kDiskPage && !imageMode_) || p == kFileTypePage);
  show("BtnLoadImage", p == kDiskPage && !imageMode_);
  show("BtnCreateImage", p == kDiskPage && imageMode_);
  show("TabRecover", !imageMode_);
  show("TabFileType", !imageMode_);
  // Next leads to the results from the disk page only when a search has found something and the
  // window is not in image mode.
  show("BtnNext", p == kFileTypePage || (p == kDiskPage && !searchResults_.empty() && !imageMode_));
  Button("TabRecover")->setEnabled(!searchResults_.empty());
  if (p == kDiskPage) {
    Button("TabScan")->setText(Msg(imageMode_ ? "MSG0211" : "MSG0503"));
    txt1->setText(Msg(imageMode_ ? "MSG0212" : "MSG0501"));
    txt2->setText(Msg(imageMode_ ? "MSG0213" : "MSG0502"));
    txt1->setStyleSheet(QStringLiteral("color: %1;").arg(BannerColour(this, "#0089BE")));
    setLogo("scan_files");
  } else if (p == kFileTypePage) {
    txt1->setText(Msg("MSG0601"));
    txt2->setText(Msg("MSG0602"));
    txt1->setStyleSheet(QStringLiteral("color: %1;").arg(BannerColour(this, "#E47100")));
    setLogo("advance_scan");
  } else if (p == kResultPage) {
    txt1->setText(Msg("MSG0801"));
    const QString count = QStringLiteral("<b style=\"color:%1\">%2</b>")
                              .arg(BannerColour(this, "#316D1E"))
                              .arg(searchResults_.size());
    // The count goes in as markup, so it is shown bold in the page's colour.
    txt2->setText(MsgFormat("MSG0802", {count.toStdString()}));
    txt1->setStyleSheet(QStringLiteral("color: %1;").arg(BannerColour(this, "#316D1E")));
    setLogo("recover_file");
    UpdateSelectionSummary();
  }
  // The step buttons show where the person is.
  Button("TabScan")->setChecked(p == kDiskPage);
  Button("TabFileType")->setChecked(p == kFileTypePage);
  Button("TabRecover")->setChecked(p == kResultPage);
  // Emitted after every page change.
  emit settled();
}

void CMainWnd::Relocalise() {
  LanguageTable& texts = LanguageTable::Instance();
  Localise(this, texts.Section("MainWnd"));
  Label("LblProductName")->setText(Msg("MSG1209"));
  setWindowTitle(Msg("MSG1209"));
  QStringList headers;
  for (int c = 0; c < FoundFilesModel::kColumnCount; ++c) {
    // Column headers come from the keys FileList.0 to FileList.6, one for each of the model's
    // seven columns.
    headers << Q(texts.Section("MainWnd")["FileList." + std::to_string(c)]);
  }
  found_->SetHeaders(headers);
  found_->SetTypeTexts(Msg("MSG0816"), Msg("MSG0817"));
  found_->SetStateTexts(Msg("MSG0813"), Msg("MSG0814"));
  // The type tree's captions are the language's too (its checks live in the selection).
  if (!typeMap_.empty()) BuildTypeTree();
  // Rows and menus carry texts of their own.
  BuildAssistMenu();
  for (int i = 0; i < diskList_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = diskList_->topLevelItem(i);
    if (row->data(0, kGroupRole).toBool()) {
      row->setText(0, QStringLiteral("{f 7}{x 5}{i image_files.png 1 0}{x 4}") + EscapeMarkup(Msg("MSG0224")) +
                          QStringLiteral("{/f}"));
    } else if (!row->data(0, kDiskRole).isNull()) {
      // The disk row's flag and number are read back from the extra roles set in AddDiskRow. Disk
      // number 0 is shown as 1.
      const bool removable = row->data(0, kDiskRole + 10).toBool();
      const int number = row->data(0, kDiskRole + 11).toInt();
      row->setText(0, QStringLiteral("{f 5}{x 5}{i %1 1 0}{x 4}%2 %3{/5}")
                          .arg(QLatin1String(removable ? "removable_drive.png" : "physical_drive.png"),
                               EscapeMarkup(Msg(removable ? "MSG0202" : "MSG0201")))
                          .arg(number + 1));
    }
    for (int j = 0; j < row->childCount(); ++j) {
      ScanTarget* t = TargetOf(row->child(j));
      if (t && t->entry) {
        const PartitionEntry& e = *t->entry;
        QString name;
        // Entries with a negative partition number get a message text, chosen by whether they have
        // no file system and start at 0. The others show the device node's file name, for example
        // sdb1 for /dev/sdb1.
        if (e.partitionNumber < 0) name = Msg(e.fileSystem.empty() && e.start == 0 ? "MSG0223" : "MSG0222");
        else name = QString::fromStdString(e.deviceNode.filename().string());
        row->child(j)->setText(0, QStringLiteral("{f 4}{x 2}{i %1 1 0}{x 4}%2{/f}{x 8}{f 45}%3{/f}")
                                      .arg(QLatin1String(e.removable ? "drive_usb.png" : "drive.png"),
                                           EscapeMarkup(name), Escaped(e.label)));
      }
    }
  }
  // Showing the current page again puts its banner texts back in the new language.
  ShowPage(page());
  FillInfoPanel();
}

// ---------------------------------------------------------------- disk list

ScanTarget* CMainWnd::TargetOf(const QTreeWidgetItem* item) const {
  if (!item) return nullptr;
  return reinterpret_cast<ScanTarget*>(item->data(0, kTargetRole).value<quintptr>());
}

QTreeWidgetItem* CMainWnd::AddDiskRow(const PartitionEntry& e) {
  auto* row = new QTreeWidgetItem(diskList_);
  row->setData(0, kDiskRole, QString::fromStdString(e.diskNode.string()));
  row->setData(0, kDiskRole + 10, e.removable);
  row->setData(0, kDiskRole + 11, e.diskNumber);
  row->setFirstColumnSpanned(false);
  row->setExpanded(true);
  return row;
}

// Column 0 stays empty here; Relocalise writes the row's caption.
void CMainWnd::AddPartitionRow(QTreeWidgetItem* disk, ScanTarget* target) {
  auto* row = new QTreeWidgetItem(disk);
  row->setData(0, kTargetRole, QVariant::fromValue(reinterpret_cast<quintptr>(target)));
  const PartitionEntry& e = *target->entry;
  row->setText(1, QString::fromStdString(e.fileSystem));
  row->setText(2, SizeText(e.totalBytes));
  row->setToolTip(0, QString::fromStdString(e.deviceNode.string()));
  disk->setExpanded(true);
}

// Finds the image group by its role. With create, a new group is appended at the end of the list.
QTreeWidgetItem* CMainWnd::ImageGroup(bool create) {
  for (int i = 0; i < diskList_->topLevelItemCount(); ++i) {
    if (diskList_->topLevelItem(i)->data(0, kGroupRole).toBool()) return diskList_->topLevelItem(i);
  }
  if (!create) return nullptr;
  auto* group = new QTreeWidgetItem(diskList_);
  group->setData(0, kGroupRole, true);
  group->setExpanded(true);
  return group;
}

// mode 0 rebuilds the list from nothing, 1 follows an arrival and 2 a removal. When no disk is
// enumerated, the list is left exactly as it was.
void CMainWnd::BuildDiskList(int mode) {
  DiskEnumerator disks(diskRoot_);
  if (disks.EnumerateDisks() == 0) return;
  std::vector<PartitionEntry> now;
  (void)disks.CollectEntries(now);

  if (mode == 0) {
    diskList_->clear();
    targets_.clear();
  }
  // Disks that went away: their rows and targets go, unless a worker reads them.
  std::set<std::string> present;
  for (const PartitionEntry& e : now) present.insert(e.diskNode.string());
  // Walks from the back, so the indexes of rows not yet visited stay valid after a delete. Rows
  // without a disk node, such as the image group, are kept.
  for (int i = diskList_->topLevelItemCount() - 1; i >= 0; --i) {
    QTreeWidgetItem* row = diskList_->topLevelItem(i);
    const QString node = row->data(0, kDiskRole).toString();
    if (node.isEmpty() || present.count(node.toStdString())) continue;
    for (int j = 0; j < row->childCount(); ++j) {
      ScanTarget* t = TargetOf(row->child(j));
      // The target also leaves scanned_ and lastScanned_, so neither keeps a pointer to a deleted
      // target.
      std::erase_if(scanned_, [t](ScanTarget* s) { return s == t; });
      if (lastScanned_ == t) lastScanned_ = nullptr;
      std::erase_if(targets_, [t](const std::unique_ptr<ScanTarget>& p) { return p.get() == t; });
    }
    delete row;
  }
  // Disks that came: rows for each of their entries.
  std::set<std::string> listed;
  for (int i = 0; i < diskList_->topLevelItemCount(); ++i) {
    listed.insert(diskList_->topLevelItem(i)->data(0, kDiskRole).toString().toStdString());
  }
  QTreeWidgetItem* newRemovable = nullptr;
  std::map<std::string, QTreeWidgetItem*> added;
  for (const PartitionEntry& e : now) {
    // A disk that is already listed keeps the rows it has; only disks new to the list get rows.
    if (listed.count(e.diskNode.string())) continue;
    QTreeWidgetItem*& disk = added[e.diskNode.string()];
    if (!disk) disk = AddDiskRow(e);
    auto target = std::make_unique<ScanTarget>();
    target->entry = e;
    // Keys stay with their rows while disks come and go; positions do not.
    std::set<char16_t> used;
    for (const auto& t : targets_) used.insert(t->key);
    char16_t key = 1;
    while (used.count(key) && key < kLastDeviceKey) ++key;
    target->key = key;
    AddPartitionRow(disk, target.get());
    // Remembers the first new removable partition row, which is chosen after an arrival.
    if (!newRemovable && e.removable) newRemovable = disk->child(disk->childCount() - 1);
    targets_.push_back(std::move(target));
  }
  // Disk numbers are positions in the machine's list: a disk that came or
  // went moves the others. Rows and targets take their new numbers, and the
  // rows their order; image files stay last.
  std::map<std::string, int32_t> numberOf;
  for (const PartitionEntry& e : now) numberOf[e.diskNode.string()] = e.diskNumber;
  QTreeWidgetItem* current = diskList_->currentItem();
  std::vector<QTreeWidgetItem*> rows;
  while (diskList_->topLevelItemCount() > 0) rows.push_back(diskList_->takeTopLevelItem(0));
  for (QTreeWidgetItem* row : rows) {
    const auto it = numberOf.find(row->data(0, kDiskRole).toString().toStdString());
    // Rows with no number among the current entries, such as the image group, keep their data
    // unchanged.
    if (it == numberOf.end()) continue;
    row->setData(0, kDiskRole + 11, it->second);
    for (int j = 0; j < row->childCount(); ++j) {
      if (ScanTarget* t = TargetOf(row->child(j)); t && t->entry) t->entry->diskNumber = it->second;
    }
  }
  // Disk rows come before the group and are ordered by disk number. The sort is stable, so rows
  // with equal numbers keep their order.
  std::stable_sort(rows.begin(), rows.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    const bool ga = a->data(0, kGroupRole).toBool(), gb = b->data(0, kGroupRole).toBool();
    if (ga != gb) return gb;
    return a->data(0, kDiskRole + 11).toInt() < b->data(0, kDiskRole + 11).toInt();
  });
  for (QTreeWidgetItem* row : rows) {
    diskList_->addTopLevelItem(row);
    row->setExpanded(true);
  }
  // The row that was current before the rows were taken out and put back becomes current again.
  if (current) diskList_->setCurrentItem(current);
  known_ = now;
  Relocalise();
  // A newly plugged-in removable disk is chosen for the person, but only after an arrival and
  // while no worker runs.
  if (mode == 1 && newRemovable && !workerRunning_) diskList_->setCurrentItem(newRemovable);
}

void CMainWnd::OnDeviceEvent() {
  // Reads at most 64 waiting events per activation; any left over make the notifier fire again.
  for (int i = 0; i < 64; ++i) {  // what waits now, not an endless stream
    const DeviceEvent e = monitor_.Receive();
    if (e == DeviceEvent::kNone) break;
    if (e == DeviceEvent::kArrived) arrivalTimer_.start();
    if (e == DeviceEvent::kRemoved || e == DeviceEvent::kChanged) removalTimer_.start();
  }
}

void CMainWnd::RefreshDevices(int mode) {
  // A disk a worker reads is not taken from under it: try again later.
  // The thumbnails' reader holds a source too; its waiting requests go
  // (they are asked again when drawn).
  bool busy = !thumbnails_->DropRequests();
  for (const auto& t : targets_) busy = busy || t->inUse;
  if (busy) {
    (mode == 1 ? arrivalTimer_ : removalTimer_).start();
    return;
  }
  // Both timers stop, because a single rebuild covers arrivals and removals alike.
  arrivalTimer_.stop();
  removalTimer_.stop();
  BuildDiskList(mode);
}

void CMainWnd::FillInfoPanel() {
  QTreeWidgetItem* row = diskList_->currentItem();
  ScanTarget* t = TargetOf(row);
  // Only a target row fills the panel; it also records that a disk was chosen, which StartScan
  // requires.
  if (!t) return;
  diskChosen_ = true;
  // Label1 to Label10 are cleared first, so lines a longer entry filled in do not linger for a
  // shorter one.
  for (int i = 1; i <= 10; ++i) {
    const QByteArray name = "Label" + QByteArray::number(i);
    if (auto* l = findChild<QLabel*>(QString::fromLatin1(name))) l->clear();
  }
  auto set = [this](const char* label, const QString& text) {
    Label(label)->setText(text);
    Label(label)->setToolTip(text);
  };
  if (t->isImage()) {
    set("Label1", Prefixed("MSG0209", QString::fromStdString(t->imagePath.string())));
    set("Label2", Prefixed("MSG0210", SizeText(t->SizeBytes())));
    return;
  }
  const PartitionEntry& e = *t->entry;
  // Entries without a device node show their target's address instead.
  const QString where = e.deviceNode.empty() ? QString::fromStdString(t->Address())
                                             : QString::fromStdString(e.deviceNode.string());
  set("Label1", Prefixed("MSG0203", where));
  set("Label2", e.label.empty() ? Msg("MSG0204") : Prefixed("MSG0204", QString::fromStdString(e.label)));
  set("Label3", Prefixed("MSG0205", QString::fromStdString(e.fileSystem)));
  set("Label4", Prefixed("MSG0206", SizeText(e.totalBytes)));
  // Used and free space are shown only when the entry knows them.
  if (e.spaceKnown) {
    set("Label5", Prefixed("MSG0207", SizeText(e.usedBytes)));
    set("Label6", Prefixed("MSG0208", SizeText(e.freeBytes)));
  }
  if (!e.mountPoint.empty()) set("Label7", Prefixed("MSG0225", QString::fromStdString(e.mountPoint.string())));
}

// ---------------------------------------------------------------- workflow

void CMainWnd::ExplainFailure(const SessionError& err, const char* messageId) {
  QString text = Msg(messageId);
  // No rights to read a disk is the usual reason and has its own way out.
  if (err.code == kErrAccessDenied) text = Msg("MSG0506");
  if (!err.reason.empty()) {
    // The reason follows after a blank line, led by its subject when it has one.
    text += QStringLiteral("\n\n") + QString::fromStdString(err.subject.empty() ? err.reason
                                                                               : err.subject + ": " + err.reason);
  }
  CMessageBox::Show(CMessageBox::kWarning, this, text);
}

void CMainWnd::StartScan() {
  QTreeWidgetItem* row = diskList_->currentItem();
  if (!diskChosen_ || !row) {
    CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0505"));
    return;
  }
  std::vector<ScanTarget*> targets;
  // A partition or image row scans just that target; a disk row scans every target row under it.
  if (ScanTarget* t = TargetOf(row)) {
    targets.push_back(t);
  } else {
    for (int j = 0; j < row->childCount(); ++j) {
      if (ScanTarget* t = TargetOf(row->child(j))) targets.push_back(t);
    }
  }
  if (targets.empty()) {
    CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0505"));
    return;
  }
  scanFromFileTypePage_ = page() == kFileTypePage;
  // The engines of the last scan go; a quick scan's log with them.
  for (ScanTarget* t : scanned_) {
    if (t->session && !t->lastScanDeep) t->session->DiscardQuickScanLog();
    t->session.reset();
  }
  scanned_ = targets;
  lastScanned_ = targets.back();
  lastScanDeep_ = deepScan_;

  CScanProcessWnd wnd(this, targets, deepScan_);
  bool done = false;
  // done is set only by scanDone, so a cancelled scan leads to no search.
  connect(&wnd, &CScanProcessWnd::scanDone, this, [&done] { done = true; });
  // While the modal window runs, workerRunning_ keeps a device arrival from changing the current
  // row.
  workerRunning_ = true;
  const int result = wnd.ShowModal();
  workerRunning_ = false;
  if (result == CPopUpWnd::kFailed) {
    ExplainFailure(wnd.failure(), "MSG0504");
    emit settled();
    return;
  }
  if (done) OnScanDone();
}

void CMainWnd::OnScanDone() {
  preview_->Clear();
  thumbnails_->Clear();
  // The map of selected files, the model's pointers, the type tree and the results are all emptied
  // before the search writes searchResults_ again. The tree is cleared with its signals blocked,
  // so OnTypeNodeChanged does not run.
  selectedFiles_.clear();
  found_->Reset(nullptr, nullptr);
  shownNode_ = nullptr;
  {
    const QSignalBlocker quiet(Find<QTreeWidget>(this, "TypeTree"));
    Find<QTreeWidget>(this, "TypeTree")->clear();
  }
  typeMap_.clear();
  searchResults_.clear();
  std::vector<ScanTarget*> engines;
  // Only targets whose scan left a session take part in the search.
  for (ScanTarget* t : scanned_) {
    if (t->session) engines.push_back(t);
  }
  if (engines.empty()) {
    emit settled();
    return;
  }
  // A failing medium: say how much could not be read, and what is safer.
  uint64_t unreadable = 0, areas = 0;
  // Unreadable areas and their bytes are summed over every engine, and one warning gives both
  // totals.
  for (ScanTarget* t : engines) {
    areas += t->session->unreadableAreas().Count();
    unreadable += t->session->unreadableAreas().TotalBytes();
  }
  if (areas > 0) {
    CMessageBox::Show(CMessageBox::kWarning, this,
                      MsgFormat("MSG1212", {int64_t(areas), SizeText(unreadable).toStdString()}));
  }
  // The search writes straight into searchResults_.
  CSearchProcessWnd wnd(this, engines, ConvertPatternList(selection_.BuildPatternList()), searchResults_);
  bool done = false;
  connect(&wnd, &CSearchProcessWnd::searchDone, this, [&done] { done = true; });
  workerRunning_ = true;
  wnd.ShowModal();
  workerRunning_ = false;
  if (done) OnSearchDone();
}

void CMainWnd::OnSearchDone() {
  // typeMap_ holds, for each extension, the indexes of its records in searchResults_.
  typeMap_ = BuildTypeMap(searchResults_);
  preview_->Clear();
  BuildTypeTree();
  Button("TabRecover")->setEnabled(true);
  ShowPage(kResultPage);
}

void CMainWnd::CheckAllFound(bool checked) {
  auto* tree = Find<QTreeWidget>(this, "TypeTree");
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    // Only visible categories are set. Each is auto-tristate, so its extension nodes follow it,
    // and each node's change reaches OnTypeNodeChanged.
    if (!tree->topLevelItem(i)->isHidden()) tree->topLevelItem(i)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
  }
}

namespace {

// Data role of the type tree's extension nodes. It has the same value as kTargetRole but is used
// only in the type tree.
constexpr int kExtensionRole = Qt::UserRole + 1;  // extension nodes: their extension
const char* const kNodeNames[] = {"NodePhoto", "NodeAudio", "NodeVideo", "NodeOffice", "NodeZip", "NodeOther"};
const char* const kNodeCaptions[] = {"MSG0807", "MSG0808", "MSG0809", "MSG0810", "MSG0811", "MSG0812"};
const char* const kNodeIcons[] = {"photo", "audio", "video", "office", "zip", "other"};

// Example: 0 of 5 checked is unchecked, 5 of 5 is checked and 2 of 5 is mixed. 0 of 0 is
// unchecked.
Qt::CheckState StateOf(int checked, int total) {
  return checked == 0 ? Qt::Unchecked : checked == total ? Qt::Checked : Qt::PartiallyChecked;
}

}  // namespace

void CMainWnd::BuildTypeTree() {
  auto* tree = Find<QTreeWidget>(this, "TypeTree");
  // Signals are blocked while nodes get their first check states, so building the tree checks or
  // clears no files.
  const QSignalBlocker quiet(tree);
  tree->clear();
  shownNode_ = nullptr;
  QTreeWidgetItem* categories[kCategoryCount];
  size_t counts[kCategoryCount] = {};
  for (int i = 0; i < kCategoryCount; ++i) {
    categories[i] = new QTreeWidgetItem(tree);
    categories[i]->setData(0, Qt::UserRole, QString::fromLatin1(kNodeNames[i]));
    categories[i]->setFlags(categories[i]->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
    categories[i]->setCheckState(0, Qt::Unchecked);
    categories[i]->setIcon(0, QIcon(QStringLiteral(":/skin/images/FileIcon/%1.svg").arg(kNodeIcons[i])));
    // Each category starts hidden and is shown once an extension node is put under it.
    categories[i]->setHidden(true);
  }
  auto* other = Find<QCheckBox>(this, "OptOtherFileItem");
  QTreeWidgetItem* unknown = nullptr;
  for (const auto& [ext, rows] : typeMap_) {
    if (rows.empty()) continue;
    QCheckBox* option = selection_.FindOption(ext);
    const bool viaOther = option == nullptr;
    // Extensions that no option names are shown under Other only while the Other option is
    // checked; otherwise they get no node at all.
    if (viaOther) {
      // Types no option names show under Other, when other files were asked for.
      if (!other->isChecked()) continue;
      option = other;
    }
    // The node goes under the category whose options hold its option, and under the last category
    // when none does.
    int c = kCategoryCount - 1;
    for (int i = 0; i < kCategoryCount; ++i) {
      const auto& options = selection_.Options(static_cast<Category>(i));
      if (std::find(options.begin(), options.end(), option) != options.end()) c = i;
    }
    QString caption = viaOther ? MsgFormat("MSG0815", {QString::fromStdString(ext).toUpper().toStdString()})
                               : option->text().left(std::max<qsizetype>(0, option->text().indexOf(QLatin1String(" ("))));
    if (caption.isEmpty()) caption = option->text();
    auto* node = new QTreeWidgetItem(categories[c]);
    node->setText(0, caption + QStringLiteral(" (%1)").arg(rows.size()));
    node->setData(0, kExtensionRole, QString::fromStdString(ext));
    node->setIcon(0, categories[c]->icon(0));
    node->setFlags(node->flags() | Qt::ItemIsUserCheckable);
    int checked = 0;
    // A node's state comes from how many of its records are in selectedFiles_, so checks survive a
    // rebuild.
    for (int r : rows) checked += selectedFiles_.count(KeyOf(searchResults_[static_cast<size_t>(r)])) != 0;
    node->setCheckState(0, StateOf(checked, static_cast<int>(rows.size())));
    counts[c] += rows.size();
    categories[c]->setHidden(false);
    if (ext == "unknow") unknown = node;
  }
  for (int i = 0; i < kCategoryCount; ++i) {
    categories[i]->setText(0, Msg(kNodeCaptions[i]) + QStringLiteral(" (%1)").arg(counts[i]));
    categories[i]->setExpanded(true);
  }
  // Files of no known type come last.
  if (unknown) {
    QTreeWidgetItem* parent = unknown->parent();
    // The node for files of no known type is taken out and added back as the last child of its
    // category.
    parent->addChild(parent->takeChild(parent->indexOfChild(unknown)));
  }
  QTreeWidgetItem* first = nullptr;
  for (int i = 0; i < kCategoryCount && !first; ++i) {
    if (!categories[i]->isHidden() && categories[i]->childCount() > 0) first = categories[i]->child(0);
  }
  // The first extension of the first visible category becomes current, and its rows are shown.
  if (first) tree->setCurrentItem(first);
  ShowTypeNode(first);
}

void CMainWnd::ShowTypeNode(QTreeWidgetItem* node) {
  // A category node leaves the list as it is.
  if (node && node->data(0, kExtensionRole).isNull()) return;
  shownNode_ = node;
  if (!node) {
    found_->Reset(nullptr, nullptr);
  } else {
    // The model keeps pointers to searchResults_, selectedFiles_ and this extension's vector of
    // row indexes in typeMap_, so none of these may be replaced while it shows them.
    found_->Reset(&searchResults_, &selectedFiles_, &typeMap_[node->data(0, kExtensionRole).toString().toStdString()],
                  node->icon(0));
    // The order the person chose stays when they look at other types.
    if (sortColumn_ >= 0) found_->sort(sortColumn_, sortOrder_);
  }
  // Photos may be looked at as small pictures; other types as a list.
  const bool photos = node && node->parent() &&
                      node->parent()->data(0, Qt::UserRole).toString() == QLatin1String("NodePhoto");
  Button("BtnThumbView")->setEnabled(photos);
  if (!photos) Button("BtnListView")->setChecked(true);
  SyncShownNode();
}

void CMainWnd::SyncShownNode() {
  // The list's header box and its node follow the rows' checks.
  const int rows = found_->rowCount();
  const int checked = found_->CheckedRows();
  // syncingChecks_ makes OnTypeNodeChanged ignore the itemChanged that setCheckState raises here.
  syncingChecks_ = true;
  {
    auto* all = Find<QCheckBox>(this, "ChkAllListSel");
    const QSignalBlocker quiet(all);
    // An empty list leaves the box clear.
    all->setChecked(rows > 0 && checked == rows);
  }
  if (shownNode_) shownNode_->setCheckState(0, StateOf(checked, rows));
  syncingChecks_ = false;
}

void CMainWnd::OnTypeNodeChanged(QTreeWidgetItem* node) {
  if (syncingChecks_ || !node || node->data(0, kExtensionRole).isNull()) return;
  const Qt::CheckState state = node->checkState(0);
  // A mixed state comes from the rows themselves, so it changes no files.
  if (state == Qt::PartiallyChecked) return;
  for (int r : typeMap_[node->data(0, kExtensionRole).toString().toStdString()]) {
    const ScanRecord& rec = searchResults_[static_cast<size_t>(r)];
    // Checking adds every record of the extension and keeps entries already there; clearing
    // removes every one of them.
    if (state == Qt::Checked) selectedFiles_.emplace(KeyOf(rec), rec);
    else selectedFiles_.erase(KeyOf(rec));
  }
  found_->ChecksChangedOutside();
  SyncShownNode();
  UpdateSelectionSummary();
}

void CMainWnd::UpdateSelectionSummary() {
  uint64_t bytes = 0;
  // The summary totals the sizes of all selected records.
  for (const auto& [key, r] : selectedFiles_) bytes += r.size;
  Label("SelectedFileInfo")
      ->setText(selectedFiles_.empty()
                    ? Msg("MSG0803")
                    : MsgFormat("MSG0804", {SizeText(bytes).toStdString(), int64_t(selectedFiles_.size())}));
  Button("BtnRecover")->setEnabled(!selectedFiles_.empty());
}

void CMainWnd::Recover() {
  if (selectedFiles_.empty()) return;
  QString folder = Hooks().chooseFolder
                       ? Hooks().chooseFolder()
                       : QFileDialog::getExistingDirectory(this, Msg("MSG0806"), QString(), QFileDialog::ShowDirsOnly);
  if (folder.isEmpty()) return;
  // A trailing slash is dropped, but a lone "/" is kept: "/media/x/" becomes "/media/x".
  if (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
  destinationFolder_ = folder.toStdString();
  // Files written onto the drive they are recovered from can overwrite the
  // very files still waiting to be recovered: that folder is refused.
  for (ScanTarget* t : scanned_) {
    // The folder is refused when it lies on the source of any scanned target that still has a
    // session.
    if (t->session && FolderLiesOnSource(t->session->source(), destinationFolder_)) {
      CMessageBox::Show(CMessageBox::kWarning, this, Msg("MSG0805"));
      emit settled();
      return;
    }
  }
  CRecoverProcessWnd wnd(this, selectedFiles_, scanned_, destinationFolder_);
  workerRunning_ = true;
  wnd.ShowModal();
  workerRunning_ = false;
  emit settled();
}

void CMainWnd::LoadImage() {
  // Image files are offered with the usual raw image extensions, with an all-files filter as the
  // second choice.
  const QString path = Hooks().openImage ? Hooks().openImage()
                                         : QFileDialog::getOpenFileName(this, Msg("MSG0226"), QString(),
                                                                        Msg("MSG0227") + QStringLiteral(
                                                                            " (*.img *.dd *.raw *.bin *.iso);;") +
                                                                            Msg("MSG0228") + QStringLiteral(" (*)"));
  if (!path.isEmpty()) AddImageFile(path);
}

void CMainWnd::AddImageFile(const QString& path) {
  QTreeWidgetItem* group = ImageGroup(true);
  // The same file twice is one row: it is chosen again.
  for (int i = 0; i < group->childCount(); ++i) {
    const ScanTarget* t = TargetOf(group->child(i));
    std::error_code ec;
    // Paths are compared as files, not as strings. An error in the comparison counts as a
    // different file.
    if (t && std::filesystem::equivalent(t->imagePath, path.toStdString(), ec)) {
      diskList_->setCurrentItem(group->child(i));
      return;
    }
  }
  auto target = std::make_unique<ScanTarget>();
  target->imagePath = path.toStdString();
  // Image keys count up from nextImageKey_ and are never reused.
  target->key = static_cast<char16_t>(++nextImageKey_);
  auto* row = new QTreeWidgetItem(group);
  row->setData(0, kTargetRole, QVariant::fromValue(reinterpret_cast<quintptr>(target.get())));
  row->setText(0, QStringLiteral("{f 5}{x 2}{i image_file.png 1 0}{x 4}") +
                      Escaped(target->imagePath.filename().string()) + QStringLiteral("{/f}"));
  row->setText(2, SizeText(target->SizeBytes()));
  row->setToolTip(0, path);
  // What the image holds, as the disks' rows say it (a 16 KiB read).
  SourceAddress address;
  std::string reason;
  SourceProbe probe;
  // Column 1 shows the probe's class in capitals only when the path resolves, ProbeSource gives a
  // zero result and the class is not other.
  if (ResolveSourceAddress(target->imagePath.string(), address, reason) && !ProbeSource(address, probe) &&
      probe.className != "other") {
    row->setText(1, QString::fromStdString(probe.className).toUpper());
  }
  targets_.push_back(std::move(target));
  group->setHidden(false);
  group->setExpanded(true);
  // Relocalise writes the group row's caption.
  Relocalise();
  diskList_->setCurrentItem(row);
}

void CMainWnd::CreateImage() {
  QTreeWidgetItem* row = diskList_->currentItem();
  ScanTarget* t = TargetOf(row);
  const bool diskRow = row && !row->data(0, kDiskRole).isNull();
  // Only a disk row or a partition row can be copied. An image row, the group row or no row at all
  // gets the notice.
  if (!row || (!t && !diskRow) || (t && t->isImage())) {
    CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0216"));
    return;
  }
  std::string address;
  QString proposed;
  if (t) {
    address = t->Address();
    // The proposed name is built from the device's file name, file system and size, such as sdb1
    // (vfat, size).img. For a whole disk it is the disk word and its shown number.
    proposed = QStringLiteral("%1 (%2, %3).img")
                   .arg(QString::fromStdString(t->entry->deviceNode.filename().string()),
                        QString::fromStdString(t->entry->fileSystem), SizeText(t->entry->totalBytes));
  } else {
    address = row->data(0, kDiskRole).toString().toStdString();
    proposed = QStringLiteral("%1 %2.img")
                   .arg(Msg(row->data(0, kDiskRole + 10).toBool() ? "MSG0202" : "MSG0201"))
                   .arg(row->data(0, kDiskRole + 11).toInt() + 1);
  }
  SourceAddress source;
  std::string reason;
  if (!ResolveSourceAddress(address, source, reason)) {
    ExplainFailure(SessionFailure(address, reason), "MSG0217");
    return;
  }
  ImagePlan plan;
  QString path;
  // The dialog comes back until the place is one the image fits into.
  for (int attempt = 0;; ++attempt) {
    path = Hooks().saveImage ? Hooks().saveImage()
                             : QFileDialog::getSaveFileName(this, Msg("MSG0215"), proposed,
                                                            Msg("MSG0227") + QStringLiteral(" (*.img)"));
    // At most 51 chosen paths are tried before the dialog stops coming back; an empty path ends
    // the attempt at once.
    if (path.isEmpty() || attempt > 50) {
      emit settled();
      return;
    }
    // A path without .img, in any case, gets .img appended.
    if (!path.endsWith(QStringLiteral(".img"), Qt::CaseInsensitive)) path += QStringLiteral(".img");
    const SessionError err = PlanImageCopy(source, path.toStdString(), plan);
    if (!err) break;
    switch (plan.verdict) {
      case DestinationVerdict::kOnSource: CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0218")); break;
      case DestinationVerdict::kFatTooSmall: CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0219")); break;
      case DestinationVerdict::kFat32TooSmall:
        CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0220"));
        break;
      case DestinationVerdict::kNotEnoughSpace:
        CMessageBox::Show(CMessageBox::kInformation, this, Msg("MSG0221"));
        break;
      case DestinationVerdict::kAccepted:
        // The source itself could not be read: no other place helps.
        ExplainFailure(err, "MSG0217");
        emit settled();
        return;
    }
  }
  CCreateImageProcessWnd wnd(this, plan);
  workerRunning_ = true;
  const int result = wnd.ShowModal();
  workerRunning_ = false;
  if (result == CPopUpWnd::kFailed) ExplainFailure(wnd.failure(), "MSG0217");
  // After a copy that did not fail, an answer of 1 switches to the deep scan and lists the new
  // image file as a source.
  if (result != CPopUpWnd::kFailed && CMessageBox::Show(CMessageBox::kQuestion, this, Msg("MSG0214")) == 1) {
    ChooseMode(true, false);
    AddImageFile(path);
  }
  emit settled();
}

void CMainWnd::BuildAssistMenu() {
  if (!assist_) {
    assist_ = new QMenu(this);
    assist_->setObjectName(QStringLiteral("menu_assist"));
  }
  // The menu is emptied and filled again on each Relocalise, so its captions and language checks
  // follow the current language.
  assist_->clear();
  LanguageTable& texts = LanguageTable::Instance();
  auto& section = texts.Section("MenuWnd");
  QMenu* languages = assist_->addMenu(Q(section["item_language"]));
  languages->setObjectName(QStringLiteral("item_language"));
  auto* group = new QActionGroup(languages);
  for (const auto& [key, caption] : texts.languageList()) {
    QAction* a = languages->addAction(Q(caption));
    a->setObjectName(Q(key));
    a->setCheckable(true);
    a->setChecked(key == texts.currentLanguage());
    group->addAction(a);
    // The key is copied into the lambda, so the handler does not rely on the language list it came
    // from.
    connect(a, &QAction::triggered, this, [this, key = key] {
      LanguageTable::Instance().SetLanguage(key);
      // After the menu has closed: the menu is rebuilt with the new texts.
      QMetaObject::invokeMethod(this, [this] { Relocalise(); }, Qt::QueuedConnection);
    });
  }
  QAction* about = assist_->addAction(Q(section["item_about"]));
  about->setObjectName(QStringLiteral("item_about"));
  connect(about, &QAction::triggered, this, [this] {
    CMessageBox::Show(CMessageBox::kInformation, this, MsgFormat("MSG1210", {std::string(AQ_VERSION)}));
  });
  assist_->addSeparator();
  QAction* exit = assist_->addAction(Q(section["item_exit"]));
  exit->setObjectName(QStringLiteral("item_exit"));
  connect(exit, &QAction::triggered, this, &QWidget::close);
}

ScanTarget* CMainWnd::TargetOfRecord(const ScanRecord& r) const {
  for (const auto& t : targets_) {
    // Records name their target by key, in driveLetter. Only targets with a live session match, so
    // records of released sessions give null.
    if (t->key == r.driveLetter && t->session) return t.get();
  }
  return nullptr;
}

void CMainWnd::PreviewRow(int row) {
  // previewing_ ignores row changes that arrive while the modal preview window is open.
  if (row < 0 || row >= found_->rowCount() || previewing_) return;
  // The record is copied, because the model's rows may change while the modal window runs.
  const ScanRecord record = found_->RecordAt(row);
  if (KeyOf(record) == previewKey_ && previewShown_) return;  // the same file again
  if (record.isFolder) {
    preview_->ShowFolder();
    previewKey_ = KeyOf(record);
    previewShown_ = true;
    return;
  }
  ScanTarget* target = TargetOfRecord(record);
  if (!target) return;
  // The player lets go of "tmp.avi", and the last preview file goes, before
  // the engine writes the next one.
  preview_->Clear();
  previewShown_ = false;
  previewKey_ = KeyOf(record);
  PreviewContent content;
  previewing_ = true;
  // inUse keeps RefreshDevices from rebuilding the disk list while the preview reads this target.
  target->inUse = true;
  int result = 0;
  {
    CPreviewProcessWnd wnd(this, *target, record, content);
    result = wnd.ShowModal();
  }
  target->inUse = false;
  previewing_ = false;
  if (result == CPopUpWnd::kFinished) {
    preview_->Show(content);
    previewShown_ = true;
  } else if (!content.file.empty()) {
    std::error_code ec;
    std::filesystem::remove(content.file, ec);
  }
  emit settled();
}

void CMainWnd::closeEvent(QCloseEvent* event) {
  preview_->Clear();
  // Every long operation runs in a modal window of its own, which ends it
  // first; nothing is left running behind the window.
  QWidget::closeEvent(event);
}

}  // namespace aq::shell
