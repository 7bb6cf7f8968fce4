// QuickTime movie files read back into the movie model: the top-level atoms are walked to 'moov', whose tracks,
// edits, data references and sample tables become the model's tracks and sample runs. Every table is checked
// against the atom that holds it and every run against the file its data lies in.
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include "qt_movie_io.h"
#include "qt_movies.h"

namespace qtm {

namespace {

struct Atom {
  uint32_t type = 0;
  const uint8_t *body = nullptr;
  size_t size = 0;
};

// The child atoms of a body; stops at the first atom that does not fit.
std::vector<Atom> children(const uint8_t *p, size_t n) {
  std::vector<Atom> out;
  size_t at = 0;
  while (at + 8 <= n) {
    uint64_t size = AV_RB32(p + at);
    size_t head = 8;
    if (size == 1) {
      if (at + 16 > n) break;
      size = AV_RB64(p + at + 8);
      head = 16;
    } else if (size == 0) {
      size = n - at;
    }
    if (size < head || size > n - at) break;
    out.push_back(Atom{AV_RB32(p + at + 4), p + at + head, size_t(size - head)});
    at += size;
  }
  return out;
}

const Atom *find(const std::vector<Atom> &atoms, const char *type) {
  uint32_t t = AV_RB32(reinterpret_cast<const uint8_t *>(type));
  for (const Atom &a : atoms)
    if (a.type == t) return &a;
  return nullptr;
}

struct Tables {
  std::vector<std::pair<uint32_t, uint32_t>> stts, stscRuns;
  std::vector<uint32_t> stsc;  // triples
  std::vector<uint32_t> stss;
  bool haveStss = false;
  uint32_t constantSize = 0;
  std::vector<uint32_t> sizes;
  uint32_t sampleCount = 0;
  std::vector<uint64_t> chunks;
};

OSErr readTables(const Atom &stbl, Tables *t) {
  std::vector<Atom> kids = children(stbl.body, stbl.size);
  if (const Atom *a = find(kids, "stts")) {
    if (a->size < 8) return invalidMovie;
    uint32_t n = AV_RB32(a->body + 4);
    if (uint64_t(n) * 8 > a->size - 8) return invalidMovie;
    for (uint32_t i = 0; i < n; i++) t->stts.emplace_back(AV_RB32(a->body + 8 + i * 8), AV_RB32(a->body + 12 + i * 8));
  }
  if (const Atom *a = find(kids, "stss")) {
    if (a->size < 8) return invalidMovie;
    uint32_t n = AV_RB32(a->body + 4);
    if (uint64_t(n) * 4 > a->size - 8) return invalidMovie;
    t->haveStss = true;
    for (uint32_t i = 0; i < n; i++) t->stss.push_back(AV_RB32(a->body + 8 + i * 4));
    std::sort(t->stss.begin(), t->stss.end());
  }
  if (const Atom *a = find(kids, "stsc")) {
    if (a->size < 8) return invalidMovie;
    uint32_t n = AV_RB32(a->body + 4);
    if (uint64_t(n) * 12 > a->size - 8) return invalidMovie;
    for (uint32_t i = 0; i < n * 3; i++) t->stsc.push_back(AV_RB32(a->body + 8 + i * 4));
  }
  if (const Atom *a = find(kids, "stsz")) {
    if (a->size < 12) return invalidMovie;
    t->constantSize = AV_RB32(a->body + 4);
    t->sampleCount = AV_RB32(a->body + 8);
    if (t->constantSize == 0) {
      if (uint64_t(t->sampleCount) * 4 > a->size - 12) return invalidMovie;
      for (uint32_t i = 0; i < t->sampleCount; i++) t->sizes.push_back(AV_RB32(a->body + 12 + i * 4));
    }
  }
  if (const Atom *a = find(kids, "stco")) {
    if (a->size < 8) return invalidMovie;
    uint32_t n = AV_RB32(a->body + 4);
    if (uint64_t(n) * 4 > a->size - 8) return invalidMovie;
    for (uint32_t i = 0; i < n; i++) t->chunks.push_back(AV_RB32(a->body + 8 + i * 4));
  } else if (const Atom *co64 = find(kids, "co64")) {
    if (co64->size < 8) return invalidMovie;
    uint32_t n = AV_RB32(co64->body + 4);
    if (uint64_t(n) * 8 > co64->size - 8) return invalidMovie;
    for (uint32_t i = 0; i < n; i++) t->chunks.push_back(AV_RB64(co64->body + 8 + i * 8));
  }
  return noErr;
}

// Bytes of one sample frame of uncompressed sound described by d (0 when not known).
uint32_t soundFrameBytes(const std::vector<uint8_t> &d) {
  if (d.size() < kSoundDescriptionFixedSize) return 0;
  const auto *sd = reinterpret_cast<const SoundDescription *>(d.data());
  if (sd->version == 1 && d.size() >= kSoundDescriptionFixedSize + 16) return AV_RB32(d.data() + kSoundDescriptionFixedSize + 8);
  return uint32_t(std::max(0, int(sd->numChannels))) * uint32_t(std::max(0, int(sd->sampleSize)) / 8);
}

// Largest picture a track of this toolkit draws or decodes; a header asking for more is refused rather than
// given a world of gigabytes.
constexpr int32_t kMaxPictureSide = 4096;

// Media times are 32-bit at the interface; within that range a time multiplied by any time scale fits int64.
constexpr int64_t kMaxMediaDuration = INT32_MAX;

// The bytes a data reference's samples may lie in: the size of the file it names, or no bound when that file
// cannot be found now (its samples then fail when read).
int64_t dataLimit(const DataRef &ref, const std::string &moviePath, int64_t movieFileSize) {
  if (ref.path == moviePath) return movieFileSize;
  int64_t size = 0;
  if (!ref.path.empty() && fileSizeOf(ref.path, &size) == noErr) return size;
  return INT64_MAX;
}

// Builds the runs from the tables in time linear in their sizes: the samples of one chunk that share size,
// duration and flags are taken as one stretch, however many they are. Every stretch has to lie inside its data
// file, so no sample asks for more bytes than the file holds.
OSErr buildSamples(MediaRecord *media, const Tables &t, const std::string &moviePath, int64_t movieFileSize) {
  std::vector<int64_t> limits;
  for (const DataRef &r : media->dataRefs) limits.push_back(dataLimit(r, moviePath, movieFileSize));
  size_t sttsEntry = 0;
  uint64_t sttsLeft = t.stts.empty() ? 0 : t.stts[0].first;
  size_t syncAt = 0;
  uint64_t sample = 0;  // from 0
  uint64_t nextChunk = 1;  // chunks before it belong to earlier entries
  const size_t entries = t.stsc.size() / 3;
  for (size_t e = 0; e < entries; e++) {
    const uint64_t firstChunk = t.stsc[e * 3], perChunk = t.stsc[e * 3 + 1], desc = t.stsc[e * 3 + 2];
    if (firstChunk < nextChunk || desc < 1 || desc > media->descriptions.size()) return invalidMovie;
    uint64_t lastChunk = t.chunks.size();
    if (e + 1 < entries) {
      const uint64_t following = t.stsc[(e + 1) * 3];
      if (following < firstChunk) return invalidMovie;
      lastChunk = std::min<uint64_t>(lastChunk, following - 1);
    }
    const uint32_t frameBytes =
        media->type == SoundMediaType ? soundFrameBytes(media->descriptions[size_t(desc - 1)]) : 0;
    const DataRef *ref = media->dataRefOfDescription(int32_t(desc));
    const int64_t limit = ref ? limits[size_t(ref - media->dataRefs.data())] : INT64_MAX;
    for (uint64_t c = firstChunk; c <= lastChunk; c++) {
      if (t.chunks[c - 1] > uint64_t(INT64_MAX)) return invalidMovie;
      int64_t offset = int64_t(t.chunks[c - 1]);
      uint64_t left = std::min<uint64_t>(perChunk, t.sampleCount - sample);
      while (left > 0) {
        uint64_t size = t.constantSize ? t.constantSize : t.sizes[sample];
        if (t.constantSize == 1 && frameBytes) size = frameBytes;
        uint64_t k = t.constantSize ? left : 1;
        while (sttsLeft == 0 && sttsEntry + 1 < t.stts.size()) sttsLeft = t.stts[++sttsEntry].first;
        const uint64_t duration = t.stts.empty() ? 1 : t.stts[sttsEntry].second;
        if (duration > uint64_t(INT32_MAX)) return invalidMovie;
        if (sttsLeft) k = std::min(k, sttsLeft);
        uint32_t flags = 0;
        if (t.haveStss) {
          while (syncAt < t.stss.size() && t.stss[syncAt] < sample + 1) syncAt++;
          if (syncAt < t.stss.size() && t.stss[syncAt] == sample + 1) {
            k = 1;
          } else {
            flags = mediaSampleNotSync;
            if (syncAt < t.stss.size()) k = std::min<uint64_t>(k, t.stss[syncAt] - (sample + 1));
          }
        }
        // k and size are below 2^33 each: their product fits 64 bits.
        const uint64_t bytes = k * size;
        if (bytes > uint64_t(limit) || uint64_t(offset) > uint64_t(limit) - bytes) return invalidMovie;
        if (k * duration > uint64_t(kMaxMediaDuration - media->duration)) return invalidDuration;
        SampleRun run;
        run.count = int64_t(k);
        run.size = uint32_t(size);
        run.duration = TimeValue(duration);
        run.offset = offset;
        run.descIndex = int32_t(desc);
        run.flags = flags;
        media->appendSamples(run);
        offset += int64_t(bytes);
        sample += k;
        left -= k;
        if (sttsLeft) sttsLeft -= k;
      }
    }
    nextChunk = std::max(nextChunk, lastChunk + 1);
  }
  return noErr;
}

OSErr readTrack(const Atom &trak, MovieRecord *movie, const std::string &moviePath, int64_t fileSize) {
  std::vector<Atom> kids = children(trak.body, trak.size);
  const Atom *tkhd = find(kids, "tkhd");
  const Atom *mdia = find(kids, "mdia");
  if (!tkhd || !mdia) return noErr;  // not a track we can use: skipped
  std::vector<Atom> mdiaKids = children(mdia->body, mdia->size);
  const Atom *mdhd = find(mdiaKids, "mdhd");
  const Atom *hdlr = find(mdiaKids, "hdlr");
  const Atom *minf = find(mdiaKids, "minf");
  if (!mdhd || !hdlr || !minf || hdlr->size < 12) return noErr;
  std::vector<Atom> minfKids = children(minf->body, minf->size);
  const Atom *stbl = find(minfKids, "stbl");
  if (!stbl) return noErr;

  TrackRecord *track = movie->addTrack();
  track->media = std::make_unique<MediaRecord>();
  MediaRecord *media = track->media.get();
  media->track = track;

  const uint8_t *p = tkhd->body;
  int v = p[0];
  size_t need = v == 1 ? 92 : 84;
  if (tkhd->size < need) return invalidMovie;
  track->enabled = (AV_RB32(p) & 1) != 0;
  track->id = long(AV_RB32(p + (v == 1 ? 20 : 12)));
  uint64_t tkhdDuration = v == 1 ? AV_RB64(p + 28) : AV_RB32(p + 20);
  size_t tail = v == 1 ? 44 : 32;  // reserved, layer, alternate group
  track->volume = short(AV_RB16(p + tail + 4));
  track->width = Fixed(AV_RB32(p + need - 8));
  track->height = Fixed(AV_RB32(p + need - 4));
  if (track->width < 0 || track->height < 0 || track->width > (kMaxPictureSide << 16) ||
      track->height > (kMaxPictureSide << 16))
    return invalidMovie;
  movie->nextTrackID = std::max(movie->nextTrackID, track->id + 1);

  p = mdhd->body;
  v = p[0];
  if (mdhd->size < (v == 1 ? 32u : 20u)) return invalidMovie;
  media->timeScale = TimeScale(AV_RB32(p + (v == 1 ? 20 : 12)));
  if (media->timeScale <= 0) return invalidMovie;
  media->type = AV_RB32(hdlr->body + 8);

  // data references
  if (const Atom *dinf = find(minfKids, "dinf")) {
    std::vector<Atom> dinfKids = children(dinf->body, dinf->size);
    if (const Atom *dref = find(dinfKids, "dref"); dref && dref->size >= 8) {
      for (const Atom &e : children(dref->body + 8, dref->size - 8)) {
        DataRef r;
        r.type = e.type;
        uint32_t flags = e.size >= 4 ? AV_RB32(e.body) : 0;
        if (flags & 1) {
          r.path = moviePath;
        } else if (e.type == rAliasType && e.size > 4) {
          r.path = pathOfMacAlias(e.body + 4, e.size - 4, moviePath);
        } else if (e.type == FOUR_CC("url ") && e.size > 4) {
          std::string url(reinterpret_cast<const char *>(e.body + 4), e.size - 4);
          url = url.c_str();
          if (url.rfind("file://", 0) == 0) url.erase(0, 7);
          r.path = url;
        }
        r.type = rAliasType;
        media->dataRefs.push_back(std::move(r));
      }
    }
  }
  if (media->dataRefs.empty()) {
    DataRef r;
    r.type = rAliasType;
    r.path = moviePath;
    media->dataRefs.push_back(std::move(r));
  }

  // sample descriptions
  std::vector<Atom> stblKids = children(stbl->body, stbl->size);
  const Atom *stsd = find(stblKids, "stsd");
  if (!stsd || stsd->size < 8) return invalidMovie;
  {
    size_t at = 8;
    uint32_t n = AV_RB32(stsd->body + 4);
    for (uint32_t i = 0; i < n && at + 16 <= stsd->size; i++) {
      uint32_t size = AV_RB32(stsd->body + at);
      if (size < 16 || size > stsd->size - at) return invalidMovie;
      media->descriptions.push_back(descriptionFromFile(media->type, stsd->body + at, size));
      at += size;
    }
  }

  Tables tables;
  OSErr err = readTables(*stbl, &tables);
  if (!err) err = buildSamples(media, tables, moviePath, fileSize);
  if (err) return err;

  // edits: without an edit list the track shows its whole media from time 0
  if (const Atom *edts = find(kids, "edts")) {
    std::vector<Atom> edtsKids = children(edts->body, edts->size);
    if (const Atom *elst = find(edtsKids, "elst"); elst && elst->size >= 8) {
      int ev = elst->body[0];
      uint32_t n = AV_RB32(elst->body + 4);
      size_t entry = ev == 1 ? 20 : 12;
      if (uint64_t(n) * entry > elst->size - 8) return invalidMovie;
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t *q = elst->body + 8 + i * entry;
        Edit e;
        e.trackDuration = TimeValue(ev == 1 ? AV_RB64(q) : AV_RB32(q));
        e.mediaTime = TimeValue(ev == 1 ? int64_t(AV_RB64(q + 8)) : int32_t(AV_RB32(q + 4)));
        e.rate = Fixed(AV_RB32(q + (ev == 1 ? 16 : 8)));
        if (e.trackDuration > 0) track->edits.push_back(e);
      }
      return noErr;
    }
  }
  int64_t d = tkhdDuration ? int64_t(tkhdDuration) : rescale(media->duration, media->timeScale, movie->timeScale);
  if (d > 0) track->edits.push_back(Edit{TimeValue(std::min<int64_t>(d, INT32_MAX)), 0, fixed1});
  return noErr;
}

}  // namespace

