#include "platform/file.h"

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        err_ = o.err_;
        text_ = std::move(o.text_);
        textPos_ = o.textPos_;
        o.fd_ = -1;
    }
    return *this;
}

