#include "mailserver/spare_file.h"

#include <mutex>
#include <vector>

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

// The numbers of the running workers: the lowest free one is taken, so a
// run of THREADS workers keeps THREADS pairs of spares.
std::mutex slotLock;
std::vector<bool> slotsInUse;

int Slot(MessageContext& ctx) {
    if (ctx.spareSlot >= 0) return ctx.spareSlot;
    std::lock_guard<std::mutex> lock(slotLock);
    std::size_t i = 0;
    while (i < slotsInUse.size() && slotsInUse[i]) ++i;
    if (i == slotsInUse.size()) slotsInUse.push_back(true);
    slotsInUse[i] = true;
    ctx.spareSlot = static_cast<int>(i);
    return ctx.spareSlot;
}

// The folder of `path` when it is the work folder, else empty.
std::string WorkFolderOf(std::string_view path) {
    std::string folder, name;
    const std::string_view work = Globals().workDir.view();
    if (Globals().spareFiles.load() == 0 || work.empty() || !SplitPath(path, folder, name) || folder != work) return std::string();
    return folder;
}

std::string SparePath(MessageContext& ctx, const std::string& folder, std::string_view suffix) {
    return JoinPath(folder, FormatString("%.*s%d%.*s", static_cast<int>(kSparePrefix.size()), kSparePrefix.data(),
                                         Slot(ctx), static_cast<int>(suffix.size()), suffix.data()));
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

void ReleaseSpareSlot(MessageContext& ctx) {
    if (ctx.spareSlot < 0) return;
    std::lock_guard<std::mutex> lock(slotLock);
    slotsInUse[static_cast<std::size_t>(ctx.spareSlot)] = false;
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
    spare_ = false;
    const std::string folder = WorkFolderOf(target);
    if (!folder.empty()) {
        // Envelopes and data files have spares of their own: a spare then
        // holds an old text of about the new one's length, and the file
        // system neither frees nor takes blocks for it on every rewrite.
        const bool envelope = target == ctx.envelopePath.view();
        newPath_ = SparePath(ctx, folder, envelope ? kEnvelopeSpareSuffix : kSpareSuffix);
        if (OpenSpare(file_, newPath_)) {
            spare_ = true;
            return true;
        }
    }
    newPath_ = fallbackPath;
    return CreateRewriteFile(file_, newPath_);
}

bool FileRewrite::Finish() {
    return (!spare_ || file_.Truncate()) && file_.Sync();
}

bool FileRewrite::Swap() {
    file_.Close();
    if (spare_ && ExchangeFiles(newPath_, target_)) return true;
    // No swap on this file system: the rename, which uses the spare up.
    return ReplaceFile(newPath_, target_);
}

void FileRewrite::Discard() {
    file_.Close();
    if (!spare_) DeleteFile(newPath_);
}
