#include "upnp_cds_createobject.h"

#include <cstdio>
#include <cstring>

#include "db_object.h"
#include "db_owned.h"
#include "dbx_queue.h"
#include "upnp_cds_misc.h"
#include "upnp_cds_sessions.h"
#include "upnp_charset.h"
#include "upnp_database_locations.h"
#include "upnp_database_scanner.h"
#include "upnp_log.h"
#include "upnp_varnel_common.h"

namespace {

// A location's content filter admits the object; logs why not.
bool filter_admits(char filter, const db_object *object, const char *path) {
  switch (filter) {
    case 'M':
      if (is_music_item(object)) return true;
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:db_createobject_add_to_db_persistent skipping item [%s] as it is not a song",
               path);
      return false;
    case 'P':
      if (is_picture_item(object)) return true;
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO,
               "LOG_DB:db_createobject_add_to_db_persistent skipping item [%s] as it is not a picture", path);
      return false;
    case 'V':
      if (is_video_item(object)) return true;
      UPNP_LOG(LOG_DB, LOG_LEVEL_INFO,
               "LOG_DB:db_createobject_add_to_db_persistent skipping item [%s] as it is not a video", path);
      return false;
    default:
      return true;
  }
}

}  // namespace

db_object *db_object_set_transcoding_properties(db_object *object) noexcept {
  const char *cls = object && db_object_prop_exists(object, DB_PROP_UPNP_CLASS)
                        ? db_object_get_prop(object, DB_PROP_UPNP_CLASS)
                        : nullptr;
  if (!cls) return object;
  int32_t priority = strcmp(cls, g_strClassPhoto) == 0   ? VARNEL_PRIORITY_PHOTO
                     : strcmp(cls, g_strClassTrack) == 0 ? VARNEL_PRIORITY_TRACK
                     : strcmp(cls, g_strClassMovie) == 0 ? VARNEL_PRIORITY_MOVIE
                                                         : 0;
  if (priority == 0) return object;
  object = db_object_set_numprop(object, DB_PROP_QH_TRANSCODING_PRIORITY, priority);
  return db_object_set_numprop(object, DB_PROP_QH_TRANSCODING_STATUS, TRANSCODE_OUTSTANDING);
}

int32_t db_createobject_add_to_db_persistent(db_object *object, const char *path) noexcept {
  if (!object) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:db_createobject_add_to_db_persistent - pObject is NULL");
    return 0;
  }
  if (!path) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:db_createobject_add_to_db_persistent - strFilename is NULL");
    db_object_release(object);
    return 0;
  }
  int32_t location = upnp_database_location_find_matching_location(path);
  if (location == -1) {
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB:db_createobject_add_to_db_persistent - no matching location for %s",
             path);
    db_object_release(object);
    return 0;
  }
  object = db_object_set_numprop(object, DB_PROP_QH_LOCATION, location);
  object = db_object_set_transcoding_properties(object);
  int32_t rc = 0;
  if (location == upnp_database_get_location_for_online_content() || upnp_database_is_upload_location(location)) {
    rc = upnp_database_item_add_or_update_async(path, object);
  } else if (upnp_database_scanner().location_still_unchanged(location) &&
             filter_admits(upnp_database_location_get_cFilter(location), object, path)) {
    rc = upnp_database_item_add_or_update_async(path, object);
    UPNP_LOG(LOG_DB, LOG_LEVEL_INFO, "LOG_DB: Added data for item %s to update queue rc=%d", path,
             static_cast<int>(rc));
  }
  db_object_release(object);
  return rc;
}

int32_t db_createobject_add_to_db(db_object *object, const char *path, int32_t) noexcept {
  return db_createobject_add_to_db_persistent(object, path);
}

// ---- CreateObject ----

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <memory>
#include <string>

#include "dbx_adapter.h"
#include "dbx_item.h"
#include "dbx_playlist.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_didl.h"
#include "upnp_cds_lookups.h"
#include "upnp_cds_update.h"
#include "upnp_client_db.h"
#include "upnp_cms.h"
#include "upnp_database_items.h"
#include "upnp_database_playlists.h"
#include "upnp_error.h"
#include "upnp_fileio.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "upnp_util.h"
#include "upnp_xml.h"

