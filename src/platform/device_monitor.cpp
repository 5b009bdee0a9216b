#include "platform/device_monitor.h"

#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace aq {

DeviceMonitor::~DeviceMonitor() {
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

int DeviceMonitor::Start() {
  if (monitor_) return kOk;
  udev_ = udev_new();
  if (!udev_) return ErrnoToError(errno ? errno : ENOMEM);
  // Events come through udevd when it runs; a machine without it (a rescue
  // system, a container) still hears the kernel's own.
  const bool udevd = access("/run/udev/control", F_OK) == 0;
  monitor_ = udev_monitor_new_from_netlink(udev_, udevd ? "udev" : "kernel");
  if (!monitor_) return ErrnoToError(errno ? errno : ENOSYS);
  // Disks and partitions only: a stick's USB and SCSI events come first and
  // carry nothing the disk list can use.
  if (int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr); rc < 0) {
    return ErrnoToError(-rc);
  }
  if (int rc = udev_monitor_enable_receiving(monitor_); rc < 0) return ErrnoToError(-rc);
  return kOk;
}

int DeviceMonitor::fd() const { return monitor_ ? udev_monitor_get_fd(monitor_) : -1; }

DeviceEvent DeviceMonitor::Receive() {
  if (!monitor_) return DeviceEvent::kNone;
  udev_device* dev = udev_monitor_receive_device(monitor_);
  if (!dev) return DeviceEvent::kNone;
  const char* action = udev_device_get_action(dev);
  DeviceEvent event = DeviceEvent::kOther;
  if (action && std::strcmp(action, "add") == 0) event = DeviceEvent::kArrived;
  if (action && std::strcmp(action, "remove") == 0) event = DeviceEvent::kRemoved;
  // A card put into or taken out of its reader leaves the reader's disk in
  // place: the kernel tells it as a change of that disk.
  if (action && std::strcmp(action, "change") == 0) event = DeviceEvent::kChanged;
  udev_device_unref(dev);
  return event;
}

}  // namespace aq
