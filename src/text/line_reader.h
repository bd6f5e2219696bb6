// Buffered reader of CR LF text lines (16 KiB buffer). Reads like fgets: a
// line ends after its LF or when the caller's capacity is reached, so an
// over-long line comes back in pieces. The line keeps its line end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/file.h"
#include "text/fixed_text.h"
#include "text/limits.h"

class LineReader {
public:
    static constexpr std::size_t kBufferSize = kLineReaderBufferSize;
    static constexpr std::size_t kMaxLine = kConfigLineLimit;

    LineReader() = default;
    explicit LineReader(File* file) : file_(file) {}
    void Attach(File* file) {
        file_ = file;
        bufStart_ = 0;
        pos_ = len_ = 0;
        eof_ = false;
    }

    // Reads at most cap-1 characters into out (NUL-terminated); returns the
    // count, 0 at the end of the file.
    std::size_t ReadLine(char* out, std::size_t cap);
    template <std::size_t N>
    bool ReadLine(FixedText<N>& line) {
        std::size_t n = ReadLine(line.data(), N < kMaxLine + 1 ? N : kMaxLine + 1);
        line.sync();
        return n > 0;
    }
    bool AtEnd();
    // After a ReadLine that filled its buffer without reaching a line end:
    // passes over the rest of that line, its line end included.
    void SkipRestOfLine();
    // Position in the file of the next byte to be read, and a jump there
    // (within the buffer when possible, so stepping back a line is cheap).
    std::int64_t Tell() const { return bufStart_ + static_cast<std::int64_t>(pos_); }
    bool Seek(std::int64_t position);

private:
    bool Fill();

    File* file_ = nullptr;
    char buf_[kBufferSize];
    std::int64_t bufStart_ = 0;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
};
