// The junk-mail engine's entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct MessageContext;

// Reads global.CFG; clears the junk-mail bit of enabledFilters when it is
// missing. 1 when the file was read.
int LoadJunkMailConfiguration(MessageContext& ctx);
// Only the log settings of global.CFG (LOGFILE and LOGLEVEL), taken without
// a line of their own, for the service's lines before any worker ran. 0
// when the file is missing.
int ReadJunkMailLogSettings(MessageContext& ctx);
// Handles one normalised line of global.CFG.
void ParseJunkMailLine(MessageContext& ctx, std::string_view line);
// Puts the process-wide lookup waits back to their built-in values (the
// global.CFG switches are published whole by each read of the file).
void ResetJunkMailLookupSettings();
// Writes the process-wide global.CFG switches a worker collected.
struct JunkProcessFlags;
void PublishJunkProcessFlags(const JunkProcessFlags& flags);
// Index of the first test of that name (ignoring case), or -1.
int FindTestByName(const MessageContext& ctx, std::string_view name);
// The junk-mail DNS server (a copy taken under the global lock).
std::string JunkDnsServer();

// Reads the header section of a data file and hands every complete header
// to the callback. 0 when the file cannot be opened.
int ReadHeaderLines(MessageContext& ctx, std::string_view dataPath,
                    const std::function<void(std::string_view header)>& onHeader);
// The hop address of one Received header, possibly empty.
std::string ExtractReceivedIp(MessageContext& ctx, std::string_view header);
// One step of the Received-header walk; does nothing for other headers.
void WalkReceivedHeader(MessageContext& ctx, std::string_view header);
// Sets remoteIp, remoteIpNum and reverseDns for the remote host. With
// askIp4rEarly, the current hop's ip4r questions go out while the reverse
// lookup waits (the caller knows RunIp4rTests will follow for this hop).
void ResolveRemoteHost(MessageContext& ctx, std::string_view address, bool askIp4rEarly = false);
// The ipfile tests for the current hop.
void RunIpFileTests(MessageContext& ctx);
// The ip4r blocklist tests for the current hop (hopOctets).
void RunIp4rTests(MessageContext& ctx);
// The dnsbl tests, once per message.
void RunDnsblTests(MessageContext& ctx);
// One rhsbl test; 0 when the built-in test loop is to end.
int RunRhsblTest(MessageContext& ctx, int testIndex);
// Every complete header of the runner's header pass.
void CheckOneHeader(MessageContext& ctx, std::string_view header);
// The pre-pass over the Received headers for the IP bypass list.
int ReceivedLineCheck(MessageContext& ctx);

// The junk-mail filter of the pipeline: the IP-bypass pre-pass, the tests,
// and messageFlags bit kMsgJunkFired when a test fired.
void RunJunkMailFilter(MessageContext& ctx);
// Runs every junk-mail test on the message.
void RunJunkMailTests(MessageContext& ctx);
void RunFromFileTests(MessageContext& ctx);
// Applies the whitelist entries; sets whitelisted and whitelistReason.
void CheckWhitelists(MessageContext& ctx);

// Reads "a.b.c.d/n" (octets 0..255). 1: a range, with its network and mask
// (prefix 0 counts as 32, as it always has); 0: not a range; -1: a range
// whose prefix is outside 0..32, which is never matched.
int ParseCidr(std::string_view text, std::uint32_t& network, std::uint32_t& mask, int& prefix);
// The mask of a prefix length 0..32 (0 gives all ones).
std::uint32_t PrefixMask(int prefix);
// Empties the test table and the per-test action arrays.
void ReleaseJunkMailTables(MessageContext& ctx);
