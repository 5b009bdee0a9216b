// Error values of the whole system: Win32-valued codes, so that stored
// results, callbacks and messages keep the meanings the recovery engines use.
// errno is mapped onto them here and nowhere else.
#pragma once

#include <string>

namespace aq {

// The codes the engines return and the shell shows.
enum : int {
  kOk = 0,
  kErrInvalidFunction = 1,
  kErrFileNotFound = 2,
  kErrPathNotFound = 3,
  kErrTooManyOpenFiles = 4,
  kErrAccessDenied = 5,
  kErrInvalidHandle = 6,
  kErrNotEnoughMemory = 8,
  kErrInvalidData = 13,
  kErrWriteProtect = 19,
  kErrNotReady = 21,
  kErrCrc = 23,
  kErrSeek = 25,
  kErrWriteFault = 29,  // also: a cluster too large to buffer
  kErrReadFault = 30,
  kErrSharingViolation = 32,
  kErrHandleEof = 38,
  kErrNotSupported = 50,
  kErrFileExists = 80,
  kErrInvalidParameter = 87,
  kErrBrokenPipe = 109,
  kErrDiskFull = 112,
  kErrInsufficientBuffer = 122,
  kErrInvalidName = 123,
  kErrDirNotEmpty = 145,
  kErrBusy = 170,
  kErrAlreadyExists = 183,
  kErrFilenameTooLong = 206,
  kErrNoUnicodeTranslation = 1113,
  kErrIoDevice = 1117,
  kErrOperationAborted = 995,
  kErrFileTooLarge = 223,
  kErrTooManyLinks = 1142,
  kErrCantResolveFilename = 1921,
  kErrFileCorrupt = 1392,
  kErrUnsupportedCompression = 618,
  kErrEncryptionFailed = 6000,
  kErrFileEncrypted = 6002,  // encrypted data that cannot be decrypted here
};

// An engine asked to read back its scan log before one was opened (no scan
// yet, or one that failed before its log could be made).
inline constexpr int kErrNoScanLog = kErrInvalidHandle;
// An engine asked to scan without the resume index that says where its logs
// go: the caller never handed one over (UseResumeIndex).
inline constexpr int kErrNoResumeIndex = kErrInvalidFunction;

// The user's Stop answer: callbacks return it and operations pass it through.
inline constexpr int kCancelCode = -9527;

// Maps an errno value onto the codes above (EIO -> 1117, ENOENT -> 2, ...).
[[nodiscard]] int ErrnoToError(int err);

// errno of the last failed call, mapped.
[[nodiscard]] int LastError();

// English message text for a code ("The system cannot find the file specified.").
std::string ErrorMessage(int code);

// The same code in the words a Linux user expects from a command-line tool,
// lower case, to follow "what: " ("no such file or directory", "permission
// denied"). The codes themselves stay in stored and JSON results.
std::string UserMessage(int code);

}  // namespace aq
