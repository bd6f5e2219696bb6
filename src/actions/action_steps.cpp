#include "actions/actions.h"

#include "service/message_context.h"

// These steps are filled in by the action handling; until then a message
// passes them unchanged.
void ResolveRecipientActions(MessageContext&) {}
void FinalAction(MessageContext&, int) {}
int LoadConfirmConfiguration(MessageContext&) { return 0; }
void ConfirmationStep(MessageContext&) {}
void ReleaseActions(MessageContext&) {}
void PopUpStep(MessageContext&) {}
