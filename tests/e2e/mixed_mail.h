// A stream of mixed mail for load and crash-safety runs: one installation
// with every filter configured (a blocklist on a loopback DNS server, filter
// files, a stub scanner, banned addresses, outgoing-spam thresholds, subject
// tags, a footer, a HOLD folder and a virus quarantine), and messages of
// every kind that configuration treats differently.
#pragma once

#include <random>
#include <string>
#include <vector>

class DnsTestServer;
class Installation;

enum class MixedKind {
    Plain,       // nothing fires
    Listed,      // its address is on the loopback blocklist: subject tag
    Attachment,  // multipart with a harmless base64 attachment
    BannedExt,   // multipart with an .exe attachment: virus quarantine
    BannedIp,    // its address is in bannedip.lst: held in spam/bandip
    Failed,      // envelope marked failed: deleted by the mail-server rules
    FromListed,  // its sender is in the fromfile list: HOLD into spam/junkhold
    Outgoing,    // local sender to a remote recipient (outgoing-spam counting)
    Large,       // a 200 KB body, so that reads and rewrites take a while
    kCount
};

const char* MixedKindName(MixedKind k);

struct MixedPair {
    std::string name;  // "s000123", without extension
    MixedKind kind = MixedKind::Plain;
    std::string data;
    std::string envelope;
};

// "s000123" for 123.
std::string MixedName(int id);
MixedPair MakeMixedPair(int id, std::mt19937& rng, MixedKind kind);

// The records the configuration looks up; add them before dns.Start().
void AddMixedDnsRecords(DnsTestServer& dns);
void WriteMixedConfiguration(const Installation& inst, const DnsTestServer& dns, int threads);

// Below the spool: where the HOLD action and the virus quarantine put mail.
constexpr const char* kMixedHoldFolder = "spam/junkhold";
constexpr const char* kMixedQuarantineFolder = "quarantine";

// Empty when `now` is `original` apart from added header lines, the
// configured subject tags and footer, each once; else why not.
std::string CompareWithAlterations(const std::string& original, const std::string& now);
// The lines of a CR LF text, without their line ends.
std::vector<std::string> SplitCrlfLines(const std::string& text);
