#pragma once

// What the feed plugin hands to the media server: per feed an import file
// (a header record of the feed's own properties, then one record per item
// in the object text form) written under "temp" and moved into the output
// directory when complete, and per run an import log naming the feeds
// processed. Also the feed and item records the parsers fill, and the
// run's texts (log, summary) that the program writes at its end.
//
// The plugin is single-threaded: the run state below is only touched by the
// main thread. Texts of the records are on the accounting allocator and
// belong to their record.

#include <cstddef>
#include <cstdint>
#include <string>

struct upnp_file;
struct upnp_string;

// The service name: the first part of every import file name, the import
// log's name and its "source:" line.
extern const char g_strServiceName[];  // "skyloom-integration-service"

// Most bytes of one value the media server's reader takes: a header line
// of an import file, and a property line of an item record.
constexpr size_t SKYLOOM_HEADER_VALUE_MAX = 1019;
constexpr size_t SKYLOOM_ITEM_VALUE_MAX = 2041;
// Numbers tried for a free import file name.
constexpr int32_t SKYLOOM_IMPORT_NAME_TRIES = 1024;
// Items per page and item limit of a paged feed that names none.
constexpr int32_t SKYLOOM_DEFAULT_PAGE_SIZE = 50;

// The debug level of the run: 0, plus one per -debug. From 1 on error
// items are written and a feed that imported nothing keeps its file (never
// one listed "-" in the import log: a page failed or the file is not
// whole); above 1 requests ask the service for debug output and answers
// are logged.
extern int32_t g_DebugMode;

// One feed of the feed list. Built by parse_feed_node, freed by
// upnp_free_feed_params.
struct feed_params {
  char *title;
  char *media_service_name;
  char *item_type_name;
  char *url;
  char *feed_id;
  char *supports_upload;
  int32_t supports_target_album;
  char *target_album_list;
  int32_t user_subscription;
  char *search_users;
  char *search_users_update_url;
  int32_t tag_subscription;
  char *search_tags;
  char *search_tags_update_url;
  int32_t advertisement_frequency;
  char *advertisement_url;
  int32_t upload_access_rights;
  char *upload_supported_access_rights;
  int32_t upload_supports_tags;
  // Paged fetch.
  int32_t paging_active;
  int32_t page_size;
  int32_t item_limit;
  int32_t items_per_type;
  int32_t start_index;
  int32_t done;
  // Counts over all pages, and of the last page.
  int32_t received;
  int32_t imported;
  int32_t page_received;
  int32_t page_imported;
  int32_t pages_requested;
  // The first unrecoverable error of the feed.
  int32_t error;
  char *error_text;
};

// One item of a page. Built by the parsers, freed by upnp_free_metadata.
struct feed_metadata {
  char *title;
  char *author;
  char *date;
  char *description;
  char *keywords;
  char *stream_url;
  char *resolution;
  char *album;
  char *thumbnail_url;
  char *thumbnail_resolution;
  char *mime_type;
  char *dlna_profile;
  char *rating;
  char *genre;
  char *bitrate;
  char *duration;
  char *track_number;
  char *artist;
  int32_t stream;
  char *service_item_id;
  char *web_link;
  char *clip_title;
  char *upnp_class;
  char *metadata_url;
  // Kept in the record, never written.
  char *photo_size;
  char *relationship;
};

// ---- Log lines ----

// A text from the network (a feed id, title or URL, an answer of the
// service or a text parsed from one) as the plugin's log may carry it:
// escaped by upnp_log_escape, so that it stays inside the line it is
// logged in and can write no line of its own; "NULL" for null.
std::string skyloom_log_text(const char *text);

// ---- Records ----

// Replaces *field with a copy of value (null clears it).
void skyloom_set_text(char **field, const char *value) noexcept;

// A new zeroed record, or null without memory.
[[nodiscard]] feed_params *skyloom_new_feed_params() noexcept;
[[nodiscard]] feed_metadata *skyloom_new_metadata() noexcept;

// Free a record and all its texts; null does nothing.
void upnp_free_feed_params(feed_params *feed) noexcept;
void upnp_free_metadata(feed_metadata *metadata) noexcept;

// ---- File names ----

// Returns a new copy of name fit to be one file name: the characters the
// platform does not allow in names become '#'; null for ".", "..", an
// empty or a null name. The caller frees it.
[[nodiscard]] char *skyloom_safe_file_name(const char *name) noexcept;

// Returns the length of the longest prefix of text of at most max bytes
// that ends at a UTF-8 character boundary.
size_t skyloom_utf8_cut_length(const char *text, size_t max) noexcept;

// ---- Import files ----

// Creates "<dir>/temp/<service>.<type>-<n>.import.online" for the first n
// from 1 to 1024 that is free (the folder "temp" is made first) and opens
// it for writing. Returns the file, with its path in *path (free with
// upnp_free_impl), or null when no name is free, the type name is not a
// safe file name or the file cannot be made.
[[nodiscard]] upnp_file *create_temp_outfile(const char *output_dir, const feed_params *feed, char **path) noexcept;

// Moves a closed temporary file to the first free final name
// "<dir>/<service>.<type>-<n>.import.online" when it is not empty, after
// forcing it to the disk; the temporary name is gone afterwards in every
// case. Returns 0 when moved, 14 otherwise.
int rename_temp_outfile(const char *output_dir, const feed_params *feed, const char *temp_path) noexcept;

// Writes the feed's header record: "%02X%03X%s\n" lines of the service
// name and the feed's properties, each value cut to
// SKYLOOM_HEADER_VALUE_MAX bytes. Returns 0, or 14 when writing failed.
int write_feed_header(const feed_params *feed, upnp_file *file) noexcept;

// Writes one item record of metadata and the feed (every value cut to
// SKYLOOM_ITEM_VALUE_MAX bytes). Returns 0, -1 without metadata or feed,
// 14 when writing failed.
int store_object_meta_data(const feed_metadata *metadata, const feed_params *feed, upnp_file *file) noexcept;

// True when a write of the header or of an item to the import file made
// last by create_temp_outfile failed: that file holds only part of what
// was meant for it.
bool skyloom_import_file_failed() noexcept;

// ---- Import log and summary ----

// Starts the run's import log with its "source:" and "start:" lines and
// empties the summary.
void skyloom_import_log_begin(uint32_t start_time) noexcept;

// Appends "+<feed id>" (imported 1) or "-<feed id>" to the import log.
void append_to_import_log(const feed_params *feed, int imported) noexcept;

// Appends the feed's block to the summary.
void append_to_import_summary(const feed_params *feed) noexcept;

// The summary so far (owned here; empty before the first append).
const char *skyloom_import_summary_text() noexcept;

// Empties the summary.
void skyloom_import_summary_clear() noexcept;

// Replaces "<dir>/<service>.import.log" with the import log text. Returns
// 0, or 14 when it cannot be written.
int write_import_log(const char *output_dir) noexcept;

// Frees the log and summary texts.
void skyloom_import_release() noexcept;
