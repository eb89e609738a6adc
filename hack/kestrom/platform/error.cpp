/*
 * Turns an errno value into a readable message and joins it to the operation and path of an error.
 * One macro list is expanded twice, into an array of codes and a run of texts, and a position in
 * the first is the only link to the matching text in the second. A lookup goes from reason(),
 * which searches the codes, to textAt(), which walks the run to that position. Error::text() puts
 * the operation and path in front of what reason() gives. The tables are compile-time constants,
 * so no call order matters and nothing has to be set up first.
 */
#include "error.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace kestrom {

namespace {

// The GNU C library's messages, by name, so that each target's own numbers
// apply: musl's differ for most codes, and scripts and users know these.
// The aliases (EWOULDBLOCK, ENOTSUP, EDEADLOCK) are left out, as glibc
// leaves out EDEADLOCK where it is a code of its own. Listed once, then laid
// out as the codes and, in the same order, one run of the texts each ended
// by a NUL: no pointer per text, so the table needs no relocation at start-up.
#define KESTROM_DESCRIPTIONS(X)                                  \
  X(0, "Success")                                                \
  X(EPERM, "Operation not permitted")                            \
  X(ENOENT, "No such file or directory")                         \
  X(ESRCH, "No such process")                                    \
  X(EINTR, "Interrupted system call")                            \
  X(EIO, "Input/output error")                                   \
  X(ENXIO, "No such device or address")                          \
  X(E2BIG, "Argument list too long")                             \
  X(ENOEXEC, "Exec format error")                                \
  X(EBADF, "Bad file descriptor")                                \
  X(ECHILD, "No child processes")                                \
  X(EAGAIN, "Resource temporarily unavailable")                  \
  X(ENOMEM, "Cannot allocate memory")                            \
  X(EACCES, "Permission denied")                                 \
  X(EFAULT, "Bad address")                                       \
  X(ENOTBLK, "Block device required")                            \
  X(EBUSY, "Device or resource busy")                            \
  X(EEXIST, "File exists")                                       \
  X(EXDEV, "Invalid cross-device link")                          \
  X(ENODEV, "No such device")                                    \
  X(ENOTDIR, "Not a directory")                                  \
  X(EISDIR, "Is a directory")                                    \
  X(EINVAL, "Invalid argument")                                  \
  X(ENFILE, "Too many open files in system")                     \
  X(EMFILE, "Too many open files")                               \
  X(ENOTTY, "Inappropriate ioctl for device")                    \
  X(ETXTBSY, "Text file busy")                                   \
  X(EFBIG, "File too large")                                     \
  X(ENOSPC, "No space left on device")                           \
  X(ESPIPE, "Illegal seek")                                      \
  X(EROFS, "Read-only file system")                              \
  X(EMLINK, "Too many links")                                    \
  X(EPIPE, "Broken pipe")                                        \
  X(EDOM, "Numerical argument out of domain")                    \
  X(ERANGE, "Numerical result out of range")                     \
  X(EDEADLK, "Resource deadlock avoided")                        \
  X(ENAMETOOLONG, "File name too long")                          \
  X(ENOLCK, "No locks available")                                \
  X(ENOSYS, "Function not implemented")                          \
  X(ENOTEMPTY, "Directory not empty")                            \
  X(ELOOP, "Too many levels of symbolic links")                  \
  X(ENOMSG, "No message of desired type")                        \
  X(EIDRM, "Identifier removed")                                 \
  X(ECHRNG, "Channel number out of range")                       \
  X(EL2NSYNC, "Level 2 not synchronized")                        \
  X(EL3HLT, "Level 3 halted")                                    \
  X(EL3RST, "Level 3 reset")                                     \
  X(ELNRNG, "Link number out of range")                          \
  X(EUNATCH, "Protocol driver not attached")                     \
  X(ENOCSI, "No CSI structure available")                        \
  X(EL2HLT, "Level 2 halted")                                    \
  X(EBADE, "Invalid exchange")                                   \
  X(EBADR, "Invalid request descriptor")                         \
  X(EXFULL, "Exchange full")                                     \
  X(ENOANO, "No anode")                                          \
  X(EBADRQC, "Invalid request code")                             \
  X(EBADSLT, "Invalid slot")                                     \
  X(EBFONT, "Bad font file format")                              \
  X(ENOSTR, "Device not a stream")                               \
  X(ENODATA, "No data available")                                \
  X(ETIME, "Timer expired")                                      \
  X(ENOSR, "Out of streams resources")                           \
  X(ENONET, "Machine is not on the network")                     \
  X(ENOPKG, "Package not installed")                             \
  X(EREMOTE, "Object is remote")                                 \
  X(ENOLINK, "Link has been severed")                            \
  X(EADV, "Advertise error")                                     \
  X(ESRMNT, "Srmount error")                                     \
  X(ECOMM, "Communication error on send")                        \
  X(EPROTO, "Protocol error")                                    \
  X(EMULTIHOP, "Multihop attempted")                             \
  X(EDOTDOT, "RFS specific error")                               \
  X(EBADMSG, "Bad message")                                      \
  X(EOVERFLOW, "Value too large for defined data type")          \
  X(ENOTUNIQ, "Name not unique on network")                      \
  X(EBADFD, "File descriptor in bad state")                      \
  X(EREMCHG, "Remote address changed")                           \
  X(ELIBACC, "Can not access a needed shared library")           \
  X(ELIBBAD, "Accessing a corrupted shared library")             \
  X(ELIBSCN, ".lib section in a.out corrupted")                  \
  X(ELIBMAX, "Attempting to link in too many shared libraries")  \
  X(ELIBEXEC, "Cannot exec a shared library directly")           \
  X(EILSEQ, "Invalid or incomplete multibyte or wide character") \
  X(ERESTART, "Interrupted system call should be restarted")     \
  X(ESTRPIPE, "Streams pipe error")                              \
  X(EUSERS, "Too many users")                                    \
  X(ENOTSOCK, "Socket operation on non-socket")                  \
  X(EDESTADDRREQ, "Destination address required")                \
  X(EMSGSIZE, "Message too long")                                \
  X(EPROTOTYPE, "Protocol wrong type for socket")                \
  X(ENOPROTOOPT, "Protocol not available")                       \
  X(EPROTONOSUPPORT, "Protocol not supported")                   \
  X(ESOCKTNOSUPPORT, "Socket type not supported")                \
  X(EOPNOTSUPP, "Operation not supported")                       \
  X(EPFNOSUPPORT, "Protocol family not supported")               \
  X(EAFNOSUPPORT, "Address family not supported by protocol")    \
  X(EADDRINUSE, "Address already in use")                        \
  X(EADDRNOTAVAIL, "Cannot assign requested address")            \
  X(ENETDOWN, "Network is down")                                 \
  X(ENETUNREACH, "Network is unreachable")                       \
  X(ENETRESET, "Network dropped connection on reset")            \
  X(ECONNABORTED, "Software caused connection abort")            \
  X(ECONNRESET, "Connection reset by peer")                      \
  X(ENOBUFS, "No buffer space available")                        \
  X(EISCONN, "Transport endpoint is already connected")          \
  X(ENOTCONN, "Transport endpoint is not connected")             \
  X(ESHUTDOWN, "Cannot send after transport endpoint shutdown")  \
  X(ETOOMANYREFS, "Too many references: cannot splice")          \
  X(ETIMEDOUT, "Connection timed out")                           \
  X(ECONNREFUSED, "Connection refused")                          \
  X(EHOSTDOWN, "Host is down")                                   \
  X(EHOSTUNREACH, "No route to host")                            \
  X(EALREADY, "Operation already in progress")                   \
  X(EINPROGRESS, "Operation now in progress")                    \
  X(ESTALE, "Stale file handle")                                 \
  X(EUCLEAN, "Structure needs cleaning")                         \
  X(ENOTNAM, "Not a XENIX named type file")                      \
  X(ENAVAIL, "No XENIX semaphores available")                    \
  X(EISNAM, "Is a named type file")                              \
  X(EREMOTEIO, "Remote I/O error")                               \
  X(EDQUOT, "Disk quota exceeded")                               \
  X(ENOMEDIUM, "No medium found")                                \
  X(EMEDIUMTYPE, "Wrong medium type")                            \
  X(ECANCELED, "Operation canceled")                             \
  X(ENOKEY, "Required key not available")                        \
  X(EKEYEXPIRED, "Key has expired")                              \
  X(EKEYREVOKED, "Key has been revoked")                         \
  X(EKEYREJECTED, "Key was rejected by service")                 \
  X(EOWNERDEAD, "Owner died")                                    \
  X(ENOTRECOVERABLE, "State not recoverable")                    \
  X(ERFKILL, "Operation not possible due to RF-kill")            \
  X(EHWPOISON, "Memory page has hardware error")

// Keeps the code and drops the text. The comma after the last entry is allowed in a braced list,
// so the list needs no special last line.
#define KESTROM_CODE(code, text) code,
// A position here is not the errno value itself: on x86-64 Linux, where 41 is not in use, ENOMSG
// is 42 but sits at index 41. The length follows from the list, so a new entry needs no count
// changed. Unlike case labels in a switch, two entries with the same value would still compile,
// and the search would stop at the first.
constexpr std::array codes = std::to_array<int>({KESTROM_DESCRIPTIONS(KESTROM_CODE)});
#undef KESTROM_CODE

// Keeps the text and drops the code. With no comma between them, neighbouring literals join into
// one. The NUL is a literal of its own, and escapes are read before literals are joined, so a text
// that began with a digit could not become part of the escape.
#define KESTROM_TEXT(code, text) text "\0"
// Must be expanded from the same list as codes: an entry added to one and not the other would
// shift each later message onto the wrong code.
constexpr char textRun[] = KESTROM_DESCRIPTIONS(KESTROM_TEXT);
// The length is given because a view made from the pointer alone would stop at the first NUL,
// after "Success". The 1 taken off is the terminator the compiler adds to the whole literal; the
// last text still has its own NUL inside the view, so a search for the end of any text succeeds.
constexpr std::string_view texts(textRun, sizeof textRun - 1);
#undef KESTROM_TEXT

// The text of the code at index in codes.
std::string_view textAt(std::size_t index) {
  // index must be below codes.size(), which holds for a position that std::find found. Past the
  // last text there is no NUL left to find, and the length returned would be npos.
  std::string_view rest = texts;
  // Each step drops one text and its NUL. For ENOENT, at index 2, it drops the 8 bytes of
  // "Success" and then the 24 of "Operation not permitted", leaving "No such file or directory" in
  // front.
  for (; index > 0; --index) rest.remove_prefix(rest.find('\0') + 1);
  // The view leaves the NUL out and points into the static run, so it stays valid after the
  // return.
  return {rest.data(), rest.find('\0')};
}

}  // namespace

