// The message's work folder: files kept in memory, or real files when
// something outside this process reads them.
#include "virus/work_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/fs.h"
#include "platform/system.h"
#include "service/log.h"
#include "service/message_context.h"

namespace {

// Blocks of finished scans, shared by the workers: a new block costs a page
// fault for every page it is written to, a used one does not.
class BlockPool {
public:
    // Null when the pool is empty, and the caller then allocates the block itself. A block handed
    // out still holds the bytes of its earlier use.
    WorkFolder::Block Take() {
        std::lock_guard<std::mutex> hold(lock_);
        if (free_.empty()) return nullptr;
        WorkFolder::Block b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    // Leaves the vector empty whatever the pool accepts: blocks past kKept are freed by clear(),
    // and null slots, left where Release moved a block to spare_, are skipped.
    void Give(std::vector<WorkFolder::Block>& blocks) {
        if (blocks.empty()) return;
        std::lock_guard<std::mutex> hold(lock_);
        for (WorkFolder::Block& b : blocks)
            if (b && free_.size() < kKept) free_.push_back(std::move(b));
        blocks.clear();
    }

private:
    static constexpr std::size_t kKept = 128;  // 9 MiB
    std::mutex lock_;
    std::vector<WorkFolder::Block> free_;
};

// Never destroyed: a worker that ends while the process exits may still
// give its blocks back.
BlockPool& Pool() {
    static BlockPool* pool = new BlockPool;
    return *pool;
}

}  // namespace

// dir must end with its separator: CreateOnDisk cuts the last character off, and file paths are
// built as dir_ + name.
WorkFolder::WorkFolder(MessageContext& ctx, std::string dir, bool onDisk, std::int64_t memoryBudget)
    : ctx_(ctx), dir_(std::move(dir)), onDisk_(onDisk), budget_(memoryBudget) {}

WorkFolder::~WorkFolder() {
    for (const auto& e : entries_) Release(*e);
    Pool().Give(spare_);
}

// Both outcomes are remembered, so the folder is tried once per object and a failure is logged
// once.
int WorkFolder::CreateOnDisk() {
    if (created_) return 1;
    if (createFailed_) return 0;
    std::string folder = dir_.substr(0, dir_.size() - 1);
    if (!CreateFolders(folder)) {
        int err = LastSystemError();
        LogVirusLine(ctx_, kLineNormal, 10, "Error %d creating temp directory %s. [%s]", err, folder.c_str(),
                     SystemErrorText(err).c_str());
        createFailed_ = true;
        return 0;
    }
    created_ = true;
    return 1;
}

int WorkFolder::Materialize() {
    if (onDisk_) return 1;
    // Set before any file is written: from here Holds is false for every path, so new opens,
    // listings and deletions go to the real folder.
    onDisk_ = true;
    bool any = false;
    for (const auto& e : entries_)
        if (e->live && !e->onDisk) any = true;
    if (!any) return 1;
    if (!CreateOnDisk()) {
        // Only raises the result: a kScanError (10) becomes 19, while a kScanBanned (20) stays.
        if (ctx_.scanResult < kScanNotPrepared) ctx_.scanResult = kScanNotPrepared;
        return 0;
    }
    int ok = 1;
    for (const auto& e : entries_) {
        if (!e->live || e->onDisk) continue;
        std::string path = dir_ + e->name;
        File out;
        if (!out.Open(path, FileMode::CreateNew) || !WriteOut(*e, out)) {
            int err = out.LastError();
            LogVirusLine(ctx_, kLineNormal, 10, "Error %d opening outfile %s. Error String: [%s]", err, path.c_str(),
                         SystemErrorText(err).c_str());
            ok = 0;
        }
        // Done for a failed file too, so its memory is given back and the loop goes on with the
        // others; the failure shows only in the return value.
        Release(*e);
        e->onDisk = true;
    }
    return ok;
}

// With dir_ "w/", the path "w/a.txt" gives "a.txt"; "w/" itself and paths elsewhere give an empty
// view. The result points into path, so it lives no longer than path does.
std::string_view WorkFolder::NameOf(std::string_view path) const {
    if (path.size() <= dir_.size() || path.compare(0, dir_.size(), dir_) != 0) return {};
    return path.substr(dir_.size());
}

bool WorkFolder::Holds(std::string_view path) const { return !onDisk_ && !NameOf(path).empty(); }

WorkFolder::Entry* WorkFolder::Find(std::string_view path) {
    if (!Holds(path)) return nullptr;
    // Names as the folder on disk would hold them, so that both list alike.
    std::string name = StoredFileName(NameOf(path));
    // Removed entries stay in the list but are passed over, so their name can be added again.
    // Entries already spilled to disk are found, and callers must look at onDisk before using
    // their blocks.
    for (const auto& e : entries_)
        if (e->live && e->name == name) return e.get();
    return nullptr;
}

WorkFolder::Entry* WorkFolder::Add(std::string_view path) {
    if (!Holds(path) || Find(path)) return nullptr;
    auto e = std::make_unique<Entry>();
    e->name = StoredFileName(NameOf(path));
    entries_.push_back(std::move(e));
    return entries_.back().get();
}

bool WorkFolder::Remove(std::string_view path) {
    Entry* e = Find(path);
    if (!e) return false;
    e->live = false;
    // A spilled entry gave its blocks back in Spill, so only the real file is left to delete.
    if (e->onDisk) return DeleteFile(path);
    Release(*e);
    return true;
}

std::vector<std::string> WorkFolder::List() const {
    if (onDisk_) return ListFiles(dir_, "*");
    std::vector<std::string> names;
    for (const auto& e : entries_)
        if (e->live) names.push_back(e->name);
    // Entries lie in order of creation, hence the sort. Spilled files are included, since their
    // entries stay live.
    std::sort(names.begin(), names.end());
    return names;
}

unsigned char* WorkFolder::TailBlock(Entry& e) {
    // True when every block is full, including the empty file (0 == 0). A block that Reserve added
    // but nothing was committed to makes the counts differ, so it is reused rather than followed
    // by a second one.
    if (e.size / kBlockSize == e.blocks.size()) {
        Block b;
        if (!spare_.empty()) {
            b = std::move(spare_.back());
            spare_.pop_back();
        } else {
            b = Pool().Take();
        }
        if (!b) b = std::make_unique_for_overwrite<unsigned char[]>(kBlockSize + kBlockSlack);
        e.blocks.push_back(std::move(b));
    }
    return e.blocks[e.size / kBlockSize].get();
}

bool WorkFolder::Append(Entry& e, const void* data, std::size_t n) {
    // held_ counts the bytes of all files in the folder. The test comes before any copying, so on
    // false the entry is unchanged and the caller can spill it and write the whole buffer again.
    if (held_ + static_cast<std::int64_t>(n) > budget_) return false;
    held_ += static_cast<std::int64_t>(n);
    const auto* in = static_cast<const unsigned char*>(data);
    while (n > 0) {
        std::size_t used = e.size % kBlockSize;
        unsigned char* block = TailBlock(e);
        std::size_t take = kBlockSize - used < n ? kBlockSize - used : n;
        std::memcpy(block + used, in, take);
        e.size += take;
        in += take;
        n -= take;
    }
    return true;
}

unsigned char* WorkFolder::Reserve(Entry& e, std::size_t n) {
    // The tail block may have a single byte free, so only the slack behind it is certain to take n
    // bytes. Null tells the caller to use its own buffer and Write.
    if (n > kBlockSlack) return nullptr;
    return TailBlock(e) + e.size % kBlockSize;
}

// Needs a preceding Reserve of at least n bytes, which made sure the tail block exists. On false
// the bytes still lie behind e.size, where PartFile::Commit picks them up.
bool WorkFolder::Commit(Entry& e, std::size_t n) {
    if (held_ + static_cast<std::int64_t>(n) > budget_) return false;
    held_ += static_cast<std::int64_t>(n);
    const std::size_t used = e.size % kBlockSize;
    unsigned char* block = e.blocks[e.size / kBlockSize].get();
    if (used + n <= kBlockSize) {
        e.size += n;
        return true;
    }
    // What went into the slack belongs at the start of the next block.
    const std::size_t over = used + n - kBlockSize;
    // The size must reach the block's end first, or TailBlock would return the same block. With
    // 100 bytes free and n = 300, over is 200: the size grows by 100, a new block is added, and
    // 200 bytes are copied to its start.
    e.size += n - over;
    std::memcpy(TailBlock(e), block + kBlockSize, over);
    e.size += over;
    return true;
}

std::size_t WorkFolder::ReadAt(const Entry& e, std::int64_t pos, void* out, std::size_t n) const {
    // A position at or past the end reads 0 bytes, as at the end of a file; a longer request is
    // cut to what is left.
    if (pos < 0 || static_cast<std::size_t>(pos) >= e.size) return 0;
    std::size_t at = static_cast<std::size_t>(pos);
    if (n > e.size - at) n = e.size - at;
    auto* o = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < n) {
        std::size_t in = (at + done) % kBlockSize;
        std::size_t take = kBlockSize - in < n - done ? kBlockSize - in : n - done;
        std::memcpy(o + done, e.blocks[(at + done) / kBlockSize].get() + in, take);
        done += take;
    }
    return n;
}

