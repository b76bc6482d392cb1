#pragma once

// The item parsers of the feed plugin: one family per item type of a feed
// ("photo", "station", "track", "audioclip", "video"). Each page of a feed
// is an XML tree in the online service's vocabulary; every item element
// becomes a feed_metadata record, its best resource (stream) is chosen and
// its MIME type checked, and the item is written to the feed's import file
// (skyloom_import.h). In debug mode a page without items gives an error
// item that carries the service's error message.
//
// Everything here runs on the plugin's one thread. Trees belong to the
// caller; the records made here are freed here.

#include <cstddef>
#include <cstdint>

struct feed_metadata;
struct feed_params;
struct upnp_file;
struct upnp_xml_node;

// The classes written.
extern const char g_strOnlinePhotoClass[];  // "object.item.imageItem.online.photo"
extern const char g_strOnlineMusicClass[];  // "object.item.audioItem.online.musicTrack"
extern const char g_strOnlineMovieClass[];  // "object.item.videoItem.online.movie"

// Largest side of a photo resource taken as the thumbnail.
constexpr int32_t SKYLOOM_THUMBNAIL_MAX_SIDE = 160;

// A page parser: the number of items written from the page; the feed's
// counts are updated and error items written.
typedef int (*skyloom_page_parser)(feed_params *feed, const upnp_xml_node *tree, upnp_file *file);

// The page parser of an item type name, or null for an unknown one.
skyloom_page_parser skyloom_parser_for_type(const char *item_type_name) noexcept;

// True when tree is a page of a feed of that item type: its root holds the
// type's list element ("photoList", "trackList", ...) and no "error_msg"
// stands anywhere in it. False for an unknown type or a null tree.
bool skyloom_is_feed_page(const char *item_type_name, const upnp_xml_node *tree) noexcept;

// ---- Pages ----

int parse_photo_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept;
int parse_station_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept;
int parse_track_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept;
int parse_clip_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept;
int parse_video_nodes(feed_params *feed, const upnp_xml_node *tree, upnp_file *file) noexcept;

// The audio clip list: items written; the feed's counts are updated.
int parse_clip_list_node(const upnp_xml_node *list, feed_params *feed, upnp_file *file) noexcept;

// ---- Items: 1 when the item was written, else 0 ----

int parse_photo_node(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept;
int parse_station_node(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept;
int parse_track(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept;
int parse_clip(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept;
int parse_video_node(const upnp_xml_node *item, feed_params *feed, upnp_file *file) noexcept;

// ---- Pieces of an item ----

// Takes the photo's picture and thumbnail from the resources of list.
// Returns metadata, or null when a resource has no type (the photo is then
// skipped).
feed_metadata *parse_photo_resource_list(const upnp_xml_node *list, feed_metadata *metadata) noexcept;

// Fills author and relationship from an author element.
void parse_photo_author(const upnp_xml_node *author, feed_metadata *metadata) noexcept;

// New texts (free with upnp_free_impl), or null when the list yields none:
// the album titles joined by line feeds; the genre names joined by ",".
[[nodiscard]] char *parse_photo_set_list(const upnp_xml_node *list) noexcept;
[[nodiscard]] char *parse_station_genre_list(const upnp_xml_node *list) noexcept;
[[nodiscard]] char *parse_video_genre_list(const upnp_xml_node *list) noexcept;

// Takes the thumbnail URL from an image list; 1 when one was taken.
int parse_image_list_node(const upnp_xml_node *list, feed_metadata *metadata) noexcept;

// Chooses the resource of an audio or video item: preferred type first,
// then by MIME type, then by the URL's extension, the media letter ('P',
// 'M', 'V') naming the class. 1 when one was chosen and its fields taken.
int parse_av_resource_node(const feed_params *feed, const upnp_xml_node *list, feed_metadata *metadata,
                           const char *preferred_type, const char *default_mime, char letter) noexcept;

// The text of the first "resourceType" child of a resource, or null.
const char *get_resource_type(const upnp_xml_node *resource) noexcept;

// 1 when the resource's MIME type, or the type of its URL's extension,
// belongs to the letter's media class.
int resource_uses_valid_mime_type(const upnp_xml_node *resource, char letter) noexcept;
int uri_indicates_valid_mime_type(const upnp_xml_node *resource, char letter) noexcept;

// Completes a missing MIME type from the URL's extension or the default,
// and turns a flash type into MP4 with its DLNA profile.
void upnp_check_mime_type(feed_metadata *metadata, const char *default_mime) noexcept;

// Logs message; in debug mode writes an item whose title is the message
// (and the service's error text of tree, when it has one).
void create_error_object(const char *message, const upnp_xml_node *tree, const feed_params *feed,
                         upnp_file *file) noexcept;