namespace {

std::atomic<uint32_t> g_playlist_counter{0};

// Space an upload leaves free on its file system.
constexpr int64_t k_upload_reserve = 32 * 1024 * 1024;

const char k_answer_head[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS
    "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS
    "\"><s:Body><u:CreateObjectResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
const char k_didl_head[] =
    "<Result>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
    "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; "
    "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot; "
    "xmlns:qh=&quot;" UPNP_CDS_QH_NAMESPACE "&quot;&gt;";
const char k_item_tail[] =
    "&lt;/item&gt;&lt;/DIDL-Lite&gt;</Result></u:CreateObjectResponse></s:Body></s:Envelope>\r\n";
const char k_container_tail[] =
    "&lt;/container&gt;&lt;/DIDL-Lite&gt;</Result></u:CreateObjectResponse></s:Body></s:Envelope>\r\n";

bool append(upnp_string_ptr &s, const std::string &text) {
  if (!s) return false;
  uint32_t before = s->length;
  s.reset(upnp_string_add(s.release(), text.data(), text.size()));
  return s && s->length == before + text.size();
}

const char *tag_value(const upnp_xml_node *tree, const char *name) {
  const upnp_xml_node *node = upnp_xml_find_tag(tree, name);
  return node ? node->value : nullptr;
}

// The answer up to the object's tags: head, object id, DIDL start and the
// object's start tag.
upnp_string_ptr answer_start(const char *kind, const std::string &id, const std::string &parent) {
  upnp_string_ptr s(upnp_string_create(k_answer_head, 2048));
  bool ok = append(s, "<ObjectID>" + id + "</ObjectID>") && append(s, k_didl_head) &&
            append(s, std::string("&lt;") + kind + " id=&quot;" + id + "&quot; parentID=&quot;" + parent +
                          "&quot; restricted=&quot;0&quot; dlna:dlnaManaged=&quot;00000004&quot; &gt;");
  return ok ? std::move(s) : upnp_string_ptr();
}

bool append_tags(upnp_string_ptr &s, const db_object *object) {
  static const int k_tags[] = {DB_PROP_UPNP_CLASS, DB_PROP_DC_TITLE, DB_PROP_UPNP_ARTIST,
                               DB_PROP_UPNP_ALBUM, DB_PROP_UPNP_GENRE, DB_PROP_DC_DATE};
  for (int id : k_tags) {
    if (!db_object_prop_exists(object, id)) continue;
    s.reset(database_add_tag(s.release(), id, nullptr, db_object_get_prop(object, id), 1));
    if (!s) return false;
  }
  return true;
}

// Finds the child of a container with a title, ignoring case.
std::string find_child_by_title(const char *view, const char *container_id, const char *title) {
  db_object_ptr container(views_read_object(view, container_id));
  if (!container) return "";
  int32_t count = db_object_get_numprop(container.get(), DB_PROP_CHILD_COUNT, 0);
  for (int32_t i = 0; i < count && i < 100000; ++i) {
    db_object_ptr child(views_read_child(view, container.get(), static_cast<uint32_t>(i)));
    if (!child) break;
    const char *t = db_object_get_prop(child.get(), DB_PROP_DC_TITLE);
    const char *id = db_object_get_prop(child.get(), DB_PROP_ID);
    if (t && id && strcasecmp(t, title) == 0) return id;
  }
  return "";
}

int create_playlist(HTTP_request *request, const char *container_id, const std::string &mapped, char letter,
                    const char *elements, upnp_string **answer) {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:CreateObject: creating playlist below container %s", container_id);
  upnp_xml_ptr tree(upnp_xml_parse(elements));
  const char *cls = tag_value(tree.get(), "upnp:class");
  const char *title = tag_value(tree.get(), "dc:title");
  if (!cls || !strstr(cls, "object.container.playlistContainer") || !title) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: class is not a playlistContainer");
    return UPNP_ERROR_BAD_METADATA;
  }
  char type_text[2] = {letter, 0};
  int32_t type = upnp_playlist_type(type_text);
  int32_t playlist = 0;
  if (upnp_database_create_playlist(title, type, &playlist) == 0) {
    upnp_text_ptr folder(upnp_playlist_get_folder(type));
    if (folder) {
      char file[4096];
      int n = snprintf(file, sizeof file, "%s%c%u%u.wpl", folder.get(), '/', static_cast<unsigned>(time(nullptr)),
                       g_playlist_counter.fetch_add(1));
      if (n > 0 && static_cast<size_t>(n) < sizeof file)
        upnp_database_playlist_set_user_generated_filename(playlist, file);
    }
  }
  upnp_playlist *record = nullptr;
  int rc = upnp_database_playlist_get_by_record(playlist, &record);
  if (rc != 0) {
    upnp_playlist_release(record);
    return rc;
  }
  if (record && record->title && record->strFileName) {
    db_object *o = nullptr;
    o = db_object_add_prop(o, DB_PROP_PARENT_ID, upnp_strdup_impl(mapped.c_str()), 0);
    o = db_object_set_numprop(o, DB_PROP_QH_LOCATION, record->location);
    o = db_object_set_numprop(o, DB_PROP_QH_PLAYLIST_LOCATION_ID, record->location);
    if (record->source == UPNP_PLAYLIST_SOURCE_USER) o = db_object_set_numprop(o, DB_PROP_QH_USER_GENERATED_PLAYLIST, 1);
    o = db_object_set_numprop(o, DB_PROP_QH_MODIFICATION_TIME, record->modificationDate);
    o = db_object_set_numprop(o, DB_PROP_QH_PLAYLIST_CONTAINER_ID, record->nPlaylistId);
    o = db_object_add_prop(o, DB_PROP_UPNP_CLASS, upnp_strdup_impl("object.container.playlistContainer"), 0);
    o = db_object_add_prop(o, DB_PROP_DC_TITLE, upnp_strdup_impl(record->title), 0);
    o = db_object_add_prop(o, DB_PROP_RES, upnp_strdup_impl(record->strFileName), 0);
    if (record->type >= 1 && record->type <= 4) o = db_object_set_numprop(o, DB_PROP_UPNP_PLAYLIST, record->type);
    views_add_or_update_object(o, nullptr);
    db_object_release(o);
  }
  upnp_playlist_release(record);
  upnp_text_ptr view(upnp_client_db_default_view(static_cast<unsigned>(request->client_id)));
  std::string child = find_child_by_title(view.get(), mapped.c_str(), title);
  if (child.empty()) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: did not find Playlist Pointer");
    return 512;
  }
  db_object_ptr found(views_read_object(view.get(), child.c_str()));
  upnp_string_ptr s = answer_start("container", child, mapped);
  if (!s || !append_tags(s, found.get()) || !append(s, k_container_tail)) return 512;
  if (answer) *answer = s.release();
  return 0;
}

