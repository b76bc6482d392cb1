/*
 * Keeps a catalogue object as a singly linked list of property nodes, an id and a text each, and
 * answers questions about property names and types from one constant table. Functions that change
 * a list return its head, which the caller must keep, since adding puts a node in front and
 * removing can take the first one away. Lookups read from the front, so the newest node of an id
 * hides older ones; a missing property may still get a fallback chosen by the object's class.
 * Owned values are freed with their node, static ones are not. For storage the list becomes a text
 * of length-prefixed records.
 */
#include "db_object.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include "upnp_charset.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"

// Stored as a value to say that a property is deleted. It is recognised by its text, not its
// address, so a duplicate made by db_object_copy still counts.
const char g_strDeletedMarker[] = ".D.E.L.E.T.E.D.";
const char g_strClassContainer[] = "object.container";
const char g_strClassStorageFolder[] = "object.container.storageFolder";
const char g_strClassTrack[] = "object.item.audioItem.musicTrack";
const char g_strClassFeedData[] = "object.item.feedDataItem";
const char g_strClassPhoto[] = "object.item.imageItem.photo";
const char g_strClassMovie[] = "object.item.videoItem.movie";
const char g_strSourceDisk[] = "d";
const char g_strSourceHttp[] = "h";

// Row order matters: name lookups take the first match ("upnp:albumArtURI"
// is 36 by name, 57 only by id) and the sortable list follows it.
constexpr db_property_info g_prop_upnp_table[DB_PROPERTY_TABLE_ROWS + 1] = {
    {DB_PROP_ID, 0, 0, 0, "id", 0, 0, DB_TYPE_UINT, nullptr},
    {DB_PROP_PARENT_ID, 0, 0, 0, "parentID", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_CLASS, 0, 0, 0, "upnp:class", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_GROUPID, 0, 0, 0, "qh:groupid", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_REF_ID, 0, 0, 0, "refID", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_RESTRICTED, 0, 0, 0, "restricted", 0, 0, DB_TYPE_BOOL, "1"},
    {DB_PROP_CHILD_COUNT, 0, 0, 0, "childCount", 0, 0, DB_TYPE_UINT, nullptr},
    {DB_PROP_SEARCHABLE, 0, 0, 0, "searchable", 0, 0, DB_TYPE_BOOL, "1"},
    {DB_PROP_UPDATE_ID, 0, 0, 0, "updateID", 0, 0, DB_TYPE_UINT, nullptr},
    {DB_PROP_QH_ITEM_DATA, 0, 0, 0, "qh:itemData", 0, 0, DB_TYPE_DATA, nullptr},
    {DB_PROP_DLNA_PN, 0, 0, 0, "DLNA_PN", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_DLNA_MANAGED, 0, 0, 0, "dlna.managed", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SORT, 0, 0, 0, "qh:sort", 0, 0, DB_TYPE_STRING, "+dc:title"},
    {DB_PROP_QH_CHILD_COUNT_CONTAINER, 0, 0, 0, "qh:childCountContainer", 0, 0, DB_TYPE_UINT, "0"},
    {DB_PROP_QH_CHILD_COUNT_ITEMS, 0, 0, 0, "qh:ChildCountItems", 0, 0, DB_TYPE_UINT, nullptr},
    {DB_PROP_QH_MAX_ITEMS, 0, 0, 0, "qh:MaxItems", 0, 0, DB_TYPE_UINT, "0"},
    {DB_PROP_QH_CURRENTSORT, 0, 0, 0, "qh:currentsort", 0, 0, DB_TYPE_STRING, "+dc:title"},
    {DB_PROP_QH_CONTAINER_DATA, 0, 0, 0, "qh:containerData", 0, 0, DB_TYPE_DATA, nullptr},
    {DB_PROP_DC_TITLE, 1, 1, 0, "dc:title", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_DC_CREATOR, 1, 1, 0, "dc:creator", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_ARTIST, 1, 1, 0, "upnp:artist", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_ACTOR, 1, 1, 0, "upnp:actor", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_AUTHOR, 1, 1, 0, "upnp:author", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_GENRE, 1, 1, 0, "upnp:genre", 0, ',', DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_ALBUM, 1, 1, 0, "upnp:album", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_ALBUM_ARTIST, 1, 1, 0, "upnp:albumArtist", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_DC_DESCRIPTION, 1, 1, 0, "dc:description", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_ICON, 0, 0, 0, "upnp:icon", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, 1, 1, 0, "upnp:originalTrackNumber", 0, 0, DB_TYPE_SMALLINT, "0"},
    {DB_PROP_QH_PLAYCOUNT, 1, 1, 0, "qh:playcount", 0, 0, DB_TYPE_UINT, "0"},
    {DB_PROP_QH_RATING, 1, 1, 0, "qh:rating", 0, 0, DB_TYPE_SMALLINT, "0"},
    {DB_PROP_DC_DATE, 1, 1, 0, "dc:date", 0, 0, DB_TYPE_DATE, nullptr},
    {DB_PROP_QH_MODIFICATION_TIME, 1, 0, 0, "qh:modificationTime", 0, 0, DB_TYPE_TIME, nullptr},
    {DB_PROP_QH_ADDED_TIME, 1, 0, 0, "qh:addedTime", 0, 0, DB_TYPE_TIME, nullptr},
    {DB_PROP_QH_ADDED_LAST60, 0, 0, 0, "qh:addedLast60", 0, 0, DB_TYPE_BOOL, "0"},
    {DB_PROP_QH_HIGHRATED, 0, 0, 0, "qh:highrated", 0, 0, DB_TYPE_BOOL, "0"},
    {DB_PROP_QH_LAST_PLAYED_TIME, 1, 1, 0, "qh:lastPlayedTime", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_LAST_UPDATED, 1, 1, 0, "qh:lastUpdated", 0, 0, DB_TYPE_TIME, nullptr},
    {DB_PROP_QH_USER_GENERATED_PLAYLIST, 0, 1, 0, "qh:userGeneratedPlaylist", 0, 0, DB_TYPE_BOOL, "0"},
    {DB_PROP_QH_PROTECTED, 0, 0, 0, "qh:protected", 0, 0, DB_TYPE_BOOL, "0"},
    {DB_PROP_UPNP_ALBUM_ART_URI, 0, 0, 0, "upnp:albumArtURI", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ALBUM_ART_OFFSET, 0, 0, 0, "qh:albumArtOffset", 0, 0, DB_TYPE_UINT, nullptr},
    {DB_PROP_QH_ALBUM_ART_LENGTH, 0, 0, 0, "qh:albumArtLength", 0, 0, DB_TYPE_UINT, nullptr},
    {DB_PROP_QH_ALBUM_ART_RESOLUTION, 0, 0, 0, "qh:albumArtResolution", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_AV_KEYWORDS, 0, 1, 0, "qh:avKeywords", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ORIENTATION, 0, 1, 0, "qh:orientation", 0, 0, DB_TYPE_SMALLINT, "0"},
    {DB_PROP_QH_COMPILATION, 0, 1, 0, "qh:compilation", 0, 0, DB_TYPE_BOOL, "0"},
    {DB_PROP_UPNP_PLAYLIST, 0, 0, 0, "upnp:playlist", 0, 0, DB_TYPE_SMALLINT, nullptr},
    {DB_PROP_QH_ASPECT_RATIO, 0, 1, 0, "qh:aspectRatio", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_NUMBER_OF_DISCS, 0, 1, 0, "qh:numberOfDiscs", 0, 0, DB_TYPE_SMALLINT, "1"},
    {DB_PROP_QH_NUMBER_OF_THIS_DISC, 0, 1, 0, "qh:numberOfThisDisc", 0, 0, DB_TYPE_SMALLINT, "1"},
    {DB_PROP_QH_PLAYLIST_CONTAINER_ID, 0, 0, 0, "qh:playlistContainerID", 0, 0, DB_TYPE_UINT, nullptr},
    {DB_PROP_QH_PLAYLIST_LOCATION_ID, 0, 0, 0, "qh:playlistLocationID", 0, 0, DB_TYPE_SMALLINT, nullptr},
    {DB_PROP_RES, 0, 0, 0, "res", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_SIZE, 0, 0, 0, "size", 0, 0, DB_TYPE_SIZE, nullptr},
    {DB_PROP_DURATION, 1, 0, 0, "duration", 0, 0, DB_TYPE_TIME, nullptr},
    {DB_PROP_BITRATE, 0, 0, 0, "bitrate", 0, 0, DB_TYPE_UINT, nullptr},
    {DB_PROP_SAMPLE_FREQUENCY, 0, 0, 0, "sampleFrequency", 0, 0, DB_TYPE_UINT, nullptr},
    {DB_PROP_BITS_PER_SAMPLE, 0, 0, 0, "bitsPerSample", 0, 0, DB_TYPE_SMALLINT, nullptr},
    {DB_PROP_NR_AUDIO_CHANNELS, 0, 0, 0, "nrAudioChannels", 0, 0, DB_TYPE_SMALLINT, "2"},
    {DB_PROP_RESOLUTION, 0, 0, 0, "resolution", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_COLOR_DEPTH, 0, 0, 0, "colorDepth", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_PROTOCOL, 0, 0, 0, "protocol", 0, 0, DB_TYPE_CHAR, "d"},
    {DB_PROP_IMPORT_URI, 0, 1, 0, "importUri", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_SUBTITLE, 0, 0, 0, "subtitle", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_CHAPTER_FILE, 0, 0, 0, "chapterFile", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_CHAPTER_NUMBER, 0, 0, 0, "chapterNumber", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_CHAPTER_OFFSET, 0, 0, 0, "chapterOffset", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_CHAPTER_DURATION, 0, 0, 0, "chapterDuration", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_EXTENSION, 1, 0, 0, "qh:extension", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_TIMESEEK_INFO, 0, 0, 0, "timeseekInfo", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_BITRATE_CONSTANT, 0, 0, 0, "bitrateConstant", 0, 0, DB_TYPE_BOOL, "1"},
    {DB_PROP_PROTECTION, 0, 0, 0, "protection", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_ALBUM_ART_URI_USER, 0, 1, 0, "upnp:albumArtURI", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_IFO, 0, 0, 0, "ifo", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_IFOIMPORT_URI, 0, 1, 0, "ifoimportUri", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_THUMBNAIL, 0, 0, 0, "thumbnail", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_THUMBNAIL_RESOLUTION, 0, 0, 0, "thumbnailResolution", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_MIME_TYPE, 0, 0, 0, "mimeType", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_RES_ONLINE, 0, 0, 0, "resOnline", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_NOW_PLAYING_INFO_URL, 0, 0, 0, "nowPlayingInfoUrl", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_MAX_LISTENERS, 0, 0, 0, "qh:onlineMaxListeners", 1, 0, DB_TYPE_UINT, "0"},
    {DB_PROP_QH_ONLINE_CHANNEL, 0, 0, 0, "qh:onlineChannel", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_AD_FREQUENCY, 0, 0, 0, "qh:onlineAdFrequency", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_STREAM, 0, 0, 0, "qh:online_stream", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SUPPORTS_UPLOAD, 0, 0, 0, "qh:supportsUpload", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_CURRENT_SONG_TITLE, 0, 1, 0, "qh:current_song_title", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_CURRENT_SONG_DURATION, 0, 1, 0, "qh:current_song_duration", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_CURRENT_SONG_ALBUM_ART_URI, 0, 1, 0, "qh:current_song_albumArtURI", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_CURRENT_SONG_ARTIST, 0, 1, 0, "qh:current_song_artist", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_CURRENT_SONG_ALBUM, 0, 1, 0, "qh:current_song_album", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_CURRENT_SONG_PLAYTIME, 0, 1, 0, "qh:current_song_playtime", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_CURRENT_SONG_BEGIN_DATE, 0, 1, 0, "qh:current_song_beginDate", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SUP_TARGET_ALBUM, 0, 0, 0, "qh:supTargetAlbum", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ALBUM_LIST, 0, 0, 0, "qh:albumList", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SUPPORTS_USER_SUB, 0, 0, 0, "qh:supportsUserSub", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SUBSCRIBED_USERS, 0, 0, 0, "qh:subscribedUsers", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SUPPORTS_TAG_SUB, 0, 0, 0, "qh:supportsTagSub", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SUBSCRIBED_TAGS, 0, 0, 0, "qh:subscribedTags", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SOURCE, 0, 0, 0, "qh:online_source", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_ITEM, 0, 0, 0, "qh:online_item", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_REPLACED_BY_AD, 0, 1, 0, "qh:replaced_by_ad", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_WEB_LINK, 0, 1, 0, "qh:web_link", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_CONTENT_INFO_FILE, 0, 1, 0, "qh:content_info_file", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_CONTENT_INFO_URL, 0, 1, 0, "qh:content_info_url", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_ACCESS_COUNT, 1, 1, 0, "qh:onlineServiceAccessCount", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_ID, 0, 0, 0, "qh:onlineServiceId", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_TITLE, 1, 0, 0, "qh:onlineServiceTitle", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_NAME, 1, 0, 0, "qh:onlineServiceName", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_FEED_DATA, 0, 0, 0, "qh:onlineFeedData", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_METADATA_URL, 0, 0, 0, "qh:metadataUrl", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SKYLOOM_ID, 0, 0, 0, "qh:skyloomId", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_USER_NAME, 0, 0, 0, "qh:onlineServiceUserName", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_PASSWORD, 0, 0, 0, "qh:onlineServicePassword", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_USER_ID, 0, 0, 0, "qh:onlineServiceUserId", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_SESSION_KEY, 0, 0, 0, "qh:onlineServiceSessionKey", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_BASE_URL, 0, 0, 0, "qh:onlineServiceBaseUrl", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_COMMENT, 0, 0, 0, "qh:onlineServiceComment", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_USER_UPDATE_URL, 0, 0, 0, "qh:onlineServiceUserUpdateUrl", 1, 0, DB_TYPE_STRING,
     nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_TAG_UPDATE_URL, 0, 0, 0, "qh:onlineServiceTagUpdateUrl", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_AD_URL, 0, 0, 0, "qh:onlineServiceAdUrl", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_ACCESS_RIGHTS, 0, 0, 0, "qh:onlineServiceAccessRights", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_ONLINE_SERVICE_TARGET_SERVICE, 0, 0, 0, "qh:onlineServiceTargetService", 1, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_PLAYLIST_ROOT, 0, 0, 0, "qh:playlistRoot", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SMARTPLAYLIST, 0, 0, 0, "qh:smartplaylist", 0, 0, DB_TYPE_BOOL, "0"},
    {DB_PROP_QH_CAPTUREDATE, 0, 0, 0, "qh:capturedate", 0, 0, DB_TYPE_DATE, nullptr},
    {DB_PROP_QH_CUSTOM, 0, 0, 0, "qh:custom", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_LOCATION, 0, 0, 0, "qh:location", 0, 0, DB_TYPE_SMALLINT, "0"},
    {DB_PROP_QH_TRANSCODING_PRIORITY, 0, 0, 0, "qh:transcoding_priority", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_TRANSCODING_STATUS, 0, 0, 0, "qh:transcoding_status", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_RESELEM_ID, 0, 0, 0, "qh:reselem_id", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_SEEK_ID, 0, 0, 0, "qh:seek_id", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_AGGREGATION_SOURCE, 0, 0, 0, "qh:aggregationSource", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_WAV_HEADER_SIZE, 0, 0, 0, "qh:wav_header_size", 0, 0, DB_TYPE_UINT, "0"},
    {DB_PROP_QH_DTCP_UPLOADINFO, 0, 0, 0, "qh:dtcp_uploadinfo", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_QH_HDRL_RATING, 0, 0, 0, "qh:hdrl_rating", 0, 0, DB_TYPE_STRING, nullptr},
    {DB_PROP_UPNP_RADIO_BAND, 0, 0, 0, "upnp:radioBand", 0, 0, DB_TYPE_STRING, nullptr},
    {},
};

