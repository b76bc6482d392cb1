#pragma once

// The media object: every item, container, resource, playlist entry, online
// record and import record is a list of properties whose values are text.
// The property table gives each property id its UPnP name, value type,
// flags and default; the text form keeps objects in database columns,
// import files, the keystore and the metadata backup.
//
// Objects have no lock: one belongs to the code that made or received it
// and is changed by one thread at a time. The table lookups may be called
// from every thread.

#include <cstddef>
#include <cstdint>
#include <string>

struct upnp_file;
struct upnp_string;

// Value type of a property. Values in an object are always text; the type
// decides how the compact form packs them and how they compare.
enum DB_TYPE : int16_t {
  DB_TYPE_STRING = 0,    // any text
  DB_TYPE_BOOL = 1,      // "0" or "1"
  DB_TYPE_CHAR = 2,      // one character
  DB_TYPE_DATE = 3,      // ISO 8601 date or date and time
  DB_TYPE_SMALLINT = 4,  // decimal 0..255
  DB_TYPE_UINT = 5,      // decimal number
  DB_TYPE_TIME = 6,      // decimal seconds; clock text for duration
  DB_TYPE_SIZE = 7,      // decimal 64-bit number
  DB_TYPE_DATA = 8,      // in-memory array reference (view containers only)
};

