// An NTFS volume on a sector source: its geometry, the run list of its
// master file table, and the record readers both NTFS engines build on.
// It keeps no record cache; every call reads what it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "device/sector_source.h"
#include "ntfs/data_run.h"
#include "ntfs/file_record.h"
#include "ntfs/ntfs_geometry.h"

namespace aq {

// The unnamed $DATA attribute of a file, gathered from the base record and,
// through its attribute list, from its extension records.
struct DataStream {
  bool resident = false;
  // Resident: the value as far as it lies inside its attribute; realSize
  // keeps the length the attribute claims for it.
  std::vector<uint8_t> value;
  std::vector<DataRun> runs;   // non-resident: all extents, chained
  uint64_t realSize = 0;
  uint64_t allocatedSize = 0;
  uint64_t initializedSize = 0;  // bytes past it read as zeros
  uint16_t flags = 0;            // kAttrFlag... of the first extent
  uint16_t compressionUnit = 0;  // log2 clusters per compression unit

  bool IsCompressed() const { return (flags & kAttrFlagCompressionMask) != 0; }
  bool IsEncrypted() const { return (flags & kAttrFlagEncrypted) != 0; }
};

class NtfsVolume {
 public:
  // Reads the boot sector at startSector (absolute), the geometry and the
  // $MFT run list. sectorCount bounds every read to the volume (in the
  // volume's sectors); 0 takes the boot sector's count. Returns the read
  // error, 87 for a boot sector whose geometry is unusable, or the result of
  // collecting the $MFT runs (the volume stays usable for record reads at
  // given sectors even then).
  [[nodiscard]] int Open(SectorSource& source, uint64_t startSector, uint64_t sectorCount);
  // The same with a geometry found another way (the formatted-volume scan);
  // the $MFT runs are left empty until LoadMftRuns or SetMftRuns.
  void Attach(SectorSource& source, const NtfsGeometry& geometry, uint64_t sectorCount);

  const NtfsGeometry& geometry() const { return geometry_; }
  uint64_t volumeSectors() const { return volumeSectors_; }
  uint64_t volumeClusters() const { return volumeSectors_ / static_cast<uint64_t>(geometry_.sectorsPerCluster); }
  const std::vector<DataRun>& mftRuns() const { return mftRuns_; }

  // Collects the $MFT's own data runs from record 0 at mftStartSector,
  // following its attribute list when it has one.
  [[nodiscard]] int LoadMftRuns();
  void SetMftRuns(const std::vector<DataRun>& runs);

  // Reads count sectors at an absolute sector inside the volume: 87 when any
  // of them lies outside it (nothing is read), 30 when fewer arrive.
  [[nodiscard]] int ReadVolumeSectors(uint64_t sector, uint32_t count, uint8_t* buffer);
  // Maps them instead, with the same bounds (see MapSectors); on any error
  // the caller reads them with ReadVolumeSectors.
  [[nodiscard]] int MapVolumeSectors(uint64_t sector, uint64_t count, MappedView& view);

  // Reads the record at an absolute sector (recordSize bytes into record),
  // tests the signature and applies the update sequence: 0, -1 (no "FILE"),
  // or the read error.
  [[nodiscard]] int ReadFileRecord(uint64_t sector, std::vector<uint8_t>& record, bool* torn = nullptr);
  // The absolute sector of a record's first byte through the $MFT runs; empty
  // for a number beyond them (or inside a hole).
  std::optional<uint64_t> MapRecordToSector(uint64_t recordNumber) const;
  // Reads a record by number, each of its sectors mapped on its own so that a
  // record split between two $MFT runs is read whole. -1 for a number beyond
  // the $MFT (nothing is read).
  [[nodiscard]] int ReadRecordByNumber(uint64_t recordNumber, std::vector<uint8_t>& record, bool* torn = nullptr);

  // Appends the runs of the record's first attribute of the type. With an
  // attribute list, every extent of that attribute (same type and name) is
  // collected from the records the list names, in order, each checked for
  // its signature, repaired with its update sequence and required to belong
  // to the base record; collection stops at the first extent that fails,
  // keeping what came before. 0, -100 (no such attribute and no list), -1,
  // or a read error of the base record. followLists false stops at an
  // attribute list instead (-100 when the attribute was not met before it).
  [[nodiscard]] int CollectAttributeRuns(uint64_t sector, uint32_t type, std::vector<DataRun>& runs, bool followLists = true);

  // The value of the record's first $DATA attribute (named or not) when it is
  // resident: the attribute's bytes from the value offset to its end, so its
  // alignment bytes are included. -101 when it is not resident or the sector
  // holds no "FILE" record, -100 without $DATA, 87 when the length is not
  // below the record size.
  [[nodiscard]] int ReadResidentData(uint64_t sector, std::vector<uint8_t>& data);

  // The unnamed $DATA stream of the record at the sector, resident or not,
  // with the sizes and flags of its first extent. -100 without one.
  [[nodiscard]] int LoadDataStream(uint64_t sector, DataStream& out);
  // The same for a record already read and repaired (recordSize bytes), so
  // that a walk over the MFT does not read each record twice; its extension
  // records are still read by number.
  [[nodiscard]] int LoadDataStream(ByteView record, DataStream& out);

  // The bytes of an attribute list, resident or not (at most 1 MiB). 0, 87
  // for a list too large or not fully mapped, or a read error.
  [[nodiscard]] int ReadAttributeList(const Attribute& list, std::vector<uint8_t>& bytes);
  // The records other than `number` that the attribute list names as holding
  // $FILE_NAME attributes, each once, at most 16 (a file's names may lie in
  // its extension records). Empty when the list cannot be read.
  std::vector<uint64_t> NameRecords(const Attribute& list, uint64_t number);

 private:
  struct Wanted {
    uint32_t type;
    bool unnamedOnly;
  };
  // What to do with an attribute list: follow it, stop the walk at it, or
  // take only what the base record holds.
  enum class ListMode { kFollow, kStop, kIgnore };
  // base, when given, holds the record at the sector, already repaired.
  int Collect(uint64_t sector, Wanted wanted, ListMode mode, std::vector<DataRun>& runs, DataStream* header,
              const ByteView* base = nullptr);
  std::optional<uint64_t> MapByteInMft(uint64_t byteOffset) const;

  SectorSource* source_ = nullptr;
  NtfsGeometry geometry_;
  uint64_t volumeSectors_ = 0;
  std::vector<DataRun> mftRuns_;
  std::vector<RunExtent> mftExtents_;
};

}  // namespace aq
