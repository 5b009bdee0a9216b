// The source is never harmed and never hangs the program: recovered files
// never go onto the medium being read (however it is stacked: partitions,
// loop devices, images mounted by loop), a source that is not an image file
// or a block device is refused at once, and a scan right after a change on a
// mounted volume reads what the file system wrote.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/loop_device.h"
#include "support/test_support.h"

namespace aq {
namespace {

using test::CanUseLoopDevices;
using test::LoopDevice;
using test::Mount;
using test::Quote;
using test::TempDir;
namespace fs = std::filesystem;

struct Result {
  int exitCode;
  std::string out;
};

// Runs quarrendel with its scan logs under dataHome, standard error mixed in.
// A run that hangs is ended after a while and reported as exit 124.
Result Cli(const fs::path& dataHome, const std::string& args) {
  Result r;
  r.exitCode = test::RunCapture("XDG_DATA_HOME=" + Quote(dataHome) + " timeout -s KILL 10 " +
                                    std::string(AQ_CLI_PATH) + " " + args + " 2>&1 </dev/null",
                                r.out);
  return r;
}

// A unix socket bound at a path for the life of the object.
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& at) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = at.string();
    if (fd_ < 0 || text.size() >= sizeof addr.sun_path) return;
    std::copy(text.begin(), text.end(), addr.sun_path);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(SourceKinds, FifoSocketAndCharacterDeviceAreRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  BoundSocket socket(dir / "sock");
  ASSERT_TRUE(socket.ok());
  struct Source {
    fs::path path;
    const char* kind;
  } sources[] = {
      {dir / "fifo", "is a FIFO, not an image file or a block device"},
      {dir / "sock", "is a socket, not an image file or a block device"},
      {"/dev/null", "is a character device, not an image file or a block device"},
  };
  const std::string commands[] = {"probe", "scan --mode deleted", "scan --mode carve",
                                  "recover --mode deleted --to " + Quote(dir / "rec"), "image"};
  for (const auto& s : sources) {
    for (const auto& command : commands) {
      const std::string verb = command.substr(0, command.find(' '));
      std::string args = command + " " + Quote(s.path);
      if (verb == "image") args += " " + Quote(dir / "out.img");
      SCOPED_TRACE(args);
      const auto r = Cli(dir / "data", args);
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_NE(r.out.find(s.path.string() + ": " + s.kind), std::string::npos) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "out.img"));
}

// mkfs.ext4 into a new image file of the given size.
bool MakeExt4(const fs::path& image, const std::string& size) {
  return test::Run("truncate -s " + size + " " + Quote(image) + " && mkfs.ext4 -q -F " + Quote(image) +
                   " >/dev/null 2>&1") == 0;
}

TEST(RecoverDestination, NeverOnTheSourceHoweverItIsStacked) {
  if (!CanUseLoopDevices() || !test::HaveTool("ntfs-3g")) {
    GTEST_SKIP() << "needs root, /dev/loop-control to attach and mount loop devices, and ntfs-3g";
  }
  TempDir dir;
  // A: a 24 MiB disk whose partition 1 (sectors 2048..34815) holds ext4,
  // mounted; inside it an image of its own, loop-mounted.
  const auto diskA = dir / "a.img";
  ASSERT_EQ(test::Run("truncate -s 24M " + Quote(diskA) + " && echo 'start=2048, size=32768, type=83' | sfdisk -q " +
                      Quote(diskA)),
            0);
  LoopDevice loopA(diskA, true);
  ASSERT_TRUE(loopA.ok());
  ASSERT_TRUE(fs::exists(loopA.Part(1)));
  ASSERT_EQ(test::Run("mkfs.ext4 -q -F " + Quote(loopA.Part(1))), 0);
  Mount mountA(loopA.Part(1), dir / "a");
  if (!mountA.ok()) GTEST_SKIP() << "ext4 cannot be mounted here";
  ASSERT_TRUE(MakeExt4(dir / "a/inner.img", "8M"));
  Mount mountInner(dir / "a/inner.img", dir / "a/inner", "mount -o loop");
  ASSERT_TRUE(mountInner.ok());

  // B: ext4 over a whole 32 MiB disk whose partition table (in the bytes
  // ext4 leaves unused) names a partition inside it.
  const auto diskB = dir / "b.img";
  ASSERT_TRUE(MakeExt4(diskB, "32M"));
  ASSERT_EQ(test::Run("echo 'start=8192, size=8192, type=83' | sfdisk -q --wipe never " + Quote(diskB) +
                      " >/dev/null 2>&1"),
            0);
  LoopDevice loopB(diskB, true);
  ASSERT_TRUE(loopB.ok());
  ASSERT_TRUE(fs::exists(loopB.Part(1)));
  Mount mountB(loopB.node(), dir / "b");
  ASSERT_TRUE(mountB.ok());

  // C: an image file mounted by loop as a user does it.
  const auto imageC = dir / "c.img";
  ASSERT_TRUE(MakeExt4(imageC, "8M"));
  Mount mountC(imageC, dir / "c", "mount -o loop");
  ASSERT_TRUE(mountC.ok());

  // D: an NTFS image mounted by ntfs-3g straight from the file, no loop
  // device in between.
  const auto imageD = dir / "d.img";
  ASSERT_EQ(test::Run("truncate -s 16M " + Quote(imageD) + " && mkntfs -F -Q -q " + Quote(imageD) + " >/dev/null 2>&1"),
            0);
  Mount mountD(imageD, dir / "d", "ntfs-3g");
  ASSERT_TRUE(mountD.ok());

  // A link into the source: "lnk/.." is where the system takes it (the
  // root of A), not the folder a tidied-up path would name.
  fs::create_directory(dir / "a/sub");
  fs::create_directory_symlink(dir / "a/sub", dir / "lnk");

  struct Case {
    std::string source;
    fs::path to;
    bool refused;
    const char* why;
  } cases[] = {
      {loopA.Part(1).string(), dir / "a/rec", true, "the same partition"},
      {loopA.node().string(), dir / "a/rec", true, "a partition of the scanned disk"},
      {loopB.Part(1).string(), dir / "b/rec", true, "the whole disk that holds the scanned partition"},
      {loopA.Part(1).string(), dir / "a/inner/rec", true, "a loop device backed by a file on the source"},
      {imageC.string(), dir / "c/rec", true, "a loop mount of the scanned image"},
      {diskA.string() + ":1", dir / "a/rec", true, "a mount of the scanned image partition's loop device"},
      {loopA.Part(1).string(), dir / "a/not/yet/there", true, "a folder still to be made on the source"},
      {loopA.Part(1).string(), dir / "lnk/../newrec", true, "a path through a link into the source"},
      {imageD.string(), dir / "d/rec", true, "a FUSE mount of the scanned image"},
      {imageC.string(), dir / "beside/rec", false, "beside the image, on the file system that holds it"},
      {loopA.Part(1).string(), dir / "c/rec", false, "another loop device's volume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": recover " + c.source + " --to " + c.to.string());
    const auto r = Cli(dir / "data", "recover " + Quote(c.source) + " --mode deleted --to " + Quote(c.to));
    if (c.refused) {
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_EQ(r.out, "quarrendel: " + c.to.string() + ": lies on the source " + c.source +
                           " \u2014 choose a folder on another drive\n");
      // Nothing was made on the source, not even the folder.
      EXPECT_FALSE(fs::exists(c.to));
      EXPECT_FALSE(fs::exists(dir / "a/not"));
      EXPECT_FALSE(fs::exists(dir / "a/newrec"));
    } else {
      EXPECT_EQ(r.out.find("lies on the source"), std::string::npos) << r.out;
      EXPECT_TRUE(fs::is_directory(c.to)) << r.out;
    }
  }
}

TEST(RecoverDestination, BesideTheScannedImageRecoversItsFiles) {
  TempDir dir;
  const auto disk = dir / "disk.img";
  ASSERT_EQ(test::Run(std::string(AQ_FIXTURE_DIR) + "/make-partitioned-disk.sh " + Quote(disk)), 0);
  const auto r = Cli(dir / "data", "recover " + Quote(disk.string() + ":1") + " --mode deleted --tree --to " +
                                       Quote(dir / "rec"));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // The deleted NOTES.TXT, its first character lost with the deletion.
  std::string notes;
  for (const auto& e : fs::directory_iterator(dir / "rec")) notes = e.path().filename().string();
  EXPECT_EQ(notes.substr(1), "otes.txt") << r.out;
  EXPECT_EQ(fs::file_size(dir / "rec" / notes), 8492u);
}

// The records a deleted-file scan of a source lists, by name.
std::vector<std::string> ScannedNames(const fs::path& dataHome, const std::string& source, std::string& out) {
  std::vector<std::string> names;
  const auto r = Cli(dataHome, "scan " + Quote(source) + " --mode deleted --fresh --json");
  out = r.out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '{') continue;
    const auto j = nlohmann::json::parse(line);
    names.push_back(j["name"].get<std::string>() + (j["deleted"] == true ? " (deleted)" : ""));
  }
  return names;
}