namespace {

constexpr char k_record_marker[] = ">>>>\n";
// Without the terminating NUL: five bytes, the newline included.
constexpr size_t k_record_marker_length = sizeof k_record_marker - 1;
constexpr size_t k_record_header_length = 5;  // 2 digits id, 3 digits length
// Covers the ids 0 to 254; row_of finds no row for others.
constexpr int k_index_slots = 255;
// No row can have this number; a static_assert below holds the table to that.
constexpr uint8_t k_no_row = 0xFF;
constexpr int64_t k_seconds_per_day = 86400;
constexpr int64_t k_added_last_days = 60;

// By-id lookups go through this index: the row of each id, built at
// compile time, so no thread can see it half filled.
constexpr std::array<uint8_t, k_index_slots> build_index() {
  std::array<uint8_t, k_index_slots> index{};
  // A slot left at 0 would point to row 0, so the empty value has to be written first.
  for (auto &slot : index) slot = k_no_row;
  for (size_t row = 0; row < DB_PROPERTY_TABLE_ROWS; ++row) {
    int id = g_prop_upnp_table[row].id;
    // An id outside the index is left out; of two rows with one id the later would win.
    if (id >= 0 && id < k_index_slots) index[static_cast<size_t>(id)] = static_cast<uint8_t>(row);
  }
  return index;
}
constexpr std::array<uint8_t, k_index_slots> k_index = build_index();

static_assert(g_prop_upnp_table[DB_PROPERTY_TABLE_ROWS].name == nullptr, "the table ends with an empty row");
static_assert(DB_PROPERTY_TABLE_ROWS < k_no_row, "row numbers fit the index");

// Null for an id without a row; the property functions further down turn that into their own
// default. The range test must come before the array access, since callers pass ids unchecked.
const db_property_info *row_of(int id) {
  if (id < 0 || id >= k_index_slots) return nullptr;
  uint8_t row = k_index[static_cast<size_t>(id)];
  return row == k_no_row ? nullptr : &g_prop_upnp_table[row];
}

// One switch for the whole process, on at the start. It changes what db_object_get_prop says about
// missing properties, not the stored lists.
std::atomic<bool> g_class_fallbacks{true};

// The translated "missingvalue" text, fetched once on first need and kept
// for the process's life in a buffer of our own, so that it is no block of
// the accounting allocator.
std::mutex g_missing_mutex;
// Becomes true once and stays so. After that g_missing_value is not written again, so its address
// can be handed out without the lock.
std::atomic<bool> g_missing_ready{false};
char g_missing_value[256];

const char *missing_value() {
  // The fast path takes no lock: this acquire load pairs with the release store below, so a thread
  // that sees true also sees the finished text.
  if (g_missing_ready.load(std::memory_order_acquire)) return g_missing_value;
  std::lock_guard<std::mutex> lock(g_missing_mutex);
  // A second look under the lock, because another thread may have filled the buffer while this one
  // waited. Relaxed is enough, as the mutex gives the ordering.
  if (!g_missing_ready.load(std::memory_order_relaxed)) {
    char *text = upnp_ini_file_translate("missingvalue");
    // Without memory the fallback is the key itself; the next call tries again.
    if (!text) return "missingvalue";
    // At most 255 bytes are kept, so that the NUL still fits the 256-byte buffer.
    size_t n = upnp_utf8_cut(text, strlen(text), sizeof g_missing_value - 1);
    memcpy(g_missing_value, text, n);
    g_missing_value[n] = '\0';
    upnp_free_impl(text);
    // Must stay the last step: set earlier, it would let a reader without the lock see a
    // half-written text.
    g_missing_ready.store(true, std::memory_order_release);
  }
  return g_missing_value;
}

// Most values differ from the marker in their first byte; only the rest pay
// for the whole comparison.
bool is_marker(const char *value) {
  return value && value[0] == g_strDeletedMarker[0] && strcmp(value, g_strDeletedMarker) == 0;
}

// Ownership of a value is decided here: a static text belongs to someone else and stays, another
// goes back to the allocator it came from.
void free_value(const char *value, int is_static) {
  if (!is_static && value) upnp_free_impl(const_cast<char *>(value));
}

// Reads an optional sign and the leading decimal digits; saturates instead
// of overflowing.
int64_t leading_number(const char *text) {
  // Parsing stops at the first other character: "12abc" gives 12, "-3" gives -3, and a null or a
  // text without digits gives 0.
  if (!text) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // From 10^17 on further digits are skipped, so the result stays below 10^18 and fits. A
    // 20-digit number that starts with a nonzero digit yields its first 18 digits.
    if (value < INT64_C(100000000000000000)) value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

// The rating clamp: below 0 the text becomes "0", above 5 "5". An owned
// text is rewritten in place (it has room: a number outside 0..5 takes at
// least one character); a static text is never written to, it is replaced
// by a constant of the same value.
const char *clamp_rating(int id, const char *value, int is_static) {
  if (id != DB_PROP_QH_RATING || !value) return value;
  int64_t rating = leading_number(value);
  // A rating in range keeps its text as it is, so "4.5" remains "4.5".
  if (rating >= 0 && rating <= 5) return value;
  const char *clamped = rating < 0 ? "0" : "5";
  if (is_static) return clamped;
  char *text = const_cast<char *>(value);
  // "12" becomes "5" and "-1" becomes "0" in the same block, so neither pointer nor ownership
  // changes.
  text[0] = clamped[0];
  text[1] = '\0';
  return text;
}

// Gives the first node from the front, a deleted one included, and drops const so that
// db_object_set_prop can change it. Readers must leave the node alone.
db_object *find_node(const db_object *object, int id) {
  for (const db_object *node = object; node; node = node->next)
    if (node->id == id) return const_cast<db_object *>(node);
  return nullptr;
}

// One substitute value for a property that an object of a class lacks. Rows with translated set
// leave value null and get their text from missing_value when they are used.
struct class_fallback {
  const char *class_text;
  int16_t id;
  bool translated;    // the "missingvalue" translation
  const char *value;  // the constant otherwise
};

// The class texts of the fallback rows. Rows of one class text share the one
// pointer, so that a group of rows is found by comparing pointers.
constexpr char k_audio_item[] = "object.item.audioItem";
constexpr char k_image_item[] = "object.item.imageItem";
constexpr char k_video_item[] = "object.item.videoItem";
constexpr char k_music_album[] = "object.album.musicAlbum";

// First row whose class text the object's class contains and whose id
// matches wins; the class texts are tried in this order, the rows of one
// class text stand together.
constexpr class_fallback k_fallbacks[] = {
    {k_audio_item, DB_PROP_UPNP_ARTIST, true, nullptr},
    {k_audio_item, DB_PROP_UPNP_GENRE, true, nullptr},
    {k_audio_item, DB_PROP_UPNP_ALBUM, true, nullptr},
    {k_audio_item, DB_PROP_SIZE, false, "0"},
    {k_audio_item, DB_PROP_DURATION, false, "0"},
    {k_image_item, DB_PROP_DC_DATE, false, "1900-01-01"},
    {k_image_item, DB_PROP_SIZE, false, "0"},
    {k_image_item, DB_PROP_RESOLUTION, false, "0x0"},
    {k_video_item, DB_PROP_DC_DATE, false, "1900-01-01"},
    {k_video_item, DB_PROP_UPNP_GENRE, true, nullptr},
    {k_video_item, DB_PROP_SIZE, false, "0"},
    {k_video_item, DB_PROP_DURATION, false, "0"},
    {k_music_album, DB_PROP_UPNP_ARTIST, true, nullptr},
    {k_music_album, DB_PROP_UPNP_GENRE, true, nullptr},
};

// Whether text contains needle (length n); class texts are short, and this
// beats the set-up of a general substring search on every property lookup
// that falls through to the class fallbacks.
bool contains(const char *text, const char *needle, size_t n) {
  // Jumps from one occurrence of the first character to the next. strncmp stops at the text's NUL,
  // so an attempt near the end does not read past it.
  for (const char *p = strchr(text, needle[0]); p; p = strchr(p + 1, needle[0]))
    if (strncmp(p, needle, n) == 0) return true;
  return false;
}

// The first row of the group of the first class text that the object's
// class contains, or null. An object's properties are read one after
// another and the objects of a listing or a placement share a few classes,
// so the last answer is kept per thread.
const class_fallback *fallback_group(const char *class_text) {
  // The empty start value is a correct entry as well: an empty class text contains none of the
  // class texts, and the group stored with it is null.
  thread_local char last[64] = "";
  thread_local const class_fallback *last_group = nullptr;
  size_t length = strlen(class_text);
  // A class text of 64 bytes or more does not fit with its NUL; it is searched again on each call
  // and leaves the stored answer alone.
  bool kept = length < sizeof last;
  if (kept && strcmp(last, class_text) == 0) return last_group;
  const class_fallback *group = nullptr;
  const char *tried = nullptr;
  for (const class_fallback &row : k_fallbacks) {
    // Skips the other rows of a class that has just failed, which works because they share one
    // pointer and stand together. A movie is tested against the audio, image and video texts:
    // three searches, not nine.
    if (row.class_text == tried) continue;
    if (contains(class_text, row.class_text, strlen(row.class_text))) {
      group = &row;
      break;
    }
    tried = row.class_text;
  }
  if (kept) {
    // Length plus one takes the NUL along. A null group is kept too, so a repeated class without
    // fallbacks is answered at once.
    memcpy(last, class_text, length + 1);
    last_group = group;
  }
  return group;
}

// Whether any class has a fallback for id: most properties have none, and
// their lookups need not find the class's group.
bool has_fallback(int id) {
  for (const class_fallback &row : k_fallbacks)
    if (row.id == id) return true;
  return false;
}

const char *class_fallback_value(const char *class_text, int id) {
  // Testing the id first spares the class search for properties that have no row at all.
  if (!class_text || !has_fallback(id)) return nullptr;
  // The first class text the object's class contains decides, even when it
  // has no row for id.
  const class_fallback *group = fallback_group(class_text);
  if (!group) return nullptr;
  // The group ends where the class pointer changes or the table ends. A movie without a date gets
  // "1900-01-01"; without an artist it gets null, because the video rows have none, although the
  // audio rows do.
  for (const class_fallback *r = group; r != std::end(k_fallbacks) && r->class_text == group->class_text; ++r)
    if (r->id == id) return r->translated ? missing_value() : r->value;
  return nullptr;
}

const char *derived_added_last60(const db_object *object) {
  const char *added = db_object_get_prop(object, DB_PROP_QH_ADDED_TIME);
  if (!added) return nullptr;
  // Whole days, rounded toward zero: 60 days and 23 hours still count as 60 and pass, and a time
  // in the future passes too. The result is the added time itself, not a flag.
  int64_t days = (static_cast<int64_t>(time(nullptr)) - leading_number(added)) / k_seconds_per_day;
  return days <= k_added_last_days ? added : nullptr;
}

const char *derived_highrated(const db_object *object) {
  const char *rating = db_object_get_prop(object, DB_PROP_QH_RATING);
  if (!rating) return nullptr;
  // Ratings are clamped to 0..5 when they are stored, so the first character decides: "4" and "5"
  // pass, "3" does not.
  return rating[0] >= '4' ? rating : nullptr;
}

int class_contains(const db_object *object, const char *text) {
  // Works on the stored class alone, as a substring test with case; an object whose class is
  // missing or deleted belongs to no kind.
  const db_object *node = find_node(object, DB_PROP_UPNP_CLASS);
  if (!node || is_marker(node->value)) return 0;
  return strstr(node->value, text) != nullptr;
}

// A character that is no hex digit counts as 0, so damaged text gives a wrong number, not an
// error. read_text_form therefore checks the length it gets against the bytes that are left.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// Most significant digit first: "01F" gives 1 * 16 + 15 = 31. The caller must make sure that the
// digits are there.
size_t hex_value(const char *text, size_t digits) {
  size_t value = 0;
  for (size_t i = 0; i < digits; ++i) value = value * 16 + static_cast<size_t>(hex_digit(text[i]));
  return value;
}

}  // namespace

void db_object_use_class_fallbacks(int enabled) noexcept { g_class_fallbacks.store(enabled != 0); }

// Takes over an owned value even when it is refused or memory runs out, so the caller must not
// free it afterwards. A null value leaves the list unchanged, which lets callers pass a fresh
// duplicate without checking it. There is no look for an existing node of the id: a second one
// goes in front and hides the first.
db_object *db_object_add_prop(db_object *object, int id, const char *value, int is_static) noexcept {
  if (!value) return object;
  value = clamp_rating(id, value, is_static);
  // Ten characters make a full date such as "1900-01-01"; a shorter one is not stored.
  bool refused = value[0] == '\0' || (id == DB_PROP_DC_DATE && strlen(value) < 10);
  db_object *node = refused ? nullptr : static_cast<db_object *>(upnp_malloc_impl(sizeof(db_object)));
  if (!node) {
    free_value(value, is_static);
    return object;
  }
  node->id = static_cast<db_property_id>(id);
  node->is_static = is_static ? 1 : 0;
  node->value = const_cast<char *>(value);
  node->next = object;
  return node;
}

// Replaces the value in the newest node of the id and keeps the list's order, or adds a node if
// there is none. Unlike db_object_add_prop, an existing node also accepts an empty text or a short
// date.
db_object *db_object_set_prop(db_object *object, int id, const char *value, int is_static) noexcept {
  if (!value) return object;
  db_object *node = find_node(object, id);
  if (!node) return db_object_add_prop(object, id, value, is_static);
  value = clamp_rating(id, value, is_static);
  // If the node already holds this very pointer, freeing it would leave the node with a dead
  // value.
  if (node->value != value) free_value(node->value, node->is_static);
  node->value = const_cast<char *>(value);
  node->is_static = is_static ? 1 : 0;
  return object;
}

db_object *db_object_set_numprop(db_object *object, int id, int32_t number) noexcept {
  // The longest number, -2147483648, has 11 characters and a NUL, so 16 bytes are enough.
  char text[16];
  snprintf(text, sizeof text, "%ld", static_cast<long>(number));
  char *value = upnp_strdup_impl(text);
  // Without memory the property keeps its former value.
  if (!value) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "db_object_createobject_set_numprop - out of memory");
    return object;
  }
  return db_object_set_prop(object, id, value, 0);
}

