/*
 * Translates errno values into the Win32-valued codes declared in errors.h and turns those codes
 * into text. ErrnoToError is the only mapping; LastError applies it to the current errno, so it
 * must run before any other call can overwrite errno. ErrorMessage gives a full sentence for each
 * code, and UserMessage gives short lower-case wording for command-line output. Both format the
 * bare number for any code they do not list, so unknown or negative values still produce text.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstdio>

namespace aq {

// Several errno values share one code, so the mapping cannot be reversed: EMFILE and ENFILE both
// give 4, and ENOMEDIUM, ENXIO and ENODEV all give 21. Any errno not listed becomes
// kErrInvalidFunction (1). EEXIST gives kErrAlreadyExists (183), never kErrFileExists (80), so a
// caller testing for a taken name must compare with 183.
int ErrnoToError(int err) {
  switch (err) {
    // A zero errno maps to kOk, so a zero passed through by mistake never reports a failure.
    case 0: return kOk;
    case ENOENT: return kErrFileNotFound;
    case ENOTDIR: return kErrPathNotFound;
    case EMFILE:
    case ENFILE: return kErrTooManyOpenFiles;
    // Permission refusals of both kinds read as access denied. EISDIR (further down) does too, so
    // opening a folder as a file reads the same way.
    case EACCES:
    case EPERM: return kErrAccessDenied;
    case EBADF: return kErrInvalidHandle;
    case ENOMEM: return kErrNotEnoughMemory;
    case EROFS: return kErrWriteProtect;
    case ENOMEDIUM: return kErrNotReady;
    case ESPIPE: return kErrSeek;
    case EBUSY: return kErrBusy;
    case ETXTBSY: return kErrSharingViolation;
    case EEXIST: return kErrAlreadyExists;
    case EINVAL: return kErrInvalidParameter;
    case EPIPE: return kErrBrokenPipe;
    // An exhausted quota is reported exactly like a full disk.
    case ENOSPC:
    case EDQUOT: return kErrDiskFull;
    case ENAMETOOLONG: return kErrFilenameTooLong;
    case ENOTEMPTY: return kErrDirNotEmpty;
    case EFBIG:
    case EOVERFLOW: return kErrFileTooLarge;
    case EILSEQ: return kErrNoUnicodeTranslation;
    case EIO: return kErrIoDevice;
    case ENXIO:
    case ENODEV: return kErrNotReady;
    case EISDIR: return kErrAccessDenied;
    case ELOOP: return kErrCantResolveFilename;
    case EMLINK: return kErrTooManyLinks;
    // An interrupted or cancelled call gives 995. That stays distinct from kCancelCode, which is
    // kept for the user's own Stop.
    case ECANCELED:
    case EINTR: return kErrOperationAborted;
    case ENOTSUP: return kErrNotSupported;
    // Anything unmapped, for example EXDEV from a rename across file systems, becomes 1.
    default: return kErrInvalidFunction;
  }
}

// errno is read at the moment of the call. The failing call's caller must use this before close()
// or any other call that may set errno.
int LastError() { return ErrnoToError(errno); }

// kErrNoScanLog and kErrNoResumeIndex share their values with kErrInvalidHandle and
// kErrInvalidFunction, so they get those sentences.
std::string ErrorMessage(int code) {
  switch (code) {
    case kOk: return "The operation completed successfully.";
    case kErrInvalidFunction: return "Incorrect function.";
    case kErrFileNotFound: return "The system cannot find the file specified.";
    case kErrPathNotFound: return "The system cannot find the path specified.";
    case kErrTooManyOpenFiles: return "The system cannot open the file.";
    case kErrAccessDenied: return "Access is denied.";
    case kErrInvalidHandle: return "The handle is invalid.";
    case kErrNotEnoughMemory: return "Not enough memory resources are available to process this command.";
    case kErrInvalidData: return "The data is invalid.";
    case kErrWriteProtect: return "The media is write protected.";
    case kErrNotReady: return "The device is not ready.";
    case kErrCrc: return "Data error (cyclic redundancy check).";
    case kErrSeek: return "The drive cannot locate a specific area or track on the disk.";
    case kErrWriteFault: return "The system cannot write to the specified device.";
    case kErrReadFault: return "The system cannot read from the specified device.";
    case kErrSharingViolation: return "The process cannot access the file because it is being used by another process.";
    case kErrHandleEof: return "Reached the end of the file.";
    case kErrNotSupported: return "The request is not supported.";
    case kErrFileExists: return "The file exists.";
    case kErrInvalidParameter: return "The parameter is incorrect.";
    case kErrBrokenPipe: return "The pipe has been ended.";
    case kErrDiskFull: return "There is not enough space on the disk.";
    case kErrInsufficientBuffer: return "The data area passed to a system call is too small.";
    case kErrInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrDirNotEmpty: return "The directory is not empty.";
    case kErrBusy: return "The requested resource is in use.";
    case kErrAlreadyExists: return "Cannot create a file when that file already exists.";
    case kErrFilenameTooLong: return "The filename or extension is too long.";
    case kErrFileTooLarge: return "The file size exceeds the limit allowed and cannot be saved.";
    case kErrUnsupportedCompression: return "The specified compression format is unsupported.";
    case kErrOperationAborted: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case kErrNoUnicodeTranslation: return "No mapping for the Unicode character exists in the target multi-byte code page.";
    case kErrIoDevice: return "The request could not be performed because of an I/O device error.";
    case kErrTooManyLinks: return "An attempt was made to create more links on a file than the file system supports.";
    case kErrFileCorrupt: return "The file or directory is corrupted and unreadable.";
    case kErrCantResolveFilename: return "The name of the file cannot be resolved by the system.";
    case kErrEncryptionFailed: return "The specified file could not be encrypted.";
    case kErrFileEncrypted: return "The specified file is encrypted and the user does not have the ability to decrypt it.";
    case kCancelCode: return "The operation was stopped by the user.";
    // The most negative int, as "Error -2147483648.", is 18 characters, well inside the 64-byte
    // buffer.
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "Error %d.", code);
      return buf;
    }
  }
}

// Codes with one meaning for a user share wording: 2 and 3 both read "no such file or directory",
// and 80 and 183 both read "already exists". An unlisted code such as 9999 gives "error 9999".
std::string UserMessage(int code) {
  switch (code) {
    case kOk: return "done";
    case kErrInvalidFunction: return "operation not possible here";
    case kErrFileNotFound:
    case kErrPathNotFound: return "no such file or directory";
    case kErrTooManyOpenFiles: return "too many open files";
    case kErrAccessDenied: return "permission denied";
    case kErrInvalidHandle: return "not open";
    case kErrNotEnoughMemory: return "out of memory";
    case kErrInvalidData: return "invalid data";
    case kErrWriteProtect: return "read-only file system";
    // kErrNotReady collects ENOMEDIUM, ENXIO and ENODEV, which is why the text covers both a
    // missing medium and a vanished device.
    case kErrNotReady: return "no medium, or the device is gone";
    case kErrCrc: return "data error (checksum)";
    case kErrSeek: return "cannot seek";
    case kErrWriteFault: return "write error";
    case kErrReadFault: return "read error";
    case kErrSharingViolation: return "file busy";
    case kErrHandleEof: return "unexpected end of file";
    case kErrNotSupported: return "not supported";
    case kErrFileExists:
    case kErrAlreadyExists: return "already exists";
    case kErrInvalidParameter: return "invalid argument";
    case kErrBrokenPipe: return "broken pipe";
    case kErrDiskFull: return "no space left on device";
    case kErrInsufficientBuffer: return "buffer too small";
    case kErrInvalidName: return "invalid name";
    case kErrDirNotEmpty: return "folder not empty";
    case kErrBusy: return "device or resource busy";
    case kErrFilenameTooLong: return "file name too long";
    case kErrFileTooLarge: return "file too large";
    case kErrUnsupportedCompression: return "unsupported compression";
    case kErrOperationAborted: return "interrupted";
    case kErrNoUnicodeTranslation: return "name not representable";
    case kErrIoDevice: return "input/output error";
    case kErrTooManyLinks: return "too many links";
    case kErrFileCorrupt: return "damaged or incomplete: the file could not be read whole";
    // ELOOP is the only errno mapped onto 1921, so the wording follows the Linux text for ELOOP.
    case kErrCantResolveFilename: return "too many levels of symbolic links";
    case kErrEncryptionFailed: return "encryption failed";
    case kErrFileEncrypted: return "encrypted, cannot be decrypted here";
    case kCancelCode: return "stopped";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace aq
