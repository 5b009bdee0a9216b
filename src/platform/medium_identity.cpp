/*
 * Fills a DeviceIdentity for an open block device: the length from QueryBlockLength, then serial
 * and model from the device's sysfs folder with udev properties as fallback, then loop backing
 * facts from LOOP_GET_STATUS64. Only a failed stat or length query is an error; every other
 * missing fact stays empty.
 */
#include "platform/medium_identity.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/block_device.h"
#include "platform/errors.h"

namespace aq {
namespace {

// sysfs and udev texts are short; a longer one is cut, never read whole.
constexpr size_t kMaxText = 256;

// The first line of a sysfs file, without trailing blanks, at most kMaxText bytes.
std::string ReadSysLine(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  char buf[kMaxText];
  // At most kMaxText bytes are read; gcount gives how many arrived, so a short file is not an
  // error.
  in.read(buf, sizeof buf);
  std::string s(buf, static_cast<size_t>(in.gcount()));
  if (const size_t nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  // Leading spaces are dropped as well: "  ABC\n" gives "ABC".
  size_t lead = 0;
  while (lead < s.size() && s[lead] == ' ') ++lead;
  return s.substr(lead);
}

std::string Bounded(const char* v) {
  if (!v) return {};
  std::string s(v);
  if (s.size() > kMaxText) s.resize(kMaxText);
  return s;
}

std::string Joined(const std::string& a, const std::string& b) {
  // An empty part adds no separator: ("", "X") gives "X".
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

}  // namespace

int ReadDeviceIdentity(int fd, DeviceIdentity& out) {
  out = DeviceIdentity{};
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return kErrInvalidParameter;
  if (int rc = QueryBlockLength(fd, out.lengthBytes)) return rc;

  // The kernel's name of the device that is open, whatever node or drive
  // number led to it.
  std::error_code ec;
  const std::filesystem::path dev = std::filesystem::path("/sys/dev/block") /
                                    (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  // canonical follows the major:minor link to the device's own sysfs folder, whose last component
  // is the kernel name used below.
  const std::filesystem::path sys = std::filesystem::canonical(dev, ec);
  const std::string name = ec ? std::string() : sys.filename().string();

  if (!name.empty()) {
    out.serial = ReadSysLine(sys / "device/serial");
    // Serial sources are tried in order; the first non-empty one wins.
    if (out.serial.empty()) out.serial = ReadSysLine(sys / "device/wwid");
    if (out.serial.empty()) out.serial = ReadSysLine(sys / "wwid");
    out.model = Joined(ReadSysLine(sys / "device/vendor"), ReadSysLine(sys / "device/model"));
    if (out.model.empty()) out.model = ReadSysLine(sys / "device/name");  // SD and MMC cards
    if (struct udev* u = udev_new()) {
      if (struct udev_device* d = udev_device_new_from_subsystem_sysname(u, "block", name.c_str())) {
        // udev is consulted only for facts sysfs left empty.
        if (out.serial.empty()) out.serial = Bounded(udev_device_get_property_value(d, "ID_SERIAL"));
        if (out.model.empty()) out.model = Bounded(udev_device_get_property_value(d, "ID_MODEL"));
        udev_device_unref(d);
      }
      udev_unref(u);
    }
    out.backingFile = ReadSysLine(sys / "loop/backing_file");
  }

  loop_info64 info{};
  int rc;
  do {
    // Retried on EINTR; on any other failure, as for a device that is not a loop device, the
    // backing fields stay zero and the call still succeeds.
    rc = ::ioctl(fd, LOOP_GET_STATUS64, &info);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    out.backingDevice = info.lo_device;
    out.backingInode = info.lo_inode;
    out.backingOffset = info.lo_offset;
    out.backingSizeLimit = info.lo_sizelimit;
  }
  return kOk;
}

}  // namespace aq
