// The length rules of the signature table, one per format (each lives in
// its format's file). Each takes the header sector's bytes and length and
// answers the carved file's length in bytes, counted from the first byte of
// the header sector; it reads further sectors through the carving state
// (source, start sector, sector size, work buffer, progress context).
// Reached only through the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aq {

// Footer or size-field walks
uint64_t JpegEnd(const uint8_t* bytes, size_t length);
uint64_t GifEnd(const uint8_t* bytes, size_t length);
uint64_t PngEnd(const uint8_t* bytes, size_t length);
uint64_t RealMediaEnd(const uint8_t* bytes, size_t length);
uint64_t Mp4End(const uint8_t* bytes, size_t length);
uint64_t Mp3End(const uint8_t* bytes, size_t length);
uint64_t ApeEnd(const uint8_t* bytes, size_t length);
uint64_t PdfEnd(const uint8_t* bytes, size_t length);
uint64_t ZipEnd(const uint8_t* bytes, size_t length);         // plain archives, 4 GiB
uint64_t ZipPackageEnd(const uint8_t* bytes, size_t length);  // Office packages, 0x7FFFFFF bytes
uint64_t RarEnd(const uint8_t* bytes, size_t length);
uint64_t SevenZipEnd(const uint8_t* bytes, size_t length);
uint64_t MpegEnd(const uint8_t* bytes, size_t length);
uint64_t MidiEnd(const uint8_t* bytes, size_t length);
uint64_t TransportStreamEnd(const uint8_t* bytes, size_t length);
uint64_t CompoundDocumentEnd(const uint8_t* bytes, size_t length);

// Lengths from header fields
uint64_t BmpHeaderSize(const uint8_t* bytes, size_t length);
uint64_t RiffHeaderSize(const uint8_t* bytes, size_t length);
uint64_t SwfHeaderSize(const uint8_t* bytes, size_t length);
uint64_t AsfHeaderSize(const uint8_t* bytes, size_t length);
uint64_t CabHeaderSize(const uint8_t* bytes, size_t length);
uint64_t IconHeaderSize(const uint8_t* bytes, size_t length);
uint64_t TrueTypeHeaderSize(const uint8_t* bytes, size_t length);

}  // namespace aq
