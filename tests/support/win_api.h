// The Windows API for the harness's Windows halves (*_win.cpp), with the
// file layer's names (DeleteFile, CopyFile) kept from the Windows macros.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef DeleteFile
#undef CopyFile
