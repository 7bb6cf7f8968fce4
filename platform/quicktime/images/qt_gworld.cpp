// Offscreen graphics worlds, pixel maps, rectangles, image descriptions of pixel maps and matrices.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "qt_deferred_pixels.h"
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
  // A '2vuy' world's pixels still to be drawn (qt_deferred_pixels.h); null when its memory holds them.
  std::shared_ptr<const qt::DeferredPicture> pending;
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

// The '2vuy' worlds, which may hold a picture still to be drawn: found by their memory or their pixel map.
// Worlds are made, drawn into and read on any thread (one world on one thread at a time), so the list and
// the pictures are kept under one lock.
std::mutex &worldsLock() {
  static std::mutex lock;
  return lock;
}
std::vector<OpaqueGWorld *> &packedWorlds() {
  static std::vector<OpaqueGWorld *> worlds;
  return worlds;
}

OpaqueGWorld *worldAt(const void *pixels) {
  for (OpaqueGWorld *w : packedWorlds())
    if (w->pixmap.baseAddr == pixels) return w;
  return nullptr;
}

OpaqueGWorld *worldOf(PixMapHandle pm) {
  for (OpaqueGWorld *w : packedWorlds())
    if (&w->pixmapMaster == pm) return w;
  return nullptr;
}

bool deferrable(const OpaqueGWorld *w, int width, int height) {
  const Rect &b = w->pixmap.bounds;
  return b.right - b.left == width && b.bottom - b.top == height && w->pixmap.rowBytes == long(width) * 2;
}

// Takes the world's pending picture (under the lock) and draws it outside it: drawing a frame takes a while.
void drawPending(PixMapHandle pm) {
  std::shared_ptr<const qt::DeferredPicture> picture;
  Ptr pixels = nullptr;
  long rowBytes = 0;
  {
    std::lock_guard<std::mutex> hold(worldsLock());
    OpaqueGWorld *w = worldOf(pm);
    if (!w || !w->pending) return;
    picture = std::move(w->pending);
    w->pending.reset();
    pixels = w->pixmap.baseAddr;
    rowBytes = w->pixmap.rowBytes;
  }
  picture->draw(reinterpret_cast<uint8_t *>(pixels), rowBytes);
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
  if (pixelFormat == k2vuyPixelFormat) {
    try {
      std::lock_guard<std::mutex> hold(worldsLock());
      packedWorlds().push_back(w);
    } catch (const std::bad_alloc &) {
      qt::freePixels(w->ownedPixels, w->ownedBytes);
      delete w;
      return memFullErr;
    }
  }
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
  {
    std::lock_guard<std::mutex> hold(worldsLock());
    auto &worlds = packedWorlds();
    worlds.erase(std::remove(worlds.begin(), worlds.end(), offscreenGWorld), worlds.end());
  }
  qt::freePixels(offscreenGWorld->ownedPixels, offscreenGWorld->ownedBytes);
  delete offscreenGWorld;
}

PixMapHandle GetGWorldPixMap(GWorldPtr offscreenGWorld) {
  return offscreenGWorld ? &offscreenGWorld->pixmapMaster : nullptr;
}

GDHandle GetGWorldDevice(GWorldPtr offscreenGWorld) {
  return offscreenGWorld ? &offscreenGWorld->deviceMaster : nullptr;
}

// Whoever asks for the address is about to touch the pixels: a picture still pending is drawn first.
Ptr GetPixBaseAddr(PixMapHandle pm) {
  if (!pm || !*pm) return nullptr;
  drawPending(pm);
  return (*pm)->baseAddr;
}

long QTGetPixMapHandleRowBytes(PixMapHandle pm) { return pm && *pm ? (*pm)->rowBytes : 0; }

Boolean LockPixels(PixMapHandle pm) {
  if (!pm || !*pm) return false;
  drawPending(pm);
  return true;
}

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

namespace qt {

bool canDeferDrawing(const void *pixels, int width, int height) {
  if (!pixels) return false;
  std::lock_guard<std::mutex> hold(worldsLock());
  const OpaqueGWorld *w = worldAt(pixels);
  return w && deferrable(w, width, height);
}

bool deferDrawing(void *pixels, int width, int height, std::shared_ptr<const DeferredPicture> picture) {
  if (!pixels || !picture) return false;
  std::shared_ptr<const DeferredPicture> replaced;  // let go outside the lock: its memory may go back
  std::lock_guard<std::mutex> hold(worldsLock());
  OpaqueGWorld *w = worldAt(pixels);
  if (!w || !deferrable(w, width, height)) return false;
  replaced = std::move(w->pending);
  w->pending = std::move(picture);
  return true;
}

void forgetDeferredDrawing(const void *pixels) {
  if (!pixels) return;
  std::shared_ptr<const DeferredPicture> dropped;
  std::lock_guard<std::mutex> hold(worldsLock());
  if (OpaqueGWorld *w = worldAt(pixels)) dropped = std::move(w->pending);
}

std::shared_ptr<const DeferredPicture> deferredPicture(PixMapHandle pm) {
  if (!pm) return nullptr;
  std::lock_guard<std::mutex> hold(worldsLock());
  OpaqueGWorld *w = worldOf(pm);
  return w ? w->pending : nullptr;
}

void drawDeferredPicture(PixMapHandle pm) {
  if (pm) drawPending(pm);
}

}  // namespace qt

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
