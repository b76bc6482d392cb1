/*
 * Builds each feed's import file under a temporary name, moves it into the output directory, and
 * keeps the run's import log and summary in memory until they are asked for. For one feed the
 * calls run create_temp_outfile, write_feed_header, store_object_meta_data for its items, then,
 * once the caller has closed the file, rename_temp_outfile. The two writers note a failed write in
 * g_import_write_failed, which the next create_temp_outfile clears, so the caller must ask
 * skyloom_import_file_failed before then; the rename itself does not look at it. The log needs
 * skyloom_import_log_begin before any append, and write_import_log before skyloom_import_release.
 */
#include "skyloom_import.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "db_object.h"
#include "upnp_charset.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_util.h"

const char g_strServiceName[] = "skyloom-integration-service";

int32_t g_DebugMode = 0;

namespace {

using text_ptr = std::unique_ptr<char, upnp_mem_deleter>;

const char k_separator = '/';
const char k_summary_rule[] = "========================================================\n";

// The run's import log and summary; only the main thread touches them.
std::string g_ImportLog;
std::string g_ImportSummary;
// Whether a write to the import file made last failed (the plugin writes
// one import file at a time, on its one thread).
bool g_import_write_failed = false;

// Frees every text field of a record in one place, so that a field added to
// the struct is freed once it is listed here. Most records leave most
// fields empty, and the allocator reports every release of nothing on
// standard error: only filled fields are released.
template <typename Record, size_t N>
void free_fields(Record *record, char *Record::*const (&fields)[N]) {
  // The fields keep their old pointers after the release, so the record must be freed straight
  // afterwards, as both callers do.
  for (char *Record::*field : fields)
    if (record->*field) upnp_free_impl(record->*field);
}

// Lists the text members of feed_params; the integers need no release. A text member missing here
// leaks with its record. The order does not matter.
char *feed_params::*const k_feed_texts[] = {
    &feed_params::title,
    &feed_params::media_service_name,
    &feed_params::item_type_name,
    &feed_params::url,
    &feed_params::feed_id,
    &feed_params::supports_upload,
    &feed_params::target_album_list,
    &feed_params::search_users,
    &feed_params::search_users_update_url,
    &feed_params::search_tags,
    &feed_params::search_tags_update_url,
    &feed_params::advertisement_url,
    &feed_params::upload_supported_access_rights,
    &feed_params::error_text,
};

// photo_size and relationship are listed although no item line uses them: the record owns them all
// the same.
char *feed_metadata::*const k_metadata_texts[] = {
    &feed_metadata::title,        &feed_metadata::author,          &feed_metadata::date,
    &feed_metadata::description,  &feed_metadata::keywords,        &feed_metadata::stream_url,
    &feed_metadata::resolution,   &feed_metadata::album,           &feed_metadata::thumbnail_url,
    &feed_metadata::thumbnail_resolution, &feed_metadata::mime_type, &feed_metadata::dlna_profile,
    &feed_metadata::rating,       &feed_metadata::genre,           &feed_metadata::bitrate,
    &feed_metadata::duration,     &feed_metadata::track_number,    &feed_metadata::artist,
    &feed_metadata::service_item_id, &feed_metadata::web_link,     &feed_metadata::clip_title,
    &feed_metadata::upnp_class,   &feed_metadata::metadata_url,    &feed_metadata::photo_size,
    &feed_metadata::relationship,
};

// "<dir>/[temp/]<service>.<type>-<n>.import.online" for the first free n,
// or an empty text.
std::string free_import_name(const std::string &folder, const char *type) {
  // With -1 and -2 present in the folder the result ends in -3. Nothing is created here, the name
  // is only looked up.
  for (int32_t n = 1; n <= SKYLOOM_IMPORT_NAME_TRIES; ++n) {
    char path[2048];
    snprintf(path, sizeof path, "%s%c%s.%s-%d.import.online", folder.c_str(), k_separator, g_strServiceName, type,
             static_cast<int>(n));
    if (!upnp_file_exists(path)) return path;
  }
  // Callers take the empty text to mean that all numbers are taken.
  return "";
}

// The output directory as UTF-8 text.
std::string utf8_dir(const char *output_dir) {
  char *converted = upnp_strdup_to_utf8(output_dir);
  // When the conversion gives nothing, the directory is used as it was passed in.
  std::string dir = converted ? converted : output_dir;
  if (converted) upnp_free_impl(converted);
  return dir;
}

// Gives log lines and the import log an id to print even without a feed or with a feed that has
// none.
const char *feed_id_of(const feed_params *feed) { return feed && feed->feed_id ? feed->feed_id : "unknown"; }

int write_text(upnp_file *file, const std::string &text) {
  int32_t written = upnp_file_write(file, text.data(), static_cast<int32_t>(text.size()));
  // Success needs the full count: 100 of 120 bytes written is a failure too, because the file then
  // ends in the middle of a record. A negative result is ruled out before the cast to size_t.
  if (written >= 0 && static_cast<size_t>(written) == text.size()) return 0;
  g_import_write_failed = true;
  return 14;
}

// Forces the closed file at path to the disk before it is renamed into
// place, so that a power cut never leaves the media server an import file
// under its final name with part of its content.
bool sync_file(const char *path) {
  upnp_file *file = upnp_file_open_read(path);
  if (!file) return false;
  // The result is kept until after the close, so the handle is released whether or not the flush
  // worked.
  bool synced = upnp_file_flush(file) == 0;
  upnp_file_close(file);
  return synced;
}

// Adds value cut to what the reader takes; null and empty values add
// nothing.
db_object *add_cut(db_object *object, int id, const char *value) {
  // Returns the object to go on with, unchanged when nothing was added, so the caller must always
  // take over the result.
  if (!value || !*value) return object;
  char *copy = upnp_strndup_impl(value, skyloom_utf8_cut_length(value, SKYLOOM_ITEM_VALUE_MAX));
  // If the copy cannot be made, this one property is left out and the item goes on without it. The
  // copy is not freed here once it has been passed on.
  return copy ? db_object_add_prop(object, id, copy, 0) : object;
}

}  // namespace

