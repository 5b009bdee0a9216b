#!/usr/bin/env bash
# Builds the carving benchmark image: a few hundred real files of every type
# the carver knows and of the text family, made by the real tools (ImageMagick,
# exiftool, ffmpeg with several containers and codecs, Ghostscript with and
# without linearisation, LibreOffice when installed, zip, 7z, gzip, gcab,
# sqlite3, abc2midi) and a seeded text generator. Each file starts at a
# 512-byte offset and is padded with zeros to its sector end; between files lie
# gaps of zeros, pseudo-random bytes or text, and about 15 % of the files
# follow the one before without a gap. Random gaps fill the image up to
# SIZE_MIB (default 512).
#
# Writes OUTDIR/bench.img and OUTDIR/bench.manifest (name, extension the
# catalogue gives the type, offset, size, sha256), the format
# bench/carve_peers.py reads. The layout comes from a fixed seed; the tools'
# output may differ between versions. Nothing here is committed: keep OUTDIR
# under /tmp.
#
# Usage: bench/make_carve_bench_image.sh OUTDIR [SIZE_MIB]
set -euo pipefail

out=$(realpath -m "${1:?usage: make_carve_bench_image.sh OUTDIR [SIZE_MIB]}")
size_mib=${2:-512}
mkdir -p "$out"
work=$(mktemp -d -p /tmp carve-bench-files.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

need() { command -v "$1" >/dev/null || { echo "needs $1" >&2; exit 1; }; }
for t in convert exiftool ffmpeg abc2midi gs ps2pdf zip 7z gzip gcab sqlite3 python3; do need "$t"; done

f=$work/files
mkdir -p "$f"
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
has_encoder() { ffmpeg -hide_banner -encoders 2>/dev/null | grep -q " $1 "; }

# Pictures: plasma fractals of several sizes, each seed its own picture.
for i in 1 2 3 4 5 6; do
  convert -size $((80 * i))x$((60 * i)) -seed $i plasma:fractal -quality $((60 + 5 * i)) "$f/jfif-$i.jpg"
done
for i in 1 2 3; do  # progressive: several scans
  convert -size $((120 * i))x$((90 * i)) -seed $((20 + i)) plasma:fractal -interlace Plane "$f/progressive-$i.jpg"
done
for i in 1 2 3 4; do  # Exif, some with a thumbnail that carries its own end marker
  convert -size $((100 * i))x$((75 * i)) -seed $((30 + i)) plasma:fractal "$f/exif-$i.jpg"
  exiftool -q -overwrite_original -JFIF:all= -Make=AQCam -Model="Carver $i" \
    -DateTimeOriginal="2024:01:0$i 03:04:05" "$f/exif-$i.jpg"
done
convert -size 160x120 -seed 40 plasma:fractal thumb.jpg
for i in 1 2; do
  exiftool -q -overwrite_original "-ThumbnailImage<=thumb.jpg" -Make=AQCam "$f/exif-$i.jpg"
done
for i in 1 2 3; do  # no APP segment: the first segment after SOI is a table
  convert -size $((90 * i))x$((70 * i)) -seed $((50 + i)) plasma:fractal "$f/bare-$i.jpg"
  exiftool -q -overwrite_original -all= "$f/bare-$i.jpg"
done
convert -size 2400x1800 -seed 60 plasma:fractal -quality 92 "$f/large.jpg"
for i in 1 2 3 4; do
  convert -size $((64 * i))x$((48 * i)) -seed $((70 + i)) plasma:fractal "$f/picture-$i.png"
  convert -size $((64 * i))x$((48 * i)) -seed $((80 + i)) plasma:fractal -colors 64 "$f/picture-$i.gif"
  convert -size $((40 * i))x$((30 * i)) -seed $((90 + i)) plasma:fractal BMP3:"$f/picture-$i.bmp"
done
convert -size 64x48 -seed 95 plasma:fractal -compress none "$f/plain-1.tif"
convert -size 300x200 -seed 96 plasma:fractal -compress none "$f/plain-2.tif"
convert -size 200x150 -seed 97 plasma:fractal -compress lzw "$f/lzw.tif"
convert -size 200x150 -seed 98 plasma:fractal -compress zip "$f/deflate.tif"
convert -size 256x256 -seed 99 plasma:fractal -define tiff:tile-geometry=64x64 -compress lzw "$f/tiled.tif"
convert -size 120x90 -seed 100 plasma:fractal -size 60x45 -seed 101 plasma:fractal -endian MSB "$f/two-pages.tif"
convert -size 1200x900 -seed 102 plasma:fractal -compress none "$f/large.tif"
for i in 1 2 3; do
  convert -size $((16 * i))x$((16 * i)) -seed $((110 + i)) plasma:fractal "$f/icon-$i.ico"
done
convert -size 64x48 -seed 120 plasma:fractal "$f/flat-1.psd"
convert -size 200x150 -seed 121 plasma:fractal -compress none "$f/flat-2.psd"
convert -size 160x120 -seed 122 plasma:fractal -compress rle "$f/rle.psd"
convert -size 120x90 -seed 123 plasma:fractal \( -size 60x40 -seed 124 plasma:fractal \) "$f/layers.psd"

# Audio
sine() { echo "sine=frequency=$1:sample_rate=$2:duration=$3"; }
ff -f lavfi -i "$(sine 440 8000 1)" -c:a libmp3lame -b:a 32k -id3v2_version 3 -write_id3v1 1 -metadata title=One "$f/tag-both.mp3"
ff -f lavfi -i "$(sine 550 22050 3)" -c:a libmp3lame -b:a 64k -id3v2_version 4 -metadata artist=Two "$f/tag-v2.mp3"
ff -f lavfi -i "$(sine 660 44100 4)" -c:a libmp3lame -q:a 4 -id3v2_version 3 "$f/vbr.mp3"
ff -f lavfi -i "$(sine 770 44100 20)" -c:a libmp3lame -b:a 128k -id3v2_version 3 -metadata title=Long "$f/long.mp3"
for i in 1 2 3; do  # a bare frame stream: no ID3 tag at all
  ff -f lavfi -i "$(sine $((300 + 100 * i)) 44100 $((i + 1)))" -c:a libmp3lame -b:a $((64 * i))k \
    -write_xing 0 -id3v2_version 0 -write_id3v1 0 "$f/bare-$i.mp3"
done
ff -f lavfi -i "$(sine 440 22050 2)" -c:a libmp3lame -b:a 48k -id3v2_version 0 -write_id3v1 1 -metadata title=V1 "$f/tag-v1.mp3"
for i in 1 2 3; do
  ff -f lavfi -i "$(sine 440 $((8000 * i)) $i)" -c:a pcm_s16le "$f/tone-$i.wav"
done
ff -f lavfi -i "$(sine 440 44100 30)" -ac 2 -c:a pcm_s16le "$f/long.wav"
ff -f lavfi -i "$(sine 440 8000 0.5)" -ac 1 -c:a adpcm_yamaha "$f/tone-1.mmf"
ff -f lavfi -i "$(sine 330 8000 2)" -ac 1 -c:a adpcm_yamaha "$f/tone-2.mmf"
for i in 1 2 3; do
  {
    printf 'X:%d\nT:Bench %d\nM:4/4\nL:1/8\nK:C\nV:1\n' "$i" "$i"
    for _ in $(seq $((8 * i))); do printf 'CDEF GABc|cBAG FEDC|\n'; done
    printf 'V:2\n'
    for _ in $(seq $((8 * i))); do printf 'C,2E,2 G,2C2|C2G,2 E,2C,2|\n'; done
  } >"tune-$i.abc"
  abc2midi "tune-$i.abc" -o "$f/tune-$i.mid" >/dev/null
done

# Video: several containers and codecs.
src() { echo "testsrc=size=$1:rate=25:duration=$2"; }
tone() { echo "sine=frequency=440:sample_rate=44100:duration=$1"; }
for i in 1 2 3; do
  ff -f lavfi -i "$(src 160x120 $i)" -f lavfi -i "$(tone $i)" -c:v mpeg4 -q:v 8 -c:a aac -b:a 64k "$f/mpeg4-$i.mp4"
done
if has_encoder libx264; then
  ff -f lavfi -i "$(src 320x240 4)" -f lavfi -i "$(tone 4)" -c:v libx264 -preset veryfast -c:a aac "$f/h264.mp4"
  ff -f lavfi -i "$(src 320x240 3)" -c:v libx264 -preset veryfast -movflags +faststart "$f/faststart.mp4"
  ff -f lavfi -i "$(src 640x480 20)" -f lavfi -i "$(tone 20)" -c:v libx264 -preset veryfast -crf 18 -c:a aac "$f/large.mp4"
  ff -f lavfi -i "$(src 320x240 3)" -c:v libx264 -preset veryfast -f mov "$f/h264.mov"
  ff -f lavfi -i "$(src 320x240 3)" -f lavfi -i "$(tone 3)" -c:v libx264 -preset veryfast -c:a aac "$f/h264.mkv"
  ff -f lavfi -i "$(src 320x240 3)" -c:v libx264 -preset veryfast -f flv "$f/h264.flv"
fi
for i in 1 2; do
  ff -f lavfi -i "$(src 160x120 $i)" -c:v mpeg4 -q:v 8 "$f/clip-$i.mov"
  ff -f lavfi -i "$(src 176x144 $i)" -c:v h263 -q:v 10 "$f/clip-$i.3gp"
  ff -f lavfi -i "$(src 160x120 $i)" -f lavfi -i "$(tone $i)" -c:v mpeg4 -q:v 8 -c:a mp3 "$f/clip-$i.mkv"
  ff -f lavfi -i "$(src 160x120 $i)" -f lavfi -i "$(sine 440 22050 $i)" -c:v flv1 -q:v 8 -c:a mp3 "$f/clip-$i.flv"
  ff -f lavfi -i "$(src 160x120 $i)" -f lavfi -i "$(tone $i)" -c:v mpeg1video -q:v 8 -c:a mp2 -b:a 64k -f mpeg "$f/clip-$i.mpeg"
  ff -f lavfi -i "$(src 160x120 $i)" -f lavfi -i "$(sine 440 48000 $i)" -c:v mpeg2video -q:v 8 -c:a mp2 -f vob "$f/clip-$i.vob"
  ff -f lavfi -i "$(src 160x120 $i)" -c:v mpeg2video -q:v 8 -f mpeg2video "$f/elementary-$i.mpeg"
  ff -f lavfi -i "$(src 160x120 $i)" -c:v mpeg2video -q:v 8 -f mpegts "$f/clip-$i.ts"
  ff -f lavfi -i "$(src 160x120 $i)" -c:v mpeg2video -q:v 8 -f mpegts -mpegts_m2ts_mode 1 "$f/clip-$i.mts"
  ff -f lavfi -i "$(src 160x120 $i)" -f lavfi -i "$(sine 440 22050 $i)" -c:v wmv2 -q:v 8 -c:a wmav2 "$f/clip-$i.wmv"
  ff -f lavfi -i "$(src 176x144 $i)" -c:v rv10 -q:v 8 -f rm "$f/clip-$i.rmvb"
  ff -f lavfi -i "$(src 160x120 $i)" -c:v flv1 -q:v 8 -f swf "$f/clip-$i.swf"
  ff -f lavfi -i "$(src 160x120 $i)" -f lavfi -i "$(tone $i)" -c:v mpeg4 -q:v 8 -c:a pcm_s16le "$f/clip-$i.avi"
  ff -f lavfi -i "$(src 160x120 $i)" -c:v mpeg2video -q:v 8 -f mxf "$f/clip-$i.mxf"
done
if has_encoder libvpx; then
  ff -f lavfi -i "$(src 160x120 2)" -c:v libvpx -b:v 200k -f webm "$f/vp8.mkv"
fi
ff -f lavfi -i "$(src 640x480 15)" -f lavfi -i "$(tone 15)" -c:v mpeg4 -q:v 3 -c:a pcm_s16le "$f/large.avi"
ff -f lavfi -i "$(src 320x240 4)" -c:v mpeg4 -q:v 6 -f ismv "$f/fragmented.mp4" || rm -f "$f/fragmented.mp4"

# Documents
printf '%%!PS\n/Helvetica findfont 14 scalefont setfont\n' >pages.ps
for p in $(seq 1 12); do printf '72 720 moveto (Bench page %d) show 72 700 moveto (Carving) show showpage\n' "$p" >>pages.ps; done
printf '%%!PS\n/Times-Roman findfont 20 scalefont setfont 72 720 moveto (One page) show showpage\n' >page.ps
ps2pdf page.ps "$f/simple.pdf"
ps2pdf pages.ps "$f/pages.pdf"
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dFastWebView=true -sOutputFile="$f/linearised.pdf" pages.ps
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -dCompatibilityLevel=1.7 -sOutputFile="$f/v17.pdf" page.ps
if command -v soffice >/dev/null; then
  # LibreOffice writes the Office formats from a plain-text source.
  python3 - "$work" <<'PY'
import random, sys
rng = random.Random(5)
words = "carving sector header footer walk image recover length medium volume cluster table".split()
for i in range(1, 4):
    with open(f"{sys.argv[1]}/letter-{i}.txt", "w") as t:
        for _ in range(40 * i):
            t.write(" ".join(rng.choice(words) for _ in range(12)) + ".\n")
    with open(f"{sys.argv[1]}/sheet-{i}.csv", "w") as c:
        for r in range(30 * i):
            c.write(",".join(str(rng.randint(0, 999)) for _ in range(6)) + "\n")
PY
  lo() { soffice --headless --convert-to "$1" --outdir "$2" "$3" >/dev/null 2>&1; }
  for i in 1 2 3; do
    lo doc lo "letter-$i.txt"; lo docx lo "letter-$i.txt"; lo odt lo "letter-$i.txt"; lo rtf lo "letter-$i.txt"
    lo xls lo "sheet-$i.csv"; lo xlsx lo "sheet-$i.csv"
    lo 'ppt:MS PowerPoint 97' lo "letter-$i.txt" || true
    lo pptx lo "letter-$i.txt" || true
    for e in doc docx xls xlsx ppt pptx rtf; do
      [[ -f lo/letter-$i.$e ]] && cp "lo/letter-$i.$e" "$f/office-$i.$e"
      [[ -f lo/sheet-$i.$e ]] && cp "lo/sheet-$i.$e" "$f/office-$i.$e"
    done
    [[ -f lo/letter-$i.odt ]] && cp "lo/letter-$i.odt" "$f/office-$i.zip"  # an ODF package is a plain ZIP to the catalogue
  done
fi

# Archives and databases
seq 1 4000 >numbers.txt
python3 -c "import random; r = random.Random(3); print(''.join(chr(r.randint(32, 126)) for _ in range(30000)))" >mixed.txt
zip -q -X "$f/archive-1.zip" numbers.txt
zip -q -X -z "$f/commented.zip" numbers.txt mixed.txt <<<"an archive comment"
zip -q -X -0 "$f/stored.zip" numbers.txt
7z a -bd -t7z "$f/archive-1.7z" numbers.txt >/dev/null
7z a -bd -t7z "$f/archive-2.7z" numbers.txt mixed.txt >/dev/null
gzip -9 -c numbers.txt >"$f/numbers.gz"
gzip -1 -c mixed.txt >"$f/mixed.gz"
gzip -n -c numbers.txt >"$f/noname.gz"
{ gzip -c numbers.txt; gzip -c mixed.txt; } >"$f/two-members.gz"
gcab -c "$f/archive-1.cab" numbers.txt
gcab -c -z "$f/archive-2.cab" numbers.txt mixed.txt
sqlite3 "$f/small.db" 'create table t(a, b); insert into t values (1, "one"), (2, "two");'
sqlite3 "$f/larger.db" "create table t(a, b); with recursive c(x) as (select 1 union all select x + 1 from c where x < 5000)
  insert into t select x, hex(randomblob(20)) from c;"
sqlite3 "$f/paged.db" "pragma page_size=1024; create table t(a); with recursive c(x) as (select 1 union all select x + 1 from c where x < 800)
  insert into t select hex(randomblob(16)) from c; create index i on t(a);"
for font in /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf; do
  [[ -f $font ]] && cp "$font" "$f/$(basename "$font" .ttf | tr 'A-Z' 'a-z').ttf"
done

# The text family, from a seeded generator.
python3 - "$f" <<'PY'
import json, random, sys
out = sys.argv[1]
rng = random.Random(11)
words = ("sector cluster header footer volume image table record folder carving length medium "
         "recover deleted format signature journal index entry stream").split()
def sentence(n=10):
    return " ".join(rng.choice(words) for _ in range(n)).capitalize() + "."
for i in range(1, 5):
    with open(f"{out}/notes-{i}.txt", "w") as t:
        for _ in range(20 * i * i):
            t.write(sentence(rng.randint(5, 14)) + "\n")
with open(f"{out}/latin1.txt", "wb") as t:
    t.write(("Caf\u00e9 cr\u00e8me, na\u00efve fa\u00e7ade, \u00fcber Stra\u00dfe.\n" * 30).encode("latin-1"))
with open(f"{out}/utf8.txt", "w", encoding="utf-8") as t:
    t.write("Grüße aus Zürich — ελληνικά, русский, 日本語.\n" * 40)
for i in range(1, 4):
    with open(f"{out}/page-{i}.html", "w") as h:
        h.write("<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Page %d</title></head>\n<body>\n" % i)
        for _ in range(15 * i):
            h.write("<p>%s</p>\n" % sentence())
        h.write("</body>\n</html>\n")
with open(f"{out}/bare.html", "w") as h:
    h.write("<html><body><h1>Bare</h1>" + "".join("<p>%s</p>" % sentence() for _ in range(30)) + "</body></html>")
for i in range(1, 4):
    with open(f"{out}/data-{i}.xml", "w") as x:
        x.write('<?xml version="1.0" encoding="UTF-8"?>\n<records>\n')
        for k in range(25 * i):
            x.write('  <record id="%d"><name>%s</name><size>%d</size></record>\n' % (k, rng.choice(words), rng.randint(0, 1 << 20)))
        x.write("</records>\n")
for i in range(1, 4):
    doc = {"scan": i, "files": [{"name": rng.choice(words) + ".jpg", "sector": rng.randint(0, 1 << 30),
                                  "size": rng.randint(1, 1 << 24), "ok": rng.random() < 0.5} for _ in range(20 * i)]}
    with open(f"{out}/report-{i}.json", "w") as j:
        json.dump(doc, j, indent=2 if i % 2 else None)
        if i != 3:
            j.write("\n")
with open(f"{out}/list.json", "w") as j:
    json.dump([rng.randint(0, 1000) for _ in range(300)], j)
for i in range(1, 4):
    with open(f"{out}/table-{i}.csv", "w") as c:
        c.write("name,sector,size,type\n")
        for _ in range(40 * i):
            c.write("%s,%d,%d,%s\n" % (rng.choice(words), rng.randint(0, 1 << 30), rng.randint(1, 1 << 24), rng.choice(["jpg", "png", "doc"])))
for i in range(1, 4):
    with open(f"{out}/settings-{i}.ini", "w") as n:
        for s in range(3 * i):
            n.write("[%s%d]\n" % (rng.choice(words), s))
            for _ in range(6):
                n.write("%s=%d\n" % (rng.choice(words), rng.randint(0, 9999)))
            n.write("\n")
for i in range(1, 3):
    with open(f"{out}/letter-{i}.rtf", "w") as r:
        r.write("{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}\n")
        for _ in range(20 * i):
            r.write("{\\pard\\b %s\\b0 %s\\par}\n" % (rng.choice(words), sentence()))
        r.write("}")
PY

# Lay the files out.
python3 - "$f" "$out" "$size_mib" <<'PY'
import hashlib, os, random, sys
src, out, size_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
# The extension the catalogue gives each type, by the file's own extension.
catalogue = {"jpg": "jpg", "png": "png", "gif": "gif", "bmp": "bmp", "tif": "tif", "ico": "ico", "psd": "psd",
             "mp3": "mp3", "wav": "wav", "mmf": "mmf", "mid": "mid", "mp4": "mp4", "mov": "mov", "3gp": "3gp",
             "mkv": "mkv", "flv": "flv", "mpeg": "mpeg", "vob": "mpeg", "ts": "ts", "mts": "mts", "wmv": "wmv",
             "rmvb": "rmvb", "swf": "swf", "avi": "avi", "mxf": "mxf", "pdf": "pdf", "doc": "doc", "xls": "xls",
             "ppt": "ppt", "docx": "docx", "xlsx": "xlsx", "pptx": "pptx", "rtf": "rtf", "zip": "zip", "7z": "7z",
             "gz": "gz", "cab": "cab", "db": "db", "ttf": "ttf", "txt": "txt", "html": "html", "xml": "xml",
             "json": "json", "csv": "csv", "ini": "ini"}
names = sorted(os.listdir(src))
rng = random.Random(20240612)
rng.shuffle(names)
text_words = b"the sector of a volume holds a cluster of the file and its record\n".split(b" ")
def text_gap(n):
    s = bytearray()
    while len(s) < n:
        s += rng.choice(text_words) + b" "
    return bytes(s[:n])
image = bytearray(b"\0" * 65536)
lines = []
stats = {"zeros": 0, "random": 0, "text": 0, "none": 0}
for name in names:
    ext = name.rsplit(".", 1)[1]
    data = open(os.path.join(src, name), "rb").read()
    # A stream's first sector is a new file only when the sector before it
    # does not continue a stream: zeros go before streams.
    kind = "zeros" if ext in ("ts", "mts") else rng.choices(["none", "zeros", "random", "text"], [15, 35, 35, 15])[0]
    stats[kind] += 1
    gap = 512 * rng.randint(1, 16)
    if kind == "zeros":
        image += b"\0" * gap
    elif kind == "random":
        image += rng.randbytes(gap)
    elif kind == "text":
        image += text_gap(gap - 512) + b"\0" * 512  # text, ended by a zero sector
    offset = len(image)
    image += data
    image += b"\0" * (-len(image) % 512)
    lines.append(f"{name}\t{catalogue.get(ext, '-')}\t{offset}\t{len(data)}\t{hashlib.sha256(data).hexdigest()}")
files_bytes = len(image)
# Fill up to the size with random gaps between runs of zeros.
target = size_mib << 20
while len(image) < target:
    image += b"\0" * 4096
    image += rng.randbytes(min(target - len(image), 8 << 20))
image += b"\0" * 65536
with open(os.path.join(out, "bench.img"), "wb") as o:
    o.write(image)
with open(os.path.join(out, "bench.manifest"), "w") as m:
    m.write("# name\textension\toffset\tsize\tsha256\n")
    m.write("\n".join(lines) + "\n")
print(f"{len(names)} files in {files_bytes} bytes, image {len(image)} bytes, gaps {stats}")
PY
