#include "actions/actions.h"

#include "junkmail/junkmail.h"
#include "service/message_context.h"

// These steps are filled in by the action handling; until then a message
// passes them unchanged.
// Until the per-recipient actions are in place, the junk-mail step runs the
// tests and logs their result.
void ResolveRecipientActions(MessageContext& ctx) { RunJunkMailFilter(ctx); }
void FinalAction(MessageContext&, int) {}
int LoadConfirmConfiguration(MessageContext&) { return 0; }
void ConfirmationStep(MessageContext&) {}
void ReleaseActions(MessageContext&) {}
void PopUpStep(MessageContext&) {}