// ---- log lines ----

std::string skyloom_log_text(const char *text) {
  if (!text) return "NULL";
  // Sized for the worst case, every byte growing by the full factor, plus one for the terminator;
  // the resize below then trims it to the length really used. The extra byte also keeps the buffer
  // from being empty for an empty text.
  std::string out(strlen(text) * UPNP_LOG_ESCAPE_GROWTH + 1, '\0');
  out.resize(upnp_log_escape(text, &out[0], out.size()));
  return out;
}

// ---- records ----

void skyloom_set_text(char **field, const char *value) noexcept {
  // The copy is made before the old text is freed, so value may be *field itself or point into it.
  // When memory runs out the field ends up null and the old text is gone.
  char *copy = value ? upnp_strdup_impl(value) : nullptr;
  if (*field) upnp_free_impl(*field);
  *field = copy;
}

feed_params *skyloom_new_feed_params() noexcept {
  // Zeroing matters: skyloom_set_text and free_fields both read the text pointers, and take null
  // for an empty field.
  return static_cast<feed_params *>(upnp_calloc_impl(1, sizeof(feed_params)));
}

feed_metadata *skyloom_new_metadata() noexcept {
  return static_cast<feed_metadata *>(upnp_calloc_impl(1, sizeof(feed_metadata)));
}

void upnp_free_feed_params(feed_params *feed) noexcept {
  if (!feed) return;
  // The texts go first, since the pointers to them live in the record.
  free_fields(feed, k_feed_texts);
  upnp_free_impl(feed);
}

void upnp_free_metadata(feed_metadata *metadata) noexcept {
  if (!metadata) return;
  free_fields(metadata, k_metadata_texts);
  upnp_free_impl(metadata);
}

// ---- file names ----

