/*
 * Turns addresses into the text that hold names begin with, lets a waiting thread give up the
 * global lock, and moves files into the configured error folder.
 */
#include "hijack/hold_files.h"

#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "service/global_settings.h"
#include "service/log.h"
#include "service/message_context.h"
#include "text/format.h"
#include "text/limits.h"

namespace {
int holdMoveTries = kRelayHoldMoveTries;
int holdMoveDelayMs = kRelayHoldMoveDelayMs;
}  // namespace

std::string IpText(std::uint32_t ip) {
    return FormatString("%d.%d.%d.%d", static_cast<int>((ip >> 24) & 0xff), static_cast<int>((ip >> 16) & 0xff),
                        static_cast<int>((ip >> 8) & 0xff), static_cast<int>(ip & 0xff));
}

std::string FileNameOf(std::string_view path) {
    std::string folder, name;
    // A path that cannot be split is returned whole.
    if (SplitPath(path, folder, name)) return name;
    return std::string(path);
}

void SleepOutsideGlobalLock(int ms) {
    // Read before the unlocks, which use it up: at depth 2, two releases and two retakes; at 0,
    // just a sleep. Other threads may change global state meanwhile, so callers must reread it.
    int depth = GlobalLockDepth();
    for (int i = 0; i < depth; ++i) UnlockGlobal();
    SleepMs(ms);
    for (int i = 0; i < depth; ++i) LockGlobal();
}

int HoldMoveTries() { return holdMoveTries; }
int HoldMoveDelayMs() { return holdMoveDelayMs; }
void SetHoldMoveRetriesForTests(int tries, int delayMs) {
    holdMoveTries = tries;
    holdMoveDelayMs = delayMs;
}

bool MoveIntoErrorFolder(MessageContext& ctx, std::string_view path, std::string_view name) {
    if (path.empty() || !FileExists(path)) return false;
    std::string_view errorDir = Globals().errorDir.view();
    // Without a configured folder nothing is moved or logged.
    if (errorDir.empty()) return false;
    CreateFolders(errorDir);
    std::string target = JoinPath(errorDir, name.empty() ? FileNameOf(path) : std::string(name));
    if (MoveFileRetry(path, target, kErrorFolderMoveTries, kErrorFolderMoveDelayMs)) {
        // The length is passed because a string_view need not end in a null.
        LOG_HIJACK(ctx, 100, "Moved %.*s to %s.", static_cast<int>(path.size()), path.data(), target.c_str());
        return true;
    }
    LOG_HIJACK(ctx, 10, "Couldn't move file from %.*s to %s.", static_cast<int>(path.size()), path.data(),
               target.c_str());
    return false;
}
