// The length rules of the signature table, one per format (each lives in
// its format's file). Each takes the header sector's bytes and length and
// answers the carved file's length in bytes, counted from the first byte of
// the header sector; it reads further sectors through the carving context
// (source, start sector, sector size, work buffer, progress context).
// Reached only through the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq {

struct CarveContext;

// Footer or size-field walks
uint64_t JpegEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t GifEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t PngEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t RealMediaEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t Mp4End(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t Mp3End(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t ApeEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t PdfEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t ZipEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);         // plain archives, 4 GiB
uint64_t ZipPackageEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);  // Office packages, 0x7FFFFFF bytes
uint64_t RarEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t SevenZipEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t MpegEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t MidiEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t TransportStreamEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t CompoundDocumentEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);

// Structure walks that fall back to the plain walk of the format's limit
uint64_t FlvEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);        // 6 GiB
uint64_t ThreeGpEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);    // 6 GiB
uint64_t MovEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);        // 6 GiB
uint64_t MatroskaEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);   // 64 GiB
uint64_t GzipEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);       // 6 GiB
uint64_t SqliteEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);     // 4 GiB
uint64_t TiffEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);       // 128 MiB
uint64_t PsdEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);        // 128 MiB

// Text: the document's own end, else the first byte that is not text
uint64_t RtfEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t JsonEnd(CarveContext& ctx, const uint8_t* bytes, size_t length);

// Lengths from header fields
uint64_t BmpHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t RiffHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t SwfHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t AsfHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t CabHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t IconHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length);
uint64_t TrueTypeHeaderSize(CarveContext& ctx, const uint8_t* bytes, size_t length);

}  // namespace aq
