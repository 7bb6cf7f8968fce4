// FFmpeg's AVERROR codes as the platform's statuses, in one place.
#pragma once

#include "mac_types.h"

// 0 and positive values are noErr; a negative AVERROR becomes the closest File or Memory Manager status,
// ioErr for everything without a closer match.
OSErr OSErrFromAVERROR(int averror);
