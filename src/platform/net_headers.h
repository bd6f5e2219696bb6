// The system's socket headers, for the platform layer's own files.
#pragma once

#ifdef _WIN32
#include "platform/win_common.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