// Reads the operation and path through views, so whatever they refer to must still exist when this
// is called, not just when the error was made.
Text Error::text() const {
  Text text;
  text += op_;
  text += ' ';
  text += path_;
  text += ": ";
  // The Text that reason() returns lives until the end of this statement, long enough for its view
  // to be appended.
  text += reason(code_).view();
  return text;
}

// Never fails: a code outside the table gets its number as text, and 0 gives "success".
Text reason(int code) {
  Text text;
  // A linear search, since the list order need not be ascending on each target.
  const auto* found = std::find(codes.begin(), codes.end(), code);
  if (found == codes.end()) {
    text += "unknown error ";
    if (code < 0) text += '-';
    // Negating in the unsigned type avoids the overflow that -code has for the lowest int. For -5
    // the cast wraps to the maximum minus 4, and 0 minus that wraps back to 5, giving "unknown
    // error -5".
    auto magnitude = static_cast<std::uintmax_t>(code);
    text.number(code < 0 ? 0 - magnitude : magnitude);
    return text;
  }
  // The distance from the start of codes is the index textAt() expects.
  std::string_view message = textAt(static_cast<std::size_t>(found - codes.begin()));
  // front() needs a text that is not empty, so no entry in the list may have an empty one.
  char first = message.front();
  message.remove_prefix(1);
  // Plain range checks leave other characters alone: 'N' becomes 'n', while the '.' of ".lib
  // section in a.out corrupted" stays. The sum is an int, and the cast makes both arms char, so a
  // character is appended and not a number.
  text += first >= 'A' && first <= 'Z' ? static_cast<char>(first - 'A' + 'a') : first;
  text += message;
  return text;
}

}  // namespace kestrom
