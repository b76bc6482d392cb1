#include "upnp_file_scanner.h"

#include "scan_jpeg.h"
#include "scan_mp3.h"
#include "scan_mp4.h"
#include "scan_picture.h"
#include "scan_wma_wmv.h"
#include "upnp_database_playlists.h"

// The extension table. Order matters: lookups take the first fitting row,
// so "mp4" and "3gp" reach the music rows from music and mixed locations
// and the video rows only from video locations. A format whose parser is
// not part of the build yet has no row, so its files are neither queued
// nor scanned; its rows go in at the place the comments mark.
file_type_entry g_File_Types[] = {
    {db_add_mp3, nullptr, "mp3", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "m4a", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "m4b", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mpa", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mp4", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "3gp", 'M', 0, 0, 0, 0, 0},
    // aac: db_add_aac
    {db_add_mp4, nullptr, "apl", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "ac3", 'M', 0, 0, 0, 0, 0},
    // amr, awb: db_add_amr
    // wav, pcm, lpcm, mp1, mp2: db_add_wav
    // aif, aifc, aiff, snd: db_add_aiff
    {db_add_wma, nullptr, "wma", 'M', 0, 0, 0, 0, 0},
    {db_add_wma, nullptr, "pya", 'M', 0, 0, 0, 0, 0},
    // ogg, flac: db_add_ogg_flac
    {db_add_m3u, nullptr, "m3u", 'M', 0, 0, 0, 0, 0},
    {db_add_m3u, nullptr, "m3u8", 'M', 0, 0, 0, 0, 0},
    {db_add_wpl_music, nullptr, "wpl", 'M', 0, 0, 0, 0, 0},
    {db_add_pls, nullptr, "pls", 'M', 0, 0, 0, 0, 0},
    {db_add_jpg, nullptr, "jpg", 'P', 0, 0, 0, 0, 0},
    {db_add_jpg, nullptr, "jpe", 'P', 0, 0, 0, 0, 0},
    {db_add_jpg, nullptr, "jpeg", 'P', 0, 0, 0, 0, 0},
    {db_add_picture, nullptr, "tif", 'P', 0, 0, 0, 0, 0},
    {db_add_picture, nullptr, "tiff", 'P', 0, 0, 0, 0, 0},
    {db_add_picture, nullptr, "gif", 'P', 0, 0, 0, 0, 0},
    {db_add_png, nullptr, "png", 'P', 0, 0, 0, 0, 0},
    {db_add_bmp, nullptr, "bmp", 'P', 0, 0, 0, 0, 0},
    // avi, mpg-tts, tts, mpg, mod, mpe, xvid, flv: db_add_video
    {db_add_mp4, nullptr, "m1v", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mlv", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "m4v", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mp4", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mov", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "3gp", 'V', 0, 0, 0, 0, 0},
    {db_add_wmv, nullptr, "asf", 'V', 0, 0, 0, 0, 0},
    {db_add_wmv, nullptr, "wmv", 'V', 0, 0, 0, 0, 0},
    {db_add_wmv, nullptr, "pyv", 'V', 0, 0, 0, 0, 0},
    // mkv, vob, mpeg2, mts, m2ts, m2t, mpeg, ts, divx, spts, m2p, m2v, mp2t,
    // mp2p, mpg2: db_add_video
    // vdr: db_add_vdr
    // dvr-ms, rm, rmvb: db_add_video
    {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};
