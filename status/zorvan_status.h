// The engine's own status codes. Platform results (Memory Manager, QuickTime, File Manager) pass up unchanged
// and keep the platform's names (os_status.h).
#pragma once

#include "os_status.h"

enum : OSErr {
  kZorvanInputDoesNotOpen = -16,   // the input file does not open, or its container is not accepted
  kZorvanNoVideo = -10,            // no video stream whose decoder opens
  kZorvanEndOfInput = -1,          // a decode call met the end of the input (also the sub-movie refusals)
  kZorvanDecoderError = 1,         // the decoder rejected the bytes it was given
  kZorvanEndOfData = eofErr,       // answered to the exporter when a source has nothing more
  kZorvanPropertyNotSupported = paramErr,  // a property the procedure does not answer
  kZorvanPixelFormatNotHandled = -2,  // the scaler met a pixel format it does not handle
  kZorvanMissingMovieObject = -666,   // the platform did not supply a writable movie's pixel map, buffer, track or media
  kZorvanOutOfMemory = memFullErr,    // a block the engine asked for could not be had
  kZorvanStopped = -128,              // the conversion was asked to stop (userCanceledErr)
};
