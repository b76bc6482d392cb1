/*
 * Takes a saved multipart form body, makes a catalogue item for the file in it and copies the
 * file's bytes into the upload folder of that item. upload_parse_form walks the body from boundary
 * to boundary and records the form values and the offset and length of the content, without
 * loading the content. upload_build_description turns that form into the XML for CreateObject,
 * whose answer names the new object. webbrowse_http_upload_outcome runs these steps in order, and
 * then copies, rescans and ends the object's session. The body file must stay open until the copy,
 * because the form holds only offsets into it.
 */
#include "upnp_http_upload.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "db_owned.h"
#include "dbx_queue.h"
#include "http_response.h"
#include "kvs_views.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_lookups.h"
#include "upnp_cds_misc.h"
#include "upnp_cds_sessions.h"
#include "upnp_database_locations.h"
#include "upnp_database_scanner.h"
#include "upnp_file_scanner.h"
#include "upnp_fileio.h"
#include "upnp_http_cgi.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_xml.h"

// The order must match the UPLOAD_FIELD_ indexes: take_field uses the position found here as the
// index into form->fields. From the target service on, the names also serve as XML element names
// in the description.
const char *const g_upload_field_names[UPLOAD_FIELD_COUNT] = {
    "xml", "dc:title", "qh:target_service", "qh:service_target_album", "qh:service_access_rights", "qh:service_tags"};

