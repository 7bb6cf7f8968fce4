// Types shared by the QuickTime stand-in's services: time, images, sound and sample descriptions, movies,
// components and the movie-export request record. Our own declarations of what the engine relies on.
#pragma once

#include "mac_memory.h"
#include "mac_types.h"

// ---- time ----
typedef int32_t TimeValue;
typedef int64_t TimeValue64;
typedef int32_t TimeScale;

// ---- fixed point and matrices ----
constexpr Fixed fixed1 = 0x00010000;
Fixed X2Fix(double x);       // rounded to the nearest 16.16 value
double Fix2X(Fixed f);
inline Fixed Long2Fix(long x) { return Fixed(x << 16); }
inline short Fix2Long(Fixed f) { return short(f >> 16); }

struct MatrixRecord {
  Fixed matrix[3][3];  // [row][column]; [0][0], [1][1] scale, [2][0], [2][1] translate, [2][2] = 1.0 (2.30 in the platform, 1.0 here)
};

// ---- colour, pixel formats, worlds ----
enum : OSType {
  k32ARGBPixelFormat = 0x00000020,
  k2vuyPixelFormat = FOUR_CC("2vuy"),
  kYUV420PixelFormat = FOUR_CC("y420"),
  kJ420PixelFormat = FOUR_CC("j420"),
};

typedef struct OpaqueGWorld *GWorldPtr;      // an offscreen graphics world (also used as the port)
typedef GWorldPtr CGrafPtr;
typedef struct OpaqueGDevice **GDHandle;     // graphics device; a world's own device
typedef struct OpaqueCTab **CTabHandle;
typedef uint32_t GWorldFlags;

// How a picture's lines make up fields, as an image description's 'fiel' extension says it: one field
// (progressive), or two interleaved with the one that comes first in time.
struct FieldInfoImageDescriptionExtension2 {
  uint8_t fields;  // 0 not said, 1 progressive, 2 two fields
  uint8_t detail;  // with two fields: kQTFieldDetailSpatialFirstLineEarly or ...Late
};
enum : uint8_t {
  kQTFieldDetailUnknown = 0,
  kQTFieldDetailSpatialFirstLineEarly = 9,  // the field of the first line (the top field) comes first
  kQTFieldDetailSpatialFirstLineLate = 14,  // the bottom field comes first
};

struct PixMap {
  Ptr baseAddr;
  long rowBytes;          // true row bytes (the platform's high flag bits are not kept)
  Rect bounds;
  short pixelSize;        // bits per pixel
  OSType pixelFormat;
  // The fields of the picture the pixels hold now, as the one who drew it knows them; a new world's says
  // nothing (fields 0). The DV compressor reads it for each frame.
  FieldInfoImageDescriptionExtension2 fieldInfo;
};
typedef PixMap *PixMapPtr;
typedef PixMapPtr *PixMapHandle;

// ---- image descriptions and sequences ----
typedef uint32_t CodecType;
typedef uint32_t CodecQ;
typedef uint32_t CodecFlags;
typedef struct OpaqueComponentIdentifier *CodecComponent;  // null: any codec
typedef uint32_t ImageSequence;                            // 0: none

enum : CodecType {
  kDVCNTSCCodecType = FOUR_CC("dvc "),
  kDVCPALCodecType = FOUR_CC("dvcp"),
  kRawCodecType = FOUR_CC("raw "),
};

enum : CodecQ {
  codecMinQuality = 0x000,
  codecLowQuality = 0x100,
  codecNormalQuality = 0x200,
  codecHighQuality = 0x300,
  codecMaxQuality = 0x3FF,
  codecLosslessQuality = 0x400,
};

enum : CodecFlags {
  codecFlagUpdatePrevious = 0x0004,
};

#define anyCodec ((CodecComponent)0)
#define bestFidelityCodec ((CodecComponent)(intptr_t)-2)

struct ImageDescription {
  int32_t idSize;          // total size of the description, this record included
  CodecType cType;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version;
  int16_t revisionLevel;
  int32_t vendor;
  CodecQ temporalQuality;
  CodecQ spatialQuality;
  int16_t width;
  int16_t height;
  Fixed hRes;
  Fixed vRes;
  int32_t dataSize;
  int16_t frameCount;
  unsigned char name[32];  // Pascal string
  int16_t depth;
  int16_t clutID;
};
typedef ImageDescription *ImageDescriptionPtr;
typedef ImageDescriptionPtr *ImageDescriptionHandle;

// ---- sound and sample descriptions ----
struct SampleDescription {
  int32_t descSize;
  OSType dataFormat;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
};
typedef SampleDescription *SampleDescriptionPtr;
typedef SampleDescriptionPtr *SampleDescriptionHandle;

