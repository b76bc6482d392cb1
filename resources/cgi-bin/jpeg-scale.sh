#!/bin/sh
# jpeg-scale.sh INFILE OUTFILE GEOMETRY ROTATION
# Writes the first frame of INFILE as a JPEG fitted into GEOMETRY (WxH;
# "0x0" keeps the size), turned by ROTATION degrees (empty: not turned),
# without metadata, so that no viewer turns it a second time. ImageMagick's
# convert is found through convert.location beside this script.
[ $# -eq 4 ] || exit 2
here=$(dirname "$0")
dir=$(head -n 1 "$here/convert.location" | tr -d '\r')
case "$3" in
  0x0|"") resize="" ;;
  *) resize="-resize $3" ;;
esac
# $resize is made of our own words only: the geometry is two numbers.
exec "${dir%/}/convert" "$1[0]" -rotate "${4:-0}" $resize -strip "jpeg:$2"
