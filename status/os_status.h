// The status type and the platform's status codes that the stand-in layers return and the engine passes up.
#pragma once

#include <cstdint>

typedef int16_t OSErr;  // status code: 0 success, negative platform failures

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
