// File helpers shared by the relay check and the relay monitor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct MessageContext;

// "a.b.c.d" of an address held as a << 24 | b << 16 | c << 8 | d: the form
// of every hold name, so that the monitor finds each held file again.
std::string IpText(std::uint32_t ip);
// The name part of a path.
std::string FileNameOf(std::string_view path);

// Sleeps with every hold of the global lock by this thread released, then
// takes it again as deeply as before.
void SleepOutsideGlobalLock(int ms);

// Retries of a hold move that fails while the file is busy.
int HoldMoveTries();
int HoldMoveDelayMs();
void SetHoldMoveRetriesForTests(int tries, int delayMs);

// Moves a file to the error folder (under `name`, or its own name); a file
// that cannot be moved stays where it is. True when it is there.
bool MoveIntoErrorFolder(MessageContext& ctx, std::string_view path, std::string_view name = {});
