// Private to the virus engine: the files of one message's work folder.
//
// Creating, writing and deleting a file for every part costs more than the
// whole rest of the walk, and most messages have nobody who reads those
// files but the walk itself. So the folder keeps its files in memory unless
// something outside this process needs them on disk (an external scanner,
// an on-access scanner, the built-in engine that scans files, a folder kept
// for troubleshooting); then every file is a real file, as it always was.
// A file kept in memory that grows past the message's memory budget is
// moved to its real file, so a huge or expanding part never sits in memory.
//
// The names, numbers and paths of the files are the same either way: the
// part records, the logs and the deletion pass see no difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

struct MessageContext;

class WorkFolder {
public:
    // Contents in memory are kept in blocks, so a growing file is never
    // copied; a deleted file's blocks serve the next file, and the blocks of
    // a finished scan the next messages.
    static constexpr std::size_t kBlockSize = 64 * 1024;
    // Every block has this much more behind it, so a decoder can write a
    // piece of a file straight into its place even at a block's end.
    static constexpr std::size_t kBlockSlack = 10 * 1024;
    using Block = std::unique_ptr<unsigned char[]>;

    // One file of the folder.
    struct Entry {
        std::string name;  // inside the folder
        std::vector<Block> blocks;  // the contents while in memory
        std::size_t size = 0;
        bool live = true;  // false once deleted
        bool onDisk = false;  // moved to its real file
    };

    // dir ends with the separator. onDisk: every file is a real file.
    WorkFolder(MessageContext& ctx, std::string dir, bool onDisk, std::int64_t memoryBudget);
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder();

    bool OnDisk() const { return onDisk_; }
    const std::string& Dir() const { return dir_; }
    // Whether the folder was made on disk by this scan.
    bool Created() const { return created_; }
    // Makes the folder on disk; logs a failure and makes the scan an
    // error (not prepared). 1 when the folder is there.
    int CreateOnDisk();
    // Writes every file kept in memory to the folder; from then on every
    // file is a real file. 1 on success.
    int Materialize();

    // Whether the folder keeps the file of this path in memory (or moved it
    // to disk itself): a name inside the folder while files are in memory.
    bool Holds(std::string_view path) const;
    // The live file kept by the folder for path, or none (then the path is a
    // real file, or missing).
    Entry* Find(std::string_view path);
    // A new empty file; none when a live file of that name exists.
    Entry* Add(std::string_view path);
    // Deletes a file kept by the folder; false when there is none.
    bool Remove(std::string_view path);
    // Names of the folder's files in name order, like a listing of the folder.
    std::vector<std::string> List() const;

    // Adds n bytes to a file in memory; false when the budget does not
    // allow them (nothing is added then).
    bool Append(Entry& e, const void* data, std::size_t n);
    // Where the next n bytes (n at most kBlockSlack) of a file in memory
    // can be written before they are added with Commit.
    unsigned char* Reserve(Entry& e, std::size_t n);
    // Adds n bytes written where Reserve said; false when the budget does
    // not allow them (nothing is added then; the bytes stay readable where
    // they were written until the file changes).
    bool Commit(Entry& e, std::size_t n);
    // Copies up to n bytes from pos of a file in memory; returns the count.
    std::size_t ReadAt(const Entry& e, std::int64_t pos, void* out, std::size_t n) const;
    // Moves a file kept in memory to its real file, opened in out for more
    // writing. False when the folder or the file could not be made.
    bool Spill(Entry& e, File& out);

private:
    std::string_view NameOf(std::string_view path) const;
    // The block that the byte at the file's end goes to, made when missing.
    unsigned char* TailBlock(Entry& e);
    // Writes a file's contents to out and gives its blocks back.
    bool WriteOut(Entry& e, File& out);
    void Release(Entry& e);

    MessageContext& ctx_;
    std::string dir_;
    bool onDisk_;
    bool created_ = false;
    bool createFailed_ = false;
    std::int64_t budget_;
    std::int64_t held_ = 0;
    std::vector<std::unique_ptr<Entry>> entries_;
    // Blocks of deleted files, handed to the next ones.
    std::vector<Block> spare_;
};

// A file of the work folder, read or written like a File: kept in memory or
// a real file as the message's work folder decides. Paths that the folder
// does not keep (and every path when no folder is set) are real files.
class PartFile {
public:
    explicit PartFile(MessageContext& ctx);
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() { Close(); }

    // FileMode::Read or FileMode::CreateNew.
    bool Open(std::string_view path, FileMode mode);
    void Close();
    bool IsOpen() const { return entry_ != nullptr || file_.IsOpen(); }
    long Read(void* buf, std::size_t n);
    bool Write(const void* buf, std::size_t n);
    // Room for the next n bytes (n at most WorkFolder::kBlockSlack) of a
    // file being written in memory, to be written there and then added with
    // Commit, which counts as Write of those bytes. None for a real file.
    unsigned char* Reserve(std::size_t n);
    bool Commit(std::size_t n);
    bool Seek(std::int64_t offset);
    std::int64_t Size() const;
    int LastError() const { return entry_ ? err_ : (err_ ? err_ : file_.LastError()); }

private:
    WorkFolder* folder_;
    WorkFolder::Entry* entry_ = nullptr;
    bool writing_ = false;
    std::int64_t pos_ = 0;
    File file_;
    int err_ = 0;
};

// The files left in the message's work folder (dir ends with the separator).
std::vector<std::string> ListWorkFiles(MessageContext& ctx, std::string_view dir);
// Deletes a file of the work folder. False when it could not be deleted.
bool DeleteWorkFile(MessageContext& ctx, std::string_view path);
