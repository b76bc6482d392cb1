/*
 * Holds the column lists of the catalogue's tables and the maps from their slots to object
 * properties, all constant data. An entry gives a column's name, its SQL type and a flag that is 1
 * for the TEXT columns and 0 for the INTEGER ones; an empty entry ends each list. A column's
 * position is its slot number, which the pair tables and the slot enums repeat as plain numbers,
 * so a column put in the middle shifts them all.
 */
#include "dbx_schema.h"

#include "db_object.h"

// Other programs and stored files rely on these texts: the transcoding
// service opens the same file, and the UNIQUE NOCASE path of Item is what
// keeps one row per file whatever letter case a scan reports.
const dbx_column itemTable[DBX_ITEM_COLUMNS + 1] = {
    {"filename", "TEXT UNIQUE COLLATE NOCASE", 1},
    {"class", "TEXT COLLATE NOCASE", 1},
    {"title", "TEXT COLLATE NOCASE", 1},
    {"artist", "TEXT COLLATE NOCASE", 1},
    {"creator", "TEXT COLLATE NOCASE", 1},
    {"actor", "TEXT COLLATE NOCASE", 1},
    {"author", "TEXT COLLATE NOCASE", 1},
    {"genre", "TEXT COLLATE NOCASE", 1},
    {"album", "TEXT COLLATE NOCASE", 1},
    {"albumartist", "TEXT COLLATE NOCASE", 1},
    {"trackno", "INTEGER", 0},
    {"date", "TEXT COLLATE NOCASE", 1},
    {"keywords", "TEXT COLLATE NOCASE", 1},
    {"rating", "INTEGER", 0},
    {"transcodingpriority", "INTEGER", 0},
    {"transcodingstatus", "INTEGER", 0},
    {"onlineservicename", "TEXT COLLATE NOCASE", 1},
    {"onlineservicetitle", "TEXT COLLATE NOCASE", 1},
    {"playcount", "INTEGER", 0},
    {"lastplayedtime", "TEXT COLLATE NOCASE", 1},
    {"protocol", "TEXT COLLATE NOCASE", 1},
    {"externalyinserted", "INTEGER", 0},
    {"metadata", "TEXT", 1},
    {"usermetadata", "TEXT", 1},
    {"moddate", "TEXT COLLATE NOCASE", 1},
    {"location", "INTEGER", 0},
    {"item_id", "INTEGER PRIMARY KEY", 0},
    {},
};

// The path is UNIQUE without NOCASE, so unlike in Item two paths that differ only in letter case
// are two rows. One path belongs to one row in the whole table, not one per item.
const dbx_column resElem[DBX_RESELEM_COLUMNS + 1] = {
    {"extrafilename", "TEXT UNIQUE", 1},
    {"size", "INTEGER", 0},
    {"duration", "INTEGER", 0},
    {"bitrate", "INTEGER", 0},
    {"frequency", "INTEGER", 0},
    {"bitspersample", "INTEGER", 0},
    {"channels", "INTEGER", 0},
    {"resolution", "TEXT", 1},
    {"metadata", "TEXT", 1},
    {"item_id", "INTEGER", 0},
    {"seekitem_id", "INTEGER", 0},
    {"reselem_id", "INTEGER PRIMARY KEY", 0},
    {},
};

const dbx_column playList[8] = {
    {"filename", "TEXT UNIQUE", 1},
    {"location", "INTEGER", 0},
    {"title", "TEXT", 1},
    {"source", "INTEGER", 0},
    {"type", "INTEGER", 0},
    {"modificationdate", "INTEGER", 0},
    {"playlist_id", "INTEGER PRIMARY KEY", 0},
    {},
};

// Neither item_id nor track is UNIQUE, so an item can stand in a playlist more than once;
// playlistitem_id tells the entries apart.
const dbx_column playListItem[5] = {
    {"item_id", "INTEGER", 0},
    {"track", "INTEGER", 0},
    {"playlist_id", "INTEGER", 0},
    {"playlistitem_id", "INTEGER PRIMARY KEY", 0},
    {},
};

