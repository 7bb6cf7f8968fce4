// The DV transcoding pipeline's own record, module state and exporter procedures. zorvan.h holds the two
// entry points that the programs call; this header is for the pipeline and its tests.
#pragma once

#include "ffDecoder.h"
#include "mmqt.h"
#include "qt_types.h"
#include "zorvan.h"

// One conversion's record: a zero-filled local of ZorvanTranscode, the reference constant of the four
// exporter procedures, alive for the length of the call.
struct InputRecord {
  char *filename;               // the input path, a copy held whole whatever its length (owned)
  char output_filename[256];    // stays empty
  int initialized;              // 1 once the video source's one-time set-up has started
  const char *decodeAif;        // path of the decoded-AIFF sound file, or null: sound decoded in-process
  long videoTrackID;            // the exporter's track ID of the 'vide' source
  long audioTrackID;            // the exporter's track ID of the 'soun' source
  int dvWidth;                  // kDVWidth
  int dvHeight;                 // kDVHeightPAL or kDVHeightNTSC
  GWorldPtr gw_2vuy;            // '2vuy' world of DV size: the scaler's destination, the compressor's source
  ImageDescriptionHandle gw_2vuy_idH;  // description of that world's pixel map
  qcScaler scaler;              // from the first picture's size ('j420') to the DV size ('2vuy')
  unsigned long videoFrameIndex;  // pictures decoded by the video source, dropped ones included
  SoundDescriptionHandle sdH;   // description of the in-process sound blocks
  ffDecoderState *decoder;      // the input
  progressProc progress;        // the caller's progress callback, or null
  void *progressArg;
  int outputPAL;                // 1 for PAL output
  int eofReached;               // set at the end of the video: from then on both sources answer end of data
  Movie decodeAifMovie;         // the decoded-AIFF file as a movie
  Track decodeAifTrack;         // its first sound track
  Media decodeAifMedia;         // that track's media
  Handle decodeAifH;            // receives each media sample's bytes
  SampleDescriptionHandle decodeAifSDH;  // receives each media sample's description

  // Beyond the record the exporter procedures were first written with:
  int audioEnded;               // set at the end of the in-process sound: the sound answers end of data
  int decodeAifOpened;          // the decoded-AIFF movie has been opened (by whichever source asked first)
  long sdSeed;                  // descSeed of sdH: 1, raised whenever a block's layout changes the description
  // The conversion's one timing decision, made from the frame rate at its start: later sequence headers (a
  // second file joined on, or damaged bytes) never change how long a picture lasts.
  int timingDecided;            // 1 once srcNum / srcDenom are decided
  int srcNum;                   // the video source's time scale
  int srcDenom;                 // each picture's duration in it
  unsigned long framesDelivered;  // DV frames handed to the exporter
};

// How the pictures of a source of frame rate num / den (reduced) are timed in the DV file: PAL at 25/1; NTSC
// film at 24000/1001 and 24/1 (pictures repeated at the film's speed); 30/1, thinned to 29.97; rates above
// 30 and up to 60, brought to the frame times by passing over pictures; every other rate (29.97, and rates
// that no sound MPEG stream starts with: 0/0, slower than film, faster than 60) one frame per picture at
// 30000/1001.
void zorvanDecideTiming(int num, int den, int *timeScale, int *duration);

// ---- module state (process-wide: one conversion at a time) ----
extern unsigned char *buf_2vuy;                       // pixels of the current conversion's '2vuy' world
extern ImageSequence compressionSequenceID;           // the current conversion's DV compression sequence
extern ImageDescriptionHandle compressionSequenceIDH; // its image description; null while no sequence runs
extern unsigned char *bufDVData;                      // one compressed DV frame
extern long dvDataSize;                               // size of the last compressed DV frame
extern unsigned char dv_settings_data[122];           // the exporter's settings; byte 52 set per conversion

enum : int {
  kDVSettingsStandardOffset = 52,  // 'dvcv' data byte: 1 NTSC, 0 PAL
  kDVSettingsSize = 122,
};

// Reduces the fraction *top / *bottom in place by the greatest common divisor; a pair whose smaller value is
// 1 or less (0, negative) is left as it is.
void zorvan_lcd(int *top, int *bottom);

// Releases what one conversion's record holds (input, scaler, worlds, buffers, sound descriptions, the
// decoded-AIFF movie) and ends the compression sequence it began; every pointer is left null. 0, or the
// scaler's status when it did not end its decompression sequence (everything else is released all the same).
OSErr releaseInputRecord(InputRecord *rec);

// The exporter's procedures of the 'vide' and 'soun' sources; refCon is the conversion's InputRecord.
OSErr getVideoDataProc(void *refCon, MovieExportGetDataParams *params);
OSErr getVideoPropertyProc(void *refCon, long trackID, OSType propertyType, void *propertyValue);
OSErr getAudioDataProc(void *refCon, MovieExportGetDataParams *params);
OSErr getAudioPropertyProc(void *refcon, long trackID, OSType propertyType, void *propertyValue);
