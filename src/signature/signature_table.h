// The catalogue of file signatures: an ordered table that maps extensions to
// type codes, header tests and length rules. Order matters: identification
// stops at the first recogniser that answers, and a code's extension and
// length rule come from the first row carrying that code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "signature/file_type_code.h"

namespace aq {

struct CarveContext;

// Header test over bytes that may be hostile: reads nothing outside
// [bytes, bytes + length); answers a type code or kTypeNone.
using Recogniser = FileTypeCode (*)(CarveContext& ctx, const uint8_t* bytes, size_t length);
// Works out the length of a carved file from its header sector.
using SizeRule = uint64_t (*)(CarveContext& ctx, const uint8_t* bytes, size_t length);

struct SignatureRow {
  const char* extension;  // lower case, no dot; null in the terminator row
  FileTypeCode type;
  Recogniser recogniser;  // null only in the terminator row
  SizeRule sizeRule;      // null where no length rule applies
};

// The catalogue's 87 rows, then the rows for the file starts they miss and
// for text documents.
inline constexpr size_t kCatalogueRowCount = 87;
inline constexpr size_t kSignatureRowCount = 97;

// The rows followed by the terminator row (type kTypeNone, no extension, no
// functions).
extern const SignatureRow SignatureTable[kSignatureRowCount + 1];

// The rows without the terminator.
inline std::span<const SignatureRow> SignatureRows() { return {SignatureTable, kSignatureRowCount}; }

// Index of the first row carrying an extension (compared without regard to
// ASCII case), or -1.
int FirstRowWithExtension(std::string_view extension);
// Index of the first row carrying a type code, or -1.
int FirstRowWithType(FileTypeCode type);
// The extension a carved file of this type receives, or null.
const char* ExtensionOfType(FileTypeCode type);

// What a sector is recognised for: as the start of a file to carve, or as
// the sector that ends another file's walk, where the recognisers of bare
// audio frames and of plain text are not asked.
enum class RecogniseFor { kFileStart, kBoundary };

// Runs the recognisers in table order on bytes and answers the first result
// other than kTypeNone (kTypeNone when none answers). answeringRow, when
// given, receives the index of the row whose recogniser answered (-1 for
// none). A row repeating an earlier row's recogniser is not asked again: its
// answer would be the same.
FileTypeCode RecogniseSector(CarveContext& ctx, const uint8_t* bytes, size_t length, int* answeringRow = nullptr,
                             RecogniseFor purpose = RecogniseFor::kFileStart);

}  // namespace aq
