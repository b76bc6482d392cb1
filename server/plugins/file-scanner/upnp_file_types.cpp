#include "upnp_file_scanner.h"

#include "scan_aac.h"
#include "scan_aiff.h"
#include "scan_jpeg.h"
#include "scan_mp3.h"
#include "scan_mp4.h"
#include "scan_ogg_flac.h"
#include "scan_picture.h"
#include "scan_wav.h"
#include "scan_video.h"
#include "scan_wma_wmv.h"
#include "upnp_database_playlists.h"

// The extension table. Order matters: lookups take the first fitting row,
// so "mp4" and "3gp" reach the music rows from music and mixed locations
// and the video rows only from video locations.
file_type_entry g_File_Types[] = {
    {db_add_mp3, nullptr, "mp3", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "m4a", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "m4b", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mpa", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mp4", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "3gp", 'M', 0, 0, 0, 0, 0},
    {db_add_aac, nullptr, "aac", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "apl", 'M', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "ac3", 'M', 0, 0, 0, 0, 0},
    {db_add_amr, nullptr, "amr", 'M', 0, 0, 0, 0, 0},
    {db_add_amr, nullptr, "awb", 'M', 0, 0, 0, 0, 0},
    {db_add_wav, nullptr, "wav", 'M', 0, 0, 0, 0, 0},
    {db_add_wav, nullptr, "pcm", 'M', 0, 0, 0, 0, 0},
    {db_add_wav, nullptr, "lpcm", 'M', 0, 0, 0, 0, 0},
    {db_add_wav, nullptr, "mp1", 'M', 0, 0, 0, 0, 0},
    {db_add_wav, nullptr, "mp2", 'M', 0, 0, 0, 0, 0},
    {db_add_aiff, nullptr, "aif", 'M', 0, 0, 0, 0, 0},
    {db_add_aiff, nullptr, "aifc", 'M', 0, 0, 0, 0, 0},
    {db_add_aiff, nullptr, "aiff", 'M', 0, 0, 0, 0, 0},
    {db_add_aiff, nullptr, "snd", 'M', 0, 0, 0, 0, 0},
    {db_add_wma, nullptr, "wma", 'M', 0, 0, 0, 0, 0},
    {db_add_wma, nullptr, "pya", 'M', 0, 0, 0, 0, 0},
    {db_add_ogg_flac, nullptr, "ogg", 'M', 0, 0, 0, 0, 0},
    {db_add_ogg_flac, nullptr, "flac", 'M', 0, 0, 0, 0, 0},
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
    {db_add_video, nullptr, "avi", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mpg-tts", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "tts", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mpg", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mod", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mpe", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "xvid", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "flv", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "m1v", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mlv", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "m4v", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mp4", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "mov", 'V', 0, 0, 0, 0, 0},
    {db_add_mp4, nullptr, "3gp", 'V', 0, 0, 0, 0, 0},
    {db_add_wmv, nullptr, "asf", 'V', 0, 0, 0, 0, 0},
    {db_add_wmv, nullptr, "wmv", 'V', 0, 0, 0, 0, 0},
    {db_add_wmv, nullptr, "pyv", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mkv", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "vob", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mpeg2", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mts", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "m2ts", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "m2t", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mpeg", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "ts", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "divx", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "spts", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "m2p", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "m2v", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mp2t", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mp2p", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "mpg2", 'V', 0, 0, 0, 0, 0},
    {db_add_vdr, nullptr, "vdr", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "dvr-ms", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "rm", 'V', 0, 0, 0, 0, 0},
    {db_add_video, nullptr, "rmvb", 'V', 0, 0, 0, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};