char *skyloom_safe_file_name(const char *name) noexcept {
  // "." and ".." name directories, not files, so they are refused instead of converted.
  if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return nullptr;
  char *copy = upnp_strdup_impl(name);
  if (!copy) return nullptr;
  // Works in place on the copy, so the caller's text stays as it is. The unsigned cast in the loop
  // below keeps UTF-8 bytes from 0x80 up, which are negative in a signed char, from being taken
  // for control characters.
  upnp_util_convert_string_to_filename(copy, strlen(copy));
  // Control characters have no place in a file name either.
  for (char *p = copy; *p; ++p)
    if (static_cast<unsigned char>(*p) < ' ') *p = '#';
  return copy;
}

size_t skyloom_utf8_cut_length(const char *text, size_t max) noexcept {
  // text must not be null; add_cut and write_feed_header see to that before they call.
  size_t length = strlen(text);
  if (length <= max) return length;
  // text[cut] is the first byte left out. For the bytes 61 C3 A9 and max 2 that is A9, a
  // continuation byte, so cut steps back to 1, where C3 starts a character, and only 61 is kept.
  // If a whole character starts at text[max], cut stays at max.
  size_t cut = max;
  // Step back over continuation bytes to the start of the character that
  // the cut would split, when it is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// ---- import files ----

upnp_file *create_temp_outfile(const char *output_dir, const feed_params *feed, char **path) noexcept {
  *path = nullptr;
  // Cleared before the arguments are checked, so a failure of the previous file does not linger
  // even when this call makes none.
  g_import_write_failed = false;
  if (!output_dir || !feed) return nullptr;
  text_ptr type(skyloom_safe_file_name(feed->item_type_name));
  std::string temp = utf8_dir(output_dir) + k_separator + "temp";
  // The search runs before the folder is made. In a missing folder no name is taken, so number 1
  // is found. An unusable type name leaves name empty and ends in the shared error branch below.
  std::string name = type ? free_import_name(temp, type.get()) : "";
  if (!name.empty()) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s: Using %s to store the metadata.", g_strServiceName,
             skyloom_log_text(feed_id_of(feed)).c_str(), skyloom_log_text(name.c_str()).c_str());
  }
  // The result is not looked at: if the folder could not be made, opening the file fails and is
  // reported there.
  upnp_file_ensure_path_exists(temp.c_str());
  upnp_file *file = name.empty() ? nullptr : upnp_file_open_write(name.c_str());
  if (!file) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s: can not create tempfile %s", g_strServiceName,
             skyloom_log_text(feed_id_of(feed)).c_str(), skyloom_log_text(name.c_str()).c_str());
    return nullptr;
  }
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s: created tempfile %s", g_strServiceName,
           skyloom_log_text(feed_id_of(feed)).c_str(), skyloom_log_text(name.c_str()).c_str());
  *path = upnp_strdup_impl(name.c_str());
  // Without its path the caller could neither rename nor delete the file, so it is removed here.
  // It is closed first because some platforms refuse to delete an open file.
  if (!*path) {
    upnp_file_close(file);
    upnp_file_delete(name.c_str());
    return nullptr;
  }
  // The caller now owns both the open file and the text in *path.
  return file;
}

