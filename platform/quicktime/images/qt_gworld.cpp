// Offscreen graphics worlds, pixel maps, rectangles, image descriptions of pixel maps and matrices.
#include <cstdlib>
#include <cstring>
#include <new>

#include "qt_images.h"
#include "qt_page_block.h"

// A world owns its pixel map record and its device record; PixMapHandle and GDHandle point at the master
// pointers kept in the world, so that a handle stays valid for the world's whole life.
struct OpaqueGDevice {
  GWorldPtr world;
};

struct OpaqueGWorld {
  PixMap pixmap;
  PixMapPtr pixmapMaster;
  OpaqueGDevice device;
  OpaqueGDevice *deviceMaster;
  void *ownedPixels;  // null when the caller gave the memory
  size_t ownedBytes;
};

namespace {

int bitsPerPixel(OSType pixelFormat) {
  switch (pixelFormat) {
    case k32ARGBPixelFormat:
      return 32;
    case k2vuyPixelFormat:
      return 16;
    default:
      return 0;
  }
}

// Checks the format and the bounds and gives the smallest row of the world in bytes (0: refused).
long minimumRowBytes(OSType pixelFormat, const Rect *bounds) {
  int bits = bitsPerPixel(pixelFormat);
  if (!bits || !bounds) return 0;
  long width = long(bounds->right) - bounds->left;
  long height = long(bounds->bottom) - bounds->top;
  if (width <= 0 || height <= 0) return 0;
  if (pixelFormat == k2vuyPixelFormat && (width & 1)) return 0;  // '2vuy' pixels come in pairs
  return width * bits / 8;
}

OSErr newWorld(GWorldPtr *gw, OSType pixelFormat, const Rect *bounds, void *baseAddr, long rowBytes) {
  auto *w = new (std::nothrow) OpaqueGWorld();
  if (!w) return memFullErr;
  if (!baseAddr) {
    const size_t bytes = size_t(rowBytes) * size_t(bounds->bottom - bounds->top);
    w->ownedPixels = qt::allocatePixels(bytes);  // cleared, on whole cache lines
    if (!w->ownedPixels) {
      delete w;
      return memFullErr;
    }
    w->ownedBytes = bytes;
    baseAddr = w->ownedPixels;
  }
  w->pixmap.baseAddr = static_cast<Ptr>(baseAddr);
  w->pixmap.rowBytes = rowBytes;
  w->pixmap.bounds = *bounds;
  w->pixmap.pixelSize = short(bitsPerPixel(pixelFormat));
  w->pixmap.pixelFormat = pixelFormat;
  w->pixmapMaster = &w->pixmap;
  w->device.world = w;
  w->deviceMaster = &w->device;
  *gw = w;
  return noErr;
}

}  // namespace

OSErr QTNewGWorld(GWorldPtr *offscreenGWorld, OSType pixelFormat, const Rect *boundsRect,
                  [[maybe_unused]] CTabHandle cTable, [[maybe_unused]] GDHandle aGDevice,
                  [[maybe_unused]] GWorldFlags flags) {
  if (!offscreenGWorld) return paramErr;
  *offscreenGWorld = nullptr;
  long rowBytes = minimumRowBytes(pixelFormat, boundsRect);
  if (!rowBytes) return paramErr;
  return newWorld(offscreenGWorld, pixelFormat, boundsRect, nullptr, rowBytes);
}

OSErr QTNewGWorldFromPtr(GWorldPtr *gw, OSType pixelFormat, const Rect *boundsRect, [[maybe_unused]] CTabHandle cTable,
                         [[maybe_unused]] GDHandle aGDevice, [[maybe_unused]] GWorldFlags flags, void *baseAddr,
                         long rowBytes) {
  if (!gw) return paramErr;
  *gw = nullptr;
  long minimum = minimumRowBytes(pixelFormat, boundsRect);
  if (!minimum || !baseAddr || rowBytes < minimum) return paramErr;
  return newWorld(gw, pixelFormat, boundsRect, baseAddr, rowBytes);
}

void DisposeGWorld(GWorldPtr offscreenGWorld) {
  if (!offscreenGWorld) return;
  qt::freePixels(offscreenGWorld->ownedPixels, offscreenGWorld->ownedBytes);
  delete offscreenGWorld;
}

PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld) {
  return offscreenGWorld ? &offscreenGWorld->pixmapMaster : nullptr;
}