// The value of "key=" in protocolInfo up to ';' (or the end), or "".
std::string protocol_parameter(const char *protocol, const char *key) {
  const char *at = strstr(protocol, key);
  if (!at) return "";
  at += strlen(key);
  const char *end = at;
  while (*end && *end != ';' && *end != ':' && *end != ',') ++end;
  return std::string(at, static_cast<size_t>(end - at));
}

// An item class that takes uploads, with the media types it takes: those
// that begin with media_prefix (the playlist type audio/x-mpegurl is among
// the audio types).
struct upload_kind {
  const char *class_part;
  const char *item_class;
  upnp_ini_property_key folder_key;
  const char *parent;
  const char *media_prefix;
};

const upload_kind k_upload_kinds[] = {
    {"object.item.audioItem", "object.item.audioItem.musicTrack", UPNP_INI_UPLOADMUSICDIR, "music/all", "audio/"},
    {"object.item.videoItem", "object.item.videoItem.movie", UPNP_INI_UPLOADVIDEODIR, "video/all", "video/"},
    {"object.item.imageItem", "object.item.imageItem.photo", UPNP_INI_UPLOADPICTUREDIR, "picture/all", "image/"},
};

// The media type of a protocolInfo: its third field without parameters or
// blanks around it, as written.
std::string protocol_media_type(const char *protocol) {
  const char *at = protocol;
  for (int field = 0; field < 2 && at; ++field) {
    at = strchr(at, ':');
    if (at) ++at;
  }
  if (!at) return "";
  size_t n = strcspn(at, ":;");
  std::string type(at, n);
  size_t first = type.find_first_not_of(" \t");
  size_t last = type.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
}

// The extension an upload of this kind is stored under, or null when its
// media type is not one of the kind's. The stored file is later served with
// the type of its extension, from the server's own origin: a page, script
// or other document a browser would run there is never taken, neither by
// its declared type nor by the type its extension is served with.
const char *admitted_extension(const upload_kind &kind, const std::string &type) {
  const size_t n = strlen(kind.media_prefix);
  if (type.size() <= n || strncasecmp(type.c_str(), kind.media_prefix, n) != 0) return nullptr;
  if (HTTP_mime_type_is_active(type.c_str())) return nullptr;
  const char *extension = HTTP_get_extension_by_mime_type(type.c_str());
  if (!extension || !*extension || HTTP_mime_type_is_active(HTTP_get_mime_type(nullptr, extension))) return nullptr;
  return extension;
}

struct refused_text {
  const char *text;
  const char *log;
};

const refused_text k_refused_texts[] = {
    {"dlna:dlnaManaged=\"00000002\"", "LOG_SYSTEM:CreateObject: dlnaManaged flags"},
    {"restricted=\"\"", "LOG_SYSTEM:CreateObject: restricted empty"},
    {"restricted=\"junk\"", "LOG_SYSTEM:CreateObject: restricted is junk"},
    {"duration=\"000001:00:01\"", "LOG_SYSTEM:CreateObject: duration is malformed"},
    {"dlna:importifoFileURI", "LOG_SYSTEM:CreateObject: importifoFileURI set"},
};

int fail(const char *message) {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "%s", message);
  return UPNP_ERROR_BAD_METADATA;
}

// What the check of an upload's elements settles: its kind and folder, the
// res element's values the answer repeats, the file's extension and name
// suffix, and the item's properties so far. The parsed tree owns the texts.
struct upload_plan {
  upnp_xml_ptr tree;
  const upload_kind *kind = nullptr;
  std::string folder;
  const upnp_xml_node *res = nullptr;
  const char *protocol = nullptr;
  const char *duration = nullptr;
  const char *title = nullptr;
  const char *extension = nullptr;
  std::string suffix;
  db_object_ptr object;
};

// The stored item: its record, its object id and parent, and the addresses
// the client sends the content to.
struct upload_record {
  uint32_t record = 0;
  std::string id;
  std::string parent;
  std::string import_uri;
  std::string ifo_uri;
  bool with_ifo = false;
};

void set_copy(db_object_ptr &object, int id, const char *value) {
  if (value) object.reset(db_object_set_prop(object.release(), id, upnp_strdup_impl(value), 0));
}

