// The mail server's side: its configuration and local domains, the envelope
// file, the data file and the hand-back to the spool.
#pragma once

#include <string_view>

struct MessageContext;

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