// Property ids. The names follow the UPnP names of the property table.
enum db_property_id : int16_t {
  DB_PROP_ID = 1,  // "id"
  DB_PROP_PARENT_ID = 2,  // "parentID"
  DB_PROP_UPNP_CLASS = 3,  // "upnp:class"
  DB_PROP_QH_GROUPID = 4,  // "qh:groupid"
  DB_PROP_REF_ID = 5,  // "refID"
  DB_PROP_RESTRICTED = 6,  // "restricted"
  DB_PROP_CHILD_COUNT = 7,  // "childCount"
  DB_PROP_SEARCHABLE = 8,  // "searchable"
  DB_PROP_UPDATE_ID = 10,  // "updateID"
  DB_PROP_QH_ITEM_DATA = 11,  // "qh:itemData"
  DB_PROP_DLNA_PN = 12,  // "DLNA_PN"
  DB_PROP_DLNA_MANAGED = 13,  // "dlna.managed"
  DB_PROP_QH_SORT = 14,  // "qh:sort"
  DB_PROP_QH_CHILD_COUNT_CONTAINER = 15,  // "qh:childCountContainer"
  DB_PROP_QH_CHILD_COUNT_ITEMS = 16,  // "qh:ChildCountItems"
  DB_PROP_QH_MAX_ITEMS = 17,  // "qh:MaxItems"
  DB_PROP_QH_CURRENTSORT = 18,  // "qh:currentsort"
  DB_PROP_QH_CONTAINER_DATA = 19,  // "qh:containerData"
  DB_PROP_DC_TITLE = 20,  // "dc:title"
  DB_PROP_DC_CREATOR = 21,  // "dc:creator"
  DB_PROP_UPNP_ARTIST = 22,  // "upnp:artist"
  DB_PROP_UPNP_ACTOR = 23,  // "upnp:actor"
  DB_PROP_UPNP_AUTHOR = 24,  // "upnp:author"
  DB_PROP_UPNP_GENRE = 25,  // "upnp:genre"
  DB_PROP_UPNP_ALBUM = 26,  // "upnp:album"
  DB_PROP_UPNP_ALBUM_ARTIST = 27,  // "upnp:albumArtist"
  DB_PROP_DC_DESCRIPTION = 28,  // "dc:description"
  DB_PROP_UPNP_ICON = 29,  // "upnp:icon"
  DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER = 30,  // "upnp:originalTrackNumber"
  DB_PROP_QH_PLAYCOUNT = 31,  // "qh:playcount"
  DB_PROP_QH_RATING = 32,  // "qh:rating"
  DB_PROP_DC_DATE = 33,  // "dc:date"
  DB_PROP_QH_MODIFICATION_TIME = 34,  // "qh:modificationTime"
  DB_PROP_QH_LAST_PLAYED_TIME = 35,  // "qh:lastPlayedTime"
  DB_PROP_UPNP_ALBUM_ART_URI = 36,  // "upnp:albumArtURI"
  DB_PROP_QH_ALBUM_ART_OFFSET = 37,  // "qh:albumArtOffset"
  DB_PROP_QH_ALBUM_ART_LENGTH = 38,  // "qh:albumArtLength"
  DB_PROP_QH_ALBUM_ART_RESOLUTION = 39,  // "qh:albumArtResolution"
  DB_PROP_QH_AV_KEYWORDS = 40,  // "qh:avKeywords"
  DB_PROP_QH_ORIENTATION = 41,  // "qh:orientation"
  DB_PROP_QH_COMPILATION = 43,  // "qh:compilation"
  DB_PROP_UPNP_PLAYLIST = 44,  // "upnp:playlist"
  DB_PROP_QH_ASPECT_RATIO = 45,  // "qh:aspectRatio"
  DB_PROP_QH_NUMBER_OF_DISCS = 46,  // "qh:numberOfDiscs"
  DB_PROP_QH_NUMBER_OF_THIS_DISC = 47,  // "qh:numberOfThisDisc"
  DB_PROP_QH_PLAYLIST_CONTAINER_ID = 48,  // "qh:playlistContainerID"
  DB_PROP_QH_ADDED_TIME = 49,  // "qh:addedTime"
  DB_PROP_QH_ADDED_LAST60 = 50,  // "qh:addedLast60"
  DB_PROP_QH_HIGHRATED = 51,  // "qh:highrated"
  DB_PROP_QH_PLAYLIST_LOCATION_ID = 52,  // "qh:playlistLocationID"
  DB_PROP_QH_LAST_UPDATED = 53,  // "qh:lastUpdated"
  DB_PROP_QH_USER_GENERATED_PLAYLIST = 54,  // "qh:userGeneratedPlaylist"
  DB_PROP_QH_PROTECTED = 55,  // "qh:protected"
  DB_PROP_UPNP_ALBUM_ART_URI_USER = 57,  // "upnp:albumArtURI"
  DB_PROP_RES = 60,  // "res"
  DB_PROP_SIZE = 61,  // "size"
  DB_PROP_DURATION = 62,  // "duration"
  DB_PROP_BITRATE = 63,  // "bitrate"
  DB_PROP_SAMPLE_FREQUENCY = 64,  // "sampleFrequency"
  DB_PROP_BITS_PER_SAMPLE = 65,  // "bitsPerSample"
  DB_PROP_NR_AUDIO_CHANNELS = 66,  // "nrAudioChannels"
  DB_PROP_RESOLUTION = 67,  // "resolution"
  DB_PROP_COLOR_DEPTH = 68,  // "colorDepth"
  DB_PROP_PROTOCOL = 69,  // "protocol"
  DB_PROP_IMPORT_URI = 70,  // "importUri"
  DB_PROP_SUBTITLE = 71,  // "subtitle"
  DB_PROP_CHAPTER_FILE = 72,  // "chapterFile"
  DB_PROP_CHAPTER_NUMBER = 73,  // "chapterNumber"
  DB_PROP_CHAPTER_OFFSET = 74,  // "chapterOffset"
  DB_PROP_CHAPTER_DURATION = 75,  // "chapterDuration"
  DB_PROP_QH_EXTENSION = 76,  // "qh:extension"
  DB_PROP_TIMESEEK_INFO = 77,  // "timeseekInfo"
  DB_PROP_BITRATE_CONSTANT = 78,  // "bitrateConstant"
  DB_PROP_PROTECTION = 79,  // "protection"
  DB_PROP_IFO = 80,  // "ifo"
  DB_PROP_IFOIMPORT_URI = 81,  // "ifoimportUri"
  DB_PROP_THUMBNAIL = 82,  // "thumbnail"
  DB_PROP_THUMBNAIL_RESOLUTION = 83,  // "thumbnailResolution"
  DB_PROP_MIME_TYPE = 84,  // "mimeType"
  DB_PROP_RES_ONLINE = 85,  // "resOnline"
  DB_PROP_NOW_PLAYING_INFO_URL = 86,  // "nowPlayingInfoUrl"
  DB_PROP_QH_ONLINE_MAX_LISTENERS = 90,  // "qh:onlineMaxListeners"
  DB_PROP_QH_ONLINE_CHANNEL = 91,  // "qh:onlineChannel"
  DB_PROP_QH_ONLINE_AD_FREQUENCY = 92,  // "qh:onlineAdFrequency"
  DB_PROP_QH_ONLINE_STREAM = 93,  // "qh:online_stream"
  DB_PROP_QH_SUPPORTS_UPLOAD = 94,  // "qh:supportsUpload"
  DB_PROP_QH_CURRENT_SONG_TITLE = 95,  // "qh:current_song_title"
  DB_PROP_QH_CURRENT_SONG_DURATION = 96,  // "qh:current_song_duration"
  DB_PROP_QH_CURRENT_SONG_ALBUM_ART_URI = 97,  // "qh:current_song_albumArtURI"
  DB_PROP_QH_CURRENT_SONG_ARTIST = 98,  // "qh:current_song_artist"
  DB_PROP_QH_CURRENT_SONG_ALBUM = 99,  // "qh:current_song_album"
  DB_PROP_QH_CURRENT_SONG_PLAYTIME = 100,  // "qh:current_song_playtime"
  DB_PROP_QH_SUP_TARGET_ALBUM = 101,  // "qh:supTargetAlbum"
  DB_PROP_QH_ALBUM_LIST = 102,  // "qh:albumList"
  DB_PROP_QH_SUPPORTS_USER_SUB = 103,  // "qh:supportsUserSub"
  DB_PROP_QH_SUBSCRIBED_USERS = 104,  // "qh:subscribedUsers"
  DB_PROP_QH_SUPPORTS_TAG_SUB = 105,  // "qh:supportsTagSub"
  DB_PROP_QH_SUBSCRIBED_TAGS = 106,  // "qh:subscribedTags"
  DB_PROP_QH_ONLINE_SOURCE = 107,  // "qh:online_source"
  DB_PROP_QH_METADATA_URL = 108,  // "qh:metadataUrl"
  DB_PROP_QH_SKYLOOM_ID = 109,  // "qh:skyloomId"
  DB_PROP_QH_ONLINE_SERVICE_TARGET_SERVICE = 110,  // "qh:onlineServiceTargetService"
  DB_PROP_QH_ONLINE_SERVICE_ACCESS_RIGHTS = 111,  // "qh:onlineServiceAccessRights"
  DB_PROP_QH_ONLINE_SERVICE_AD_URL = 112,  // "qh:onlineServiceAdUrl"
  DB_PROP_QH_CURRENT_SONG_BEGIN_DATE = 114,  // "qh:current_song_beginDate"
  DB_PROP_QH_ONLINE_SERVICE_ACCESS_COUNT = 115,  // "qh:onlineServiceAccessCount"
  DB_PROP_QH_REPLACED_BY_AD = 116,  // "qh:replaced_by_ad"
  DB_PROP_QH_ONLINE_SERVICE_USER_UPDATE_URL = 117,  // "qh:onlineServiceUserUpdateUrl"
  DB_PROP_QH_ONLINE_SERVICE_TAG_UPDATE_URL = 118,  // "qh:onlineServiceTagUpdateUrl"
  DB_PROP_QH_WEB_LINK = 119,  // "qh:web_link"
  DB_PROP_QH_CONTENT_INFO_FILE = 127,  // "qh:content_info_file"
  DB_PROP_QH_ONLINE_SERVICE_ID = 128,  // "qh:onlineServiceId"
  DB_PROP_QH_ONLINE_SERVICE_TITLE = 129,  // "qh:onlineServiceTitle"
  DB_PROP_QH_ONLINE_SERVICE_NAME = 130,  // "qh:onlineServiceName"
  DB_PROP_QH_ONLINE_FEED_DATA = 131,  // "qh:onlineFeedData"
  DB_PROP_QH_ONLINE_ITEM = 132,  // "qh:online_item"
  DB_PROP_QH_CONTENT_INFO_URL = 133,  // "qh:content_info_url"
  DB_PROP_QH_ONLINE_SERVICE_USER_NAME = 134,  // "qh:onlineServiceUserName"
  DB_PROP_QH_ONLINE_SERVICE_PASSWORD = 135,  // "qh:onlineServicePassword"
  DB_PROP_QH_ONLINE_SERVICE_SESSION_KEY = 136,  // "qh:onlineServiceSessionKey"
  DB_PROP_QH_ONLINE_SERVICE_USER_ID = 137,  // "qh:onlineServiceUserId"
  DB_PROP_QH_ONLINE_SERVICE_BASE_URL = 138,  // "qh:onlineServiceBaseUrl"
  DB_PROP_QH_ONLINE_SERVICE_COMMENT = 139,  // "qh:onlineServiceComment"
  DB_PROP_QH_CUSTOM = 154,  // "qh:custom"
  DB_PROP_QH_HDRL_RATING = 158,  // "qh:hdrl_rating"
  DB_PROP_QH_PLAYLIST_ROOT = 180,  // "qh:playlistRoot"
  DB_PROP_QH_SMARTPLAYLIST = 181,  // "qh:smartplaylist"
  DB_PROP_QH_CAPTUREDATE = 190,  // "qh:capturedate"
  DB_PROP_QH_LOCATION = 192,  // "qh:location"
  DB_PROP_QH_TRANSCODING_PRIORITY = 197,  // "qh:transcoding_priority"
  DB_PROP_QH_TRANSCODING_STATUS = 198,  // "qh:transcoding_status"
  DB_PROP_QH_RESELEM_ID = 200,  // "qh:reselem_id"
  DB_PROP_QH_SEEK_ID = 201,  // "qh:seek_id"
  DB_PROP_QH_AGGREGATION_SOURCE = 206,  // "qh:aggregationSource"
  DB_PROP_QH_WAV_HEADER_SIZE = 207,  // "qh:wav_header_size"
  DB_PROP_QH_DTCP_UPLOADINFO = 208,  // "qh:dtcp_uploadinfo"
  DB_PROP_UPNP_RADIO_BAND = 210,  // "upnp:radioBand"
  // No table row: carries the Item row's externally-inserted flag.
  DB_PROP_EXTERNALLY_INSERTED = 202,
};

