// The action handling's entry points for the pipeline.
#pragma once

struct MessageContext;

// Runs the junk-mail tests and every recipient's actions.
void ResolveRecipientActions(MessageContext& ctx);
// Carries out the message's final action.
void FinalAction(MessageContext& ctx, int action);
// Reads Confirm.CFG.
int LoadConfirmConfiguration(MessageContext& ctx);
// The confirmation step, run for every message.
void ConfirmationStep(MessageContext& ctx);
// Frees the per-test action arrays of the message.
void ReleaseActions(MessageContext& ctx);
// The pop-up step after the hand-back: one log line per fired POPUP test.
void PopUpStep(MessageContext& ctx);