GDHandle GetGWorldDevice(GWorldPtr offscreenGWorld) {
  return offscreenGWorld ? &offscreenGWorld->deviceMaster : nullptr;
}

Ptr GetPixBaseAddr(PixMapHandle pm) { return pm && *pm ? (*pm)->baseAddr : nullptr; }

long QTGetPixMapHandleRowBytes(PixMapHandle pm) { return pm && *pm ? (*pm)->rowBytes : 0; }

Boolean LockPixels(PixMapHandle pm) { return pm && *pm; }

void UnlockPixels([[maybe_unused]] PixMapHandle pm) {}

void GetPortBounds(CGrafPtr port, Rect *rect) {
  if (!rect) return;
  if (port) {
    *rect = port->pixmap.bounds;
  } else {
    *rect = Rect{0, 0, 0, 0};
  }
}

void SetRect(Rect *r, short left, short top, short right, short bottom) {
  if (!r) return;
  r->left = left;
  r->top = top;
  r->right = right;
  r->bottom = bottom;
}

OSErr MakeImageDescriptionForPixMap(PixMapHandle pixmap, ImageDescriptionHandle *idh) {
  if (!idh) return paramErr;
  *idh = nullptr;
  if (!pixmap || !*pixmap) return paramErr;
  const PixMap &pm = **pixmap;
  if (!bitsPerPixel(pm.pixelFormat)) return paramErr;
  Handle h = NewHandleClear(sizeof(ImageDescription));
  if (!h) return memFullErr;
  auto *d = reinterpret_cast<ImageDescription *>(*h);
  d->idSize = sizeof(ImageDescription);
  d->cType = pm.pixelFormat;
  d->temporalQuality = codecMinQuality;
  d->spatialQuality = codecLosslessQuality;
  d->width = int16_t(pm.bounds.right - pm.bounds.left);
  d->height = int16_t(pm.bounds.bottom - pm.bounds.top);
  d->hRes = Long2Fix(72);
  d->vRes = Long2Fix(72);
  d->dataSize = int32_t(pm.rowBytes * d->height);
  d->frameCount = 1;
  const char *name = pm.pixelFormat == k2vuyPixelFormat ? "Component Y'CbCr 8-bit 4:2:2" : "32-bit ARGB";
  d->name[0] = static_cast<unsigned char>(std::strlen(name));
  std::memcpy(d->name + 1, name, d->name[0]);
  d->depth = pm.pixelSize;
  d->clutID = -1;
  *idh = reinterpret_cast<ImageDescriptionHandle>(h);
  return noErr;
}

// ---- matrices: a point is the row [x y 1], transformed as [x y 1] x M ----

void SetIdentityMatrix(MatrixRecord *m) {
  if (!m) return;
  std::memset(m, 0, sizeof *m);
  m->matrix[0][0] = fixed1;
  m->matrix[1][1] = fixed1;
  m->matrix[2][2] = fixed1;
}

void ScaleMatrix(MatrixRecord *m, Fixed scaleX, Fixed scaleY, Fixed aboutX, Fixed aboutY) {
  if (!m) return;
  // M x T(-about) x S x T(about): each row (a, b, c) becomes (a sx, b sy, c) with the translation column
  // moved by about x (1 - s).
  const double sx = Fix2X(scaleX), sy = Fix2X(scaleY);
  const double ax = Fix2X(aboutX), ay = Fix2X(aboutY);
  for (int row = 0; row < 3; row++) {
    double a = Fix2X(m->matrix[row][0]);
    double b = Fix2X(m->matrix[row][1]);
    double w = Fix2X(m->matrix[row][2]);
    m->matrix[row][0] = X2Fix(a * sx + w * ax * (1.0 - sx));
    m->matrix[row][1] = X2Fix(b * sy + w * ay * (1.0 - sy));
  }
}

void TranslateMatrix(MatrixRecord *m, Fixed deltaH, Fixed deltaV) {
  if (!m) return;
  // M x T(delta): each row (a, b, w) moves by w x delta.
  for (int row = 0; row < 3; row++) {
    const double w = Fix2X(m->matrix[row][2]);
    m->matrix[row][0] = X2Fix(Fix2X(m->matrix[row][0]) + w * Fix2X(deltaH));
    m->matrix[row][1] = X2Fix(Fix2X(m->matrix[row][1]) + w * Fix2X(deltaV));
  }
}
