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

  // One clock for the file: its time 0 is the first picture shown, and every picture and every sound sample is
  // placed by its presentation time relative to that picture (ffDecoder's clock). Where the input tells no
  // time, pictures and sound follow one another as they come.
  int clockStarted;             // 1 once the first picture has been decoded
  int64_t clockZero;            // the input's time (microseconds) of the DV file's time 0; AV_NOPTS_VALUE: none yet
  int64_t pictureTime;          // the time given to the picture in the decoder's `frame`, in the source's time scale
  int64_t nextPictureTime;      // where the picture after it goes when it tells no time of its own
  int64_t pictureLate;          // how late the last picture that told its time came (microseconds), for the next to
                                // confirm; 0 when it was not late
  int soundPlaced;              // 1 once the first sound block has been placed
  double soundAnswered;         // seconds of sound answered so far (silence included)
  int soundHeld;                // 1 while the decoder's block waits to be answered (behind silence, or in part)
  int soundFilling;             // 1 while silence is answered for a stretch before that block
  double soundClockShift;       // seconds taken off every sound time: sound whose start is absurd starts at 0
  double soundDrift;            // the lead the sound keeps against its timestamps, in seconds (drift not yet mended)
  long soundHeldSkip;           // samples of that block that are not answered (they lie before the sound so far)
  int aifPlaced;                // 1 once the decoded-AIFF file's start has been placed
  long aifLead;                 // the AIFF file's first sample's time in the sound source's time scale
  int16_t *soundScratch;        // silence, or a block with samples dropped or repeated (malloc'd)
  long soundScratchSize;        // bytes of it
};

// How the sound source keeps the sound on the pictures' clock: a block whose place jumps by more than this from
// the lead the sound keeps has silence put before it, or its start cut; a place that wanders by less is the
// timestamps' unevenness or drift.
constexpr double kSoundGapSeconds = 0.02;
// Sound whose first block would lie further than this from the first picture is taken to start with it.
constexpr double kSoundStartLimitSeconds = 10;
// The lead follows the blocks' places over about this many blocks.
constexpr int kSoundDriftBlocks = 16;
// A lead under this is left alone; beyond it, samples are dropped or repeated, one in every kSoundDriftSpacing
// at most (0.5 %: drift that no recording comes near, and too little to be heard).
constexpr double kSoundDriftSeconds = 0.004;
constexpr int kSoundDriftSpacing = 200;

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