// One row of the property table.
struct db_property_info {
  int16_t id;
  int16_t sortable;
  int16_t updateable;
  int16_t reserved;  // always 0
  const char *name;  // UPnP name
  int16_t encryptable;
  char enum_separator;  // 0 when the value is a single entry
  int16_t type;         // DB_TYPE
  const char *default_value;  // null when none
};

// One property node. The object is the list itself: the empty object is
// null and the newest node is the head.
struct db_object {
  db_property_id id;
  int32_t is_static;  // 1: the object does not own value and never frees it
  char *value;        // NUL-terminated UTF-8, never null
  db_object *next;
};

// Rows of the property table before its all-zero terminating row.
constexpr size_t DB_PROPERTY_TABLE_ROWS = 137;

// Longest value the text form can carry: its length field has three
// hexadecimal digits.
constexpr size_t DB_OBJECT_MAX_SERIALIZED_VALUE = 0xFFF;

// The property table in its fixed row order (name lookups take the first
// matching row), ended by an all-zero row.
extern const db_property_info g_prop_upnp_table[DB_PROPERTY_TABLE_ROWS + 1];

// The value that marks a property as deleted in an object.
extern const char g_strDeletedMarker[];

// Class and source texts that callers put into objects as static values.
extern const char g_strClassContainer[];
extern const char g_strClassStorageFolder[];
extern const char g_strClassTrack[];
extern const char g_strClassPhoto[];
extern const char g_strClassMovie[];
// A feed's data object: its settings, kept in the catalogue and never shown.
extern const char g_strClassFeedData[];  // "object.item.feedDataItem"
extern const char g_strSourceDisk[];
extern const char g_strSourceHttp[];

