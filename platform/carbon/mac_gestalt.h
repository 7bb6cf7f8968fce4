// Gestalt stand-in: answers for the selectors that the programs ask about.
#pragma once

#include "mac_types.h"

constexpr OSType gestaltSystemVersion = FOUR_CC("sysv");  // the system version as 0xMMmb (10.3.0 is 0x1030)

enum : OSErr {
  gestaltUndefSelectorErr = -5551,  // nothing answers this selector
  gestaltDupSelectorErr = -5552,    // NewGestaltValue: the selector already answers
  gestaltLocationErr = -5553,
};

// The system this layer stands for reports the highest version the 'sysv' form can express (10.9.9): every
// later system answers the same.
constexpr SInt32 kGestaltCurrentSystemVersion = 0x1099;

OSErr Gestalt(OSType selector, SInt32 *response);
// Adds an answer for a selector that has none yet.
OSErr NewGestaltValue(OSType selector, SInt32 newValue);
// Changes the answer of a selector that answers already ('sysv' does from the start); this is how a test
// makes the layer stand for an older system.
OSErr ReplaceGestaltValue(OSType selector, SInt32 replacementValue);