int rename_temp_outfile(const char *output_dir, const feed_params *feed, const char *temp_path) noexcept {
  if (!output_dir || !feed || !temp_path) return 14;
  // Stays 14 until the rename has succeeded, so every other way through the function reports
  // failure.
  int rc = 14;
  upnp_file_info info;
  text_ptr type(skyloom_safe_file_name(feed->item_type_name));
  // The caller must have closed the file, so that the size read here is final. An empty file is
  // not moved.
  if (type && upnp_file_stat(temp_path, &info) == 0 && info.size > 0) {
    // The number is chosen afresh in the output directory: a temporary file ending in -1 becomes
    // -4 when 1 to 3 are still there.
    std::string name = free_import_name(utf8_dir(output_dir), type.get());
    if (!name.empty()) {
      UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s: Using %s to store the metadata.", g_strServiceName,
               skyloom_log_text(feed_id_of(feed)).c_str(), skyloom_log_text(name.c_str()).c_str());
      UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s: renaming tempfile to importfile %s -> %s",
               g_strServiceName, skyloom_log_text(feed_id_of(feed)).c_str(), skyloom_log_text(temp_path).c_str(),
               skyloom_log_text(name.c_str()).c_str());
      // This must come before the rename: once the final name exists, the media server may read
      // the file.
      if (!sync_file(temp_path)) {
        UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s: tempfile %s could not be written to disk",
                 g_strServiceName, skyloom_log_text(feed_id_of(feed)).c_str(), skyloom_log_text(temp_path).c_str());
      } else {
        // Whether rename replaces an existing file depends on the platform, so the target is
        // cleared first. Normally nothing is there, as the name was just found free.
        upnp_file_delete(name.c_str());
        if (rename(temp_path, name.c_str()) == 0) rc = 0;
      }
    }
  }
  // Reached after success and failure alike. After a successful rename nothing is left under this
  // name.
  upnp_file_delete(temp_path);
  return rc;
}

int write_feed_header(const feed_params *feed, upnp_file *file) noexcept {
  if (!feed || !file) return 14;
  const feed_params &f = *feed;
  // The presence of the text counts, not its content: even "0" switches the upload lines on.
  bool upload = f.supports_upload != nullptr;
  bool advertised = f.advertisement_frequency > 0;
  // Must live as long as the table below, which holds a pointer to it. The longest int32_t,
  // -2147483648, takes 11 characters and a terminator.
  char frequency[16];
  snprintf(frequency, sizeof frequency, "%d", static_cast<int>(f.advertisement_frequency));
  struct line {
    int id;
    const char *value;
    // Kept apart from value because a wanted line may have a null value and is still written.
    bool wanted;
  };
  // The order here is the order in the file. Target album lines need both upload and
  // supports_target_album, and the album list also needs a text of its own.
  const line lines[] = {
      {140, g_strServiceName, true},
      {DB_PROP_QH_ONLINE_SERVICE_NAME, f.media_service_name, f.media_service_name != nullptr},
      {DB_PROP_QH_ONLINE_SERVICE_ID, f.feed_id, true},
      {DB_PROP_QH_SUPPORTS_UPLOAD, f.supports_upload, upload},
      {DB_PROP_QH_SUP_TARGET_ALBUM, "1", upload && f.supports_target_album},
      {DB_PROP_QH_ALBUM_LIST, f.target_album_list, upload && f.supports_target_album && f.target_album_list},
      {124, "1", upload && f.upload_supports_tags},
      {125, "1", upload && f.upload_access_rights},
      {126, f.upload_supported_access_rights, upload && f.upload_access_rights},
      {DB_PROP_QH_SUPPORTS_USER_SUB, "1", f.user_subscription != 0},
      {DB_PROP_QH_SUBSCRIBED_USERS, f.search_users, f.user_subscription != 0},
      {DB_PROP_QH_ONLINE_SERVICE_USER_UPDATE_URL, f.search_users_update_url, f.user_subscription != 0},
      {DB_PROP_QH_SUPPORTS_TAG_SUB, "1", f.tag_subscription != 0},
      {DB_PROP_QH_SUBSCRIBED_TAGS, f.search_tags, f.tag_subscription != 0},
      {DB_PROP_QH_ONLINE_SERVICE_TAG_UPDATE_URL, f.search_tags_update_url, f.tag_subscription != 0},
      {DB_PROP_QH_ONLINE_AD_FREQUENCY, frequency, advertised},
      {DB_PROP_QH_ONLINE_SERVICE_AD_URL, f.advertisement_url, advertised && f.advertisement_url},
  };
  std::string header;
  for (const line &l : lines) {
    if (!l.wanted) continue;
    // A user subscription without search_users still gets its line, with length 000 and no text.
    const char *value = l.value ? l.value : "";
    size_t length = skyloom_utf8_cut_length(value, SKYLOOM_HEADER_VALUE_MAX);
    char field[8];
    // Two hex digits for the id, three for the byte length. The service name has 27 bytes and id
    // 140, so its line starts 8C01B. The longest value allowed, 1019 bytes, gives 3FB and still
    // fits three digits; an id above 255 would widen the field and shift what follows.
    snprintf(field, sizeof field, "%02X%03X", static_cast<unsigned>(l.id), static_cast<unsigned>(length));
    header += field;
    header.append(value, length);
    header += '\n';
  }
  // The whole header goes out in one write, so a single check covers all its lines.
  return write_text(file, header);
}

