// The recovery window: writes the checked files into category folders of
// the chosen folder, one by one, and lists what failed (at the top, with the
// reason) and what was written.
#pragma once

#include <QString>
#include <filesystem>
#include <vector>

#include "shell/progress_window.h"
#include "shell/scan_target.h"
#include "shell/selected_files.h"

namespace aq::shell {

class CRecoverProcessWnd : public CProgressWnd {
  Q_OBJECT
 public:
  CRecoverProcessWnd(QWidget* owner, const SelectedFiles& files, std::vector<ScanTarget*> targets,
                     std::filesystem::path destination);
  static ProgressState& State();

  int processed() const { return processed_; }
  int failed() const { return failed_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void Refresh() override;
  void WorkerFinished() override;
  void OnCancel() override;
  void Notify(const Notification& n) override;

 private:
  struct Row {
    QString path;
    int result = 0;
    std::string reason;
  };
  void Work();
  void ToggleDetail();

  const SelectedFiles& files_;
  std::vector<ScanTarget*> targets_;
  std::filesystem::path destination_;
  bool started_ = false;
  QSize initialSize_;

  // Under the state's lock.
  int processed_ = 0, failed_ = 0, total_ = 0;
  QString current_;
  std::vector<Row> pending_;  // rows the window has not shown yet
};

}  // namespace aq::shell