OSErr readQuickTimeMovie(const std::shared_ptr<DataFile> &file, std::unique_ptr<MovieRecord> *out) {
  int64_t fileSize = 0;
  OSErr err = file->size(&fileSize);
  if (err) return err;
  // Find 'moov' among the top-level atoms; anything but known top-level types means this is no movie file.
  int64_t at = 0, moovAt = -1, moovSize = 0;
  bool first = true;
  while (at + 8 <= fileSize) {
    uint8_t h[16];
    if (file->read(at, h, 8)) return ioErr;
    uint64_t size = AV_RB32(h);
    uint32_t type = AV_RB32(h + 4);
    size_t head = 8;
    if (size == 1) {
      if (at + 16 > fileSize || file->read(at + 8, h + 8, 8)) return invalidMovie;
      size = AV_RB64(h + 8);
      head = 16;
    } else if (size == 0) {
      size = uint64_t(fileSize - at);
    }
    static const uint32_t known[] = {FOUR_CC("ftyp"), FOUR_CC("moov"), FOUR_CC("mdat"), FOUR_CC("wide"),
                                     FOUR_CC("free"), FOUR_CC("skip"), FOUR_CC("pnot"), FOUR_CC("PICT"),
                                     FOUR_CC("uuid"), FOUR_CC("junk")};
    if (first && std::find(std::begin(known), std::end(known), type) == std::end(known)) return noMovieFound;
    first = false;
    if (size < head) return moovAt >= 0 ? noErr : invalidMovie;
    const uint64_t left = uint64_t(fileSize - at);
    if (type == FOUR_CC("moov")) {
      if (size > left) return invalidMovie;
      moovAt = at + int64_t(head);
      moovSize = int64_t(size - head);
      break;
    }
    if (size > left) break;  // an atom running past the end (a cut file): nothing can follow it
    at += int64_t(size);
  }
  if (moovAt < 0) return noMovieFound;
  if (moovSize > (int64_t(256) << 20)) return invalidMovie;

  std::vector<uint8_t> moov(static_cast<size_t>(moovSize));
  if (file->read(moovAt, moov.data(), moov.size())) return ioErr;
  auto movie = std::make_unique<MovieRecord>();
  movie->path = file->path();
  std::vector<Atom> kids = children(moov.data(), moov.size());
  const Atom *mvhd = find(kids, "mvhd");
  if (!mvhd || mvhd->size < 4) return invalidMovie;
  int v = mvhd->body[0];
  if (mvhd->size < (v == 1 ? 32u : 20u)) return invalidMovie;
  movie->timeScale = TimeScale(AV_RB32(mvhd->body + (v == 1 ? 20 : 12)));
  if (movie->timeScale <= 0) movie->timeScale = 600;
  for (const Atom &a : kids) {
    if (a.type != FOUR_CC("trak")) continue;
    err = readTrack(a, movie.get(), file->path(), fileSize);
    if (err) return err;
  }
  // Tracks that only read as far as their header have no media: drop them.
  movie->tracks.erase(std::remove_if(movie->tracks.begin(), movie->tracks.end(),
                                     [](const std::unique_ptr<TrackRecord> &t) { return !t->media || !t->media->type; }),
                      movie->tracks.end());
  *out = std::move(movie);
  return noErr;
}

}  // namespace qtm
