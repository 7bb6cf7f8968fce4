#!/usr/bin/env bash
# Makes the seed corpus of each fuzz target under the folder given as $1 (one subfolder per target): small
# inputs of every kind the reader reads, from the ffmpeg tool and the crafted-file script.
set -euo pipefail
out=${1:?usage: make-seeds.sh DIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"/{movie_file,sound_file,exporter_settings,decoder,crafted}
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
video=(-f lavfi -i testsrc=size=32x24:rate=25:duration=0.12)
tone=(-f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.05)

python3 "$here/../tests/fixtures/make-hostile-movies.py" "$out/crafted"
cp "$out"/crafted/*.mov "$out/movie_file/"
cp "$out"/crafted/settings_*.qtac "$out/exporter_settings/"
rm -f "$out"/movie_file/tables_*.mov  # large: their faults are in the replay; seeds stay small

m=$out/movie_file
ff "${video[@]}" -c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy "$m/2vuy.mov"
ff "${video[@]}" -c:v mjpeg -q:v 8 "$m/jpeg.mov"
ff "${video[@]}" -c:v mpeg4 -g 2 "$m/mp4v.mov"
ff "${video[@]}" -c:v libx264 -g 2 -preset ultrafast "$m/avc1.mov" 2>/dev/null || true
ff "${video[@]}" "${tone[@]}" -c:v rawvideo -pix_fmt yuv420p -tag:v j420 -c:a pcm_s16be -shortest "$m/j420_sound.mov"
ff "${tone[@]}" -c:a pcm_s16be "$m/sound.mov"

s=$out/sound_file
ff "${tone[@]}" -ac 2 -c:a pcm_s16be "$s/tone.aif"
ff "${tone[@]}" -ac 1 -c:a pcm_s16le -f aiff "$s/tone_sowt.aif" 2>/dev/null || true
ff "${tone[@]}" -ac 2 -c:a pcm_s16le "$s/tone.wav"
ff "${tone[@]}" -ac 1 -c:a pcm_u8 "$s/tone_u8.wav"
ff "${tone[@]}" -ac 2 -c:a pcm_s16le -f wav - | cat > "$s/tone_pipe.wav"
cp "$m/sound.mov" "$m/2vuy.mov" "$s/"

d=$out/decoder
ff -f lavfi -i testsrc=size=32x32:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.2 \
  -frames:v 4 -c:v mpeg2video -g 2 -c:a mp2 -b:a 64k -f vob "$d/ps_mp2.mpg"
ff -f lavfi -i testsrc=size=32x32:rate=25 -frames:v 3 -c:v mpeg1video -f mpeg "$d/mpeg1.mpg"
ff -f lavfi -i testsrc=size=32x32:rate=30000/1001 -frames:v 3 -c:v mpeg2video -f mpeg2video "$d/es.m2v"
ff -f lavfi -i testsrc=size=32x32:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.2 \
  -frames:v 3 -c:v mpeg2video -c:a ac3 -b:a 64k -f mpegts "$d/ts_ac3.ts"
ff -f lavfi -i testsrc=size=32x32:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.2 \
  -frames:v 3 -c:v mpeg2video -c:a pcm_s16be -f vob "$d/vob_lpcm.vob"
