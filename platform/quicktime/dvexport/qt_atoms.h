// QuickTime atom containers, read without trusting them: every atom size and child count is checked against
// the bytes that hold it, so that a malformed container is refused and nothing is read past its end.
//
// Layout (every value big-endian): a 12-byte container header (10 reserved bytes, a 2-byte lock count), then
// atoms. An atom is a 20-byte header (size including the header, type, ID, 2 reserved bytes, child count,
// 4 reserved bytes) followed either by its data (child count 0) or by exactly child-count child atoms that
// fill it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qt_types.h"

struct QTAtomEntry {
  OSType type;
  int32_t id;
  int parent;             // index of the parent entry, -1 at the top level
  uint16_t childCount;
  size_t offset;          // of the atom header in the container
  size_t dataOffset;      // of a leaf's data (childCount 0)
  size_t dataSize;
};

constexpr size_t kQTAtomContainerHeaderSize = 12;
constexpr size_t kQTAtomHeaderSize = 20;

// Lists every atom of the container, parents before their children. paramErr when the container is shorter
// than its header, an atom's size is below 20 or overruns its parent or the container, a parent's children do
// not fill it exactly, the atoms do not fill the container exactly, or the nesting is deeper than 32.
OSErr ParseQTAtomContainer(const uint8_t *bytes, size_t size, std::vector<QTAtomEntry> *atoms);

// Index of the first child of parent (-1: the top level) with the given type, or -1.
int FindQTAtomChild(const std::vector<QTAtomEntry> &atoms, int parent, OSType type);