// Takes out the first node of the id; an older one behind it becomes visible again. A missing id
// leaves the list unchanged.
db_object *db_object_remove_prop(db_object *object, int id) noexcept {
  // link points at the pointer that leads to the node, so the head and later nodes are unlinked in
  // the same way.
  db_object **link = &object;
  while (*link && (*link)->id != id) link = &(*link)->next;
  db_object *node = *link;
  if (!node) return object;
  *link = node->next;
  free_value(node->value, node->is_static);
  upnp_free_impl(node);
  return object;
}

// Leaves a node that says deleted instead of taking it out. The difference shows in
// db_object_get_prop: a marked property reads as null, while a removed one can still get a class
// fallback.
db_object *db_object_remove_prop_marked(db_object *object, int id) noexcept {
  return db_object_set_prop(object, id, g_strDeletedMarker, 1);
}

// The copy owns its values, also those that are static in the source, so the two can be released
// in either order. Because nodes are added in front, they end up in reverse order.
db_object *db_object_copy(const db_object *object) noexcept {
  db_object *copy = nullptr;
  for (const db_object *node = object; node; node = node->next) {
    char *value = upnp_strdup_impl(node->value);
    if (!value) {
      // When a value cannot be duplicated, the part built so far is released. The null returned is
      // the same answer that an empty source gives.
      db_object_release(copy);
      return nullptr;
    }
    copy = db_object_add_prop(copy, node->id, value, 0);
  }
  return copy;
}

