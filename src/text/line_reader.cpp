/*
 * Serves text lines and file positions from one block of the file held in memory. ReadLine,
 * SkipRestOfLine and AtEnd use up the bytes between pos_ and len_ and call Fill for the next block
 * once these meet. buf_[0] stands for file offset bufStart_, and Seek relies on that to tell
 * whether a target is still in the buffer.
 */
#include "text/line_reader.h"

#include <cstring>

bool LineReader::Fill() {
    if (eof_ || !file_) return false;
    // Adds the old length before it is cleared, so Tell stays right even when the read then finds
    // the end.
    bufStart_ += static_cast<std::int64_t>(len_);
    pos_ = len_ = 0;
    long n = file_->Read(buf_, sizeof buf_);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return true;
}

bool LineReader::AtEnd() { return pos_ >= len_ && !Fill(); }

std::size_t LineReader::ReadLine(char* out, std::size_t cap) {
    if (cap == 0) return 0;
    std::size_t n = 0;
    while (n + 1 < cap) {
        if (pos_ >= len_ && !Fill()) break;
        std::size_t want = cap - 1 - n;
        std::size_t avail = len_ - pos_;
        if (avail > want) avail = want;
        const char* start = buf_ + pos_;
        const void* lf = std::memchr(start, '\n', avail);
        std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
        std::memcpy(out + n, start, take);
        n += take;
        pos_ += take;
        if (lf) break;
    }
    out[n] = '\0';
    return n;
}

void LineReader::SkipRestOfLine() {
    for (;;) {
        if (pos_ >= len_ && !Fill()) return;
        const void* lf = std::memchr(buf_ + pos_, '\n', len_ - pos_);
        if (lf) {
            pos_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buf_) + 1;
            return;
        }
        pos_ = len_;
    }
}

bool LineReader::Seek(std::int64_t position) {
    // The upper bound counts as inside: pos_ then equals len_ and the next read calls Fill.
    if (position >= bufStart_ && position <= bufStart_ + static_cast<std::int64_t>(len_)) {
        pos_ = static_cast<std::size_t>(position - bufStart_);
        return true;
    }
    if (!file_ || !file_->Seek(position)) return false;
    bufStart_ = position;
    pos_ = len_ = 0;
    eof_ = false;
    return true;
}
