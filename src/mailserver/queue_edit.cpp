#include "mailserver/queue_edit.h"

#include "service/message_context.h"

// The weight line comes with the queue-file editing of the actions.
void AddWeightLine(MessageContext&) {}