void db_object_release(db_object *object) noexcept {
  while (object) {
    // Must be read before the node is freed.
    db_object *next = object->next;
    free_value(object->value, object->is_static);
    upnp_free_impl(object);
    object = next;
  }
}

// Answers in this order: the two derived properties, the first node of the id, then the class
// fallback. The text is not the caller's to free; a stored one is valid until its node is changed
// or released.
const char *db_object_get_prop(const db_object *object, int id) noexcept {
  if (id == DB_PROP_QH_ADDED_LAST60) return derived_added_last60(object);
  if (id == DB_PROP_QH_HIGHRATED) return derived_highrated(object);
  const char *class_text = nullptr;
  for (const db_object *node = object; node; node = node->next) {
    // A deleted property ends the search here, so neither an older node nor a fallback shows
    // through.
    if (node->id == id) return is_marker(node->value) ? nullptr : node->value;
    // Noted on the way, so that the fallback needs no second walk; by the time it is used the
    // whole list has been seen.
    if (node->id == DB_PROP_UPNP_CLASS) class_text = node->value;
  }
  // Title and creator have no fallback row, so the answer is known without asking the class.
  if (id == DB_PROP_DC_TITLE || id == DB_PROP_DC_CREATOR) return nullptr;
  if (!g_class_fallbacks.load(std::memory_order_relaxed)) return nullptr;
  return class_fallback_value(class_text, id);
}

