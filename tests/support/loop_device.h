// Loop devices and mounts for the tests that run over real block devices (as
// root): each is attached or mounted for one test and always taken down
// again, also when the test fails.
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
  // Attaches image to the first free loop device, with its partitions when asked.
  LoopDevice(const std::filesystem::path& image, bool partitions) {
    std::string out;
    if (RunCapture("losetup -f --show " + std::string(partitions ? "-P " : "") + Quote(image), out) != 0) return;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    node_ = out;
    // losetup -P does not always scan the table here; partx does.
    if (partitions && !std::filesystem::exists(Part(1))) Run("partx -a " + Quote(node_) + " 2>/dev/null");
  }
  ~LoopDevice() { Detach(); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool ok() const { return !node_.empty(); }
  const std::filesystem::path& node() const { return node_; }
  std::filesystem::path Part(int n) const { return node_.string() + "p" + std::to_string(n); }
  void Detach() {
    if (node_.empty()) return;
    Run("losetup -d " + Quote(node_));
    node_.clear();
  }

 private:
  std::filesystem::path node_;
};

// A file system mounted at a folder: `mount WHAT AT` by default, or with
// another command that takes the same two arguments ("ntfs-3g",
// "mount -o loop" for an image file). Unmounted at scope exit or by Unmount.
class Mount {
 public:
  Mount(const std::filesystem::path& what, const std::filesystem::path& at, const std::string& command = "mount")
      : at_(at) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    ok_ = Run(command + " " + Quote(what) + " " + Quote(at) + " >/dev/null 2>&1") == 0;
  }
  ~Mount() { Unmount(); }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return ok_; }
  // True when the file system is no longer mounted there.
  bool Unmount() {
    if (!ok_) return true;
    ok_ = false;
    if (Run("umount " + Quote(at_) + " 2>/dev/null") == 0) return true;
    return Run("umount -l " + Quote(at_)) == 0;
  }

 private:
  std::filesystem::path at_;
  bool ok_ = false;
};

}  // namespace aq::test
