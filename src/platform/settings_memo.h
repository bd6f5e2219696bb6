// A value made from a settings file's text, kept with that text. The kept
// texts of FileMode::ReadSettings are never changed, and one text object
// stands for one version of a file (SettingsFileText), so a value made from
// the same object again would come out the same: it is made once and shared.
// A changed file gives a new text object, and the value is made afresh.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

template <class T>
class SettingsMemo {
public:
    // The value that make(*text) gives; made again only for another text.
    // Two workers meeting a new text may both make it: the value is the
    // same, and the one made last is kept.
    template <class Make>
    std::shared_ptr<const T> Get(const std::shared_ptr<const std::string>& text, Make&& make) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (value_ && text_ == text) return value_;
        }
        auto value = std::make_shared<const T>(std::forward<Make>(make)(*text));
        std::lock_guard<std::mutex> hold(lock_);
        // The text is held too: while it lives, no other text can take its
        // address and pass for it.
        text_ = text;
        value_ = value;
        return value;
    }

private:
    std::mutex lock_;
    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const T> value_;
};
