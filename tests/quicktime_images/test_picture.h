// Test pictures in '2vuy': a natural-looking one (fractal detail falling off as 1/f, as in photographs,
// with a few hard edges) and simple patterns.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace testpic {

inline double latticeValue(int x, int y, uint32_t seed) {
  uint32_t h = uint32_t(x) * 0x8da6b343u ^ uint32_t(y) * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h & 0xFFFFFF) / double(0xFFFFFF) * 2.0 - 1.0;
}

inline double smoothNoise(double x, double y, uint32_t seed) {
  int x0 = int(std::floor(x)), y0 = int(std::floor(y));
  double fx = x - x0, fy = y - y0;
  fx = fx * fx * (3 - 2 * fx);
  fy = fy * fy * (3 - 2 * fy);
  double a = latticeValue(x0, y0, seed), b = latticeValue(x0 + 1, y0, seed);
  double c = latticeValue(x0, y0 + 1, seed), d = latticeValue(x0 + 1, y0 + 1, seed);
  return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy;
}

// Octaves from 128 pixels down to 1 of nearly equal energy: an amplitude spectrum close to 1/f, as in
// photographs.
inline double fractal(double x, double y, uint32_t seed, double persistence = 0.8) {
  double sum = 0, amplitude = 1, norm = 0, period = 128;
  for (int o = 0; o < 8; o++, amplitude *= persistence, period *= 0.5) {
    sum += amplitude * smoothNoise(x / period, y / period, seed + o);
    norm += amplitude;
  }
  return sum / norm * 1.5;
}

inline uint8_t clampByte(double v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// Y', Cb, Cr of the natural picture at (x, y).
inline void naturalPixel(int x, int y, int width, int height, double *Y, double *Cb, double *Cr) {
  double l = 126 + 70 * fractal(x, y, 1) + 30 * std::sin(x * 0.013) * std::cos(y * 0.017);
  double cb = 128 + 40 * fractal(x * 0.5, y * 0.5, 11);
  double cr = 128 + 40 * fractal(x * 0.5, y * 0.5, 23);
  // A disc and a bar with hard edges, as objects in a scene have.
  double dx = x - width * 0.3, dy = y - height * 0.6;
  if (dx * dx + dy * dy < (height * 0.15) * (height * 0.15)) {
    l = 200 + 20 * fractal(x, y, 5);
    cb = 100;
    cr = 170;
  }
  if (x > width * 0.7 && x < width * 0.78) {
    l = 40 + 10 * fractal(x, y, 7);
    cb = 150;
    cr = 110;
  }
  *Y = std::fmin(235, std::fmax(16, l));
  *Cb = std::fmin(240, std::fmax(16, cb));
  *Cr = std::fmin(240, std::fmax(16, cr));
}

// '2vuy' rows of exactly width x 2 bytes: Cb Y'0 Cr Y'1 per pair, chroma taken at the even pixel.
inline std::vector<uint8_t> natural2vuy(int width, int height) {
  std::vector<uint8_t> out(size_t(width) * height * 2);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x += 2) {
      double y0, cb, cr, y1, cb1, cr1;
      naturalPixel(x, y, width, height, &y0, &cb, &cr);
      naturalPixel(x + 1, y, width, height, &y1, &cb1, &cr1);
      uint8_t *p = &out[(size_t(y) * width + x) * 2];
      p[0] = clampByte(cb);
      p[1] = clampByte(y0);
      p[2] = clampByte(cr);
      p[3] = clampByte(y1);
    }
  }
  return out;
}

}  // namespace testpic
