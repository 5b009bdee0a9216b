// The walks that follow a format's own structure to the file's true end.
// Each reads through a CarvedBytes (bounded by the medium and the rule's
// cap) and answers the file's length from the first byte of its header
// sector, or 0 when the structure breaks, runs out of the medium or cannot
// say where it ends: the length rule then falls back to its plain form.
// Each lives in its format's file; the ISO base-media walk serves MP4, MOV
// and 3GP alike.
#pragma once

#include <cstdint>

namespace aq {

class CarvedBytes;

uint64_t JpegStructureEnd(CarvedBytes& file);
uint64_t IsoMediaStructureEnd(CarvedBytes& file);
uint64_t MatroskaStructureEnd(CarvedBytes& file);
uint64_t FlvStructureEnd(CarvedBytes& file);
uint64_t Mp3StructureEnd(CarvedBytes& file);
uint64_t GzipStructureEnd(CarvedBytes& file);
uint64_t SqliteStructureEnd(CarvedBytes& file);
uint64_t TiffStructureEnd(CarvedBytes& file);
uint64_t PsdStructureEnd(CarvedBytes& file);
uint64_t MpegStructureEnd(CarvedBytes& file);
uint64_t SwfStructureEnd(CarvedBytes& file);
uint64_t RtfStructureEnd(CarvedBytes& file);
uint64_t JsonStructureEnd(CarvedBytes& file);
uint64_t SevenZipStructureEnd(CarvedBytes& file);

}  // namespace aq
