#!/bin/sh
# jpeg-scale.sh INFILE OUTFILE GEOMETRY ROTATION
# Writes the first frame of INFILE as a JPEG fitted into GEOMETRY (WxH;
# "0x0" keeps the size), turned by ROTATION degrees (empty: not turned),
# without metadata, so that no viewer turns it a second time. ImageMagick's
# convert is found through convert.location beside this script.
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
  0x0|"") hint="" resize="" ;;
  *[!0-9x]*|*x*x*|x*|*x) exit 2 ;;
  *x*)
    # A JPEG is decoded at the smallest scale that still holds twice the
    # size asked for: a thumbnail of a camera picture then costs a fraction
    # of decoding it whole.
    hint="-define jpeg:size=$((${3%x*} * 2))x$((${3#*x} * 2))"
    resize="-resize $3" ;;
  *) exit 2 ;;
esac
# $hint and $resize are made of our own words only: the geometry was
# checked to be two numbers.
exec "${dir%/}/convert" $hint "$1[0]" -rotate "${4:-0}" $resize -strip "jpeg:$2"