namespace {

struct file_closer {
  void operator()(FILE *file) const {
    if (file) fclose(file);
  }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// A successful seek also clears the end-of-file state that a boundary search leaves behind, so
// reading can resume earlier in the body.
bool seek_to(FILE *file, int64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

// The text between the first '"' after word in header and the next '"';
// empty when there is none.
std::string quoted_after(const std::string &header, const char *word) {
  // For a header with name="a"; filename="b.jpg" the word "name" gives a and "filename" gives
  // b.jpg. The first occurrence of the word decides.
  size_t at = header.find(word);
  if (at == std::string::npos) return "";
  size_t open = header.find('"', at);
  if (open == std::string::npos) return "";
  size_t close = header.find('"', open + 1);
  if (close == std::string::npos) return "";
  return header.substr(open + 1, close - open - 1);
}

// The part header from the file's position: byte by byte while the
// position lies before end, up to and including CR LF CR LF, at most
// UPLOAD_PART_HEADER_MAX bytes. end -1 reads nothing.
std::string read_part_header(FILE *file, int64_t position, int64_t end) {
  // The position is only counted here, not sought: the caller must already have placed the file at
  // it.
  std::string header;
  if (end < 0) return header;
  while (position < end && header.size() < UPLOAD_PART_HEADER_MAX) {
    int c = fgetc(file);
    if (c == EOF) break;
    header += static_cast<char>(c);
    ++position;
    size_t n = header.size();
    if (n >= 4 && header.compare(n - 4, 4, "\r\n\r\n") == 0) break;
  }
  return header;
}

// The file part's name: the last path component of the quoted file name,
// split at its last '.'.
void take_file_name(const std::string &header, upload_form *form) {
  // Both slash kinds end a directory, so C:\pics\a.b.jpg gives the name a.b and the extension jpg.
  // An empty name returns before have_file is set, which leaves the place open for a later file
  // part.
  std::string name = quoted_after(header, "filename");
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.size() > UPLOAD_FILE_NAME_MAX) name.resize(UPLOAD_FILE_NAME_MAX);
  if (name.empty()) return;
  size_t dot = name.rfind('.');
  form->file_name = dot == std::string::npos ? name : name.substr(0, dot);
  form->extension = dot == std::string::npos ? "" : name.substr(dot + 1);
  form->media_class = db_get_filetype_by_extension(form->extension.c_str());
  form->have_file = 1;
}

void take_field(FILE *file, const std::string &header, int64_t start, int64_t length, upload_form *form) {
  std::string name = quoted_after(header, "name");
  if (name.empty()) return;
  // Longer values are cut to UPLOAD_VALUE_MAX; the walk is not disturbed, since the caller seeks
  // to an absolute offset for the next part.
  size_t n = length > static_cast<int64_t>(UPLOAD_VALUE_MAX) ? UPLOAD_VALUE_MAX : static_cast<size_t>(length);
  std::string value(n, '\0');
  if (n > 0 && (!seek_to(file, start) || fread(&value[0], 1, n, file) != n)) value.clear();
  // Ends the value at its first NUL, so that its size agrees with what its C string shows.
  value.resize(strnlen(value.c_str(), value.size()));
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: got property %s with value %s", name.c_str(),
           value.c_str());
  for (int32_t i = 0; i < UPLOAD_FIELD_COUNT; ++i) {
    if (name != g_upload_field_names[i]) continue;
    // An empty value never replaces an earlier one; of several non-empty values for the same field
    // the last one stays.
    if (!value.empty()) form->fields[i] = value;
    return;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: ignoring property %s", name.c_str());
}

}  // namespace

// Searches from the file's current position to its end and returns the absolute offset of the
// first match, or -1. Boundaries of 4 characters or fewer are refused. The file position
// afterwards depends on the blocks read, not on the match, so callers must seek before they read
// on.
int64_t upload_find_boundary(FILE *file, const char *boundary) noexcept {
  if (!file || !boundary) return -1;
  size_t n = strlen(boundary);
  if (n <= 4) return -1;
  off_t start = ftello(file);
  if (start < 0) return -1;
  // Each block keeps the last n - 1 bytes of the one before, so that a
  // boundary cut by a block edge is still found.
  std::vector<char> block(UPLOAD_SEARCH_BLOCK + n);
  // At most n - 1 bytes are carried over, so a full read behind them still fits the block.
  size_t kept = 0;
  int64_t base = static_cast<int64_t>(start);  // offset of block[0]
  for (;;) {
    size_t got = fread(block.data() + kept, 1, UPLOAD_SEARCH_BLOCK, file);
    size_t have = kept + got;
    if (have >= n) {
      const void *hit = memmem(block.data(), have, boundary, n);
      if (hit) return base + (static_cast<const char *>(hit) - block.data());
    }
    if (got == 0) return -1;
    // With a 30-byte boundary 29 bytes are kept: too few for a match to be found twice, enough to
    // complete one that was cut. While fewer than n - 1 bytes have been seen, all of them stay.
    size_t keep = have >= n - 1 ? n - 1 : have;
    memmove(block.data(), block.data() + have - keep, keep);
    // Moves base by the bytes dropped from the front, so that base plus an index into the block
    // remains a file offset.
    base += static_cast<int64_t>(have - keep);
    kept = keep;
  }
}

// Resets the form, then fills it from the body. False means that the body could not be read or
// does not begin with a boundary line; true does not promise a file, so callers must test
// have_file as well.
bool upload_parse_form(FILE *file, upload_form *form) noexcept {
  if (!file || !form) return false;
  *form = upload_form{};
  char first[UPLOAD_BOUNDARY_MAX + 1];
  if (!seek_to(file, 0)) return false;
  // The whole first line, leading dashes included, is the boundary. Its CR LF must lie within
  // these UPLOAD_BOUNDARY_MAX bytes, and the array has one more place for the NUL.
  size_t got = fread(first, 1, UPLOAD_BOUNDARY_MAX, file);
  first[got] = '\0';
  const char *end = static_cast<const char *>(memmem(first, got, "\r\n", 2));
  if (!end) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: bad boundary length");
    return false;
  }
  if (end == first) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: no boundary found");
    return false;
  }
  std::string boundary(first, static_cast<size_t>(end - first));
  const int64_t length = static_cast<int64_t>(boundary.size());
  if (!seek_to(file, 0)) return false;
  int64_t at = upload_find_boundary(file, boundary.c_str());
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: Parsing form data. Fist boundary on position: %lld",
           static_cast<long long>(at));
  // Every step moves past one boundary, so the walk ends within the body.
  while (at >= 0) {
    // The search starts behind the current boundary, since from its first byte it would find the
    // same one again.
    if (!seek_to(file, at + length)) break;
    int64_t next = upload_find_boundary(file, boundary.c_str());
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG,
             "LOG_HTTP:http upload: Parsing form data: Found boundary end position: %lld. Totl bytes in this form "
             "part %lld",
             static_cast<long long>(next), static_cast<long long>(next >= 0 ? next - at : 0));
    // The search has moved the position, so it is put back for the header, which begins with the
    // CR LF that ends the boundary line.
    if (!seek_to(file, at + length)) break;
    std::string header = read_part_header(file, at + length, next);
    int64_t start = at + length + static_cast<int64_t>(header.size());
    // The CR LF before the next boundary is not content. With at 0, a boundary of 40 bytes, a
    // header of 100 and next 1142, the content starts at 140 and has 1000 bytes. A part without
    // room for content counts as empty.
    int64_t size = next >= 0 ? next - 2 - start : 0;
    if (size < 0) size = 0;
    // Only the first part with a usable file name becomes the file. The test for "filename" has to
    // precede the one for "name", which matches inside it.
    if (next >= 0 && header.find("filename") != std::string::npos && !form->have_file) {
      take_file_name(header, form);
      if (form->have_file) {
        form->content_start = start;
        form->content_length = size;
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: found content part: start offset %lld end offset %lld",
                 static_cast<long long>(start), static_cast<long long>(start + size));
      }
    } else if (next >= 0 && header.find("name") != std::string::npos) {
      take_field(file, header, start, size, form);
    }
    // Also ends the walk after the last boundary, where next is -1.
    if (next <= at) break;
    at = next;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: Parsing for data done.");
  return true;
}

