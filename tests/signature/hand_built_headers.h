// Headers of the formats no tool here writes (or writes only in a form the
// tests cannot pin down), built byte by byte from the formats' layouts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_view.h"
#include "signature_test_support.h"

namespace aq::test {

inline void PutBe16(std::vector<uint8_t>& v, size_t off, uint16_t x) {
  PutBytes(v, off, {static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)});
}
inline void PutBe32(std::vector<uint8_t>& v, size_t off, uint32_t x) {
  PutBe16(v, off, static_cast<uint16_t>(x >> 16));
  PutBe16(v, off + 2, static_cast<uint16_t>(x));
}

// A JPEG whose first segment is an Exif APP1, as cameras write.
inline std::vector<uint8_t> ExifJpegHeader() {
  std::vector<uint8_t> v(512, 0);
  PutBytes(v, 0, {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x40});
  PutText(v, 6, std::string("Exif\0\0MM\0*", 10));
  return v;
}

// A standard MIDI file: format 1, two tracks, 96 ticks per quarter note.
inline std::vector<uint8_t> MidiHeader() {
  std::vector<uint8_t> v(512, 0);
  PutText(v, 0, "MThd");
  PutBe32(v, 4, 6);
  PutBe16(v, 8, 1);
  PutBe16(v, 10, 2);
  PutBe16(v, 12, 96);
  PutText(v, 14, "MTrk");
  PutBe32(v, 18, 4);
  PutBytes(v, 22, {0x00, 0xFF, 0x2F, 0x00});
  return v;
}

// Monkey's Audio 3.98 descriptor.
inline std::vector<uint8_t> ApeHeader() {
  std::vector<uint8_t> v(512, 0);
  PutText(v, 0, "MAC ");
  PutLe16(v.data() + 4, 3990);
  PutLe32(v.data() + 8, 52);
  return v;
}

// The one MPEG-1 Layer II frame header taken as a file start.
inline std::vector<uint8_t> Mp2Header() {
  std::vector<uint8_t> v(512, 0x55);
  PutBytes(v, 0, {0xFF, 0xFD, 0xE4, 0x00});
  return v;
}

// An AVCHD packet carrying the PAT (two programs, stream id 0), with a given
// time stamp.
inline std::vector<uint8_t> MtsHeader(uint32_t timeStamp) {
  std::vector<uint8_t> v(512, 0xFF);
  PutBe32(v, 0, timeStamp);
  PutBytes(v, 4, {0x47, 0x40, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1, 0x00, 0x00});
  return v;
}

// RAR 4 marker block followed by an archive header.
inline std::vector<uint8_t> RarHeader() {
  std::vector<uint8_t> v(512, 0);
  PutBytes(v, 0, {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00, 0xCF, 0x90, 0x73, 0x00, 0x00, 0x0D});
  return v;
}

inline std::vector<uint8_t> GhostHeader() {
  std::vector<uint8_t> v(512, 0);
  PutBytes(v, 0, {0xFE, 0xEF, 0x00, 0x00, 0x01, 0x00});
  return v;
}

inline std::vector<uint8_t> DbxHeader() {
  std::vector<uint8_t> v(512, 0);
  PutBytes(v, 0, {0xCF, 0xAD, 0x12, 0xFE, 0xC5, 0xFD, 0x74, 0x6F, 0x66, 0xE3, 0xD1, 0x11});
  return v;
}

inline std::vector<uint8_t> PstHeader() {
  std::vector<uint8_t> v(512, 0);
  PutText(v, 0, "!BDN");
  PutText(v, 8, "SM");
  PutLe16(v.data() + 10, 23);  // Unicode format
  return v;
}

// A PE image: MZ stub, the PE header at peOffset, the given characteristics.
inline std::vector<uint8_t> PeHeader(uint16_t characteristics, uint32_t peOffset = 0x80) {
  std::vector<uint8_t> v(1024, 0);
  PutText(v, 0, "MZ");
  PutLe32(v.data() + 60, peOffset);
  if (peOffset + 24 <= v.size()) {
    PutText(v, peOffset, std::string("PE\0\0", 4));
    PutLe16(v.data() + peOffset + 4, 0x14C);
    PutLe16(v.data() + peOffset + 22, characteristics);
  }
  return v;
}

// A TrueType table directory of count records whose first table (head, as
// the records say) starts right after the directory.
inline std::vector<uint8_t> TrueTypeHeader(uint16_t count = 10) {
  std::vector<uint8_t> v(12 + 16 * count + 64, 0);
  PutBe32(v, 0, 0x00010000);
  PutBe16(v, 4, count);
  PutBe16(v, 6, 128);
  PutBe16(v, 8, 3);
  PutBe16(v, 10, static_cast<uint16_t>(16 * count - 128));
  const uint32_t dataStart = 12 + 16u * count;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t rec = 12 + 16u * i;
    PutText(v, rec, i == 0 ? "head" : "tab" + std::string(1, static_cast<char>('a' + i)));
    PutBe32(v, rec + 8, dataStart + 64u * i);
    PutBe32(v, rec + 12, 54);
  }
  PutBe32(v, dataStart, 0x00010000);  // head: version 1.0
  return v;
}

// Compound documents: a 512-byte header naming the first directory sector,
// then sector 1 (the first stream data) and the directory sector.
struct CompoundDocument {
  std::vector<uint8_t> header = std::vector<uint8_t>(512, 0);
  std::vector<uint8_t> firstData = std::vector<uint8_t>(512, 0);
  std::vector<uint8_t> directory = std::vector<uint8_t>(512, 0);
  uint32_t directorySector = 3;  // in sectors after the header

  CompoundDocument() {
    PutBytes(header, 0, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});
    PutLe16(header.data() + 26, 3);       // major version
    PutLe16(header.data() + 28, 0xFFFE);  // byte order
    PutLe16(header.data() + 30, 9);       // 512-byte sectors
    PutLe32(header.data() + 48, directorySector);
    Name(0, "Root Entry");
  }
  void Name(size_t entry, const std::string& name) {
    for (size_t k = 0; k < name.size(); ++k) PutLe16(directory.data() + entry * 128 + 2 * k, static_cast<uint8_t>(name[k]));
    PutLe16(directory.data() + entry * 128 + 64, static_cast<uint16_t>(2 * (name.size() + 1)));
  }
  void ClassId(const std::vector<uint8_t>& id) { PutBytes(directory, 80, id); }
  // Lays the document out on a medium from a sector on.
  void PutOn(ScratchMedium& m, uint64_t sector) const {
    m.Put(sector, header);
    m.Put(sector + 1, firstData);
    m.Put(sector + 1 + directorySector, directory);
  }
};

}  // namespace aq::test
