// The header tests of the signature table, one per format. Each takes the
// bytes of a sector (or of a file's resident data) and their length, reads
// nothing outside them, and answers a type code or kTypeNone. A buffer
// shorter than a test's minimum is never accepted. The tests marked "reads
// the medium" look at further sectors of the context's source, relative to
// its current sector; the MTS test reads the context's measuring flag.
// The others ignore the context.
#pragma once

#include <cstddef>
#include <cstdint>

#include "signature/file_type_code.h"

namespace aq {

struct CarveContext;

// Video
FileTypeCode RecogniseMpeg(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMp4(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseRealMedia(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseAsf(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseSwf(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseAvi(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseFlv(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode Recognise3gp(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMatroska(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseTransportStream(CarveContext& ctx, const uint8_t* bytes, size_t length);  // reads the medium
FileTypeCode RecogniseMts(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMxf(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMov(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseFla(CarveContext& ctx, const uint8_t* bytes, size_t length);

// Audio
FileTypeCode RecogniseMp3(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMidi(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseApe(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseWav(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMp2(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMmf(CarveContext& ctx, const uint8_t* bytes, size_t length);

// Pictures
FileTypeCode RecogniseGif(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseBmp(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseJpeg(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecognisePng(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecognisePsd(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseTiff(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseIcon(CarveContext& ctx, const uint8_t* bytes, size_t length);

// Documents and archives
FileTypeCode RecogniseCompoundDocument(CarveContext& ctx, const uint8_t* bytes, size_t length);  // reads the medium
FileTypeCode RecogniseZipPackage(CarveContext& ctx, const uint8_t* bytes, size_t length);        // reads the medium
FileTypeCode RecognisePdf(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseGzip(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode Recognise7z(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseZip(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseRar(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseCab(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseSqlite(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseDbx(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecognisePst(CarveContext& ctx, const uint8_t* bytes, size_t length);

// Programs, disk images, fonts
FileTypeCode RecognisePe(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseGho(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseTrueType(CarveContext& ctx, const uint8_t* bytes, size_t length);

// Starts the catalogue's own rows miss (the rows after them)
FileTypeCode RecogniseJpegAnySegment(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseMp3Frames(CarveContext& ctx, const uint8_t* bytes, size_t length);  // reads the medium
FileTypeCode RecogniseSwfAnyVersion(CarveContext& ctx, const uint8_t* bytes, size_t length);

// Text
FileTypeCode RecogniseHtml(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseXml(CarveContext& ctx, const uint8_t* bytes, size_t length);
FileTypeCode RecogniseRtf(CarveContext& ctx, const uint8_t* bytes, size_t length);
// JSON, CSV, INI or plain text
FileTypeCode RecognisePlainText(CarveContext& ctx, const uint8_t* bytes, size_t length);

}  // namespace aq
