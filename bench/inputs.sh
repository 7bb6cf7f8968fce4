# The benchmarks' inputs (bench/convert_vs_peers.sh says what each is), made by the ffmpeg tool on first
# use and kept in $data, which the script that sources this file sets.

# make_input NAME SECONDS: prints the path of the input, made on first use.
make_input() {
  local name=$1 secs=$2 size rate vcodec fmt vbits
  local source extra=()
  case $name in
    ntsc) size=720x480 rate=30000/1001 vcodec=mpeg2video fmt=vob vbits=(-b:v 8M -maxrate 9M -bufsize 1835k) ;;
    pal) size=720x576 rate=25 vcodec=mpeg2video fmt=vob vbits=(-b:v 8M -maxrate 9M -bufsize 1835k) ;;
    vcd) size=352x240 rate=30000/1001 vcodec=mpeg1video fmt=mpeg vbits=(-b:v 1150k -maxrate 1150k -minrate 1150k -bufsize 327k) ;;
    film) size=720x480 rate=24000/1001 vcodec=mpeg2video fmt=vob vbits=(-b:v 8M -maxrate 9M -bufsize 1835k) ;;
    dvd) size=720x576 rate=25 vcodec=mpeg2video fmt=vob vbits=(-b:v 6M -maxrate 9M -bufsize 1835k) ;;
    *) echo "unknown input $name" >&2; exit 1 ;;
  esac
  # Fine detail everywhere and fresh noise in every picture: the encoders get no easy blocks.
  source="testsrc2=size=$size:rate=$rate:duration=$secs,noise=alls=24:allf=t+u"
  if [ "$name" = dvd ]; then
    # Twice the frame rate woven into fields, so that the two fields of a picture show two moments; less
    # noise, as a DVD's encoder would see it after its own filtering.
    source="testsrc2=size=$size:rate=50:duration=$secs,noise=alls=10:allf=t+u,tinterlace=mode=interleave_top,setfield=tff"
    extra=(-flags +ildct+ilme -top 1 -aspect 4:3)
  fi
  local f=$data/$name-${secs}s.mpg
  if [ ! -s "$f" ]; then
    ffmpeg -nostdin -hide_banner -loglevel error -y \
      -f lavfi -i "$source" \
      -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=$secs" -ac 2 \
      -c:v "$vcodec" "${vbits[@]}" -g 15 -bf 2 "${extra[@]}" -pix_fmt yuv420p -c:a mp2 -b:a 224k -f "$fmt" "$f.tmp"
    mv "$f.tmp" "$f"
  fi
  echo "$f"
}
