// Reading movies out of files: the sound-file importers (AIFF, AIFF-C, WAV). Internal to the layer.
#pragma once

#include <memory>

#include "qt_movie_model.h"

namespace qtm {

// Samples handed out by one GetMediaSample call on sound media when the caller sets no limit.
constexpr int64_t kSoundChunkFrames = 8192;

// Makes the movie of a sound file: one enabled 'soun' track whose media counts sample frames (time scale =
// sample rate, one sample per frame, each of channels x bytes per sample). noMovieFound when the file is not a
// sound file of a kind we read; invalidMovie when it is one but its structure is broken; cantFindHandler
// for an encoding we do not read (anything but 8- or 16-bit integer PCM).
OSErr importSoundFile(const std::shared_ptr<DataFile> &file, std::unique_ptr<MovieRecord> *out);

}  // namespace qtm
