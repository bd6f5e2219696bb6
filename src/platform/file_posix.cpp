#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

bool File::Open(std::string_view path, FileMode mode) {
    Close();
    std::string p(path);
    int flags = O_CLOEXEC;
    switch (mode) {
        case FileMode::Read: flags |= O_RDONLY; break;
        case FileMode::Write: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case FileMode::Append: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
        case FileMode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
        case FileMode::ReadWrite: flags |= O_RDWR; break;
        case FileMode::Reuse: flags |= O_WRONLY | O_NOFOLLOW; break;
    }
    do {
        fd_ = ::open(p.c_str(), flags, 0644);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        err_ = errno;
        return false;
    }
    // Opened for writing, a folder fails with EISDIR already; opened for
    // reading it does not, and is refused here.
    if (mode == FileMode::Read || mode == FileMode::Reuse) {
        struct stat st;
        int err = 0;
        if (::fstat(fd_, &st) != 0)
            err = mode == FileMode::Reuse ? errno : 0;
        else if (S_ISDIR(st.st_mode))
            err = EISDIR;
        // A second link would carry what we write to another name.
        else if (mode == FileMode::Reuse && (!S_ISREG(st.st_mode) || st.st_nlink != 1))
            err = EPERM;
        if (err != 0) {
            ::close(fd_);
            fd_ = -1;
            err_ = err;
            return false;
        }
    }
    return true;
}

void File::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

long File::Read(void* buf, std::size_t n) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) return static_cast<long>(r);
        if (errno == EINTR) continue;
        err_ = errno;
        return -1;
    }
}

bool File::Write(const void* buf, std::size_t n) {
    if (fd_ < 0) return false;
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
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
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        err_ = errno;
        return false;
    }
    return true;
}

std::int64_t File::Size() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool File::Truncate() {
    if (fd_ < 0) return false;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    // A file that ends there already is left alone: cutting it to its own
    // size still costs the file system a change of the inode.
    struct stat st;
    if (at >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == at) return true;
    if (at < 0 || ::ftruncate(fd_, at) != 0) {
        err_ = errno;
        return false;
    }
    return true;
}

bool File::Sync() {
    if (fd_ < 0) return false;
    if (::fdatasync(fd_) != 0) {
        err_ = errno;
        return false;
    }
    return true;
}