TEST(ScanAfterChange, ReadsWhatTheMountedVolumeWrote) {
  if (!CanUseLoopDevices() || !test::HaveTool("ntfs-3g")) {
    GTEST_SKIP() << "needs root, loop devices and ntfs-3g to mount an NTFS partition";
  }
  TempDir dir;
  const auto disk = dir / "disk.img";
  ASSERT_EQ(test::Run(std::string(AQ_FIXTURE_DIR) + "/make-partitioned-disk.sh " + Quote(disk)), 0);
  LoopDevice loop(disk, true);
  ASSERT_TRUE(loop.ok());
  ASSERT_TRUE(fs::exists(loop.Part(2)));
  Mount mount(loop.Part(2), dir / "ntfs", "ntfs-3g");
  if (!mount.ok()) GTEST_SKIP() << "ntfs-3g cannot mount here";
  // The whole disk read once before the change, as an earlier scan does:
  // what the system keeps of it from then must not hide the change.
  std::string out;
  ScannedNames(dir / "data", loop.Part(2).string(), out);

  // A file written and deleted on the mounted volume, with no sync.
  ASSERT_EQ(test::Run("seq 1 2000 > " + Quote(dir / "ntfs/holiday-notes.txt") + " && rm " +
                      Quote(dir / "ntfs/holiday-notes.txt")),
            0);
  const auto names = ScannedNames(dir / "data", loop.Part(2).string(), out);
  EXPECT_NE(std::find(names.begin(), names.end(), "holiday-notes.txt (deleted)"), names.end()) << out;
}

}  // namespace
}  // namespace aq