// Checks the elements of an upload and reads what the item will hold; the
// refusals keep their order, so the first fault a client makes is the one
// it is told. Touches no file.
int check_upload(HTTP_request *request, const char *elements, upload_plan &plan) {
  for (const refused_text &r : k_refused_texts)
    if (strstr(elements, r.text)) return fail(r.log);
  plan.tree.reset(upnp_xml_parse(elements));
  const upnp_xml_node *tree = plan.tree.get();
  const char *cls = tag_value(tree, "upnp:class");
  if (!cls) return fail("LOG_SYSTEM:CreateObject: no upnp:class given");
  for (const upload_kind &k : k_upload_kinds)
    if (strstr(cls, k.class_part)) plan.kind = &k;
  if (!plan.kind) return fail("LOG_SYSTEM:CreateObject: no valid upnp:class given");
  const char *folder_setting = upnp_ini_file_getString(plan.kind->folder_key);
  if (!folder_setting || !*folder_setting) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: no upload directory set for %s", cls);
    return UPNP_ERROR_CONTENT_BUSY;
  }
  plan.folder = folder_setting;
  plan.res = upnp_xml_find_tag(tree, "res");
  if (!plan.res) return fail("LOG_SYSTEM:CreateObject: no res element given");
  const char *protocol = upnp_xml_find_attribute_value(plan.res, "protocolInfo");
  if (!protocol) return fail("LOG_SYSTEM:CreateObject: no valid protocolInfo given");
  plan.protocol = protocol;
  db_object_ptr &object = plan.object;
  std::string profile = protocol_parameter(protocol, "_PN=");
  if (strstr(protocol, "_PN=")) {
    if (profile != "AVC_MP4_BL_CIF15_AAC_520" && !upnp_cms_supported_protocol(profile.c_str(), request)) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: media profile \"%s\" is not supported",
               profile.c_str());
      return UPNP_ERROR_BAD_METADATA;
    }
    set_copy(object, DB_PROP_DLNA_PN, profile.c_str());
  }
  const char *date = tag_value(tree, "dc:date");
  if (date) {
    if (strlen(date) < 8 || date[4] != '-' || date[7] != '-') return fail("LOG_SYSTEM:CreateObject: no valid dc:date given");
    set_copy(object, DB_PROP_DC_DATE, date);
  }
  set_copy(object, DB_PROP_SIZE, upnp_xml_find_attribute_value(plan.res, "size"));
  plan.duration = upnp_xml_find_attribute_value(plan.res, "duration");
  set_copy(object, DB_PROP_DURATION, plan.duration);
  set_copy(object, DB_PROP_RESOLUTION, upnp_xml_find_attribute_value(plan.res, "resolution"));
  plan.title = tag_value(tree, "dc:title");
  if (!plan.title || !*plan.title) return fail("LOG_SYSTEM:CreateObject: no valid dc:title given");
  static const std::pair<const char *, int> k_copied[] = {
      {"dc:creator", DB_PROP_DC_CREATOR},   {"upnp:artist", DB_PROP_UPNP_ARTIST},
      {"upnp:album", DB_PROP_UPNP_ALBUM},   {"upnp:genre", DB_PROP_UPNP_GENRE},
      {"upnp:originalTrackNumber", DB_PROP_UPNP_ORIGINAL_TRACK_NUMBER}, {"dc:description", DB_PROP_DC_DESCRIPTION},
  };
  for (const auto &c : k_copied) set_copy(object, c.second, tag_value(tree, c.first));
  if (const upnp_xml_node *service = upnp_xml_find_tag(tree, "qh:target_service")) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:upload target service %s does not support uploads of content type %s",
             service->value ? service->value : "", protocol);
    return UPNP_ERROR_BAD_METADATA;
  }
  set_copy(object, DB_PROP_QH_CUSTOM, tag_value(tree, "qh:custom"));
  std::string type = protocol_media_type(protocol);
  plan.extension = admitted_extension(*plan.kind, type);
  if (!plan.extension) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM:CreateObject: no valid extension found. (media type \"%s\" is not taken for %s)",
             type.c_str(), plan.kind->class_part);
    return UPNP_ERROR_BAD_METADATA;
  }
  long rate = strtol(protocol_parameter(protocol, "rate=").c_str(), nullptr, 10);
  long channels = strtol(protocol_parameter(protocol, "channels=").c_str(), nullptr, 10);
  if (rate > 0 && channels > 0) {
    plan.suffix = "_rate_" + std::to_string(rate) + "_channels_" + std::to_string(channels);
    object.reset(db_object_set_numprop(object.release(), DB_PROP_SAMPLE_FREQUENCY, static_cast<int32_t>(rate)));
    object.reset(db_object_set_numprop(object.release(), DB_PROP_NR_AUDIO_CHANNELS, static_cast<int32_t>(channels)));
  }
  return 0;
}

