// Helpers shared by the system-specific halves of the platform layer; not
// for use outside src/platform.
#pragma once

#include <cstddef>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"

struct FaultInfo;

// Sets what LastSystemError() returns on this thread (an errno number).
void SetLastSystemError(int err);
// The identifier of this process.
unsigned long CurrentProcessId();

// Fills buf with unpredictable bytes from the system.
void FillRandom(unsigned char* buf, std::size_t n);
// A number that changes in a child made by fork, so that the child draws
// no byte that its parent has drawn or will draw.
unsigned RandomForkGeneration();

// Starts the network library once per process (Winsock; nothing to do on
// POSIX); false when it cannot be started.
bool StartNetworkLibrary();

// Runs fn, catching C++ exceptions into info.what; false after one.
bool RunCatching(const std::function<void()>& fn, FaultInfo& info);
// Gives up the holds of the global lock taken inside a guard entered with
// depthAtEntry holds.
void ReleaseLocksTakenInside(int depthAtEntry);

// The calendar fields of a broken-down time.
LocalTime LocalTimeFromTm(const std::tm& tm, int ms, long gmtOffsetSeconds);

// A path handed to the system, NUL-terminated. A path of ordinary length is
// copied on the stack: the file calls of a message need some forty of them,
// and a string on the heap for each one showed among the allocations.
class PathArg {
public:
    explicit PathArg(std::string_view path) {
        if (path.size() < sizeof small_) {
            std::memcpy(small_, path.data(), path.size());
            small_[path.size()] = '\0';
            text_ = small_;
        } else {
            long_.assign(path);
            text_ = long_.c_str();
        }
    }
    PathArg(const PathArg&) = delete;
    PathArg& operator=(const PathArg&) = delete;
    const char* c_str() const { return text_; }

private:
    char small_[1024];
    std::string long_;
    const char* text_;
};