int store_object_meta_data(const feed_metadata *metadata, const feed_params *feed, upnp_file *file) noexcept {
  if (!feed) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:unknown: Not storing item, no feed info available.\n",
             g_strServiceName);
    // Returning -1 leaves g_import_write_failed alone, here and below: nothing was written, so the
    // file is still whole.
    return -1;
  }
  if (!metadata) {
    UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_ERROR, "[Error] - LOG_PLUGIN:%s:%s: Error no object data available.\n",
             g_strServiceName, skyloom_log_text(feed_id_of(feed)).c_str());
    return -1;
  }
  const feed_metadata &m = *metadata;
  UPNP_LOG(LOG_PLUGIN, LOG_LEVEL_INFO, "LOG_PLUGIN:%s:%s:\n Adding object:\ntitle: %s\nmime-type: %s\nurl: %s\n",
           g_strServiceName, skyloom_log_text(feed_id_of(feed)).c_str(), skyloom_log_text(m.title).c_str(),
           skyloom_log_text(m.mime_type).c_str(), skyloom_log_text(m.stream_url).c_str());
  // Added in this order; the writer puts them out the other way round.
  const struct {
    int id;
    const char *value;
  } properties[] = {
      {DB_PROP_DC_TITLE, m.title},
      {DB_PROP_UPNP_AUTHOR, m.author},
      {DB_PROP_DC_DATE, m.date},
      {DB_PROP_DC_DESCRIPTION, m.description},
      {DB_PROP_QH_AV_KEYWORDS, m.keywords},
      {DB_PROP_RES_ONLINE, m.stream_url},
      {DB_PROP_RESOLUTION, m.resolution},
      {DB_PROP_UPNP_ALBUM, m.album},
      {DB_PROP_THUMBNAIL, m.thumbnail_url},
      {DB_PROP_THUMBNAIL_RESOLUTION, m.thumbnail_resolution},
      {DB_PROP_MIME_TYPE, m.mime_type},
      {DB_PROP_DLNA_PN, m.dlna_profile},
      {DB_PROP_QH_RATING, m.rating},
      {DB_PROP_UPNP_GENRE, m.genre},
      {DB_PROP_BITRATE, m.bitrate},
      {DB_PROP_DURATION, m.duration},
      {DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER, m.track_number},
      {DB_PROP_UPNP_ARTIST, m.artist},
      {DB_PROP_UPNP_ALBUM_ARTIST, m.artist},
      {DB_PROP_DC_CREATOR, m.artist},
      {DB_PROP_QH_ONLINE_STREAM, m.stream == 1 ? "1" : nullptr},
      {DB_PROP_QH_SKYLOOM_ID, m.service_item_id},
      {DB_PROP_QH_WEB_LINK, m.web_link},
      {120, m.clip_title},
      {DB_PROP_UPNP_CLASS, m.upnp_class},
      {DB_PROP_QH_METADATA_URL, m.metadata_url},
      {DB_PROP_QH_ONLINE_SERVICE_ID, feed->feed_id},
      {DB_PROP_QH_ONLINE_SERVICE_TITLE, feed->title},
      {DB_PROP_QH_ONLINE_SERVICE_NAME, feed->media_service_name},
      {DB_PROP_PROTOCOL, "h"},
  };
  db_object *object = nullptr;
  // The object starts as null and each call returns the one to continue with. Null and empty
  // fields drop out here. The artist is added under three ids, each with its own copy, and stream
  // adds a line only when it is exactly 1.
  for (const auto &p : properties) object = add_cut(object, p.id, p.value);
  int rc = db_object_save(object, file);
  // Released whether or not the save worked; rc already holds the outcome.
  db_object_release(object);
  if (rc != 0) g_import_write_failed = true;
  return rc == 0 ? 0 : 14;
}

