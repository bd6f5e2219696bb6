// The mail server's side: its configuration and local domains, the envelope
// file, the data file and the hand-back to the spool.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string_view>

#include "text/fixed_text.h"
#include "text/limits.h"

struct MessageContext;

// Where the mail server's settings live in the settings store.
constexpr std::string_view kMailServerKey = "Software\\ComputerizedHorizons";
constexpr std::string_view kMailConfigValue = "MailConfigFilePath";
// Used when the mail server names no DNS server.
constexpr const char* kFallbackDnsServer = "8.8.8.8";

// Start-up: reads the mail server's configuration. 1 on success, 0 on failure.
int LoadMailServerConfig(MessageContext& ctx);
// Derives the message's paths from the data-file path; 0 for a bogus name.
int SetMessagePaths(MessageContext& ctx, std::string_view dataFilePath);
// Reads the envelope. 1: go on. 0: the pair has been moved to the error
// folder or deleted, and the caller ends the worker (EndWorker).
int GetEnvelope(MessageContext& ctx);
void GetHeaders(MessageContext& ctx);
void GetRemoteIp(MessageContext& ctx);
// 1: not banned, go on. 0: the pair has been moved away; the caller ends the
// worker without hand-back.
int CheckBannedIp(MessageContext& ctx);
// Hands the pair back to the spool with the "x" prefix.
void PassOn(MessageContext& ctx, std::string_view argString);
void MoveToErrorFolder(MessageContext& ctx);
void DeleteMessageFiles(MessageContext& ctx);

// A pair that leaves the work folder for a folder only the configuration
// names (a hold or quarantine folder) moves one file at a time. Before the
// first move a note beside the envelope, its name + ".move", records both
// destinations, so that a start-up after a kill between the two moves
// knows where the other file went; it is removed after the second move.
constexpr const char* kMoveNoteSuffix = ".move";
void WriteMoveNote(MessageContext& ctx, std::string_view dataTo, std::string_view envelopeTo);
void RemoveMoveNote(MessageContext& ctx);
// For a file of the work folder whose partner is gone: the destination the
// pair's note names for it, when the partner is at its own noted
// destination and the names agree; empty otherwise.
std::string NotedDestination(std::string_view workFolder, std::string_view name, bool isEnvelope);

// The rewrite of a data file (subject tag, header lines, footers) happens
// in the work folder, some time before the pair leaves it. Just before the
// rewritten file replaces the old one, a note beside it, its name +
// ".altered", records the new file's size and checksum; when a kill sends
// the pair round again, a data file that matches its note is already
// rewritten and is not altered a second time. Mail that merely carries the
// same tag or footer does not match. The note goes when the worker ends
// and the pair has left the work folder.
constexpr const char* kAlterationNoteSuffix = ".altered";
// The note's checksum: eight bytes a step (read little-endian) in four
// lanes, each lane multiplied and rotated after its word is mixed in; the
// last short block is padded with zeros, and the lanes, the length and a
// final mix give the value. One multiply per eight bytes, where the forms
// before took one per byte. Any split of the text into pieces gives the
// same value.
constexpr std::uint64_t kChecksumStart = 14695981039346656037ull;
class DataChecksum {
public:
    void Add(const char* data, std::size_t size);
    std::uint64_t Value() const;

private:
    static constexpr std::size_t kBlock = 32;
    void Block(const unsigned char* p);
    std::uint64_t lanes_[4] = {kChecksumStart, kChecksumStart ^ 1, kChecksumStart ^ 2, kChecksumStart ^ 3};
    unsigned char pending_[kBlock] = {};
    std::size_t pendingSize_ = 0;
    std::uint64_t size_ = 0;
};
std::uint64_t ChecksumOf(std::string_view data);
// The checksums of notes that earlier versions wrote, still recognised so
// that a pair a kill left before an upgrade is not altered twice: FNV-1a in
// four lanes over the bytes at positions 0, 1, 2 and 3 modulo four, folded
// at the end; and one chain of FNV-1a, continued from `hash` (start with
// kChecksumStart).
std::uint64_t FourLaneChecksumOf(std::string_view data);
std::uint64_t ContinueChecksum(std::uint64_t hash, const char* data, std::size_t size);
void WriteAlterationNote(MessageContext& ctx, std::uint64_t size, std::uint64_t checksum);
bool IsAlreadyAltered(MessageContext& ctx);
// Removes the note once the data file is no longer in the work folder.
void RemoveAlterationNote(MessageContext& ctx);

// Looks a domain up in the mail server's domain list. 0: not local, 1: a
// local domain, 2: an alias of a local domain. On 1 and 2 primary holds the
// domain as the list writes it.
int IsLocalDomain(MessageContext& ctx, std::string_view domain, FixedText<kAddressWidth>& primary);
// 1 when the forwarding list names the domain (primary is then the domain).
int IsForwardedDomain(MessageContext& ctx, std::string_view domain, FixedText<kAddressWidth>& primary);
// Marks the sender and every recipient local or remote (called by GetEnvelope).
void CheckLocality(MessageContext& ctx);

// The header part of headerBuf: up to bodyStart, or all of it when no empty
// line was found.
std::string_view HeaderPart(const MessageContext& ctx);
// Parses a dotted IPv4 address (four decimal octets of at most 255, nothing
// else). Returns false for anything else.
bool ParseIpv4(std::string_view text, unsigned& value);
