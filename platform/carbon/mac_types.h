// Basic types and status codes of the platform stand-in, as the engine uses them.
// Our own declarations: every name here is one that the engine's code calls by.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_status.h"  // OSErr and the platform's status codes

typedef int32_t OSStatus;
typedef uint32_t OSType;    // four-character code
typedef uint32_t FourCharCode;
typedef unsigned char Boolean;
typedef char *Ptr;
typedef Ptr *Handle;        // relocatable block: a pointer to the master pointer
typedef long Size;
typedef int32_t Fixed;      // 16.16 fixed point
typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int64_t SInt64;
typedef uint64_t UInt64;
typedef unsigned char Str255[256];  // Pascal string: length byte, then the characters
typedef unsigned char Str63[64];
typedef const unsigned char *ConstStr255Param;
typedef Handle AliasHandle;  // an alias record (see mac_files.h)

// Four-character code from its four characters, first character in the high byte: FOUR_CC("dvc ").
constexpr OSType FOUR_CC(const char (&s)[5]) {
  return (OSType(uint8_t(s[0])) << 24) | (OSType(uint8_t(s[1])) << 16) | (OSType(uint8_t(s[2])) << 8) |
         OSType(uint8_t(s[3]));
}

struct Rect {
  short top;
  short left;
  short bottom;
  short right;
};

struct Point {
  short v;
  short h;
};