// Builds the description for CreateObject. A given xml field is used unchanged and wins over all
// other fields; otherwise the file's media class must be one of the three in the table. On false
// the description is left as it was.
bool upload_build_description(const upload_form &form, std::string *description) {
  if (!description) return false;
  if (!form.fields[UPLOAD_FIELD_XML].empty()) {
    *description = form.fields[UPLOAD_FIELD_XML];
    return true;
  }
  static const struct {
    char media_class;
    const char *element;
  } k_classes[] = {
      {'P', "<upnp:class>object.item.imageItem</upnp:class>"},
      {'M', "<upnp:class>object.item.audioItem</upnp:class>"},
      {'V', "<upnp:class>object.item.videoItem</upnp:class>"},
  };
  const char *class_element = nullptr;
  for (const auto &c : k_classes)
    if (c.media_class == form.media_class) class_element = c.element;
  if (!class_element) return false;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: creating  xml structure ");
  // Form values are text of the description, never markup of it.
  auto escaped = [](const std::string &value) {
    upnp_text_ptr text(upnp_xml_escape_cond(value.c_str(), false));
    return text ? std::string(text.get()) : std::string();
  };
  const char *mime = form.extension.empty() ? nullptr : HTTP_get_mime_type(nullptr, form.extension.c_str());
  std::string out;
  // The general octet-stream type says nothing about the file, so it is treated like a missing
  // type and gives wildcards; image/jpeg would give *:*:image/jpeg:*.
  if (mime && strcmp(mime, "application/octet-stream") != 0)
    out = std::string("<res protocolInfo=\"*:*:") + mime + ":*\" > ";
  else
    out = "<res protocolInfo=\"*:*:*:*\" > ";
  out += class_element;
  // The fallback title is the file name without its extension.
  const std::string &title = form.fields[UPLOAD_FIELD_TITLE].empty() ? form.file_name : form.fields[UPLOAD_FIELD_TITLE];
  out += "<dc:title>" + escaped(title) + "</dc:title>";
  // Starts behind the xml and title fields, which are dealt with above.
  for (int32_t i = UPLOAD_FIELD_TARGET_SERVICE; i < UPLOAD_FIELD_COUNT; ++i) {
    if (form.fields[i].empty()) continue;
    out += std::string("<") + g_upload_field_names[i] + ">" + escaped(form.fields[i]) + "</" +
           g_upload_field_names[i] + ">";
  }
  out += "</res>";
  *description = out;
  return true;
}

