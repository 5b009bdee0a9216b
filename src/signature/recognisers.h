// The header tests of the signature table, one per format. Each takes the
// bytes of a sector (or of a file's resident data) and their length, reads
// nothing outside them, and answers a type code or kTypeNone. A buffer
// shorter than a test's minimum is never accepted. The tests marked "reads
// the medium" look at further sectors of the carving source, relative to
// the current sector of the carving state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "signature/file_type_code.h"

namespace aq {

// Video
FileTypeCode RecogniseMpeg(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMp4(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseRealMedia(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseAsf(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseSwf(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseAvi(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseFlv(const uint8_t* bytes, size_t length);
FileTypeCode Recognise3gp(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMatroska(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseTransportStream(const uint8_t* bytes, size_t length);  // reads the medium
FileTypeCode RecogniseMts(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMxf(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMov(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseFla(const uint8_t* bytes, size_t length);

// Audio
FileTypeCode RecogniseMp3(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMidi(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseApe(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseWav(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMp2(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMmf(const uint8_t* bytes, size_t length);

// Pictures
FileTypeCode RecogniseGif(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseBmp(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseJpeg(const uint8_t* bytes, size_t length);
FileTypeCode RecognisePng(const uint8_t* bytes, size_t length);
FileTypeCode RecognisePsd(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseTiff(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseIcon(const uint8_t* bytes, size_t length);

// Documents and archives
FileTypeCode RecogniseCompoundDocument(const uint8_t* bytes, size_t length);  // reads the medium
FileTypeCode RecogniseZipPackage(const uint8_t* bytes, size_t length);        // reads the medium
FileTypeCode RecognisePdf(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseGzip(const uint8_t* bytes, size_t length);
FileTypeCode Recognise7z(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseZip(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseRar(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseCab(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseSqlite(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseDbx(const uint8_t* bytes, size_t length);
FileTypeCode RecognisePst(const uint8_t* bytes, size_t length);

// Programs, disk images, fonts
FileTypeCode RecognisePe(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseGho(const uint8_t* bytes, size_t length);
FileTypeCode RecogniseTrueType(const uint8_t* bytes, size_t length);

}  // namespace aq
