// Per-message and process-wide fields of the action handling.
#pragma once

struct ActionMessageFields {};
struct ActionGlobals {};