namespace {

// The object id CreateObject's answer names, or empty.
std::string answer_object_id(const upnp_string *answer) {
  if (!answer || !answer->data) return "";
  const char *open = strstr(answer->data, "<ObjectID>");
  if (!open) return "";
  open += strlen("<ObjectID>");
  const char *close = strchr(open, '<');
  return close ? std::string(open, static_cast<size_t>(close - open)) : std::string();
}

// Copies length bytes from the body at start into target (which must lie
// inside folder); false on any short read or write.
bool copy_content(FILE *body, int64_t start, int64_t length, const char *target, const char *folder) {
  // The folder check comes before the open, so a target outside the folder is never created. A
  // failure later on can leave a partial file, which the caller has to remove.
  if (!upnp_cds_path_is_inside(target, folder) || !seek_to(body, start)) return false;
  upnp_file *out = upnp_file_open_write(target);
  if (!out) return false;
  char block[UPLOAD_COPY_BLOCK];
  int64_t left = length;
  bool ok = true;
  while (ok && left > 0) {
    size_t want = left > static_cast<int64_t>(sizeof block) ? sizeof block : static_cast<size_t>(left);
    size_t got = fread(block, 1, want, body);
    // A short read is written as it is and the loop goes on; only a read of nothing while bytes
    // are still due, or a short write, fails the copy.
    if (got == 0 || upnp_file_write(out, block, static_cast<int32_t>(got)) != static_cast<int32_t>(got)) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: can't write to file %s", target);
      ok = false;
    }
    left -= static_cast<int64_t>(got);
  }
  upnp_file_close(out);
  if (ok)
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: copied %lld bytes to file %s",
             static_cast<long long>(length), target);
  return ok;
}

}  // namespace

// Indexed by the UPLOAD_ result values, so the order of the texts must follow them.
const char *const g_upload_result_texts[UPLOAD_RESULT_COUNT] = {
    "The file was uploaded.",
    "Uploads are switched off on this server, or this device may not add to the catalogue.",
    "The upload did not arrive whole, or it is larger than the server takes.",
    "The form held no file.",
    "Only music, pictures and videos are taken: the server does not know this kind of file.",
    "The file is larger than its upload folder takes.",
    "The server could not make a catalogue item for the file.",
    "The file could not be written into its upload folder.",
};

