/*
 * Translates Windows and Winsock error numbers into errno values and starts Winsock once per
 * process. Several codes share one errno, so the translation cannot be reversed. Codes without a
 * case still give a nonzero errno, so an unknown failure does not look like success.
 */
#include "platform/win_common.h"

#include "platform/platform_internal.h"

#include <cerrno>
#include <mutex>

int ErrnoFromWin32(unsigned long err) {
    switch (err) {
        case ERROR_SUCCESS: return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
        case ERROR_MOD_NOT_FOUND: return ENOENT;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_ACCESS_DENIED:
        // A file that another process holds open or locked looks the same to callers as one they
        // have no permission for.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
        case ERROR_OPERATION_ABORTED: return ECANCELED;
        case ERROR_TIMEOUT:
        // Wait functions return this value directly, so their result can be passed in too.
        case WAIT_TIMEOUT: return ETIMEDOUT;
        default: return EINVAL;
    }
}

int ErrnoFromWinsock(int err) {
    switch (err) {
        case 0: return 0;
        case WSAEWOULDBLOCK: return EWOULDBLOCK;
        case WSAEINPROGRESS: return EINPROGRESS;
        case WSAEINTR: return EINTR;
        case WSAEBADF:
        case WSAENOTSOCK: return EBADF;
        case WSAEACCES: return EACCES;
        case WSAEMSGSIZE: return EMSGSIZE;
        case WSAEADDRINUSE: return EADDRINUSE;
        // A network that is down is reported as unreachable; ENETDOWN itself comes from
        // UdpSocket::Open when Winsock cannot start.
        case WSAENETUNREACH:
        case WSAENETDOWN: return ENETUNREACH;
        case WSAEHOSTUNREACH:
        // Failed name lookups count as an unreachable host.
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA: return EHOSTUNREACH;
        case WSAECONNABORTED: return ECONNABORTED;
        case WSAECONNRESET: return ECONNRESET;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAENOTCONN: return ENOTCONN;
        default: return EIO;
    }
}

bool StartNetworkLibrary() {
    static std::once_flag once;
    static bool started = false;
    // Threads arriving together wait here until the first has set started. A failed start is
    // remembered as well and not tried again.
    std::call_once(once, [] {
        WSADATA data;
        // Version 1.1 is all the service asks for; 2.2 brings getaddrinfo.
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}
