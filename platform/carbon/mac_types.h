// Basic types and status codes of the platform stand-in, as the engine uses them.
// Our own declarations: every name here is one that the engine's code calls by.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int16_t OSErr;      // status code: 0 success, negative platform failures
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

// Platform status codes that the stand-in layers return.
enum : OSErr {
  noErr = 0,
  eofErr = -39,              // end of file / end of data
  paramErr = -50,            // bad parameter, or a property not supported
  fnfErr = -43,              // file not found
  ioErr = -36,
  bdNamErr = -37,            // bad file name
  dirFulErr = -33,
  dskFulErr = -34,
  nsvErr = -35,              // no such volume
  wrPermErr = -61,
  permErr = -54,
  opWrErr = -49,
  fBsyErr = -47,
  dupFNErr = -48,
  dirNFErr = -120,           // folder not found
  memFullErr = -108,         // out of memory
  nilHandleErr = -109,
  memWZErr = -111,
  invalidMovie = -2010,
  invalidTrack = -2009,
  invalidMedia = -2008,
  badImageDescription = -2012,
  noMediaHandler = -2006,
  badDataRefIndex = -2050,
  couldNotResolveDataRef = -2000,
  badComponentInstance = -2147,  // low 16 bits of the platform's 0x80008001 as a 16-bit status
  badComponentSelector = -2148,
  invalidComponentID = -3000,
  codecErr = -8960,
  noCodecErr = -8961,
  codecUnimpErr = -8962,
  codecSizeErr = -8963,
  codecBadDataErr = -8969,
  unimpErr = -4,
  cantFindHandler = -2046,
};
