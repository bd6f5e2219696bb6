#include "platform/file.h"
#include "platform/platform_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

// Texts of files opened with ReadSettings, by path. A kept text is used only
// while a stat of the path shows the same file as when it was read, and only
// when that file's last change was clearly before the read: a change within
// the file system's timestamp granularity of the read (or after it) could
// leave every field the same, so such a file is read again until its times
// are old enough (the racy-timestamp rule).
struct FileStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
};

bool SameStamp(const FileStamp& a, const FileStamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
           a.ctime.tv_nsec == b.ctime.tv_nsec;
}

FileStamp StampOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// How long before the read the file's last change must lie. Whole-second
// times (no nanoseconds) come from a file system that stores seconds or two
// (FAT): two seconds. Finer times come from the kernel's coarse clock, which
// lags the clock read here by a tick at most: a tenth of a second.
bool ChangedBefore(const timespec& t, const timespec& readAt) {
    const std::int64_t margin = t.tv_nsec == 0 ? 2000000000 : 100000000;
    const std::int64_t changed = static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    const std::int64_t read = static_cast<std::int64_t>(readAt.tv_sec) * 1000000000 + readAt.tv_nsec;
    return changed < read - margin;
}

struct KeptText {
    FileStamp stamp;
    timespec readAt;
    std::shared_ptr<const std::string> text;
};

// At most this many texts and bytes are kept; a new text that would pass
// either starts the table afresh.
constexpr std::size_t kMaxKeptTexts = 256;
constexpr std::size_t kMaxKeptBytes = 64 << 20;
constexpr off_t kMaxKeptSize = 4 << 20;

struct KeptTexts {
    std::mutex lock;
    std::atomic<std::size_t> reused{0};
    std::size_t bytes = 0;
    std::unordered_map<std::string, KeptText> byPath;
};

// Never destroyed: a worker may still read a file while the process ends.
KeptTexts& Kept() {
    static KeptTexts* kept = new KeptTexts;
    return *kept;
}

// What the calling thread's settings round has opened so far: the text
// given, or the error of a failed open.
struct RoundEntry {
    std::shared_ptr<const std::string> text;
    int err;
};
struct RoundMemo {
    bool active = false;
    std::unordered_map<std::string, RoundEntry> byPath;
};

RoundMemo& Memo() {
    thread_local RoundMemo memo;
    return memo;
}

}  // namespace

bool File::Open(std::string_view path, FileMode mode) {
    Close();
    if (mode == FileMode::ReadSettings) return OpenSettings(path);
    return OpenFd(path, mode, nullptr);
}

// Opens path in one of the plain modes; `statOut` (a struct stat) receives
// the open file's status where the open asked for it (Read, Reuse), else its
// st_mode is 0.
bool File::OpenFd(std::string_view path, FileMode mode, void* statOut) {
    const PathArg p(path);
    int flags = O_CLOEXEC;
    switch (mode) {
        case FileMode::Read:
        case FileMode::ReadSettings: flags |= O_RDONLY; break;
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
    struct stat local;
    struct stat& st = statOut ? *static_cast<struct stat*>(statOut) : local;
    st.st_mode = 0;
    // Opened for writing, a folder fails with EISDIR already; opened for
    // reading it does not, and is refused here.
    if (mode == FileMode::Read || mode == FileMode::Reuse) {
        int err = 0;
        if (::fstat(fd_, &st) != 0) {
            err = mode == FileMode::Reuse ? errno : 0;
            st.st_mode = 0;
        } else if (S_ISDIR(st.st_mode)) {
            err = EISDIR;
        // A second link would carry what we write to another name.
        } else if (mode == FileMode::Reuse && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
            err = EPERM;
        }
        if (err != 0) {
            ::close(fd_);
            fd_ = -1;
            err_ = err;
            return false;
        }
        if (st.st_mode != 0) {
            // Kept from the open: a reader's size until it reads, and the
            // identity for StillAt.
            size_ = static_cast<std::int64_t>(st.st_size);
            idKnown_ = true;
            dev_ = static_cast<std::uint64_t>(st.st_dev);
            ino_ = static_cast<std::uint64_t>(st.st_ino);
        }
        pos_ = 0;
    } else if (mode == FileMode::CreateNew) {
        // A file of its own, new and empty: only this handle changes it.
        pos_ = 0;
        size_ = 0;
    }
    return true;
}

void File::Forget() {
    pos_ = -1;
    size_ = -1;
    idKnown_ = false;
}

void File::Close() {
    text_.reset();
    textPos_ = 0;
    Forget();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

long File::Read(void* buf, std::size_t n) {
    if (text_) {
        const std::size_t left = text_->size() - textPos_;
        if (n > left) n = left;
        if (n > 0x40000000u) n = 0x40000000u;
        std::memcpy(buf, text_->data() + textPos_, n);
        textPos_ += n;
        return static_cast<long>(n);
    }
    if (fd_ < 0) return -1;
    // What is read may lie past the size seen at the open.
    size_ = -1;
    for (;;) {
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) {
            if (pos_ >= 0) pos_ += r;
            return static_cast<long>(r);
        }
        if (errno == EINTR) continue;
        err_ = errno;
        pos_ = -1;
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
            pos_ = -1;
            size_ = -1;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        if (pos_ >= 0) {
            pos_ += w;
            if (size_ >= 0 && size_ < pos_) size_ = pos_;
        }
    }
    return true;
}

bool File::Seek(std::int64_t offset) {
    if (text_) {
        // As lseek: a position past the end reads nothing.
        if (offset < 0) {
            err_ = EINVAL;
            return false;
        }
        textPos_ = static_cast<std::uint64_t>(offset) < text_->size() ? static_cast<std::size_t>(offset)
                                                                        : text_->size();
        return true;
    }
    if (fd_ < 0) return false;
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        err_ = errno;
        pos_ = -1;
        return false;
    }
    pos_ = offset;
    return true;
}