// Gives the same answer as db_object_get_prop: a deleted property reads as null, the marker itself
// is not returned.
const char *db_object_get_prop_marked(const db_object *object, int id) noexcept {
  return db_object_get_prop(object, id);
}

// Looks at stored nodes alone: a music track without a size can read "0" through
// db_object_get_prop but does not exist here. A marked node is passed over, and the search goes on
// behind it.
int db_object_prop_exists(const db_object *object, int id) noexcept {
  for (const db_object *node = object; node; node = node->next)
    if (node->id == id && !is_marker(node->value)) return 1;
  return 0;
}

int32_t db_object_get_numprop(const db_object *object, int id, int32_t default_value) noexcept {
  const char *value = db_object_get_prop(object, id);
  // The default is for a missing or empty value. A class fallback counts as a value, and a text
  // without digits gives 0.
  if (!value || !*value) return default_value;
  int64_t number = leading_number(value);
  if (number > INT32_MAX) return INT32_MAX;
  if (number < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(number);
}

// These tests look for a part of the class text. "object.item.audioItem.audioBroadcast" passes as
// music, while "object.container.musicContainer" is a container but not music, for want of
// "audio".
int db_object_is_container(const db_object *object) noexcept { return class_contains(object, ".container"); }
int is_music_item(const db_object *object) noexcept { return class_contains(object, "audio"); }
int is_picture_item(const db_object *object) noexcept { return class_contains(object, "image"); }
int is_video_item(const db_object *object) noexcept { return class_contains(object, "video"); }
int is_online_item(const db_object *object) noexcept { return class_contains(object, "online"); }

std::string db_object_shown_class(const char *cls) {
  static const char k_online[] = ".online";
  std::string shown = cls ? cls : "";
  // The first ".online" goes, seven characters without the NUL: "object.item.audioItem.online"
  // becomes "object.item.audioItem". A null class gives an empty text.
  size_t at = shown.find(k_online);
  if (at != std::string::npos) shown.erase(at, sizeof k_online - 1);
  return shown;
}

// Writes the marker, then one record per stored property: the id as two hex digits, the length as
// three, the value and a newline. Id 18 with the value "abc" becomes "12003abc". The caller frees
// the result; null stands for a null object or a failure. An object with nothing to store still
// gives the marker.
upnp_string *db_object_serialize(const db_object *object) noexcept {
  if (!object) return nullptr;
  upnp_string *text = upnp_string_create(k_record_marker, 0);
  if (!text) return nullptr;
  for (const db_object *node = object; node; node = node->next) {
    // An empty value, which db_object_set_prop can leave in a node, and a deleted property are not
    // stored, so they are absent after reading back.
    if (!node->value[0] || is_marker(node->value)) continue;
    size_t length = strlen(node->value);
    // Three hex digits can express up to 4095 bytes, so the value is limited before its length is
    // written.
    size_t kept = upnp_utf8_cut(node->value, length, DB_OBJECT_MAX_SERIALIZED_VALUE);
    if (kept != length)
      UPNP_LOG(LOG_DB, LOG_LEVEL_PROBLEM, "LOG_DB:(db_object_serialize) value of property %d cut from %lu to %lu bytes",
               node->id, static_cast<unsigned long>(length), static_cast<unsigned long>(kept));
    char header[k_record_header_length + 1];
    // Masking the id keeps it to two digits, so it cannot widen the header that the reader expects
    // to be five characters long.
    snprintf(header, sizeof header, "%02X%03lX", static_cast<unsigned>(node->id) & 0xFFu,
             static_cast<unsigned long>(kept));
    // Remembered so that one check after the three appends can tell whether header, value and
    // newline went in whole.
    uint32_t before = text->length;
    text = upnp_string_add(text, header, k_record_header_length);
    text = upnp_string_add(text, node->value, kept);
    text = upnp_string_add(text, "\n", 1);
    if (text->length != before + k_record_header_length + kept + 1) {
      // A record that could not be appended whole would make the rest
      // unreadable.
      upnp_string_free(text);
      return nullptr;
    }
  }
  return text;
}

// Nothing to write counts as success and gives 0; 14 stands for a text that could not be built or
// a short write.
int db_object_save(const db_object *object, upnp_file *file) noexcept {
  if (!object || !file) return 0;
  upnp_string *text = db_object_serialize(object);
  if (!text) return 14;
  int32_t length = static_cast<int32_t>(text->length);
  int32_t written = upnp_file_write(file, text->data, length);
  upnp_string_free(text);
  return written == length ? 0 : 14;
}

namespace {

// Reads the records of the text form whose id is taken (every record when
// taken is null).
db_object *read_text_form(const char *data, size_t length, const int *taken, size_t taken_count) {
  if (!data || length == 0) return nullptr;
  // The marker is optional. A record starts with a hex digit, so a '>' in front cannot be mistaken
  // for one.
  size_t at = data[0] == '>' ? k_record_marker_length : 0;
  db_object *object = nullptr;
  while (at < length) {
    size_t value_length = length - at >= k_record_header_length ? hex_value(data + at + 2, 3) : 0;
    // The length is compared with what is left after the header, so a large one cannot overflow a
    // sum. The last value may end exactly at the end of the data, without its newline.
    if (length - at < k_record_header_length || value_length > length - at - k_record_header_length) {
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO,
               "LOG_DB:(upnp_database_object_create_from_data) database corrupted, value size %ld",
               static_cast<long>(value_length));
      // What was read before the damaged record is kept and returned.
      break;
    }
    int id = static_cast<int>(hex_value(data + at, 2));
    // Unwanted records are stepped over without allocating; the one added to the length is the
    // newline.
    if (taken && std::find(taken, taken + taken_count, id) == taken + taken_count) {
      at += k_record_header_length + value_length + 1;
      continue;
    }
    char *value = upnp_strndup_impl(data + at + k_record_header_length, value_length);
    // Lack of memory also ends the reading, with the properties collected so far.
    if (!value) break;
    // A value with a NUL byte inside ends at it; the record length still
    // decides where the next record starts.
    object = db_object_add_prop(object, id, value, 0);
    at += k_record_header_length + value_length + 1;
  }
  return object;
}

}  // namespace

