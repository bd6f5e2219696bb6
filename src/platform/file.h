// A plain file handle. Everything above the platform layer opens files
// through this class, never through the C library or the system directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum class FileMode {
    Read,        // existing file, read only
    Write,       // create or truncate, write only
    Append,      // create when missing, every write goes to the end
    CreateNew,   // create; fails when the file exists (O_EXCL)
    ReadWrite,   // existing file, read and write
    // Existing regular file with no other link, never opened through a
    // symbolic link; write only, from the start, its old text left in place
    // (Truncate cuts it after the new one). For reusing a file of our own:
    // anything else there fails (where the system cannot tell, always).
    Reuse,
    // Read for a file that is read again and again (configuration, lists):
    // the text may come from memory, kept while the file stays the same
    // (device, inode, size, change and modification times) and was not
    // changed shortly before it was read. Otherwise as Read.
    ReadSettings,
};

class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& o) noexcept
        : fd_(o.fd_), err_(o.err_), text_(std::move(o.text_)), textPos_(o.textPos_), pos_(o.pos_),
          size_(o.size_), idKnown_(o.idKnown_), dev_(o.dev_), ino_(o.ino_) {
        o.fd_ = -1;
    }
    File& operator=(File&& o) noexcept;
    ~File() { Close(); }

    bool Open(std::string_view path, FileMode mode);
    void Close();
    bool IsOpen() const { return fd_ >= 0 || text_ != nullptr; }

    // Reads up to n bytes; returns the count, 0 at the end, -1 on error.
    long Read(void* buf, std::size_t n);
    // Writes all n bytes; returns false on error.
    bool Write(const void* buf, std::size_t n);
    bool Write(std::string_view s) { return Write(s.data(), s.size()); }
    bool Seek(std::int64_t offset);
    std::int64_t Size() const;
    // Flushes the file's data to the disk.
    bool Sync();
    // Ends the file at the current position.
    bool Truncate();

    // Whether the path still names the file open here (the same device and
    // inode), as when nobody moved, deleted or replaced it since it was
    // opened; false where the system cannot tell.
    bool StillAt(std::string_view path) const;

    // The system error number of the last failed call.
    int LastError() const { return err_; }

    // A ReadSettings open served from memory: its whole text, shared with
    // the kept texts and never changed, so one text object stands for one
    // version of the file. Null for a file read from the system.
    const std::shared_ptr<const std::string>& SettingsText() const { return text_; }

private:
    bool OpenSettings(std::string_view path);
    bool OpenFd(std::string_view path, FileMode mode, void* statOut);
    void Forget();


    int fd_ = -1;
    int err_ = 0;
    // ReadSettings served from memory: the kept text and the read position.
    std::shared_ptr<const std::string> text_;
    std::size_t textPos_ = 0;
    // What this handle knows without asking the system (-1: not known): the
    // position, from the open and every write and seek since; the size, from
    // the open, while only this handle changed the file (writes grow it).
    std::int64_t pos_ = -1;
    std::int64_t size_ = -1;
    // The open file's device and inode, fixed while it stays open.
    mutable bool idKnown_ = false;
    mutable std::uint64_t dev_ = 0;
    mutable std::uint64_t ino_ = 0;
};

// How many ReadSettings opens were served from a kept text (0 where texts
// are never kept).
std::size_t SettingsTextsReusedForTests();

// One round of settings reads of the calling thread, for as long as it lives
// (one message): within it, a ReadSettings open of a path this thread opened
// before in the round gives the same text (or fails the same way) without
// asking the system again. A file edited during a message so counts from the
// next message, and one message sees one version of each file. Outside a
// round every open checks the file.
class SettingsRound {
public:
    SettingsRound();
    ~SettingsRound();
    SettingsRound(const SettingsRound&) = delete;
    SettingsRound& operator=(const SettingsRound&) = delete;
};