// Runs the whole upload. The result is set to the failure of the coming step before that step is
// tried, so an early return already carries the right reason; a step added here needs its own
// value set in the same way.
upload_outcome webbrowse_http_upload_outcome(const char *path, HTTP_request *request) noexcept {
  upload_outcome outcome{UPLOAD_NOT_RECEIVED, std::string()};
  if (!path || !request) return outcome;
  // The form upload changes the catalogue like CreateObject does, so it
  // obeys the same switch (uploadenabled) and the client's database access.
  if (!upnp_cds_changes_allowed(request)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: uploads are not allowed for this client");
    outcome.result = UPLOAD_NOT_ALLOWED;
    return outcome;
  }
  file_ptr body(fopen(path, "rb"));
  if (!body) return outcome;
  upload_form form;
  outcome.result = UPLOAD_NO_FILE;
  if (!upload_parse_form(body.get(), &form) || !form.have_file) return outcome;
  outcome.file_name = form.extension.empty() ? form.file_name : form.file_name + "." + form.extension;
  outcome.result = UPLOAD_UNKNOWN_KIND;
  std::string description;
  if (!upload_build_description(form, &description)) return outcome;

  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: Calling createObject with xml structure:\n %s",
           description.c_str());
  upnp_string *answer_text = nullptr;
  int rc = upnp_cds_createobject_now(request, "DLNA.ORG_AnyContainer", description.c_str(), &answer_text);
  // Takes ownership of the answer before rc is looked at, so it is released on every return.
  upnp_string_ptr answer(answer_text);
  std::string id = rc == 0 ? answer_object_id(answer.get()) : std::string();
  outcome.result = UPLOAD_NOT_CREATED;
  if (id.empty()) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: createObject returned no id, upload failed.");
    return outcome;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: created db object: %s", id.c_str());

  const char *mapped = upnp_database_map_object_id(id.c_str(), 0);
  // The session calls need a record number, which is taken from the mapped id, or from the id
  // itself when there is no mapping.
  const std::string key = mapped ? mapped : id;
  const uint32_t record = views_id_to_record(key.c_str());
  // The lookup takes a writable text, so it gets a copy and id stays intact.
  std::string lookup = id;
  char *target_text = nullptr;
  int64_t duration = 0;
  db_get_filename_and_duration(&lookup[0], &target_text, &duration, nullptr);
  upnp_text_ptr target(target_text);
  if (!target) return outcome;
  const int32_t location = upnp_database_get_upload_location(target.get());
  // Without an upload location there is no folder; claimed then stays false and the steps below
  // are skipped.
  upnp_text_ptr folder(location == -1 ? nullptr : upnp_database_location_get_location(location));

  // The content comes from this request alone: the object's session says
  // so, which keeps the "/createobject" receiver from taking a body for it
  // meanwhile.
  bool claimed = folder && upnp_cds_action_set_state(record, CDS_CONTENT_TRANSFER) == 0;
  // The && order matters: the folder is dereferenced only after claimed has proved that it exists,
  // and nothing is written before the size fits.
  bool fits = claimed && form.content_length <= upnp_cds_upload_limit(folder.get());
  bool stored = fits && copy_content(body.get(), form.content_start, form.content_length, target.get(), folder.get());
  if (!stored) {
    // Nothing of a failed upload stays: neither the empty file nor its item.
    if (location != -1)
      upnp_cds_destroyobject_remove_file(target.get(), record, location);
    else
      upnp_cds_action_terminate(record);
    // Names the first step that failed: not claimed, then too large, then not written.
    outcome.result = !claimed ? UPLOAD_NOT_CREATED : !fits ? UPLOAD_TOO_LARGE : UPLOAD_NOT_WRITTEN;
    return outcome;
  }
  upnp_cds_drop_import_uris(record, key.c_str());
  upnp_cds_action_set_state(record, CDS_UPDATING_DB);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_DEBUG, "LOG_HTTP:http upload: upload successfull");
  // The file is read even though its item was just stored: its metadata
  // (dimensions, tags, duration) is only known once the content is there.
  upnp_database_scanner().read_dir_entry(target.get(), 'A', location);
  // The queue is flushed before the session ends, so the scan's queued work is handed on while the
  // object is still marked as updating.
  dbx_queue_flush();
  upnp_cds_action_terminate(record);
  // The confirmation names the file as it was stored: a name already taken
  // in the folder got a number, and the file is named after a given title.
  const std::string stored_path = target.get();
  // A path without a slash is kept whole, because rfind then gives npos and adding 1 wraps to 0.
  outcome.file_name = stored_path.substr(stored_path.rfind('/') + 1);
  outcome.result = UPLOAD_STORED;
  return outcome;
}

int webbrowse_http_upload(const char *path, HTTP_request *request) noexcept {
  return webbrowse_http_upload_outcome(path, request).result == UPLOAD_STORED ? 1 : 0;
}

// Gives the largest body worth receiving: the highest limit of the three upload folders, since the
// file's kind is not known yet, capped by the room in the cache folder. Limits of 2, 5 and 3 GB
// with 4 GB of room give 4 GB. Without a cache folder, or without any upload folder, nothing above
// 0 is returned.
int64_t webbrowse_upload_body_limit() noexcept {
  static const upnp_ini_property_key k_folders[] = {UPNP_INI_UPLOADPICTUREDIR, UPNP_INI_UPLOADMUSICDIR,
                                           UPNP_INI_UPLOADVIDEODIR};
  int64_t most = 0;
  for (upnp_ini_property_key key : k_folders) {
    const char *folder = upnp_ini_file_getString(key);
    if (!folder || !*folder) continue;
    // The folder is made first, so that the limit is asked of a folder that should exist.
    upnp_ini_file_make_folder(folder);
    int64_t limit = upnp_cds_upload_limit(folder);
    if (limit > most) most = limit;
  }
  const char *cache = upnp_ini_file_getString(UPNP_INI_CACHEDIR);
  int64_t room = cache && *cache ? upnp_cds_upload_room(cache) : 0;
  return room < most ? room : most;
}