// Null data, no bytes or no usable record gives null, which is also how an empty object looks. The
// caller releases the result.
db_object *upnp_database_object_create_from_data(const char *data, size_t length) noexcept {
  return read_text_form(data, length, nullptr, 0);
}

// For callers that need a few properties: records with other ids cost no allocation. A null ids
// takes all records, a list with count 0 takes none.
db_object *upnp_database_object_create_from_data_only(const char *data, size_t length, const int *ids,
                                                      size_t count) noexcept {
  return read_text_form(data, length, ids, count);
}

// An id without a table row is treated as a string.
int16_t db_property_type(int id) noexcept {
  const db_property_info *row = row_of(id);
  return row ? row->type : static_cast<int16_t>(DB_TYPE_STRING);
}

const char *db_property_default_value(int id) noexcept {
  const db_property_info *row = row_of(id);
  return row ? row->default_value : nullptr;
}

const char *db_property_to_upnp_string(int id) noexcept {
  const db_property_info *row = row_of(id);
  return row ? row->name : nullptr;
}

char db_object_property_get_enum_separator(int id) noexcept {
  // Id 0 is turned away before the lookup. In the table just the genre has a separator, a comma;
  // for the others this gives NUL.
  const db_property_info *row = id == 0 ? nullptr : row_of(id);
  return row ? row->enum_separator : '\0';
}

