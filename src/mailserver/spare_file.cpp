#include "mailserver/spare_file.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "mailserver/queue_edit.h"
#include "platform/fs.h"
#include "service/global_settings.h"
#include "service/message_context.h"
#include "text/format.h"

namespace {

constexpr std::string_view kSparePrefix = "brellum-spare-";
constexpr std::string_view kSpareSuffix = ".tmp";
constexpr std::string_view kEnvelopeSpareSuffix = ".env";
constexpr std::string_view kNoteSuffix = ".note";
constexpr std::string_view kMoveSuffix = ".move";

// A swap leaves the target's old file as the spare, and that file stood
// under a pair's name in proc and in work. Until those folders' changes are
// on the disk, a power loss can bring such a name back pointing at the
// spare, so the spare is written again only after a sync of both folders
// that began after its swap. One sync clears the spares of every worker
// swapped before it began, and each worker keeps a few spares of each kind,
// so that one sync serves several rewrites. The counters number the syncs.
std::atomic<std::uint64_t> folderSyncsBegun{0};
std::atomic<std::uint64_t> folderSyncsDone{0};

constexpr int kSparesPerKind = 4;
// When a spare was last swapped (the count of syncs begun then), or never.
constexpr std::uint64_t kNeverSwapped = ~std::uint64_t{0};
struct SlotState {
    bool inUse = false;
    // Data file spares, then envelope spares.
    std::uint64_t swappedAt[2][kSparesPerKind] = {
        {kNeverSwapped, kNeverSwapped, kNeverSwapped, kNeverSwapped},
        {kNeverSwapped, kNeverSwapped, kNeverSwapped, kNeverSwapped}};
};

// The numbers of the running workers: the lowest free one is taken, so a
// run of THREADS workers keeps THREADS sets of spares. A deque, so that a
// slot's state stays where it is when another slot is added.
std::mutex slotLock;
std::deque<SlotState> slots;

int Slot(MessageContext& ctx) {
    if (ctx.spareSlot >= 0) return ctx.spareSlot;
    std::lock_guard<std::mutex> lock(slotLock);
    std::size_t i = 0;
    while (i < slots.size() && slots[i].inUse) ++i;
    if (i == slots.size()) slots.emplace_back();
    slots[i].inUse = true;
    ctx.spareSlot = static_cast<int>(i);
    return ctx.spareSlot;
}

// The swap times of the worker's spares of one kind; only the worker that
// holds the slot uses them.
std::uint64_t* SwapTimes(MessageContext& ctx, bool envelope) {
    const int slot = Slot(ctx);
    std::lock_guard<std::mutex> lock(slotLock);
    return slots[static_cast<std::size_t>(slot)].swappedAt[envelope ? 1 : 0];
}

bool Cleared(std::uint64_t swappedAt) { return swappedAt == kNeverSwapped || folderSyncsDone.load() > swappedAt; }

// Syncs the work and proc folders, which clears every spare swapped before.
bool SyncFolders(const std::string& workFolder) {
    const std::uint64_t mine = folderSyncsBegun.fetch_add(1) + 1;
    if (!SyncFolder(workFolder) || !SyncFolder(Globals().procDir.view())) return false;
    std::uint64_t done = folderSyncsDone.load();
    while (done < mine && !folderSyncsDone.compare_exchange_weak(done, mine)) {
    }
    return true;
}

// Which of the worker's spares of one kind may be written: the first one
// cleared, else (after a sync) the first one. -1 when the folders could not
// be synced.
int ClearedSpare(const std::uint64_t* swappedAt, const std::string& workFolder) {
    for (int k = 0; k < kSparesPerKind; ++k)
        if (Cleared(swappedAt[k])) return k;
    return SyncFolders(workFolder) ? 0 : -1;
}

// The folder of `path` when it is the work folder, else empty.
std::string WorkFolderOf(std::string_view path) {
    std::string folder, name;
    const std::string_view work = Globals().workDir.view();
    if (Globals().spareFiles.load() == 0 || work.empty() || !SplitPath(path, folder, name) || folder != work) return std::string();
    return folder;
}

std::string SparePath(int number, const std::string& folder, std::string_view suffix) {
    return JoinPath(folder, FormatString("%.*s%d%.*s", static_cast<int>(kSparePrefix.size()), kSparePrefix.data(),
                                         number, static_cast<int>(suffix.size()), suffix.data()));
}

std::string SparePath(MessageContext& ctx, const std::string& folder, std::string_view suffix) {
    return SparePath(Slot(ctx), folder, suffix);
}

// Opens a spare for writing: the one there when it is a plain file of ours,
// else a new one.
bool OpenSpare(File& file, const std::string& path) {
    return file.Open(path, FileMode::Reuse) || CreateRewriteFile(file, path);
}

}  // namespace

