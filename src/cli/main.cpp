// quarrendel: the command-line front end of the recovery engines.
#include <CLI/CLI.hpp>
#include <iostream>

#include "cli/commands.h"

int main(int argc, char** argv) {
  using namespace aq::cli;
  CLI::App app{"Ashlock Quarrendel: finds and recovers deleted and lost files on FAT and NTFS volumes, disks "
               "and disk images. Sources are only ever read.",
               "quarrendel"};
  app.require_subcommand(1);

  ProbeOptions probe;
  auto* probeCmd = app.add_subcommand("probe", "Classify a source (fat, ntfs, ext, other) and show its geometry");
  probeCmd->add_option("SOURCE", probe.source, "image file, block device, or disk:N[:START:COUNT]")->required();
  probeCmd->add_flag("--json", probe.json, "print one JSON object");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  if (*probeCmd) return RunProbe(probe);
  return kExitUsage;
}
