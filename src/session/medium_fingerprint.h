// What a deep scan of a device keeps to know the medium again: what the
// system says identifies the device (length, serial, model, a loop device's
// backing file) and a fingerprint of the scanned range as it was read: its
// boot area, the allocation state of every FAT and NTFS volume found there
// (any write changes it, a file written and deleted again included), and
// sectors sampled across the whole range. A stored scan is continued only
// when all of it is the same; every read is capped, so that identifying a
// large volume stays well under a second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/sector_source.h"
#include "platform/medium_identity.h"

namespace aq {

// Read caps of the fingerprint, in bytes.
inline constexpr uint64_t kFingerprintFatTableBytes = 2u << 20;   // per FAT volume: its tables
inline constexpr uint64_t kFingerprintFolderBytes = 2u << 20;     // per FAT volume: its live folders
inline constexpr uint32_t kFingerprintMaxFolders = 4096;          // per FAT volume
inline constexpr uint64_t kFingerprintMftBytes = 4u << 20;        // per NTFS volume: the first file records
inline constexpr uint64_t kFingerprintBitmapBytes = 1u << 20;     // per NTFS volume: $Bitmap
inline constexpr uint64_t kFingerprintLogRestartBytes = 8192;     // per NTFS volume: $LogFile's restart area
inline constexpr uint64_t kFingerprintVolumeBytes = 10u << 20;    // all volumes together
inline constexpr uint32_t kFingerprintSamples = 64;               // sectors sampled across the range
inline constexpr uint32_t kFingerprintSampleBytes = 4096;         // bytes read at each sample
inline constexpr uint32_t kFingerprintMaxVolumes = 8;             // partitions looked into

struct MediumFingerprint {
  uint64_t boot = 0;         // the 16 KiB boot area of the range
  std::string volumes;       // the volumes fingerprinted: "fat@0", "ntfs@1048576,fat@34603008", "" for none
  uint64_t fileSystems = 0;  // their allocation state
  uint64_t samples = 0;      // the sampled sectors
  uint64_t bytesRead = 0;    // what all this read from the source
};

// Fingerprints sectorCount sectors from startSector (absolute, in the
// source's sectors). 0, or the error that kept the boot area from being
// read (the medium cannot be identified then).
[[nodiscard]] int FingerprintRange(SectorSource& source, uint64_t startSector, uint64_t sectorCount, MediumFingerprint& out);

// What a deep scan of a device stores beside its logs.
struct MediumIdentity {
  DeviceIdentity device;
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;
  MediumFingerprint fingerprint;
};

// The device open in source and the state of the range. 0, or the error that
// kept it from being identified.
[[nodiscard]] int IdentifyMedium(SectorSource& source, uint64_t startSector, uint64_t sectorCount, MediumIdentity& out);

// The identity as the small text file kept beside the logs, and back. The
// file may be damaged or planted: Parse reads at most kMaxIdentityFileBytes,
// takes lines it knows and fails on anything else it needs.
inline constexpr size_t kMaxIdentityFileBytes = 4096;
std::string FormatMediumIdentity(const MediumIdentity& identity);
bool ParseMediumIdentity(const std::vector<uint8_t>& bytes, MediumIdentity& out);

// Why a stored identity is not the medium's now ("another medium", "file
// system written", "boot area written", "sectors written"); empty when they
// are the same.
std::string MediumChange(const MediumIdentity& stored, const MediumIdentity& now);

}  // namespace aq