int db_object_property_supports_encryption(int id) noexcept {
  const db_property_info *row = row_of(id);
  return row && row->encryptable ? 1 : 0;
}

int db_upnp_string_to_property(const char *name) noexcept {
  if (!name) return 0;
  // Exact names are tried over the whole table first. In a single pass with prefixes
  // "upnp:albumArtist" would stop at the earlier row "upnp:album".
  for (size_t row = 0; row < DB_PROPERTY_TABLE_ROWS; ++row)
    if (strcmp(g_prop_upnp_table[row].name, name) == 0) return g_prop_upnp_table[row].id;
  for (size_t row = 0; row < DB_PROPERTY_TABLE_ROWS; ++row) {
    const char *candidate = g_prop_upnp_table[row].name;
    // Accepts a name that goes on after a table name: "upnp:artist@role" finds "upnp:artist". The
    // first such row wins.
    if (strncmp(candidate, name, strlen(candidate)) == 0) return g_prop_upnp_table[row].id;
  }
  return 0;
}

int db_object_get_updateable_prop(const char *name) noexcept {
  if (!name) return 0;
  // Takes exact names alone, without the prefix step of db_upnp_string_to_property. The first row
  // with the name decides, and a property that cannot be updated gives the same 0 as an unknown
  // name.
  for (size_t row = 0; row < DB_PROPERTY_TABLE_ROWS; ++row)
    if (strcmp(g_prop_upnp_table[row].name, name) == 0)
      return g_prop_upnp_table[row].updateable ? g_prop_upnp_table[row].id : 0;
  return 0;
}