// Takes the upload's file name in its folder (made when missing). The name
// is taken by creating the file exclusively: two CreateObjects of one title
// at once get two files, never one. On success target holds the path, which
// the caller removes when a later step fails.
int place_upload(const upload_plan &plan, std::string &target) {
  const char *folder = plan.folder.c_str();
  if (upnp_ini_file_make_folder(folder) != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM:CreateObject: upload folder \"%s\" does not exist and cannot be created", folder);
    return UPNP_ERROR_CONTENT_BUSY;
  }
  std::string name = upnp_cds_upload_file_name(plan.title);
  const char *suffix = plan.suffix.c_str();
  char path[4096];
  bool created = false;
  for (int number = 0; number < 10000 && !created; ++number) {
    int n = number == 0 ? snprintf(path, sizeof path, "%s%c%s%s.%s", folder, '/', name.c_str(), suffix,
                                   plan.extension)
                        : snprintf(path, sizeof path, "%s%c%s%s(%02d).%s", folder, '/', name.c_str(), suffix,
                                   number, plan.extension);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) break;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      created = true;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!created) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: Could not build path to target file");
    return UPNP_ERROR_CONTENT_BUSY;
  }
  target = path;
  return 0;
}

// Stores the item of the placed file in its upload location, then gives it
// the addresses its content (and an IFO file) will be sent to.
int store_upload(const HTTP_request *request, const char *elements, upload_plan &plan, const std::string &target,
                 upload_record &stored) {
  const char *path = target.c_str();
  db_object_ptr &object = plan.object;
  set_copy(object, DB_PROP_DC_TITLE, plan.title);
  set_copy(object, DB_PROP_UPNP_CLASS, plan.kind->item_class);
  set_copy(object, DB_PROP_RES, path);
  const upnp_xml_node *item_node = upnp_xml_find_tag(plan.tree.get(), "item");
  const char *restricted = item_node ? upnp_xml_find_attribute_value(item_node, "restricted") : nullptr;
  object.reset(db_object_set_numprop(object.release(), DB_PROP_RESTRICTED,
                                     restricted && strtol(restricted, nullptr, 10) != 0 ? 1 : 0));
  const char *managed = item_node ? upnp_xml_find_attribute_value(item_node, "dlna:dlnaManaged") : nullptr;
  object.reset(db_object_set_numprop(object.release(), DB_PROP_DLNA_MANAGED,
                                     managed && strtol(managed, nullptr, 10) == 0 ? 0 : 4));
  int32_t location = upnp_database_get_upload_location(path);
  if (location == -1) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM:CreateObject: did not find handle for upload location. Is the upload location shared?");
    return UPNP_ERROR_CONTENT_BUSY;
  }
  object.reset(db_object_set_numprop(object.release(), DB_PROP_QH_LOCATION, location));
  set_copy(object, DB_PROP_QH_EXTENSION, plan.extension);
  if (upnp_database_item_add_or_update(path, object.get()) != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: could not create DB ID");
    return UPNP_ERROR_ACTION_FAILED;
  }
  db_object *row = nullptr, *user = nullptr;
  upnp_database_item_get_by_path2(path, &row, &user);
  db_object_ptr row_ptr(row), user_ptr(user);
  const char *record_text = db_object_get_prop(row, DB_PROP_ID);
  if (!record_text || !*record_text) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: zavrel_prop_id of the created object is NULL");
    return UPNP_ERROR_ACTION_FAILED;
  }
  stored.record = static_cast<uint32_t>(strtoul(record_text, nullptr, 10));
  const char *main_id = upnp_database_get_main_container_id(plan.kind->item_class);
  const char *parent_id = upnp_database_get_persistant_id(plan.kind->parent);
  std::string main = main_id ? main_id : "0";
  stored.parent = parent_id ? parent_id : main;
  stored.id = main + (main == stored.parent ? "I" : "R") + std::to_string(stored.record);
  stored.import_uri = std::string(request->base_URL) + "createobject/O" + stored.id;
  stored.with_ifo = strstr(elements, "dlna:ifoFileURI") != nullptr;
  stored.ifo_uri = stored.import_uri + ".ifo";
  if (stored.with_ifo) db_update_object(stored.id.c_str(), "ifoimportUri", "", stored.ifo_uri.c_str(), -1);
  db_update_object(stored.id.c_str(), "importUri", "", stored.import_uri.c_str(), -1);
  return 0;
}

// Writes the CreateObject answer of the stored item and opens its action
// session, which waits for the content (an upload of the web pages has its
// content already).
int answer_upload(HTTP_request *request, const upload_plan &plan, const upload_record &stored, upnp_string **answer) {
  upnp_string_ptr s = answer_start("item", stored.id, stored.parent);
  if (!s || !append_tags(s, plan.object.get())) return 512;
  // The res element stands escaped in the Result text, so its attribute
  // values are escaped twice; protocolInfo, duration and cleartextSize come
  // from the client.
  auto twice = [](const char *value) {
    char *escaped = upnp_xml_escape(value ? value : "");
    std::string out = escaped ? escaped : "";
    if (escaped) upnp_free_impl(escaped);
    return out;
  };
  std::string attributes;
  if (stored.with_ifo) {
    attributes = " dlna:importIfoFileURI=&quot;" + twice(stored.ifo_uri.c_str()) + "&quot; importUri=&quot;" +
                 twice(stored.import_uri.c_str()) + "&quot; protocolInfo=&quot;" + twice(plan.protocol) + "&quot; ";
  } else {
    const char *clear = upnp_xml_find_attribute_value(plan.res, "dlna:cleartextSize");
    attributes = " importUri=&quot;" + twice(stored.import_uri.c_str()) + "&quot; protocolInfo=&quot;" +
                 twice(plan.protocol) + "&quot; " +
                 (plan.duration ? "duration=&quot;" + twice(plan.duration) + "&quot;" : std::string()) + " " +
                 (clear ? "dlna:cleartextSize=&quot;" + twice(clear) + "&quot;" : std::string()) + " ";
  }
  if (!append(s, "&lt;res" + attributes + "&gt;&lt;/res&gt;") || !append(s, k_item_tail)) return 512;
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM:CreateObject: new object created %s", stored.id.c_str());
  if (strcmp(request->URL, "/webbrowse/webbrowse/upload") != 0 &&
      upnp_cds_action_start(stored.record, CDS_WAITING_FOR_CONTENT_TRANSFER) != 0)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM: upnp_cds_createobject_now: upnp_cds_action_start failed for record %u. This is unexpected",
             stored.record);
  if (answer) *answer = s.release();
  return 0;
}

