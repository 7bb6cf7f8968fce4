// QuickTime movie files: the 'moov' atom written from the movie model and read back into it.
//
// Layout of a file we write: 'ftyp' ("qt  "), a 'wide' atom and the 'mdat' atom holding the samples in the order
// they were added, then 'moov'. Every track has 'tkhd', 'edts'/'elst' (when it has edits) and 'mdia' with
// 'mdhd', 'hdlr', and 'minf' ('vmhd' or 'smhd', a data handler 'hdlr', 'dinf'/'dref', 'stbl' with 'stsd',
// 'stts', 'stss' when some samples are not key frames, 'stsc', 'stsz' and 'stco' or 'co64').
#include <algorithm>
#include <cstring>
#include <ctime>

#include "qt_atom_writer.h"
#include "qt_movie_io.h"
#include "qt_movies.h"

namespace qtm {

namespace {

uint32_t macTimeNow() { return uint32_t(uint64_t(std::time(nullptr)) + 2082844800u); }

void writeSampleTable(AtomWriter &w, const MediaRecord &media) {
  size_t stbl = w.begin("stbl");

  size_t stsd = w.begin("stsd");
  w.u32(0);
  w.u32(uint32_t(media.descriptions.size()));
  for (const auto &d : media.descriptions) w.raw(descriptionToFile(media.type, d));
  w.end(stsd);

  // stts: runs of equal durations
  std::vector<std::pair<uint32_t, uint32_t>> stts;
  for (const SampleRun &r : media.runs) {
    int64_t left = r.count;
    while (left > 0) {
      uint32_t n = uint32_t(std::min<int64_t>(left, 0x7FFFFFFF));
      if (!stts.empty() && stts.back().second == uint32_t(r.duration) && stts.back().first + uint64_t(n) <= 0x7FFFFFFF)
        stts.back().first += n;
      else
        stts.emplace_back(n, uint32_t(r.duration));
      left -= n;
    }
  }
  size_t a = w.begin("stts");
  w.u32(0);
  w.u32(uint32_t(stts.size()));
  for (auto &e : stts) w.u32(e.first), w.u32(e.second);
  w.end(a);

  bool allSync = std::all_of(media.runs.begin(), media.runs.end(),
                             [](const SampleRun &r) { return !(r.flags & mediaSampleNotSync); });
  if (!allSync) {
    std::vector<uint32_t> sync;
    for (const SampleRun &r : media.runs)
      if (!(r.flags & mediaSampleNotSync))
        for (int64_t i = 0; i < r.count; i++) sync.push_back(uint32_t(r.firstSample + i + 1));
    a = w.begin("stss");
    w.u32(0);
    w.u32(uint32_t(sync.size()));
    for (uint32_t s : sync) w.u32(s);
    w.end(a);
  }

  // Chunks: each run is split into chunks of at most kChunk samples, all of one description.
  constexpr int64_t kChunk = 4096;
  struct Chunk {
    int64_t offset;
    uint32_t samples;
    uint32_t desc;
  };
  std::vector<Chunk> chunks;
  for (const SampleRun &r : media.runs)
    for (int64_t i = 0; i < r.count; i += kChunk)
      chunks.push_back(Chunk{r.offset + i * int64_t(r.size), uint32_t(std::min(kChunk, r.count - i)),
                             uint32_t(r.descIndex)});
  a = w.begin("stsc");
  w.u32(0);
  size_t countAt = w.bytes().size();
  w.u32(0);
  uint32_t entries = 0;
  for (size_t i = 0; i < chunks.size(); i++) {
    if (i == 0 || chunks[i].samples != chunks[i - 1].samples || chunks[i].desc != chunks[i - 1].desc) {
      w.u32(uint32_t(i + 1)), w.u32(chunks[i].samples), w.u32(chunks[i].desc);
      entries++;
    }
  }
  w.patch32(countAt, entries);
  w.end(a);

  // stsz: uncompressed sound counts sample frames of size 1, as QuickTime writes it
  bool pcmSound = media.type == SoundMediaType && !media.descriptions.empty() &&
                  std::all_of(media.descriptions.begin(), media.descriptions.end(), [](const std::vector<uint8_t> &d) {
                    return d.size() >= kSoundDescriptionFixedSize &&
                           reinterpret_cast<const SoundDescription *>(d.data())->version == 0;
                  });
  bool sameSize = std::all_of(media.runs.begin(), media.runs.end(),
                              [&](const SampleRun &r) { return r.size == media.runs.front().size; });
  a = w.begin("stsz");
  w.u32(0);
  if (pcmSound || media.runs.empty() || sameSize) {
    w.u32(pcmSound ? 1 : media.runs.empty() ? 0 : media.runs.front().size);
    w.u32(uint32_t(media.sampleCount));
  } else {
    w.u32(0);
    w.u32(uint32_t(media.sampleCount));
    for (const SampleRun &r : media.runs)
      for (int64_t i = 0; i < r.count; i++) w.u32(r.size);
  }
  w.end(a);

  bool large = std::any_of(chunks.begin(), chunks.end(), [](const Chunk &c) { return c.offset > 0xFFFFFFFFll; });
  a = w.begin(large ? "co64" : "stco");
  w.u32(0);
  w.u32(uint32_t(chunks.size()));
  for (const Chunk &c : chunks) large ? w.u64(uint64_t(c.offset)) : w.u32(uint32_t(c.offset));
  w.end(a);

  w.end(stbl);
}

void writeTrack(AtomWriter &w, const TrackRecord &track, const std::string &moviePath, uint32_t now) {
  const MediaRecord &media = *track.media;
  size_t trak = w.begin("trak");

  size_t a = w.begin("tkhd");
  w.u32(track.enabled ? 0x0F : 0x0E);  // version 0; in movie, preview and poster, enabled or not
  w.u32(now), w.u32(now);
  w.u32(uint32_t(track.id));
  w.u32(0);
  w.u32(uint32_t(track.duration()));
  w.zeros(8);
  w.u16(0), w.u16(0);  // layer, alternate group
  w.u16(uint16_t(track.volume));
  w.u16(0);
  w.matrix();
  w.u32(uint32_t(track.width)), w.u32(uint32_t(track.height));
  w.end(a);

  if (!track.edits.empty()) {
    size_t edts = w.begin("edts");
    a = w.begin("elst");
    w.u32(0);
    w.u32(uint32_t(track.edits.size()));
    for (const Edit &e : track.edits) w.u32(uint32_t(e.trackDuration)), w.u32(uint32_t(e.mediaTime)), w.u32(uint32_t(e.rate));
    w.end(a);
    w.end(edts);
  }

  size_t mdia = w.begin("mdia");
  a = w.begin("mdhd");
  bool longDuration = media.duration > 0xFFFFFFFFll;
  w.u32(longDuration ? 0x01000000 : 0);
  if (longDuration) {
    w.u64(now), w.u64(now), w.u32(uint32_t(media.timeScale)), w.u64(uint64_t(media.duration));
  } else {
    w.u32(now), w.u32(now), w.u32(uint32_t(media.timeScale)), w.u32(uint32_t(media.duration));
  }
  w.u16(0), w.u16(0);  // language (English), quality
  w.end(a);

  const bool video = media.type == VideoMediaType, sound = media.type == SoundMediaType;
  a = w.begin("hdlr");
  w.u32(0);
  w.type("mhlr");
  w.u32(media.type);
  w.type("appl");
  w.u32(0), w.u32(0);
  w.pstring(video ? "Video Media Handler" : sound ? "Sound Media Handler" : "Media Handler");
  w.end(a);

  size_t minf = w.begin("minf");
  if (video) {
    a = w.begin("vmhd");
    w.u32(1);
    w.u16(0x40);  // graphics mode: copy
    w.u16(0x8000), w.u16(0x8000), w.u16(0x8000);
    w.end(a);
  } else if (sound) {
    a = w.begin("smhd");
    w.u32(0);
    w.u16(0), w.u16(0);
    w.end(a);
  } else {
    size_t gmhd = w.begin("gmhd");
    a = w.begin("gmin");
    w.u32(0);
    w.u16(0x40);
    w.u16(0x8000), w.u16(0x8000), w.u16(0x8000);
    w.u16(0), w.u16(0);
    w.end(a);
    w.end(gmhd);
  }
  a = w.begin("hdlr");
  w.u32(0);
  w.type("dhlr");
  w.type("alis");
  w.type("appl");
  w.u32(0), w.u32(0);
  w.pstring("Alias Data Handler");
  w.end(a);

  size_t dinf = w.begin("dinf");
  size_t dref = w.begin("dref");
  w.u32(0);
  w.u32(uint32_t(std::max<size_t>(1, media.dataRefs.size())));
  if (media.dataRefs.empty()) {
    a = w.begin("alis");
    w.u32(1);  // self-reference
    w.end(a);
  }
  for (const DataRef &r : media.dataRefs) {
    a = w.begin("alis");
    if (r.path == moviePath) {
      w.u32(1);
    } else {
      w.u32(0);
      w.raw(macAliasRecord(r.path, moviePath));
    }
    w.end(a);
  }
  w.end(dref);
  w.end(dinf);

  writeSampleTable(w, media);
  w.end(minf);
  w.end(mdia);
  w.end(trak);
}

}  // namespace

OSErr buildMovieHeader(const MovieRecord &movie, const std::string &moviePath, std::vector<uint8_t> *out) {
  AtomWriter w;
  const uint32_t now = macTimeNow();
  size_t moov = w.begin("moov");
  size_t a = w.begin("mvhd");
  w.u32(0);
  w.u32(now), w.u32(now);
  w.u32(uint32_t(movie.timeScale));
  w.u32(uint32_t(movie.duration()));
  w.u32(0x00010000);  // preferred rate
  w.u16(0x0100);      // preferred volume
  w.zeros(10);
  w.matrix();
  w.zeros(24);  // preview, poster, selection and current times
  long nextID = movie.nextTrackID;
  w.u32(uint32_t(nextID));
  w.end(a);
  // A track whose media never received a sample has no description to give: readers refuse such a track, so it
  // stays out of the file.
  for (const auto &t : movie.tracks)
    if (t->media && !t->media->descriptions.empty()) writeTrack(w, *t, moviePath, now);
  w.end(moov);
  *out = std::move(w.bytes());
  return noErr;
}

}  // namespace qtm