bool IsSpareFileName(std::string_view name) {
    if (name.substr(0, kSparePrefix.size()) != kSparePrefix) return false;
    name.remove_prefix(kSparePrefix.size());
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0) return false;
    name.remove_prefix(digits);
    return name == kSpareSuffix || name == kEnvelopeSpareSuffix || name == kNoteSuffix || name == kMoveSuffix;
}

void RemoveSpareFiles(std::string_view folder) {
    for (const std::string& name : ListFiles(folder, std::string(kSparePrefix) + "*"))
        if (IsSpareFileName(name)) DeleteFile(JoinPath(folder, name));
}

std::uint64_t FolderSyncsForTests() { return folderSyncsBegun.load(); }

void ReleaseSpareSlot(MessageContext& ctx) {
    if (ctx.spareSlot < 0) return;
    std::lock_guard<std::mutex> lock(slotLock);
    slots[static_cast<std::size_t>(ctx.spareSlot)].inUse = false;
    ctx.spareSlot = -1;
}

int WriteNote(MessageContext& ctx, NoteKind kind, const std::string& path, std::string_view text, bool sync) {
    const std::string folder = WorkFolderOf(path);
    if (folder.empty()) return 0;
    const std::string spare = SparePath(ctx, folder, kind == NoteKind::Move ? kMoveSuffix : kNoteSuffix);
    File f;
    bool ok = OpenSpare(f, spare) && f.Write(text) && f.Truncate() && (!sync || f.Sync());
    f.Close();
    if (!ok) return -1;
    // The note becomes a second name of the spare: it stands whole from the
    // start, and the spare stays in place for the next note, so neither
    // writing nor removing the note renames anything. While the note is
    // there the spare has two links and is not written again (OpenSpare
    // makes a new one). A note already there (one an interruption left) is
    // replaced by the rename, as where links cannot be made.
    if (LinkFile(spare, path)) return 1;
    return ReplaceFile(spare, path) ? 1 : -1;
}

void RemoveNote(MessageContext&, NoteKind, const std::string& path) {
    // A note made by a link is only a name; one renamed into place takes its
    // spare with it, and the next note makes a new one.
    DeleteFile(path);
}

bool FileRewrite::Begin(MessageContext& ctx, const std::string& target, const std::string& fallbackPath) {
    target_ = target;
    swapTime_ = nullptr;
    const std::string folder = WorkFolderOf(target);
    if (!folder.empty()) {
        // Envelopes and data files have spares of their own: a spare then
        // holds an old text of about the new one's length, and the file
        // system neither frees nor takes blocks for it on every rewrite.
        const bool envelope = target == ctx.envelopePath.view();
        std::uint64_t* times = SwapTimes(ctx, envelope);
        const int k = ClearedSpare(times, folder);
        newPath_ = SparePath(Slot(ctx) * kSparesPerKind + (k < 0 ? 0 : k), folder,
                             envelope ? kEnvelopeSpareSuffix : kSpareSuffix);
        if (k >= 0 && OpenSpare(file_, newPath_)) {
            swapTime_ = &times[k];
            return true;
        }
        // Unsynced, this spare is not written again: a new file in its place.
        if (k < 0 && (DeleteFile(newPath_) || !FileExists(newPath_)) && CreateRewriteFile(file_, newPath_)) {
            times[0] = kNeverSwapped;
            swapTime_ = &times[0];
            return true;
        }
    }
    newPath_ = fallbackPath;
    return CreateRewriteFile(file_, newPath_);
}

bool FileRewrite::Finish() {
    return (!swapTime_ || file_.Truncate()) && file_.Sync();
}

bool FileRewrite::Swap() {
    file_.Close();
    if (swapTime_ && ExchangeFiles(newPath_, target_)) {
        *swapTime_ = folderSyncsBegun.load();
        return true;
    }
    // No swap on this file system: the rename, which uses the spare up.
    if (!ReplaceFile(newPath_, target_)) return false;
    if (swapTime_) *swapTime_ = kNeverSwapped;
    return true;
}

void FileRewrite::Discard() {
    file_.Close();
    if (!swapTime_) DeleteFile(newPath_);
}
