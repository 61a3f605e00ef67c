/*
 * Turns an errno number into text for people by searching a fixed table of symbolic names and, for
 * the longer form, adding the system's description.
 */
#include "common/ErrnoText.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

// Works on the number passed in and not on errno itself, so callers must save errno before making
// calls that may change it. With glibc and the default locale, ENOENT gives "ENOENT: No such file
// or directory".
std::string Util::errnoText(int value) { return errnoName(value) + ": " + std::strerror(value); }

std::string Util::errnoName(int value)
{
    // Names that share a number on Linux need only one row: EWOULDBLOCK shows as "EAGAIN" and
    // ENOTSUP as "EOPNOTSUPP".
    static constexpr std::pair<int, const char*> names[] = {
        {EPERM, "EPERM"},
        {ENOENT, "ENOENT"},
        {ESRCH, "ESRCH"},
        {EINTR, "EINTR"},
        {EIO, "EIO"},
        {ENXIO, "ENXIO"},
        {E2BIG, "E2BIG"},
        {ENOEXEC, "ENOEXEC"},
        {EBADF, "EBADF"},
        {ECHILD, "ECHILD"},
        {EAGAIN, "EAGAIN"},
        {ENOMEM, "ENOMEM"},
        {EACCES, "EACCES"},
        {EFAULT, "EFAULT"},
        {EBUSY, "EBUSY"},
        {EEXIST, "EEXIST"},
        {EXDEV, "EXDEV"},
        {ENODEV, "ENODEV"},
        {ENOTDIR, "ENOTDIR"},
        {EISDIR, "EISDIR"},
        {EINVAL, "EINVAL"},
        {ENFILE, "ENFILE"},
        {EMFILE, "EMFILE"},
        {ENOTTY, "ENOTTY"},
        {EFBIG, "EFBIG"},
        {ENOSPC, "ENOSPC"},
        {ESPIPE, "ESPIPE"},
        {EROFS, "EROFS"},
        {EMLINK, "EMLINK"},
        {EPIPE, "EPIPE"},
        {EDOM, "EDOM"},
        {ERANGE, "ERANGE"},
        {EDEADLK, "EDEADLK"},
        {ENAMETOOLONG, "ENAMETOOLONG"},
        {ENOLCK, "ENOLCK"},
        {ENOSYS, "ENOSYS"},
        {ENOTEMPTY, "ENOTEMPTY"},
        {EILSEQ, "EILSEQ"},
        {EADDRINUSE, "EADDRINUSE"},
        {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
        {EAFNOSUPPORT, "EAFNOSUPPORT"},
        {EALREADY, "EALREADY"},
        {EBADMSG, "EBADMSG"},
        {ECANCELED, "ECANCELED"},
        {ECONNABORTED, "ECONNABORTED"},
        {ECONNREFUSED, "ECONNREFUSED"},
        {ECONNRESET, "ECONNRESET"},
        {EDESTADDRREQ, "EDESTADDRREQ"},
        {EHOSTUNREACH, "EHOSTUNREACH"},
        {EIDRM, "EIDRM"},
        {EINPROGRESS, "EINPROGRESS"},
        {EISCONN, "EISCONN"},
        {ELOOP, "ELOOP"},
        {EMSGSIZE, "EMSGSIZE"},
        {ENETDOWN, "ENETDOWN"},
        {ENETRESET, "ENETRESET"},
        {ENETUNREACH, "ENETUNREACH"},
        {ENOBUFS, "ENOBUFS"},
        {ENODATA, "ENODATA"},
        {ENOLINK, "ENOLINK"},
        {ENOMSG, "ENOMSG"},
        {ENOPROTOOPT, "ENOPROTOOPT"},
        {ENOSR, "ENOSR"},
        {ENOSTR, "ENOSTR"},
        {ENOTCONN, "ENOTCONN"},
        {ENOTRECOVERABLE, "ENOTRECOVERABLE"},
        {ENOTSOCK, "ENOTSOCK"},
        {EOPNOTSUPP, "EOPNOTSUPP"},
        {EOVERFLOW, "EOVERFLOW"},
        {EOWNERDEAD, "EOWNERDEAD"},
        {EPROTO, "EPROTO"},
        {EPROTONOSUPPORT, "EPROTONOSUPPORT"},
        {EPROTOTYPE, "EPROTOTYPE"},
        {ETIME, "ETIME"},
        {ETIMEDOUT, "ETIMEDOUT"},
        {ETXTBSY, "ETXTBSY"},
    };
    // The first matching row wins, so if two rows had the same number on some platform, the
    // earlier name would be shown.
    for (const auto& [number, name] : names)
        if (number == value)
            return name;
    // Zero and numbers outside the table end here: 0 gives "0", and errnoText then puts the
    // system's text after it.
    return std::to_string(value);
}
