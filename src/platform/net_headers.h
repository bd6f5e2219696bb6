// The system's socket headers, for the platform layer's own files.
#pragma once

#include <cerrno>

#ifdef _WIN32
#include "platform/win_common.h"
using SocketLength = int;
inline SOCKET SocketOf(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
inline int LastSocketError() { return ErrnoFromWinsock(::WSAGetLastError()); }
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
using SocketLength = socklen_t;
inline int SocketOf(int fd) { return fd; }
inline int LastSocketError() { return errno; }
#endif