// ---- Program set-up ----

// Switches the getter's class fallbacks on (the default, the media server)
// or off (the transcoding service and the feed plugin, where an absent
// property is always absent). Call before the first object is read.
void db_object_use_class_fallbacks(int enabled) noexcept;

// ---- Changes (each returns the new head; callers go on with it) ----
//
// A value handed in with is_static 0 is a text of the accounting allocator
// that the object takes over: it is freed when the node goes, or at once
// when the value is not attached. With is_static 1 the object only points
// at it, so it must outlive the object.

// Prepends a node. A null value changes nothing; an empty value and a
// "dc:date" shorter than 10 characters are not added; "qh:rating" is
// clamped to 0..5.
[[nodiscard]] db_object *db_object_add_prop(db_object *object, int id, const char *value, int is_static) noexcept;

// Gives the first node of id the value (its old owned value is freed), or
// prepends one as db_object_add_prop does. Replacing keeps an empty value
// or a short date. "qh:rating" is clamped.
[[nodiscard]] db_object *db_object_set_prop(db_object *object, int id, const char *value, int is_static) noexcept;

// Sets the property to the decimal text of number, as db_object_set_prop.
[[nodiscard]] db_object *db_object_set_numprop(db_object *object, int id, int32_t number) noexcept;

// Unlinks and frees the first node of id; unchanged when absent.
[[nodiscard]] db_object *db_object_remove_prop(db_object *object, int id) noexcept;