// An item made by CreateObject in an upload folder: checked, placed, stored
// and answered, each step only when the one before it succeeded.
int create_upload_item(HTTP_request *request, const char *elements, std::string &target, upnp_string **answer) {
  upload_plan plan;
  upload_record stored;
  int rc = check_upload(request, elements, plan);
  if (rc == 0) rc = place_upload(plan, target);
  if (rc == 0) rc = store_upload(request, elements, plan, target, stored);
  if (rc == 0) rc = answer_upload(request, plan, stored, answer);
  return rc;
}

}  // namespace

std::string upnp_cds_upload_file_name(const char *title) {
  std::string name;
  for (const char *c = title ? title : ""; *c; ++c) {
    unsigned char u = static_cast<unsigned char>(*c);
    if (u < 0x20 || u == 0x7f) continue;
    name += *c;
  }
  // No part of the title may lead out of the upload folder: ".." goes,
  // the separators become '#', and no name starts with a dot.
  for (size_t at; (at = name.find("..")) != std::string::npos;) name.erase(at, 2);
  upnp_util_convert_string_to_filename(&name[0], name.size());
  size_t first = name.find_first_not_of(". ");
  name = first == std::string::npos ? "" : name.substr(first);
  if (name.size() > 200) name.resize(200);
  return name.empty() ? "upload" : name;
}

int64_t upnp_cds_upload_room(const char *folder) noexcept {
  uint64_t total = 0, available = 0;
  if (!folder || upnp_get_disk_info(folder, &total, &available) != 0) return 0;
  int64_t bytes = static_cast<int64_t>(available) * 1024 - k_upload_reserve;
  return bytes > 0 ? bytes : 0;
}

int64_t upnp_cds_upload_limit(const char *folder) noexcept {
  int64_t room = upnp_cds_upload_room(folder);
  int64_t megabytes = upnp_ini_file_getInt(UPNP_INI_UPLOADMAXSIZE);
  if (megabytes <= 0) return room;
  int64_t most = megabytes * 1024 * 1024;
  return most < room ? most : room;
}

int upnp_cds_createobject_now(HTTP_request *request, const char *container_id, const char *elements,
                              upnp_string **answer) noexcept {
  if (answer) *answer = nullptr;
  if (!container_id) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: Missing ContainerID");
    return UPNP_ERROR_NO_SUCH_CONTAINER;
  }
  if (!elements) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: Missing Elements Tag");
    return UPNP_ERROR_BAD_METADATA;
  }
  // Text that is not well-formed UTF-8, or holds characters XML cannot
  // carry, would make every later answer that shows the object unreadable.
  if (!upnp_utf8_is_xml_text(elements)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: Elements are not valid UTF-8 text");
    return UPNP_ERROR_BAD_METADATA;
  }
  if (!request) return UPNP_ERROR_ACTION_FAILED;
  const char *mapped_text = upnp_database_map_object_id(container_id, 0);
  std::string mapped = mapped_text ? mapped_text : "";
  static const std::pair<const char *, char> k_playlists[] = {
      {"music/playlists", 'M'}, {"picture/playlists", 'P'}, {"video/playlists", 'V'}};
  for (const auto &p : k_playlists) {
    const char *id = upnp_database_get_persistant_id(p.first);
    if (id && !mapped.empty() && mapped == id) return create_playlist(request, container_id, mapped, p.second, elements, answer);
  }
  if (strcmp(container_id, "DLNA.ORG_AnyContainer") != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM:CreateObject: ContainerID not AnyContainer");
    return UPNP_ERROR_BAD_METADATA;
  }
  std::string target;
  int rc = create_upload_item(request, elements, target, answer);
  if (rc != 0 && !target.empty()) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: CreateObject failed. Destroying possible temporary file");
    upnp_file_unlink(target.c_str());
  }
  return rc;
}

int upnp_cds_createobject(HTTP_request *request, const char *container_id, const char *elements) noexcept {
  if (!upnp_cds_changes_allowed(request)) return upnp_send_error(request, UPNP_ERROR_ACTION_NOT_AUTHORIZED);
  upnp_string *answer = nullptr;
  int rc = upnp_cds_createobject_now(request, container_id, elements, &answer);
  upnp_string_ptr owned(answer);
  if (rc != 0 || !owned) return upnp_send_error(request, rc > 0 ? rc : 512);
  return upnp_cds_send_answer(request, owned->data, owned->length);
}