bool WorkFolder::WriteOut(Entry& e, File& out) {
    for (std::size_t i = 0; i < e.blocks.size(); ++i) {
        // Full blocks give kBlockSize and the last one the remainder, which is 0 for a block
        // reserved but never committed to. Slack bytes are never written.
        std::size_t n = e.size - i * kBlockSize < kBlockSize ? e.size - i * kBlockSize : kBlockSize;
        if (n > 0 && !out.Write(e.blocks[i].get(), n)) return false;
    }
    return true;
}

void WorkFolder::Release(Entry& e) {
    // Relies on size being zeroed below: a second call, such as the destructor's for a removed
    // entry, subtracts nothing.
    held_ -= static_cast<std::int64_t>(e.size);
    // Some blocks are kept for the next parts; the rest go to the pool.
    constexpr std::size_t kSpareBlocks = 32;
    for (Block& b : e.blocks)
        if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(b));
    Pool().Give(e.blocks);
    e.size = 0;
}

// On success out stays open behind the bytes written, so the caller goes on writing there. If the
// folder or file can't be created, the entry keeps its blocks.
bool WorkFolder::Spill(Entry& e, File& out) {
    if (!CreateOnDisk()) {
        if (ctx_.scanResult < kScanNotPrepared) ctx_.scanResult = kScanNotPrepared;
        return false;
    }
    if (!out.Open(dir_ + e.name, FileMode::CreateNew)) return false;
    bool ok = WriteOut(e, out);
    Release(e);
    e.onDisk = true;
    return ok;
}

