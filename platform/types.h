// The platform's integer types under the names the system's code uses for
// them. The MIDI service's types and results build on these.
#pragma once

#ifdef _WIN32
// On Windows they are the platform's own.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cstdint>

using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
#endif