// ---- The upload receiver ----

namespace {

int send_status(HTTP_request *request, int status) {
  request->length = 0;
  request->content_type = "application/octet-stream";
  return HTTP_send_header(request, status);
}

bool header_has(const char *header, const char *text) {
  std::string h = header, t = text;
  for (char &c : h) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (char &c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return h.find(t) != std::string::npos;
}

void refused_session(const char *when, uint32_t record, cds_action_state state, const char *path, int32_t location) {
  if (state == CDS_DELETING) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM: HTTP_get_create_object_file: Object %u is already being deleted. Cannot proceed with %s.",
             record, when);
  } else if (state == CDS_NO_SESSION) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM: HTTP_get_create_object_file: Object %u not found. Already deleted? Cannot proceed with %s.",
             record, when);
    upnp_cds_destroyobject_remove_file(path, record, location);
  } else {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "LOG_SYSTEM: HTTP_get_create_object_file: Object %u: invalid state transition to %s. Cannot proceed with "
             "%s.",
             record, cds_action_state_to_string(state), when);
  }
}

}  // namespace

void upnp_cds_drop_import_uris(uint32_t record, const char *object_id) noexcept {
  db_object *stored = nullptr, *user = nullptr;
  int read = 0, written = 0;
  {
    // The row is read, changed and written as one step under the database
    // lock (recursive, taken again by each statement): no other write of
    // the row falls between and is lost.
    upnp_lock_guard lock(&g_dbx_section);
    read = upnp_database_item_get_by_record2(static_cast<int32_t>(record), &stored, &user);
    if (read == 0) {
      stored = db_object_remove_prop(db_object_remove_prop(stored, DB_PROP_IFOIMPORT_URI), DB_PROP_IMPORT_URI);
      user = db_object_remove_prop(db_object_remove_prop(user, DB_PROP_IFOIMPORT_URI), DB_PROP_IMPORT_URI);
      written = upnp_database_item_update_by_record2(static_cast<int32_t>(record), stored, user);
    }
  }
  db_object_release(stored);
  db_object_release(user);
  if (read != 0 || written != 0)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM: the import addresses of object %u could not be dropped (read %d, write %d)", record, read,
             written);
  // The views keep their own copy of the object: it drops the import
  // addresses through the one-property update that refreshes them.
  db_update_object(object_id, "ifoimportUri", nullptr, "", -1);
  db_update_object(object_id, "importUri", nullptr, "", -1);
}

namespace {

// Where an upload for an object goes and what it is.
struct upload_target {
  std::string object_key;  // the catalogue id of the object
  upnp_text_ptr path;      // the object's file
  std::string file;        // the file written: the object's, or its DVD companion
  upnp_text_ptr folder;    // the upload folder holding it
  uint32_t record = 0;
  int32_t location = -1;
  bool ifo = false;
};

// Finds the file for the object id of an upload URL; answers with the
// status and gives false when there is none to write.
bool find_upload_target(HTTP_request *request, const std::string &id, upload_target *t) {
  std::string lookup = id;
  char *path_text = nullptr;
  int64_t duration = 0;
  db_get_filename_and_duration(&lookup[0], &path_text, &duration, nullptr);
  t->path.reset(path_text);
  if (!t->path) {
    request->close = 1;
    send_status(request, 500);
    return false;
  }
  const char *mapped = upnp_database_map_object_id(id.c_str(), 0);
  t->object_key = mapped ? mapped : id;
  t->record = views_id_to_record(t->object_key.c_str());
  t->location = upnp_database_get_upload_location(t->path.get());
  t->file = t->path.get();
  size_t dot = id.rfind('.');
  // The DVD companion of an MPEG upload: only for an object whose file is
  // named ".mpg", beside it.
  t->ifo = dot != std::string::npos && id.compare(dot, std::string::npos, ".ifo") == 0 && t->file.size() > 4 &&
           t->file.compare(t->file.size() - 4, 4, ".mpg") == 0;
  if (t->ifo) t->file = t->file.substr(0, t->file.size() - 4) + ".ifo";
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM: HTTP_get_create_object_file: Preparing to receive file %s (object %u)",
           t->file.c_str(), t->record);
  // Only a file inside an upload folder, links resolved, is ever written
  // here, and only for an object whose CreateObject session waits for its
  // content: a library track, an upload that is complete and any object
  // without such a session take no body, and nothing of theirs changes.
  t->folder.reset(t->location == -1 ? nullptr : upnp_database_location_get_location(t->location));
  cds_action_state state = upnp_cds_action_get_state(t->record);
  if (!t->folder || !upnp_cds_path_is_inside(t->file.c_str(), t->folder.get()) || state == CDS_NO_SESSION) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM: HTTP_get_create_object_file: %s is no upload target (object %u %s)", t->file.c_str(),
             t->record, cds_action_state_to_string(state));
    request->close = 1;
    send_status(request, 403);
    return false;
  }
  return true;
}