bool skyloom_import_file_failed() noexcept { return g_import_write_failed; }

// ---- import log and summary ----

void skyloom_import_log_begin(uint32_t start_time) noexcept {
  // Large enough: the fixed words, the 27-byte service name and at most 20 digits come to 62
  // characters.
  char head[128];
  snprintf(head, sizeof head, "source:%s\nstart:%lu\n", g_strServiceName, static_cast<unsigned long>(start_time));
  g_ImportLog = head;
  g_ImportSummary.clear();
}

void append_to_import_log(const feed_params *feed, int imported) noexcept {
  // Any nonzero value counts as imported.
  g_ImportLog += imported ? '+' : '-';
  g_ImportLog += feed_id_of(feed);
  g_ImportLog += '\n';
}

void append_to_import_summary(const feed_params *feed) noexcept {
  if (!feed) return;
  const feed_params &f = *feed;
  // Holds only fixed words and six integers of at most 11 characters each. The service's texts
  // have no such bound and are added to the std::string directly.
  char counts[512];
  snprintf(counts, sizeof counts,
           "   items: received = %d, imported = %d\n   pagination active = %d (maxItems=%d, pageSize=%d)\n"
           "   pages requested = %d\n",
           static_cast<int>(f.received), static_cast<int>(f.imported), static_cast<int>(f.paging_active),
           static_cast<int>(f.item_limit), static_cast<int>(f.page_size), static_cast<int>(f.pages_requested));
  g_ImportSummary += k_summary_rule;
  // The summary goes to the plugin's log as it is: its texts from the
  // service are escaped here, as in every line of that log.
  g_ImportSummary += "finished importing feed id = " + skyloom_log_text(f.feed_id) +
                     ", title = " + skyloom_log_text(f.title) +
                     "\n   service name = " + skyloom_log_text(f.media_service_name) +
                     "\n   feed type: " + skyloom_log_text(f.item_type_name) + "\n";
  g_ImportSummary += counts;
  g_ImportSummary += "   feed url = " + skyloom_log_text(f.url) + "\n";
  // The error block depends on the flag, not on the text: an error without a text shows as NULL.
  if (f.error) {
    g_ImportSummary += "   errors occured when fetching the feed:\n   --------------------------------------\n";
    g_ImportSummary += skyloom_log_text(f.error_text);
    g_ImportSummary += "   --------------------------------------\n";
  }
  g_ImportSummary += k_summary_rule;
}


// The pointer holds only until the summary is next appended to, cleared or released, so the caller
// must use or copy it before that.
const char *skyloom_import_summary_text() noexcept { return g_ImportSummary.c_str(); }

void skyloom_import_summary_clear() noexcept { g_ImportSummary.clear(); }

int write_import_log(const char *output_dir) noexcept {
  // An empty log means that no run was begun or that its texts were already released; an existing
  // log file is then left alone.
  if (!output_dir || g_ImportLog.empty()) return 14;
  char path[2048];
  snprintf(path, sizeof path, "%s%c%s.import.log", output_dir, k_separator, g_strServiceName);
  // Written through a new file renamed into place: the media server never
  // reads half a log.
  return upnp_file_replace(path, g_ImportLog.data(), g_ImportLog.size()) == 0 ? 0 : 14;
}

void skyloom_import_release() noexcept {
  // Swapping with a temporary gives the memory back, whereas clear() may keep the buffer. The
  // strings remain usable, and skyloom_import_log_begin can start a new run.
  std::string().swap(g_ImportLog);
  std::string().swap(g_ImportSummary);
}
