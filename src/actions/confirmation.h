// Confirmation requests for the list server: a subscribe request is held in
// the spool's "confirm" folder and the requester is asked to confirm it; the
// requester's reply releases it.
#pragma once

#include <string>
#include <string_view>

struct MessageContext;

// The list server's mailbox.
constexpr std::string_view kListServerPrefix = "imailsrv@";

// The folder of the held requests, "confirm" below the spool folder.
std::string ConfirmFolder();
// LoadConfirmConfiguration and ConfirmationStep, the pipeline's two calls,
// are declared in actions/actions.h.
// Holds the message and turns its pair into the confirmation request.
void HandleSubscribeRequest(MessageContext& ctx);
// Releases the held request named by the token (the subject's text after
// "confirmation #0"); 1 when released, and the reply is then consumed.
int HandleConfirmationReply(MessageContext& ctx, std::string_view token);
// The confirmation number of a data file name ("D123.eml" gives
// "123656d6c"); empty when the name gives none that a reply could use.
std::string ConfirmationNumber(std::string_view dataFileName);