std::int64_t File::Size() const {
    if (text_) return static_cast<std::int64_t>(text_->size());
    if (fd_ >= 0 && size_ >= 0) return size_;
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

bool File::Truncate() {
    if (fd_ < 0) return false;
    // A file that ends there already is left alone: cutting it to its own
    // size still costs the file system a change of the inode. Where this
    // handle knows both, the system is not asked.
    off_t at = static_cast<off_t>(pos_);
    if (pos_ >= 0 && size_ >= 0) {
        if (size_ == pos_) return true;
    } else {
        at = ::lseek(fd_, 0, SEEK_CUR);
        struct stat st;
        if (at >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == at) return true;
    }
    if (at < 0 || ::ftruncate(fd_, at) != 0) {
        err_ = errno;
        size_ = -1;
        return false;
    }
    if (size_ >= 0) size_ = pos_;
    return true;
}

bool File::Sync() {
    if (fd_ < 0) return false;
    // Flushes the data and the metadata needed to read it back, such as the size, but not the
    // timestamps.
    if (::fdatasync(fd_) != 0) {
        err_ = errno;
        return false;
    }
    return true;
}

bool File::OpenSettings(std::string_view path) {
    std::string p(path);
    RoundMemo& memo = Memo();
    if (memo.active) {
        auto it = memo.byPath.find(p);
        if (it != memo.byPath.end()) {
            if (!it->second.text) {
                err_ = it->second.err;
                return false;
            }
            text_ = it->second.text;
            textPos_ = 0;
            ++Kept().reused;
            return true;
        }
    }
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
        // Open would fail the same way (missing, not a folder, no access).
        err_ = errno;
        if (memo.active) memo.byPath[p] = RoundEntry{nullptr, err_};
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        const FileStamp now = StampOf(st);
        KeptTexts& kept = Kept();
        std::lock_guard<std::mutex> hold(kept.lock);
        auto it = kept.byPath.find(p);
        if (it != kept.byPath.end() && SameStamp(it->second.stamp, now) &&
            ChangedBefore(now.mtime, it->second.readAt) && ChangedBefore(now.ctime, it->second.readAt)) {
            text_ = it->second.text;
            textPos_ = 0;
            ++kept.reused;
            if (memo.active) memo.byPath[p] = RoundEntry{text_, 0};
            return true;
        }
    }
    // Read from the file; errors (missing, a folder) as with Read. The
    // status taken at the open is the one the read starts from.
    struct stat before;
    if (!OpenFd(path, FileMode::Read, &before)) {
        if (memo.active) memo.byPath[p] = RoundEntry{nullptr, err_};
        return false;
    }
    if (!S_ISREG(before.st_mode) || before.st_size > kMaxKeptSize) return true;
    timespec readAt;
    ::clock_gettime(CLOCK_REALTIME, &readAt);
    auto text = std::make_shared<std::string>();
    text->resize(static_cast<std::size_t>(before.st_size));
    std::size_t got = 0;
    for (;;) {
        if (got == text->size()) text->resize(got + 4096);
        long n = Read(text->data() + got, text->size() - got);
        if (n < 0) {
            // Read from the start again, as a plain read would.
            Seek(0);
            return true;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text->resize(got);
    struct stat after;
    const bool steady = ::fstat(fd_, &after) == 0 && SameStamp(StampOf(before), StampOf(after)) &&
                        got == static_cast<std::size_t>(after.st_size);
    ::close(fd_);
    fd_ = -1;
    Forget();
    text_ = text;
    textPos_ = 0;
    if (steady) {
        if (memo.active) memo.byPath[p] = RoundEntry{text_, 0};
        KeptTexts& kept = Kept();
        std::lock_guard<std::mutex> hold(kept.lock);
        auto it = kept.byPath.find(p);
        if (it != kept.byPath.end()) {
            kept.bytes -= it->second.text->size();
            kept.byPath.erase(it);
        }
        if (kept.byPath.size() >= kMaxKeptTexts || kept.bytes + got > kMaxKeptBytes) {
            kept.byPath.clear();
            kept.bytes = 0;
        }
        kept.bytes += got;
        kept.byPath[p] = KeptText{StampOf(after), readAt, std::move(text)};
    }
    return true;
}

SettingsRound::SettingsRound() {
    RoundMemo& memo = Memo();
    memo.active = true;
    memo.byPath.clear();
}

SettingsRound::~SettingsRound() {
    RoundMemo& memo = Memo();
    memo.active = false;
    memo.byPath.clear();
}

std::size_t SettingsTextsReusedForTests() { return Kept().reused.load(); }

bool File::StillAt(std::string_view path) const {
    if (fd_ < 0) return false;
    if (!idKnown_) {
        struct stat open;
        if (::fstat(fd_, &open) != 0) return false;
        idKnown_ = true;
        dev_ = static_cast<std::uint64_t>(open.st_dev);
        ino_ = static_cast<std::uint64_t>(open.st_ino);
    }
    struct stat named;
    const PathArg p(path);
    return ::stat(p.c_str(), &named) == 0 && static_cast<std::uint64_t>(named.st_dev) == dev_ &&
           static_cast<std::uint64_t>(named.st_ino) == ino_;
}
