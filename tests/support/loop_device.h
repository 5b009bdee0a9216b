// Loop devices and mounts for the tests that need a real block device (as
// root): attached or mounted for one test and always given back, also when
// the test fails.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace aq::test {

inline bool CanUseLoopDevices() {
  return IsRoot() && std::filesystem::exists("/dev/loop-control") && HaveTool("losetup");
}

// A loop device over an image file, detached at scope exit.
class LoopDevice {
 public:
  // Attaches image to the first free loop device, or to node when given.
  explicit LoopDevice(const std::filesystem::path& image, const std::filesystem::path& node = {}) {
    std::string out;
    const std::string where = node.empty() ? std::string("-f --show ") : Quote(node) + " ";
    if (RunCapture("losetup " + where + Quote(image) + " 2>/dev/null && echo ok", out) != 0) return;
    if (node.empty()) {
      node_ = out.substr(0, out.find('\n'));
    } else {
      node_ = node;
    }
  }
  ~LoopDevice() { Detach(); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return !node_.empty(); }
  const std::filesystem::path& node() const { return node_; }
  void Detach() {
    if (node_.empty()) return;
    Run("losetup -d " + Quote(node_));
    node_.clear();
  }

 private:
  std::filesystem::path node_;
};

// A file system mounted by a command ("mount", "ntfs-3g"), unmounted at
// scope exit or by Unmount.
class Mounted {
 public:
  Mounted(const std::string& command, const std::filesystem::path& node, const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directories(at);
    ok_ = Run(command + " " + Quote(node) + " " + Quote(at) + " 2>/dev/null") == 0;
  }
  ~Mounted() { Unmount(); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  bool ok() const { return ok_; }
  bool Unmount() {
    if (!ok_) return true;
    ok_ = false;
    return Run("umount " + Quote(at_)) == 0;
  }

 private:
  std::filesystem::path at_;
  bool ok_ = false;
};

}  // namespace aq::test
