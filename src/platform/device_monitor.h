// Block devices arriving and going away (a USB stick plugged in or pulled
// out), from the kernel's udev events. The desktop program watches fd() in
// its event loop and reads the events as they come; nothing here blocks.
#pragma once

struct udev;
struct udev_monitor;

namespace aq {

enum class DeviceEvent { kNone, kArrived, kRemoved, kChanged, kOther };

class DeviceMonitor {
 public:
  DeviceMonitor() = default;
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // Starts listening for block-device events; 0, or the error that keeps the
  // machine's events from being read (the disk list then changes only when
  // the user asks for it).
  [[nodiscard]] int Start();
  // Readable when an event waits; -1 before Start.
  int fd() const;
  // The next waiting event, kNone when none waits.
  DeviceEvent Receive();

 private:
  ::udev* udev_ = nullptr;
  ::udev_monitor* monitor_ = nullptr;
};

}  // namespace aq
