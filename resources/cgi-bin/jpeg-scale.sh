#!/bin/sh
# jpeg-scale.sh INFILE OUTFILE GEOMETRY ROTATION
# Writes the first frame of INFILE as a JPEG fitted into GEOMETRY (WxH;
# "0x0" keeps the size), turned by ROTATION degrees (empty: not turned),
# without metadata, so that no viewer turns it a second time. A picture
# that already fits the box keeps its size: enlarging it would only cost
# time and bytes. ImageMagick's convert is found through convert.location
# beside this script.
[ $# -eq 4 ] || exit 2
# Shell words only up to convert: a thumbnail is asked for by the page
# full, and every program started costs more than the scaling of a small
# picture.
case "$0" in */*) here=${0%/*} ;; *) here=. ;; esac
dir=
IFS= read -r dir < "$here/convert.location" || [ -n "$dir" ] || exit 2
dir=${dir%[[:cntrl:]]}
# The server runs one scaling per core at once; threads of ImageMagick's
# own would only compete with the other scalings.
MAGICK_THREAD_LIMIT=1
export MAGICK_THREAD_LIMIT
case "$3" in
  0x0|"") exec "${dir%/}/convert" "$1[0]" -rotate "${4:-0}" -strip "jpeg:$2" ;;
  *[!0-9x]*|*x*x*|x*|*x) exit 2 ;;
  *x*) ;;
  *) exit 2 ;;
esac
# A JPEG is decoded at the smallest scale that still holds twice the box (a
# thumbnail of a camera picture then costs a fraction of decoding it whole),
# but never at a hint above the picture's own size, at which the decoder
# would enlarge it. The picture's size is read first without decoding it
# (-ping), in the same program; the hint is in the picture's stored
# orientation, before the quarter turns. ImageMagick's ">" then shrinks a
# picture larger than the box and leaves any other at its size.
case "$4" in
  90|270) width=${3#*x} height=${3%x*} ;;
  *) width=${3%x*} height=${3#*x} ;;
esac
exec "${dir%/}/convert" -ping "$1[0]" \
  -set option:jpeg:size "%[fx:min(w,$((width * 2)))]x%[fx:min(h,$((height * 2)))]" +delete +ping \
  "$1[0]" -rotate "${4:-0}" -resize "$3>" -strip "jpeg:$2"
