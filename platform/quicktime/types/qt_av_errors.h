// FFmpeg's AVERROR codes as the platform's statuses, in one place.
#pragma once

#include "mac_types.h"

// 0 and positive values are noErr; a negative AVERROR becomes the closest File or Memory Manager status,
// `otherwise` for everything without a closer match (ioErr for the file and stream calls, codecErr for a codec).
OSErr OSErrFromAVERROR(int averror, OSErr otherwise = ioErr);
