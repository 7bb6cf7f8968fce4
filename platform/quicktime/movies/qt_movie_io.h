// Movies in and out of files: the sound-file importers (AIFF, AIFF-C, WAV), the QuickTime movie file's reader
// (qt_movie_reader.cpp) and writer (qt_movie_writer.cpp), the sample descriptions and alias records they share.
// Internal to the layer.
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

// Reads the QuickTime movie file's header ('moov'): its tracks, edits, media, sample tables and data
// references (the file itself, or other files through alias records). noMovieFound when the file has no
// movie header; invalidMovie when the header is broken.
OSErr readQuickTimeMovie(const std::shared_ptr<DataFile> &file, std::unique_ptr<MovieRecord> *out);

// The 'moov' atom of the movie, for the file at moviePath: data references naming that file become
// self-references, the others alias records that lead from moviePath's folder to their file.
OSErr buildMovieHeader(const MovieRecord &movie, const std::string &moviePath, std::vector<uint8_t> *out);

// Sample descriptions between the file's big-endian form and the native one kept in memory (the platform's
// description records, then any extension atoms as they are). ImageDescription's fixed part is 86 bytes.
std::vector<uint8_t> descriptionToFile(OSType mediaType, const std::vector<uint8_t> &native);
std::vector<uint8_t> descriptionFromFile(OSType mediaType, const uint8_t *p, size_t n);
constexpr size_t kImageDescriptionFixedSize = 86;
constexpr size_t kSoundDescriptionFixedSize = 36;

// Mac alias records as movie files hold them in 'alis' data references (qt_alias_records.cpp).
std::vector<uint8_t> macAliasRecord(const std::string &target, const std::string &fromMovie);
std::string pathOfMacAlias(const uint8_t *p, size_t n, const std::string &moviePath);

}  // namespace qtm
