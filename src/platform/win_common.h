// Windows headers and helpers for the *_win.cpp files of the platform layer.
// Only those files include it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Room for the DNS client's batches of sockets in one select().
#ifndef FD_SETSIZE
#define FD_SETSIZE 1024
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

// These are our own functions' names too (platform/fs.h, system.h).
#undef DeleteFile
#undef CopyFile
#undef MoveFile
#undef ReplaceFile
#undef ReportEvent

// The errno number that the platform layer reports for a Windows error
// (GetLastError) or a Winsock error (WSAGetLastError), so that callers see
// the same numbers on every system.
int ErrnoFromWin32(unsigned long err);
int ErrnoFromWinsock(int err);
