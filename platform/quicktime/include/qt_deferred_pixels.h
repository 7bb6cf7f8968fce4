// Inside the platform: a '2vuy' world whose pixels are drawn only when someone needs them. The frame scaler,
// drawing a picture of the world's own size into the world's memory for PAL's 4:2:0, leaves a picture there
// instead of the packed rows: its planes and how to pack them. The DV compressor then takes DV's planes straight from the
// picture where it can (a DV-sized picture's 4:2:0 is its own planes, or one interpolation of them), which costs
// a copy of the planes where packing into '2vuy' and taking the rows apart again cost two passes over the frame.
//
// Whoever asks for the pixels through the world gets them: GetPixBaseAddr and LockPixels draw a picture that is
// still pending into the world's memory first, as does any call that writes part of the world. So a caller that
// reads the pixels of a world drawn this way asks for its base address after the drawing (as QuickDraw wants
// pixels locked before they are touched); memory that no world owns is always written at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qt_types.h"

namespace qt {

// Three planes to write: 8-bit samples, each plane with its own line bytes.
struct PlaneSet {
  uint8_t *data[3];
  ptrdiff_t lineBytes[3];
};

// A picture that a world's pixels stand for. Its methods read only the picture and may run on any thread,
// on several at once; the picture does not change after it is handed to deferDrawing.
class DeferredPicture {
 public:
  virtual ~DeferredPicture() = default;
  // Writes the '2vuy' rows the picture stands for: height rows of width x 2 bytes, rowBytes apart.
  virtual void draw(uint8_t *rows, ptrdiff_t rowBytes) const = 0;
  // Writes DV's 4:2:0 planes (luma of the picture's size, chroma of half its width and height) exactly as the
  // DV converter makes them from draw()'s rows, frame-wise (progressive) or field by field; false, with nothing
  // promised of dst, when the picture cannot give them straight (the caller then draws it and converts).
  virtual bool planes420(const PlaneSet &dst, bool progressive) const = 0;
};

// Whether a picture of width x height may be left at pixels: the memory of a '2vuy' world of exactly that size
// whose rows are width x 2 bytes.
bool canDeferDrawing(const void *pixels, int width, int height);
// Leaves picture as what the world at pixels holds, in place of whatever it held or was to hold; false (and
// nothing changes) when canDeferDrawing says no.
bool deferDrawing(void *pixels, int width, int height, std::shared_ptr<const DeferredPicture> picture);
// The memory at pixels is about to be written whole by its caller: a picture pending there is dropped.
void forgetDeferredDrawing(const void *pixels);
// The picture that the world of this pixel map is still to be drawn with, or null when its memory holds its
// pixels. The world keeps it (it is not drawn by this).
std::shared_ptr<const DeferredPicture> deferredPicture(PixMapHandle pm);
// Draws a pending picture into the world's memory; from then on the memory holds the pixels.
void drawDeferredPicture(PixMapHandle pm);

}  // namespace qt
