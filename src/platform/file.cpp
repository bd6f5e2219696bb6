#include "platform/file.h"

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        err_ = o.err_;
        text_ = std::move(o.text_);
        textPos_ = o.textPos_;
        pos_ = o.pos_;
        size_ = o.size_;
        idKnown_ = o.idKnown_;
        dev_ = o.dev_;
        ino_ = o.ino_;
        o.fd_ = -1;
    }
    return *this;
}