char *db_get_sortable_properties() noexcept {
  // One byte for the NUL, then name and comma for each sortable row. The first name has no comma
  // in front, so one byte stays spare.
  size_t size = 1;
  for (size_t row = 0; row < DB_PROPERTY_TABLE_ROWS; ++row)
    if (g_prop_upnp_table[row].sortable) size += strlen(g_prop_upnp_table[row].name) + 1;
  char *list = static_cast<char *>(upnp_malloc_impl(size));
  if (!list) return nullptr;
  list[0] = '\0';
  size_t used = 0;
  for (size_t row = 0; row < DB_PROPERTY_TABLE_ROWS; ++row) {
    if (!g_prop_upnp_table[row].sortable) continue;
    const char *name = g_prop_upnp_table[row].name;
    // used is both the write position and the sign that a comma is due. The buffer was measured
    // with the same test on the rows, so snprintf is not cut short and its result is the count
    // written. The caller frees the finished list.
    used += static_cast<size_t>(snprintf(list + used, size - used, "%s%s", used ? "," : "", name));
  }
  return list;
}

const char *db_objecttype_to_class(int type) noexcept {
  // The type number is the index, so an entry put in the middle would shift the classes behind it.
  static const char *const k_classes[] = {
      "object.container",                        // 0
      "object.container.playlistContainer",      // 1
      "object.container.musicContainer",         // 2
      "object.container.pictureContainer",       // 3
      "object.container.videoContainer",         // 4
      "object.container.album.musicAlbum",       // 5
      "object.container.album.photoAlbum",       // 6
      "object.container.person.musicArtist",     // 7
      "object.container.genre.musicGenre",       // 8
      "object.container",                        // 9
      "object.container",                        // 10
      "object.container.storageFolder",          // 11
      "object.item",                             // 12
      "object.item.imageItem.photo",             // 13
      "object.item.audioItem.musicTrack",        // 14
      "object.item.audioItem.audioBroadcast",    // 15
      "object.item.videoItem.movie",             // 16
      "object.item.videoItem.movie",             // 17
      "object.item.videoItem.videoBroadcast",    // 18
      "object.item.audioItem.audioBroadcast",    // 19
      "object.item",                             // 20
      "object.item",                             // 21
  };
  // The negative test comes before the cast, which would turn -1 into a huge index; numbers past
  // the table give null as well.
  if (type < 0 || static_cast<size_t>(type) >= std::size(k_classes)) return nullptr;
  return k_classes[type];
}