// Takes the body into the target file, at most as much as the folder
// allows; a DTCP body is never taken.
bool receive_upload(HTTP_request *request, const upload_target &t) {
  struct timeval limit = {30, 500000};
  setsockopt(request->socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(request->socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int64_t most = upnp_cds_upload_limit(t.folder.get());
  int64_t announced = HTTP_parse_header_size(request->header);
  if (header_has(request->header, "application/x-dtcp1")) return false;
  if (announced > most) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM: HTTP_get_create_object_file: %lld bytes announced, at most %lld taken for %s",
             static_cast<long long>(announced), static_cast<long long>(most), t.file.c_str());
    return false;
  }
  return HTTP_receive_file(request->socket, request->header, t.file.c_str(), most) == 1;
}

// A failed transfer leaves an empty file and an object that waits for a
// new attempt; an object that cannot wait is destroyed with its file.
int answer_failed_upload(HTTP_request *request, const upload_target &t) {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: HTTP_get_create_object_file: failed to receive file %s. ",
           t.file.c_str());
  // What arrived is no usable content; the object waits for a new
  // attempt with an empty file.
  upnp_file *empty = upnp_file_open_write(t.file.c_str());
  upnp_file_close(empty);
  request->close = 1;
  cds_action_state state = CDS_NO_SESSION;
  if (upnp_cds_action_set_state(t.record, CDS_WAITING_FOR_CONTENT_TRANSFER, &state) != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "LOG_SYSTEM: HTTP_get_create_object_file: Object %u: could not transition to state %s. Deleting "
             "temporary file & DB object.",
             t.record, cds_action_state_to_string(CDS_WAITING_FOR_CONTENT_TRANSFER));
    upnp_cds_destroyobject_remove_file(t.path.get(), t.record, t.location);
  }
  send_status(request, 501);
  return 1;
}

// The content arrived: the object leaves its session and is scanned; a
// companion leaves the object waiting for its content.
int answer_received_upload(HTTP_request *request, const upload_target &t) {
  cds_action_state state = CDS_NO_SESSION;
  if (t.ifo) {
    // The object still waits for its content.
    if (upnp_cds_action_set_state(t.record, CDS_WAITING_FOR_CONTENT_TRANSFER, &state) != 0) {
      refused_session("companion upload", t.record, state, t.path.get(), t.location);
      return send_status(request, 501);
    }
    return send_status(request, 200);
  }
  upnp_cds_drop_import_uris(t.record, t.object_key.c_str());
  if (upnp_cds_action_set_state(t.record, CDS_UPDATING_DB, &state) != 0) {
    refused_session("DB update", t.record, state, t.path.get(), t.location);
    return send_status(request, 501);
  }
  upnp_database_scanner().read_dir_entry(t.path.get(), 'A', t.location);
  dbx_queue_flush();
  if (upnp_cds_action_terminate(t.record) != 0)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "LOG_SYSTEM: HTTP_get_create_object_file: upnp_cds_action_terminate failed for record %u. This is "
             "unexpected",
             t.record);
  return send_status(request, 200);
}

}  // namespace

int HTTP_get_create_object_file(HTTP_request *request) noexcept {
  if (!request) return 1;
  if (request->method != HTTP_METHOD_POST) return HTTP_send_file_not_found(request);
  if (header_has(request->header, "Content-Range")) return HTTP_send_error_code(request, 406);
  const char *o = strstr(request->URL, "/O");
  if (!o) return HTTP_send_file_not_found(request);
  if (!upnp_cds_changes_allowed(request)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM: HTTP_get_create_object_file: uploads from %s are not allowed",
             request->peer_IP);
    request->close = 1;
    send_status(request, 501);
    return 1;
  }
  upload_target target;
  if (!find_upload_target(request, o + 2, &target)) return 1;
  // The object's type was settled by CreateObject; a body declared as a
  // page or script is no content of any item class. The object keeps
  // waiting for its content.
  char declared[128];
  if (HTTP_get_header_value(request->header, "Content-Type", declared, sizeof declared) &&
      HTTP_mime_type_is_active(declared)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: HTTP_get_create_object_file: a body of type %s is not taken for %s",
             declared, target.file.c_str());
    request->close = 1;
    send_status(request, 415);
    return 1;
  }
  // The companion goes through the session states as the content does, so
  // that no two bodies for one object are taken at once.
  cds_action_state state = CDS_NO_SESSION;
  if (upnp_cds_action_change_state(target.record, CDS_WAITING_FOR_CONTENT_TRANSFER, CDS_CONTENT_TRANSFER, &state) !=
      0) {
    // A session that ended in the meantime leaves nothing to destroy here.
    if (state != CDS_NO_SESSION) refused_session("upload", target.record, state, target.path.get(), target.location);
    request->close = 1;
    send_status(request, state == CDS_NO_SESSION ? 403 : 501);
    return 1;
  }
  const bool received = receive_upload(request, target);
  // Whatever the peer sends beyond the body taken here must not be read as
  // a request of its own.
  request->close = 1;
  return received ? answer_received_upload(request, target) : answer_failed_upload(request, target);
}
