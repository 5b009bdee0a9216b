// quarrendel: the command-line front end of the recovery engines.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <string_view>

#include "cli/commands.h"

namespace {

// Help text shared by the SOURCE argument of probe, scan, recover and image, so the four describe
// the accepted source forms alike.
constexpr const char* kSourceHelp =
    "an image file, IMAGE:N (partition N of a whole-disk image), a block device (/dev/sdb, /dev/sdb1) or "
    "disk:N[:START:COUNT] (drive N of 'quarrendel devices', optionally a range of its sectors)";

// Must name exactly the subcommands added below: a name missing here is refused as unknown before
// the parser sees it, and one added only here reaches the parser's own error.
constexpr const char* kCommands[] = {"probe", "scan", "recover", "devices", "image"};

}  // namespace

int main(int argc, char** argv) {
  using namespace aq::cli;
  // A mistyped command is named as such: the parser alone would only say
  // that a subcommand is required.
  if (argc > 1 && argv[1][0] != '-') {
    // A first word starting with '-' skips this check so that --help and --version reach the
    // parser; any other first word must equal one of kCommands exactly, case included, or the run
    // ends with the usage code.
    bool known = false;
    for (const char* c : kCommands) known = known || std::string_view(argv[1]) == c;
    if (!known) {
      std::cerr << "quarrendel: unknown command '" << argv[1]
                << "' (probe, scan, recover, devices or image; --help lists them)\n";
      return kExitUsage;
    }
  }
  // The second argument is the program name that help and error messages show.
  CLI::App app{"Ashlock Quarrendel: finds and recovers deleted and lost files on FAT and NTFS volumes, disks "
               "and disk images. Sources are only ever read.",
               "quarrendel"};
  app.footer(
      "Exit codes: 0 done (every chosen file written whole), 1 failed, 2 usage, 3 finished but some files "
      "not whole (the summary and the JSON lines say which), 130 stopped (Ctrl-C).");
  app.set_version_flag("--version", std::string("quarrendel ") + AQ_VERSION);
  // Exactly one subcommand is required; none, or a second one, is a parse error that the catch
  // below turns into the usage code 2.
  app.require_subcommand(1);

  // Each options struct is filled in place by the parser, so the field defaults (mode deep,
  // retries 1, flags off) stay when an option is not given; only the chosen subcommand's struct is
  // passed on.
  ProbeOptions probe;
  auto* probeCmd = app.add_subcommand("probe", "Classify a source (fat, ntfs, exfat, ext, other) and show its geometry");
  probeCmd->add_option("SOURCE", probe.source, kSourceHelp)->required();
  probeCmd->add_flag("--json", probe.json, "print one JSON object");

  ScanOptions scan;
  auto* scanCmd = app.add_subcommand("scan", "Scan a source and list every file and folder found");
  scanCmd->add_option("SOURCE", scan.source, kSourceHelp)->required();
  // Takes the same three modes and help text as recover's --mode; a value outside them is a parse
  // error, and so exit code 2.
  scanCmd->add_option("--mode", scan.mode, "deep (default): deleted files, then the free space read sector by sector for the folders of formatted volumes and for files found by their headers; a stopped or finished deep scan of the same source is continued; deleted: deleted files of an intact FAT, exFAT or NTFS volume; carve: files found by their headers in every sector")
      ->check(CLI::IsMember({"deleted", "deep", "carve"}));
  scanCmd->add_flag("--fresh", scan.fresh, "forget a stored deep scan of this source and start afresh");
  scanCmd->add_flag("--json", scan.json, "one JSON object per record");

  RecoverOptions recover;
  auto* recoverCmd = app.add_subcommand("recover", "Scan a source and copy the found files to a folder");
  recoverCmd->add_option("SOURCE", recover.source, kSourceHelp)->required();
  recoverCmd->add_option("--to", recover.to, "destination folder (on another drive)")->required();
  recoverCmd->add_option("--mode", recover.mode, "deep (default): deleted files, then the free space read sector by sector for the folders of formatted volumes and for files found by their headers; a stopped or finished deep scan of the same source is continued; deleted: deleted files of an intact FAT, exFAT or NTFS volume; carve: files found by their headers in every sector")
      ->check(CLI::IsMember({"deleted", "deep", "carve"}));
  // One word per option (repeat it or separate with commas): a list option
  // that took every following word would swallow SOURCE.
  recoverCmd->add_option("--types", recover.types, "extensions to recover, e.g. jpg,pdf")
      ->delimiter(',')
      ->allow_extra_args(false);
  // Split at commas like --types, so --category photo,audio and --category photo --category audio
  // give the same list.
  recoverCmd->add_option("--category", recover.categories, "photo,audio,video,document,archive,other")
      ->delimiter(',')
      ->allow_extra_args(false);
  recoverCmd->add_flag("--include-unverified", recover.includeUnverified,
                       "with --types or --category: also pictures whose content does not look like their type "
                       "(usually overwritten; without a choice of types every found file is recovered)");
  recoverCmd->add_flag("--tree", recover.tree, "keep the found folder paths instead of category folders");
  recoverCmd->add_flag("--no-times", recover.noTimes,
                       "give recovered files the time of the recovery instead of the times found with them");
  recoverCmd->add_flag("--fresh", recover.fresh, "forget a stored deep scan of this source and start afresh");
  recoverCmd->add_flag("--json", recover.json, "one JSON object per file");

  DevicesOptions devices;
  auto* devicesCmd = app.add_subcommand("devices", "List disks, their partitions and unpartitioned stretches");
  devicesCmd->add_flag("--json", devices.json, "print one JSON object per entry (JSON Lines)");

  ImageOptions image;
  auto* imageCmd = app.add_subcommand(
      "image",
      "Copy a disk or partition sector by sector into an image file; on a failing medium the readable data first, "
      "unreadable sectors as zeros, listed in OUT.map (exit 3)");
  imageCmd->add_option("SOURCE", image.source, kSourceHelp)->required();
  imageCmd->add_option("OUT", image.output,
                       "image file to create, or to continue when OUT.map records an unfinished copy of the same "
                       "range")
      ->required();
  // A value outside 0 to 100 fails the check at parse time; 0 is accepted, and when --retries is
  // absent the struct's default of 1 holds.
  imageCmd->add_option("--retries", image.retries, "passes over the sectors that could not be read (default 1)")
      ->check(CLI::Range(0, 100));
  imageCmd->add_flag("--fresh", image.fresh, "start over: replace OUT and its map instead of continuing them");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests surface as exceptions; app.exit prints the text and returns its
    // success code, which becomes the process's.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Prints the parser's message, but its own return value is dropped so that every parse failure
    // ends with kExitUsage, matching the mistyped-command path above.
    app.exit(e);
    return kExitUsage;
  }
  // A subcommand object converts to true only when it was given on the command line; with exactly
  // one required, one of these branches runs.
  if (*probeCmd) return RunProbe(probe);
  if (*devicesCmd) return RunDevices(devices);
  if (*imageCmd) return RunImage(image);
  if (*scanCmd) return RunScan(scan);
  if (*recoverCmd) return RunRecover(recover);
  return kExitUsage;
}