// ---- PartFile ----

PartFile::PartFile(MessageContext& ctx) : folder_(ctx.workFolder) {}

bool PartFile::Open(std::string_view path, FileMode mode) {
    Close();
    err_ = 0;
    if (folder_ && folder_->Holds(path)) {
        if (mode == FileMode::CreateNew) {
            // Matches a CreateNew on disk: a live name is refused, whether its bytes are in memory
            // or already spilled.
            if (folder_->Find(path)) {
                err_ = EEXIST;
                return false;
            }
            entry_ = folder_->Add(path);
            writing_ = true;
            return true;
        }
        WorkFolder::Entry* e = folder_->Find(path);
        if (mode == FileMode::Read && e && !e->onDisk) {
            entry_ = e;
            return true;
        }
    }
    // Also reached for a spilled entry, and for a name not in the folder, where the file system
    // reports the error.
    return file_.Open(path, mode);
}

// Only lets go of the entry; its bytes stay in the folder for a later Open. err_ is kept until the
// next Open.
void PartFile::Close() {
    entry_ = nullptr;
    writing_ = false;
    pos_ = 0;
    file_.Close();
}

long PartFile::Read(void* buf, std::size_t n) {
    if (!entry_) return file_.Read(buf, n);
    std::size_t got = folder_->ReadAt(*entry_, pos_, buf, n);
    pos_ += static_cast<std::int64_t>(got);
    return static_cast<long>(got);
}

bool PartFile::Write(const void* buf, std::size_t n) {
    if (!entry_) return file_.Write(buf, n);
    if (!writing_) {
        err_ = EBADF;
        return false;
    }
    if (folder_->Append(*entry_, buf, n)) return true;
    // Past the budget the file goes to disk.
    WorkFolder::Entry* e = entry_;
    // From here Read, Write and Size use file_, even when the spill fails.
    entry_ = nullptr;
    if (!folder_->Spill(*e, file_)) {
        err_ = file_.IsOpen() ? file_.LastError() : LastSystemError();
        // A failed write must not leave 0, which would read as no error.
        if (err_ == 0) err_ = EIO;
        return false;
    }
    return file_.Write(buf, n);
}

unsigned char* PartFile::Reserve(std::size_t n) {
    if (!entry_ || !writing_) return nullptr;
    return folder_->Reserve(*entry_, n);
}

bool PartFile::Commit(std::size_t n) {
    if (!entry_ || !writing_) {
        err_ = EBADF;
        return false;
    }
    if (folder_->Commit(*entry_, n)) return true;
    // Past the budget: the bytes leave the block before it is given back.
    const unsigned char* at = folder_->Reserve(*entry_, n);
    std::unique_ptr<unsigned char[]> copy(new unsigned char[n]);
    std::memcpy(copy.get(), at, n);
    return Write(copy.get(), n);
}

// Moves only the reading position, since Append writes at the end. An offset past the end is
// accepted and then reads 0 bytes.
bool PartFile::Seek(std::int64_t offset) {
    if (!entry_) return file_.Seek(offset);
    if (offset < 0) return false;
    pos_ = offset;
    return true;
}

std::int64_t PartFile::Size() const {
    if (!entry_) return file_.Size();
    return static_cast<std::int64_t>(entry_->size);
}

std::vector<std::string> ListWorkFiles(MessageContext& ctx, std::string_view dir) {
    if (ctx.workFolder && ctx.workFolder->Dir() == dir) return ctx.workFolder->List();
    return ListFiles(dir, "*");
}

bool DeleteWorkFile(MessageContext& ctx, std::string_view path) {
    // False also for paths outside the folder and after Materialize, so those are deleted
    // directly.
    if (ctx.workFolder && ctx.workFolder->Remove(path)) return true;
    return DeleteFile(path);
}