typedef uint32_t UnsignedFixed;  // unsigned 16.16

// Version-0 sound description: 36 bytes, fields in native byte order in memory.
struct SoundDescription {
  int32_t descSize;
  OSType dataFormat;     // 'twos' big-endian or 'sowt' little-endian signed 16-bit, 'raw ' unsigned 8-bit ...
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version;
  int16_t revlevel;
  int32_t vendor;
  int16_t numChannels;
  int16_t sampleSize;    // bits per sample
  int16_t compressionID;
  int16_t packetSize;
  UnsignedFixed sampleRate;
};
static_assert(sizeof(SoundDescription) == 36, "a version-0 sound description is 36 bytes");
typedef SoundDescription *SoundDescriptionPtr;
typedef SoundDescriptionPtr *SoundDescriptionHandle;

// Version-2 sound description: 72 bytes, for what the version-0 fields cannot say, above all a rate of
// 65536 Hz or more (the 16.16 field wraps). The first 24 bytes are the version-0 ones with version 2; the
// version-0 numChannels .. sampleRate are fixed values; the rate is a double, the channels and the bits per
// sample 32-bit counts. The data formats are the version-0 ones.
struct SoundDescriptionV2 {
  int32_t descSize;
  OSType dataFormat;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version;               // 2
  int16_t revlevel;
  int32_t vendor;
  int16_t always3;
  int16_t always16;
  int16_t alwaysMinus2;
  int16_t always0;
  uint32_t always65536;
  uint32_t sizeOfStructOnly;     // 72
  double audioSampleRate;        // hertz
  uint32_t numAudioChannels;
  int32_t always7F000000;
  uint32_t constBitsPerChannel;  // bits per sample
  uint32_t formatSpecificFlags;
  uint32_t constBytesPerAudioPacket;       // bytes of one sample frame
  uint32_t constLPCMFramesPerAudioPacket;  // 1
};
static_assert(sizeof(SoundDescriptionV2) == 72, "a version-2 sound description is 72 bytes");

enum : OSType {
  k16BitBigEndianFormat = FOUR_CC("twos"),
  k16BitLittleEndianFormat = FOUR_CC("sowt"),
  k8BitOffsetBinaryFormat = FOUR_CC("raw "),
};

// ---- movies ----
typedef struct MovieRecord *Movie;   // the movie model's objects, defined by the movie services
typedef struct TrackRecord *Track;
typedef struct MediaRecord *Media;

enum : OSType {
  VideoMediaType = FOUR_CC("vide"),
  SoundMediaType = FOUR_CC("soun"),
  rAliasType = FOUR_CC("alis"),
  // A data reference to a file that its owner has already opened for writing: the handle holds the
  // descriptor, an int. Whoever writes through it leaves it open, and never opens the file again by name.
  FileDescriptorDataRefType = FOUR_CC("fdsc"),
};

// ---- components ----
typedef struct ComponentRecord *Component;
typedef struct ComponentInstanceRecord *ComponentInstance;
typedef ComponentInstance MovieExportComponent;

struct ComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
};

enum : OSType {
  MovieExportType = FOUR_CC("spit"),
  kQTFileTypeDVC = FOUR_CC("dvc!"),
  kAppleManufacturer = FOUR_CC("appl"),
};
enum : uint32_t {
  canMovieExportFromProcedures = 0x8000,
};

typedef Handle QTAtomContainer;

// ---- movie export from procedures ----
struct MovieExportGetDataParams {
  long recordSize;
  long trackID;
  TimeScale sourceTimeScale;
  TimeValue requestedTime;
  TimeValue actualTime;
  Ptr dataPtr;
  long dataSize;
  SampleDescriptionHandle desc;
  OSType descType;
  long descSeed;
  long requestedSampleCount;
  long actualSampleCount;
  TimeValue durationPerSample;
  long sampleFlags;
};

typedef OSErr (*MovieExportGetPropertyUPP)(void *refcon, long trackID, OSType propertyType, void *propertyValue);
typedef OSErr (*MovieExportGetDataUPP)(void *refCon, MovieExportGetDataParams *params);

// Spatial compression settings, answered for the 'sptl' property.
struct SCSpatialSettings {
  CodecType codecType;
  CodecComponent codec;
  short depth;
  CodecQ spatialQuality;
};

enum : OSType {
  scSpatialSettingsType = FOUR_CC("sptl"),
  movieExportWidth = FOUR_CC("wdth"),
  movieExportHeight = FOUR_CC("hegt"),
  movieExportUseConfiguredSettings = FOUR_CC("ucfg"),
  movieExportPixelAspectWidth = FOUR_CC("wdty"),   // 32-bit: the pixel's aspect, width over height
  movieExportPixelAspectHeight = FOUR_CC("hety"),
};
