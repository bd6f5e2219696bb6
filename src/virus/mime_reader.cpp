// The walker's line reader (see walk_state.h).
#include <cstring>

#include "virus/walk_state.h"

// Hands out a message's lines as views into one buffer, filled from a file or lent whole by the
// caller. bufStart_ is the file position of the buffer's first byte, so the next unread byte lies
// at bufStart_ + pos_. Fill moves the unread bytes to the front before it reads more, so a view
// lasts only until the next call that may refill.
void MimeReader::AttachFile(File* file) {
    file_ = file;
    if (!own_) own_.reset(new char[kBufferSize]);
    buf_ = own_.get();
    len_ = pos_ = 0;
    bufStart_ = 0;
    eof_ = false;
}

void MimeReader::AttachText(std::string_view text) {
    file_ = nullptr;
    buf_ = text.data();
    len_ = text.size();
    pos_ = 0;
    bufStart_ = 0;
    // With eof_ set and no file, Fill refuses at once, so the lent text is never written to.
    eof_ = true;
}

bool MimeReader::Fill() {
    if (eof_ || !file_) return false;
    char* buf = own_.get();
    if (pos_ > 0) {
        std::memmove(buf, buf + pos_, len_ - pos_);
        bufStart_ += static_cast<std::int64_t>(pos_);
        len_ -= pos_;
        pos_ = 0;
    }
    long n = file_->Read(buf + len_, kBufferSize - len_);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    len_ += static_cast<std::size_t>(n);
    return true;
}

std::string_view MimeReader::NextLine(std::size_t cap) {
    if (cap == 0) return {};
    // The longest line asked for is far below the buffer, so a line always
    // fits whole once the unread bytes are moved to the front.
    const std::size_t want = cap - 1 < kBufferSize ? cap - 1 : kBufferSize;
    std::size_t searched = 0;
    for (;;) {
        const std::size_t avail = len_ - pos_;
        const std::size_t look = avail < want ? avail : want;
        const char* start = buf_ + pos_;
        if (const void* lf = std::memchr(start + searched, '\n', look - searched)) {
            const std::size_t take = static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
            pos_ += take;
            return {start, take};
        }
        // Counted from the line's start, so it still holds after Fill has moved the line to the
        // front.
        searched = look;
        if (look == want || !Fill()) {
            pos_ += look;
            return {start, look};
        }
    }
}

std::string_view MimeReader::Ahead(std::size_t want) {
    if (len_ - pos_ < want) Fill();
    return {buf_ + pos_, len_ - pos_};
}

std::size_t MimeReader::ReadLine(char* out, std::size_t cap) {
    if (cap == 0) return 0;
    std::string_view line = NextLine(cap);
    if (!line.empty()) std::memcpy(out, line.data(), line.size());
    out[line.size()] = '\0';
    return line.size();
}

bool MimeReader::Seek(std::int64_t position) {
    // A position inside the buffer, its end included, costs no read; for attached text it is the
    // only kind that succeeds.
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
