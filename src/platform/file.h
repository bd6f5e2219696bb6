// A plain file handle. Everything above the platform layer opens files
// through this class, never through the C library or the system directly.
#pragma once

#include <cstddef>
#include <cstdint>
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
};

class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& o) noexcept : fd_(o.fd_), err_(o.err_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;
    ~File() { Close(); }

    bool Open(std::string_view path, FileMode mode);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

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

    // The system error number of the last failed call.
    int LastError() const { return err_; }

private:
    int fd_ = -1;
    int err_ = 0;
};