const dbx_column seekItem[8] = {
    {"filename", "TEXT UNIQUE", 1},
    {"headerlength", "INTEGER", 0},
    {"packetlength", "INTEGER", 0},
    {"packetcount", "INTEGER", 0},
    {"packetduration", "INTEGER", 0},
    {"isvbr", "INTEGER", 0},
    {"seekitem_id", "INTEGER PRIMARY KEY", 0},
    {},
};

// Many points share one seekitem_id. The column carries no REFERENCES clause, so SQLite does not
// tie the points to their seekItem row.
const dbx_column seekPoint[5] = {
    {"packet", "INTEGER", 0},
    {"timeoffset", "INTEGER", 0},
    {"seekitem_id", "INTEGER", 0},
    {"seekpoint_id", "INTEGER PRIMARY KEY", 0},
    {},
};

// NOCASE on value makes a search for a keyword ignore the case of ASCII letters.
const dbx_column keywordTable[4] = {
    {"value", "TEXT COLLATE NOCASE", 1},
    {"item_id", "INTEGER", 0},
    {"keyword_id", "INTEGER PRIMARY KEY", 0},
    {},
};

// The order of the pairs is free, since each names its slot: {24, DB_PROP_QH_MODIFICATION_TIME} is
// moddate, the 25th column. Slots 22 and 23, metadata and usermetadata, have no pair because they
// are not single properties.
const dbx_pair itemPairs[DBX_ITEM_PAIRS] = {
    {0, DB_PROP_RES},
    {1, DB_PROP_UPNP_CLASS},
    {2, DB_PROP_DC_TITLE},
    {3, DB_PROP_UPNP_ARTIST},
    {4, DB_PROP_DC_CREATOR},
    {5, DB_PROP_UPNP_ACTOR},
    {6, DB_PROP_UPNP_AUTHOR},
    {7, DB_PROP_UPNP_GENRE},
    {8, DB_PROP_UPNP_ALBUM},
    {9, DB_PROP_UPNP_ALBUM_ARTIST},
    {10, DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER},
    {11, DB_PROP_DC_DATE},
    {24, DB_PROP_QH_MODIFICATION_TIME},
    {25, DB_PROP_QH_LOCATION},
    {26, DB_PROP_ID},
    {12, DB_PROP_QH_AV_KEYWORDS},
    {14, DB_PROP_QH_TRANSCODING_PRIORITY},
    {15, DB_PROP_QH_TRANSCODING_STATUS},
    {13, DB_PROP_QH_RATING},
    {16, DB_PROP_QH_ONLINE_SERVICE_NAME},
    {17, DB_PROP_QH_ONLINE_SERVICE_TITLE},
    {18, DB_PROP_QH_PLAYCOUNT},
    {19, DB_PROP_QH_LAST_PLAYED_TIME},
    {20, DB_PROP_PROTOCOL},
    {21, DB_PROP_EXTERNALLY_INSERTED},
};

// Slot 8, metadata, is left out, as it takes what has no pair. The id property is the item's
// number in slot 9; the row's own key is DB_PROP_QH_RESELEM_ID in slot 11.
const dbx_pair resPairs[DBX_RES_PAIRS] = {
    {0, DB_PROP_RES},
    {1, DB_PROP_SIZE},
    {2, DB_PROP_DURATION},
    {3, DB_PROP_BITRATE},
    {4, DB_PROP_SAMPLE_FREQUENCY},
    {5, DB_PROP_BITS_PER_SAMPLE},
    {6, DB_PROP_NR_AUDIO_CHANNELS},
    {7, DB_PROP_RESOLUTION},
    {9, DB_PROP_ID},
    {10, DB_PROP_QH_SEEK_ID},
    {11, DB_PROP_QH_RESELEM_ID},
};
