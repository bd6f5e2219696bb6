#include "platform/file.h"

#include "platform/win_common.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>

bool File::Open(std::string_view path, FileMode mode) {
    Close();
    // No kept texts here: the file's identity and times are not checked.
    if (mode == FileMode::ReadSettings) mode = FileMode::Read;
    if (mode == FileMode::Reuse) {
        // Links are not checked here: nothing is reused.
        err_ = ENOSYS;
        return false;
    }
    std::string p(path);
    DWORD access = GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    int crtFlags = _O_BINARY;
    switch (mode) {
        case FileMode::Read:
        case FileMode::ReadSettings: crtFlags |= _O_RDONLY; break;
        case FileMode::Write:
            access = GENERIC_WRITE;
            disposition = CREATE_ALWAYS;
            crtFlags |= _O_WRONLY;
            break;
        case FileMode::Append:
            // Append-only access: every write goes to the end, even with
            // several writers.
            access = FILE_APPEND_DATA | SYNCHRONIZE;
            disposition = OPEN_ALWAYS;
            crtFlags |= _O_WRONLY | _O_APPEND;
            break;
        case FileMode::CreateNew:
            access = GENERIC_WRITE;
            disposition = CREATE_NEW;
            crtFlags |= _O_WRONLY;
            break;
        case FileMode::ReadWrite:
            access = GENERIC_READ | GENERIC_WRITE;
            crtFlags |= _O_RDWR;
            break;
        case FileMode::Reuse: break;
    }
    // Others may read, write, rename and delete the file while it is open, as
    // they may on POSIX; the handle is not inherited by programs we start.
    HANDLE h = ::CreateFileA(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = ::GetLastError();
        // A folder opened as a file.
        DWORD attr = ::GetFileAttributesA(p.c_str());
        err_ = attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : ErrnoFromWin32(e);
        return false;
    }
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags);
    if (fd_ < 0) {
        err_ = errno;
        ::CloseHandle(h);
        return false;
    }
    return true;
}

void File::Close() {
    if (fd_ >= 0) {
        ::_close(fd_);
        fd_ = -1;
    }
}

long File::Read(void* buf, std::size_t n) {
    if (fd_ < 0) return -1;
    // _read returns an int, so one call is limited to 1 GiB. A larger request just gets a short
    // count, which callers must expect anyway.
    if (n > 0x40000000u) n = 0x40000000u;
    int r = ::_read(fd_, buf, static_cast<unsigned>(n));
    if (r < 0) {
        err_ = errno;
        return -1;
    }
    return r;
}

bool File::Write(const void* buf, std::size_t n) {
    if (fd_ < 0) return false;
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        // Writes are split the same way, but here the loop goes on until all is written: 2.5 GiB
        // takes at least three calls.
        unsigned chunk = n > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n);
        int w = ::_write(fd_, p, chunk);
        if (w < 0) {
            err_ = errno;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool File::Seek(std::int64_t offset) {
    if (fd_ < 0) return false;
    if (::_lseeki64(fd_, offset, SEEK_SET) < 0) {
        err_ = errno;
        return false;
    }
    return true;
}

std::int64_t File::Size() const {
    struct _stati64 st;
    if (fd_ < 0 || ::_fstati64(fd_, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool File::Truncate() {
    if (fd_ < 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    if (!::SetEndOfFile(h)) {
        err_ = ErrnoFromWin32(::GetLastError());
        return false;
    }
    return true;
}

bool File::Sync() {
    if (fd_ < 0) return false;
    // The handle is only borrowed from the descriptor and must not be closed here.
    HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    if (!::FlushFileBuffers(h)) {
        err_ = ErrnoFromWin32(::GetLastError());
        return false;
    }
    return true;
}

std::size_t SettingsTextsReusedForTests() { return 0; }

// Every open reads the file here: there is nothing to remember in a round.
SettingsRound::SettingsRound() {}
SettingsRound::~SettingsRound() {}

bool File::StillAt(std::string_view) const { return false; }