// Marks the property deleted: the first node of id gets the marker, or a
// marker node is prepended.
[[nodiscard]] db_object *db_object_remove_prop_marked(db_object *object, int id) noexcept;

// Returns a new object with owned copies of every value, in the reverse
// order of the source (the add rules apply); null for null or no memory.
[[nodiscard]] db_object *db_object_copy(const db_object *object) noexcept;

// Frees every node and every owned value; null is ignored.
void db_object_release(db_object *object) noexcept;

// ---- Queries ----

// Returns the value of the first node of id (the object's; do not free),
// null when absent or marked deleted. "qh:addedLast60" and "qh:highrated"
// are derived; absent properties of media items fall back by class (a
// constant text). db_object_get_prop_marked behaves the same.
const char *db_object_get_prop(const db_object *object, int id) noexcept;
const char *db_object_get_prop_marked(const db_object *object, int id) noexcept;

// Returns 1 when a node of id holds a value other than the marker, else 0;
// derived properties and fallbacks do not count.
int db_object_prop_exists(const db_object *object, int id) noexcept;

// Returns the getter's value read as a decimal number (leading digits), or
// default_value when the getter yields none or an empty text.
int32_t db_object_get_numprop(const db_object *object, int id, int32_t default_value) noexcept;

// Class tests on "upnp:class"; 0 for null, absent or marked classes.
int db_object_is_container(const db_object *object) noexcept;  // ".container"
int is_music_item(const db_object *object) noexcept;           // "audio"
int is_picture_item(const db_object *object) noexcept;         // "image"
int is_video_item(const db_object *object) noexcept;           // "video"
int is_online_item(const db_object *object) noexcept;          // "online"

// The class an item is shown and placed under: cls with its first ".online"
// taken out, so an online photo ("object.item.imageItem.online.photo") is
// a photo to clients and to the views; other classes come back unchanged,
// null gives "".
std::string db_object_shown_class(const char *cls);

// ---- Text form ----
//
// ">>>>\n", then per property in list order the id as 2 and the value
// length as 3 upper-case hexadecimal digits, the value and "\n". Empty and
// marked values are not written. A value longer than the length field can
// say is cut at the last whole UTF-8 character that fits.

// Returns a new string with the text form (free it with upnp_string_free),
// null for the null object or no memory.
[[nodiscard]] upnp_string *db_object_serialize(const db_object *object) noexcept;

// Writes the text form to an open file; nothing without file or object.
// Returns 0, or 14 when the text could not be made or written.
int db_object_save(const db_object *object, upnp_file *file) noexcept;

// Returns a new object read from the text form (a leading marker line is
// skipped; properties come out in the reverse order of the text), or null
// for null data or length 0. Reading stops, keeping what was read, at a
// record that runs past the end of the data or when memory runs out.
[[nodiscard]] db_object *upnp_database_object_create_from_data(const char *data, size_t length) noexcept;

// As upnp_database_object_create_from_data, keeping only the records of the
// count ids given: the object is the whole one with every other property
// left out.
[[nodiscard]] db_object *upnp_database_object_create_from_data_only(const char *data, size_t length, const int *ids,
                                                                   size_t count) noexcept;

// ---- Property table lookups ----

// The DB_TYPE of id; DB_TYPE_STRING for an id without a row.
int16_t db_property_type(int id) noexcept;

// The default text of id (constant), or null.
const char *db_property_default_value(int id) noexcept;

// The UPnP name of id (constant), or null.
const char *db_property_to_upnp_string(int id) noexcept;

// The enum separator of id, 0 for none.
char db_object_property_get_enum_separator(int id) noexcept;

// 1 for properties that the keystore and online-service client encipher.
int db_object_property_supports_encryption(int id) noexcept;

// The id of the first row named name, else of the first row whose name is
// a prefix of name ("res@size" gives "res"); 0 for none or null.
int db_upnp_string_to_property(const char *name) noexcept;

// The id of the first row named name when that row is updateable; 0 when
// it is not or no row has the name.
int db_object_get_updateable_prop(const char *name) noexcept;

// Returns a new text (accounting allocator; the caller frees it) with the
// names of the sortable rows in table order joined by ","; null without
// memory.
[[nodiscard]] char *db_get_sortable_properties() noexcept;

// The class text (constant) of an object type number of the persistent
// container ids, or null for an unknown number.
const char *db_objecttype_to_class(int type) noexcept;
