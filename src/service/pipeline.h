// The worker pipeline: one worker thread runs one message from the work
// folder to its end.
#pragma once

#include <string>

struct MessageContext;

// The worker argument record handed from the poller: a count, then the
// arguments (the second is the data-file path in the work folder).
struct WorkerArgs {
    int count = 0;
    const char* values[2] = {nullptr, nullptr};
};

// The thread start routine of a worker.
void ProcessMessage(const WorkerArgs* args);
// Runs the pipeline on ctx (the body of ProcessMessage).
void RunPipeline(MessageContext& ctx, const WorkerArgs* args);
// The junk-mail log of a message without global.CFG: the day's default
// file in the product folder's logs, at level 30.
void SetDefaultJunkLog(MessageContext& ctx);
// Frees the message's tables, flushes its logs and finishes its temporary logs.
// Safe to call more than once.
void ReleaseMessage(MessageContext& ctx);
// Ends the worker early: logs "Ending the Thread", releases the message and
// counts the worker down. The caller returns from the pipeline afterwards.
void EndWorker(MessageContext& ctx, bool logLine = true);

// For tests: a step that runs first inside fault guard B (where the filters
// run), so that a fault there can be provoked. None by default.
void SetFilterStepHookForTests(void (*hook)(MessageContext&));
