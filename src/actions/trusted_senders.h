// Trusted senders kept by the mail server: the recipient's address book and
// the server's, the domain's and the user's trusted-sender lists. A hit
// whitelists the message as a whitelist file does.
#pragma once

#include <string_view>

struct MessageContext;

// The check for one recipient (user and domain part of its address); run
// before that recipient's action file is read. The recipient number is not
// used.
void AutoWhitelist(MessageContext& ctx, std::string_view user, std::string_view domain, int recipNumber);
// One address book; 1 when it whitelisted the message.
int CheckAddressBook(MessageContext& ctx, std::string_view path);
// One trusted-sender file (server, domain or user); 1 when it whitelisted the
// message.
int CheckTrustedSenders(MessageContext& ctx, std::string_view path);
// Whitelists the message as a whitelist file does: every fired test but
// the catch-all tests is cleared and the weight becomes 0.
void WhitelistMessage(MessageContext& ctx);
