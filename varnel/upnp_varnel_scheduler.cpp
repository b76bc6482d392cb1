/*
 * Works through the catalogue's queue of items waiting for conversion, runs the matching
 * converters and records what they produce. schedule_jobs is the thread body: it fetches an item
 * and hands it to transcode_this_item, which gets a job list from varnel_build_jobs and passes the
 * jobs one by one to run_job. Every stage checks or reports through shared state: g_varnel_running
 * must stay 1 for work to go on, and set_job_status publishes counters and texts for other threads
 * to read. reload_settings may replace the target tables meanwhile, so both it and
 * varnel_build_jobs take g_varnel_section once that section exists.
 */
#include "upnp_varnel_scheduler.h"

#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "dbx_reselem.h"
#include "http_response.h"
#include "upnp_database_items.h"
#include "upnp_encoding.h"
#include "upnp_fileio.h"
#include "upnp_http_cgi.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_result.h"
#include "upnp_util.h"
#include "upnp_varnel.h"

// The value 1 keeps the scheduler thread going; with another value it ends at its next check, and
// it stores 0 itself when it finishes.
std::atomic<int32_t> g_varnel_running{0};
std::atomic<int32_t> g_varnel_paused{0};
// Recounted from the disk by reload_settings and raised in between by extracted pictures and
// converter outputs. transcode_this_item compares it with the budget.
varnel_byte_count g_varnel_used_bytes;
// Published for status display; the budget test in transcode_this_item reads the setting itself.
std::atomic<int32_t> g_varnel_max_mb{0};
std::atomic<int32_t> g_varnel_outstanding{0};
std::atomic<int32_t> g_varnel_finished{0};
std::atomic<int32_t> g_varnel_in_progress{0};
// Guards the target tables against being released by reload_settings while varnel_build_jobs walks
// them. Test g_varnel_section_exists before entering it.
CriticalSection g_varnel_section;
std::atomic<bool> g_varnel_section_exists{false};

// extract_embedded writes this block straight after the first two bytes of a JPEG. The length and
// offsets inside depend on one another, so a text of a different size means adjusting them too.
const uint8_t g_varnel_app1[VARNEL_APP1_LENGTH] = {
    0xFF, 0xE1, 0x00, 0x4A, 'E',  'x',  'i',  'f',  0x00, 0x00,  // marker, length 74, "Exif\0\0"
    0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,              // TIFF header, first IFD at 8
    0x02, 0x00,                                                  // two entries
    0x31, 0x01, 0x02, 0x00, 0x09, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00,  // Software, ASCII, 9, at 0x26
    0x69, 0x87, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00,  // EXIF IFD at 0x30
    0x00, 0x00, 0x00, 0x00,                                      // no next IFD
    'v',  'a',  'r',  'n',  'e',  'l',  0x00, 0x00, 0x00,        // "varnel", 9 bytes
    0x00,                                                        // padding
    0x01, 0x00,                                                  // one entry
    0x00, 0x90, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, '0',  '2',  '2',  '0',  // ExifVersion "0220"
    0x00, 0x00, 0x00, 0x00,                                      // no next IFD
};

namespace {

constexpr int64_t k_megabyte = 1048576;
// run_converter makes its argument array one entry larger than this and passes that larger size to
// the template expansion; the two must stay equal.
constexpr int32_t k_max_arguments = UPNP_MAX_CONVERTER_ARGV - 3;
const char k_thumbs[] = "THUMBS";
const char k_embed[] = "EMBED";
const char k_music_track[] = "object.item.audioItem.musicTrack";

// Guards the three status texts below and nothing else; the counters are atomics and need no lock.
std::mutex g_text_lock;
std::string g_current_file;
std::string g_current_target;
std::string g_last_message;
bool g_first_start = true;
int g_argc = 0;
// Borrowed from main, whose argument array lives as long as the process, so no copy is made.
char **g_argv = nullptr;

// Turns null into an empty text and cuts at VARNEL_STATUS_TEXT_MAX bytes, so a long path cannot
// make the status texts grow without limit.
std::string bounded(const char *text) {
  std::string value = text ? text : "";
  if (value.size() > VARNEL_STATUS_TEXT_MAX) value.resize(VARNEL_STATUS_TEXT_MAX);
  return value;
}

char *copy_or_null(const char *text) { return text ? upnp_strdup_impl(text) : nullptr; }

// Fails for folders and other non-regular files as well as missing ones, and leaves *size
// untouched then.
bool file_size(const std::string &path, int64_t *size) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  *size = static_cast<int64_t>(info.st_size);
  return true;
}

bool exists(const std::string &path) { return upnp_file_exists(path.c_str()) != 0; }

// The service's writes share the catalogue with the media server, which
// commits its scan results in short transactions: a write that still meets
// the catalogue busy after the busy time-out is tried again, not dropped.
void store_status(db_object **item, int32_t status) {
  dbx_retry_busy([item, status] { return upnp_varnel_change_trancoding_status(item, status); });
}

// A converter that reads the item's MIME type and writes the target's; for
// the thumbnail target also one that reads anything.
const cgi_prog *find_converter(const transcode_target *target, const char *mime) {
  for (int32_t i = 0; i < g_installedCGIPROGS; ++i) {
    const cgi_prog &p = cgi_progs[i];
    if (!p.from || !p.to) continue;
    bool writes = target->mime && strcmp(p.to, target->mime) == 0;
    bool reads = strcmp(p.from, mime) == 0 ||
                 ((strstr(p.from, "/*") || strstr(p.from, "/all")) && strncmp(p.from, mime, 5) == 0);
    if (writes && reads) return &p;
    if (strcmp(target->name, k_thumbs) == 0 && strcmp(p.from, "*/*") == 0) return &p;
  }
  return nullptr;
}

// Copies the texts because the list is used after varnel_build_jobs has left the section, when a
// reload may already have released the target they came from.
varnel_transcode_job *make_job(const transcode_target *target, const cgi_prog *prog) {
  auto *job = static_cast<varnel_transcode_job *>(upnp_calloc_impl(1, sizeof(varnel_transcode_job)));
  if (!job) return nullptr;
  job->name = copy_or_null(target->name);
  job->program = copy_or_null(prog->exec);
  job->params = copy_or_null(prog->params);
  job->extension = copy_or_null(target->extension);
  job->mime = copy_or_null(target->mime);
  job->width = target->width;
  job->height = target->height;
  job->dlna_profile = copy_or_null(target->dlna_profile);
  // A null copy is an error only where the source had a text; a field that was null to begin with
  // stays null. The zeroed allocation lets varnel_free_jobs clean up a half-filled job.
  bool complete = job->name && (!prog->exec || job->program) && (!prog->params || job->params) &&
                  (!target->extension || job->extension) && (!target->mime || job->mime) &&
                  (!target->dlna_profile || job->dlna_profile);
  if (!complete) {
    varnel_free_jobs(job);
    return nullptr;
  }
  return job;
}

// Both numbers must be present: "1920x1080" gives 1920 and 1080, while an empty text gives false.
// Use the outputs only after true.
bool read_resolution(const char *text, int *width, int *height) {
  return text && sscanf(text, "%dx%d", width, height) == 2;
}

// A value worth copying into a resource: present and not zero.
bool positive(const char *value) { return value && strpbrk(value, "123456789") != nullptr; }

// What one item's run knows.
struct item_run {
  // Borrowed from the caller of transcode_this_item, unlike the resources below, which that method
  // releases at its end.
  db_object **item;
  int32_t id;
  std::string path;
  std::string mime;  // the item's mimeType property
  std::string resolution;
  db_object **resources;
  int32_t resource_count;
  std::string embed;  // the extracted picture, empty when none
};

// Takes the embedded picture out of the item's file into the EMBED path.
void extract_embedded(item_run *run, const std::string &embed_path, int64_t offset, int64_t length) {
  // A picture taken out by an earlier run is reused as it is and not added to the used bytes
  // again.
  if (exists(embed_path)) {
    run->embed = embed_path;
    return;
  }
  // Comparing offset with size first keeps size - offset from going negative, and subtracting
  // avoids an overflow in offset + length. With size 1000, offset 900 and length 200, the test 200
  // > 100 rejects the picture.
  int64_t size = 0;
  // The picture must lie within the file and be of a sane size.
  if (!file_size(run->path, &size) || offset < 0 || length <= 0 || length > VARNEL_EMBED_MAX_BYTES ||
      offset > size || length > size - offset)
    return;
  FILE *in = fopen(run->path.c_str(), "rb");
  if (!in) return;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  bool read = fseeko(in, static_cast<off_t>(offset), SEEK_SET) == 0 &&
              fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
  fclose(in);
  if (!read) return;
  FILE *out = fopen(embed_path.c_str(), "wb");
  if (!out) return;
  bool ok = fwrite(bytes.data(), 1, 2, out) == 2;
  // The extra block goes in only for a JPEG, which starts with FF D8, and only when an FF E1
  // segment does not follow at once. Other formats are written unchanged.
  if (bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && !(bytes[2] == 0xFF && bytes[3] == 0xE1))
    ok = ok && fwrite(g_varnel_app1, 1, sizeof g_varnel_app1, out) == sizeof g_varnel_app1;
  ok = ok && fwrite(bytes.data() + 2, 1, bytes.size() - 2, out) == bytes.size() - 2;
  // fclose stands first so that the file is closed even after a failed write, and because buffered
  // data may fail to reach the disk only at this point.
  ok = fclose(out) == 0 && ok;
  if (!ok) {
    // A partial file left here would pass the exists test at the top next time and be used as the
    // picture.
    upnp_file_unlink(embed_path.c_str());
    return;
  }
  g_varnel_used_bytes.fetch_add(length);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "   EMBED --> %s", embed_path.c_str());
  run->embed = embed_path;
}

bool has_resource(const item_run &run, const std::string &output) {
  // Compares whole paths exactly, so a record matches only if it was stored with the same spelling
  // that upnp_varnel_build_res gives now.
  for (int32_t i = 0; i < run.resource_count; ++i) {
    const char *res = db_object_get_prop(run.resources[i], DB_PROP_RES);
    if (res && output == res) return true;
  }
  return false;
}

// Runs the converter; false when it exited non-zero or by a signal.
bool run_converter(const varnel_transcode_job &job, const std::string &input, const std::string &output) {
  std::string width = std::to_string(job.width), height = std::to_string(job.height);
  char *arguments[k_max_arguments + 1];
  int32_t count = http_cgi_expand_template(job.params, input.c_str(), output.c_str(), width.c_str(), height.c_str(),
                                           0, "", arguments, k_max_arguments + 1, nullptr);
  // A negative count means there are no arguments to run with, so the method leaves before the
  // call and before http_cgi_free_arguments.
  if (count < 0) return false;
  int status = system_call_waiting_argv_exit(job.program, arguments);
  http_cgi_free_arguments(arguments);
  if (status != 0)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "%s ended with status %d, output discarded", job.program, status);
  return status == 0;
}

// A skipped job counts as run but not as failed when transcode_this_item settles the item's final
// status.
enum job_outcome { JOB_SKIPPED, JOB_DONE, JOB_FAILED };

job_outcome run_job(item_run *run, const varnel_transcode_job &job) {
  if (!job.program || !job.params) return JOB_SKIPPED;
  // When this holds, the extracted picture replaces the item's file as converter input, and the
  // result becomes album art instead of a resource record.
  const bool thumbnail = !run->embed.empty() && strcmp(job.name, k_thumbs) == 0 && job.dlna_profile &&
                         strcmp(job.dlna_profile, "JPEG_TN") == 0 && job.extension &&
                         strcmp(job.extension, "jpg") == 0;
  char *built = upnp_varnel_build_res(*run->item, job.name, job.dlna_profile, job.extension);
  if (!built) return JOB_SKIPPED;
  const std::string output = built;
  upnp_free_impl(built);
  set_job_status(run->path.c_str(), output.c_str(), TRANSCODE_IN_PROGRESS);
  // Both tests are needed. A record whose file is gone leads to a new conversion, and a file
  // without a record skips the converter further down but is still measured and recorded.
  if (has_resource(*run, output) && exists(output)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "%s is already in db and in fs", output.c_str());
    return JOB_SKIPPED;
  }
  int source_width = 0, source_height = 0;
  const bool sized = job.width > 0 && job.height > 0;
  // One side smaller than the target is enough: a 1920x800 source is skipped for a 1920x1080
  // target of the same MIME type. With a different type the job goes on, since the conversion
  // still changes the format.
  if (sized && read_resolution(run->resolution.c_str(), &source_width, &source_height) &&
      (source_width < job.width || source_height < job.height) && job.mime && run->mime == job.mime) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "no upscaling from %dx%d to %dx%d", source_width, source_height,
             static_cast<int>(job.width), static_cast<int>(job.height));
    return JOB_SKIPPED;
  }
  // The marker, for example "a.jpg_" beside "a.jpg", exists while the converter runs. If the
  // process dies meanwhile it stays behind and tells the next run that the output may be
  // incomplete.
  const std::string marker = output + "_";
  if (exists(marker)) {
    // An earlier run was interrupted: its output is not to be trusted.
    upnp_file_unlink(output.c_str());
    // The marker goes after the output: an interruption between the two leaves the marker in
    // place, so the next run cleans up again.
    upnp_file_unlink(marker.c_str());
  }
  // Without a readable source resolution the job's own size stands in for the fitted one and is
  // what gets recorded.
  int fitted_width = job.width, fitted_height = job.height;
  if (sized && read_resolution(run->resolution.c_str(), &source_width, &source_height))
    get_proportional_scale(source_width, source_height, job.width, job.height, &fitted_width, &fitted_height);
  // An output already on disk is not converted again; it goes through the same size check and
  // recording as a new one.
  if (!exists(output)) {
    FILE *mark = fopen(marker.c_str(), "wb");
    if (mark) fclose(mark);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "   %s --> %s", job.name, output.c_str());
    bool ended_well = run_converter(job, thumbnail ? run->embed : run->path, output);
    upnp_file_unlink(marker.c_str());
    if (!ended_well) {
      upnp_file_unlink(output.c_str());
      return JOB_FAILED;
    }
  }
  int64_t size = 0;
  if (!file_size(output, &size)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "%s not in fs, transcoder failed", output.c_str());
    return JOB_FAILED;
  }
  // Scaled pictures can be legitimately tiny, so for a job with a width or height any non-empty
  // file passes. Other outputs must reach VARNEL_MIN_OUTPUT_BYTES.
  if (!(size >= VARNEL_MIN_OUTPUT_BYTES || (size > 0 && (job.width || job.height)))) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "transcoder has failed, remove %s (size=%ld)", output.c_str(),
             static_cast<long>(size));
    upnp_file_unlink(output.c_str());
    return JOB_FAILED;
  }
  g_varnel_used_bytes.fetch_add(size);

  if (thumbnail) {
    // The thumbnail of a music track becomes its album art; the file stays
    // in any case.
    const char *root = upnp_ini_file_getString(UPNP_INI_VARNELDIR);
    // Cuts the path down to the part below the root: with root "/data/v", "/data/v/x/a.jpg"
    // becomes "/x/a.jpg" and then "x/a.jpg". Backslashes are turned into slashes before the
    // search.
    std::string relative = output;
    for (char &c : relative)
      if (c == '\\') c = '/';
    size_t at = root ? relative.find(root) : std::string::npos;
    if (at != std::string::npos) relative = relative.substr(at + strlen(root));
    if (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    const char *cls = db_object_get_prop(*run->item, DB_PROP_UPNP_CLASS);
    char *encoded = upnp_string_to_encoded_url(relative.c_str(), 1);
    if (encoded && cls && strcmp(cls, k_music_track) == 0) {
      std::string uri = std::string("varnel/") + encoded;
      // The album art is set on a copy, so the caller's item keeps its properties for the jobs
      // that follow.
      db_object *copy = db_object_copy(*run->item);
      copy = db_object_set_prop(copy, DB_PROP_UPNP_ALBUM_ART_URI, upnp_strdup_impl(uri.c_str()), 0);
      if (copy) dbx_retry_busy([run, copy] { return upnp_database_item_add_or_update(run->path.c_str(), copy); });
      db_object_release(copy);
    }
    if (encoded) upnp_free_impl(encoded);
    return JOB_DONE;
  }

  // Starts as null and is built up by db_object_set_prop, whose return value must be kept after
  // every call.
  db_object *res = nullptr;
  auto add = [&res](int id, const std::string &value) {
    res = db_object_set_prop(res, id, upnp_strdup_impl(value.c_str()), 0);
  };
  add(DB_PROP_ID, std::to_string(run->id));
  add(DB_PROP_SIZE, std::to_string(size));
  add(DB_PROP_RES, output);
  // A job without a target size has 0 for both numbers, and no resolution is recorded then.
  if (fitted_width > 0 && fitted_height > 0)
    add(DB_PROP_RESOLUTION, std::to_string(fitted_width) + "x" + std::to_string(fitted_height));
  if (job.mime) add(DB_PROP_MIME_TYPE, job.mime);
  if (job.extension) add(DB_PROP_QH_EXTENSION, job.extension);
  // Properties taken over from the source item. Values without a digit from 1 to 9 are left out,
  // so a duration of "0:00:00" is not copied.
  for (int id : {static_cast<int>(DB_PROP_QH_ORIENTATION), static_cast<int>(DB_PROP_DURATION),
                 static_cast<int>(DB_PROP_BITRATE), static_cast<int>(DB_PROP_SAMPLE_FREQUENCY),
                 static_cast<int>(DB_PROP_NR_AUDIO_CHANNELS)}) {
    const char *value = db_object_get_prop(*run->item, id);
    if (positive(value)) add(id, value);
  }
  // Preset so that a record which could not be built is logged as a failure as well.
  int rc = UPNP_E_NO_MEMORY;
  if (res) rc = dbx_retry_busy([&] { return upnp_database_item_res_add_or_update(run->id, output.c_str(), res); });
  db_object_release(res);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "upnp_database_item_res_add_or_update(%d,%s)", static_cast<int>(run->id),
           output.c_str());
  if (rc != UPNP_OK)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_database_item_res_add_or_update %s failed, rc=%d", output.c_str(),
             rc);
  return JOB_DONE;
}

// The database is closed before 0 is stored, so the flag is not cleared while this thread still
// uses the connection. The text in why is a format that takes rc; null means a normal end without
// a message.
void close_and_end(const char *why, int rc) {
  if (why) UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, why, rc);
  dbx_close();
  g_varnel_running.store(0);
}

}  // namespace

// This and the two getters below return copies made under the lock. Separate calls may straddle an
// update, so a file and a target read one after the other need not belong together.
std::string varnel_current_file() {
  std::lock_guard<std::mutex> guard(g_text_lock);
  return g_current_file;
}

std::string varnel_current_target() {
  std::lock_guard<std::mutex> guard(g_text_lock);
  return g_current_target;
}

std::string varnel_last_message() {
  std::lock_guard<std::mutex> guard(g_text_lock);
  return g_last_message;
}

const char *varnel_status_name(int32_t status) noexcept {
  static const char *const k_names[] = {"???",
                                        "TRANSCODE_OK",
                                        "TRANSCODE_IN_PROGRESS",
                                        "TRANSCODE_FAILED",
                                        "TRANSCODE_MAX_DISK",
                                        "TRANSCODE_NO_PLUGIN",
                                        "TRANSCODE_SLEEPING"};
  return status > 0 && status < static_cast<int32_t>(std::size(k_names)) ? k_names[status] : k_names[0];
}

// Asks the database for the three counts on every call instead of keeping its own tally, so
// changes made elsewhere in the catalogue show up too. The status argument affects just the
// message text; storing it in the item is the work of store_status.
void set_job_status(const char *file, const char *target, int32_t status) noexcept {
  struct counter {
    std::atomic<int32_t> *value;
    int32_t status;
    const char *error;
  };
  const counter counters[] = {
      {&g_varnel_outstanding, TRANSCODE_OUTSTANDING, "dbx_get_tasks_by_status TRANSCODE_OUTSTANDING returns error %d"},
      {&g_varnel_finished, TRANSCODE_OK, "dbx_get_tasks_by_status TRANSCODE_OK returns error %d"},
      {&g_varnel_in_progress, TRANSCODE_IN_PROGRESS, "dbx_get_tasks_by_status TRANSCODE_IN_PROGRESS returns error %d"},
  };
  for (const counter &c : counters) {
    int32_t count = 0;
    int rc = dbx_get_tasks_by_status(&count, c.status);
    if (rc != UPNP_OK) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, c.error, rc);
      // After a failed query the counter shows 0, whatever the call may have written to count.
      count = 0;
    }
    c.value->store(count);
  }
  g_varnel_max_mb.store(upnp_ini_file_getInt(UPNP_INI_VARNELMAXSIZEMB));
  {
    // The lock covers just the three texts, so readers do not wait for the database queries above.
    std::lock_guard<std::mutex> guard(g_text_lock);
    g_current_file = bounded(file);
    g_current_target = bounded(target);
    g_last_message = std::string(" (last message: ") + varnel_status_name(status) + ")";
  }
  sched_yield();
}

int64_t sum_tree_bytes(const char *folder) noexcept {
  int64_t total = 0;
  if (!folder) return 0;
  for (upnp_find_handle *entry = upnp_file_find_first_file(folder); entry; entry = upnp_file_find_next_file(entry)) {
    // Following links could count files outside the folder or loop through a link to a parent
    // folder.
    if (entry->is_link) continue;
    if (entry->is_dir) {
      total += sum_tree_bytes(entry->full_path);
      continue;
    }
    int64_t size = 0;
    if (file_size(entry->full_path, &size)) total += size;
  }
  return total;
}

// Must be called before reload_settings for the command line to be applied again; main does so
// before varnel_start.
void varnel_set_command_line(int argc, char **argv) noexcept {
  g_argc = argc;
  g_argv = argv;
}

void reload_settings() noexcept {
  // The order matters: file first, then command line, and only then are the values read.
  readProperties();
  // The command line keeps winning over the ini file, as at start-up.
  if (g_argv) upnp_ini_file_apply_cmdline(g_argc, g_argv);
  int32_t mode = upnp_ini_file_getInt(UPNP_INI_V);
  // The log mode changes only if the setting is present; otherwise the current one stays.
  if (upnp_ini_file_getString(UPNP_INI_V)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "set verbose level to %d", static_cast<int>(mode));
    upnp_log_set_mode(mode);
  }
  const char *root = upnp_ini_file_getString(UPNP_INI_VARNELDIR);
  if (root && *root) {
    upnp_file_mkdir(root);
    // Replaces the running total with a fresh count, which also takes in files removed or added by
    // others.
    g_varnel_used_bytes.store(sum_tree_bytes(root));
  }
  g_varnel_max_mb.store(upnp_ini_file_getInt(UPNP_INI_VARNELMAXSIZEMB));
  if (g_varnel_section_exists.load()) {
    // Release and init happen under one lock, so varnel_build_jobs cannot see the tables between
    // the two.
    upnp_lock_guard lock(&g_varnel_section);
    upnp_varnel_release();
    upnp_varnel_init();
  }
}

void varnel_free_jobs(varnel_transcode_job *jobs) noexcept {
  while (jobs) {
    // Read before the node is freed. A null list is allowed and does nothing.
    varnel_transcode_job *next = jobs->next;
    for (char *text : {jobs->name, jobs->program, jobs->params, jobs->extension, jobs->mime, jobs->dlna_profile})
      if (text) upnp_free_impl(text);
    upnp_free_impl(jobs);
    jobs = next;
  }
}

varnel_transcode_job *varnel_build_jobs(const char *mime) noexcept {
  const char *switches = upnp_ini_file_getString(UPNP_INI_VARNEL);
  if (!switches || !mime || !*mime) return nullptr;
  // Remembered in a local so that leaving matches entering even if the flag changes in between.
  bool locked = g_varnel_section_exists.load();
  if (locked) EnterCriticalSection(&g_varnel_section);
  varnel_transcode_job *jobs = nullptr;
  bool failed = false;
  upnp_varnel_for_each_group_target([&](const std::string &key, const std::string &name) {
    // Returning true goes on to the next group target, returning false ends the walk.
    if (upnp_varnel_group_switch(switches, key.c_str()) != '1') return true;
    for (const transcode_target *t = g_transcode_targets; t; t = t->next) {
      if (!t->name || name != t->name) continue;
      const cgi_prog *prog = find_converter(t, mime);
      // A target without a converter does not end the search: another target of the same name may
      // still have one.
      if (!prog) continue;
      varnel_transcode_job *job = make_job(t, prog);
      if (!job) {
        failed = true;
        return false;
      }
      // Putting jobs in front reverses the order: names walked as A, B, C give the list C, B, A.
      // transcode_this_item looks for the thumbnail job at the head alone, so the order matters to
      // it.
      job->next = jobs;
      jobs = job;
      break;
    }
    return true;
  });
  if (locked) LeaveCriticalSection(&g_varnel_section);
  if (failed) {
    // Without memory for a job the item is treated as having none.
    varnel_free_jobs(jobs);
    return nullptr;
  }
  return jobs;
}

// Returns 1 when the scheduler may go on to the next item, even if conversions failed; any other
// value makes schedule_jobs end. The caller keeps ownership of the item.
int transcode_this_item(db_object **item) noexcept {
  if (!item || !*item) return UPNP_E_BAD_PARAM;
  const char *mime = HTTP_get_mime_type(nullptr, db_object_get_prop(*item, DB_PROP_QH_EXTENSION));
  item_run run{};
  run.item = item;
  run.id = db_object_get_numprop(*item, DB_PROP_ID, 0);
  int rc = upnp_database_item_res_get(run.id, &run.resources, &run.resource_count);
  if (rc != UPNP_OK) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "upnp_database_item_res_get returns error %d.", rc);
    return rc;
  }
  varnel_transcode_job *jobs = varnel_build_jobs(mime);
  const char *res = db_object_get_prop(*item, DB_PROP_RES);
  run.path = res ? res : "";
  set_job_status(run.path.c_str(), "", TRANSCODE_OK);
  const char *root = upnp_ini_file_getString(UPNP_INI_VARNELDIR);
  int result = 1;
  int32_t final_status = TRANSCODE_OK;
  if (!root || !*root) {
    result = UPNP_E_FAILED;
  } else if (g_varnel_used_bytes.load() / k_megabyte > upnp_ini_file_getInt(UPNP_INI_VARNELMAXSIZEMB)) {
    // The division drops the remainder: with a budget of 100, a use of 100.9 MB still passes and
    // 101 MB does not. The test is made once per item, so its jobs may carry the total past the
    // budget.
    store_status(item, TRANSCODE_MAX_DISK);
    result = TRANSCODE_MAX_DISK;
  } else if (!jobs) {
    store_status(item, TRANSCODE_NO_PLUGIN);
    set_job_status("", "", TRANSCODE_NO_PLUGIN);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "no transcoding profile, %s", res ? res : "*** no res ***");
  } else {
    const int64_t art_offset = db_object_get_numprop(*item, DB_PROP_QH_ALBUM_ART_OFFSET, 0);
    const int64_t art_length = db_object_get_numprop(*item, DB_PROP_QH_ALBUM_ART_LENGTH, 0);
    const char *resolution = db_object_get_prop(*item, DB_PROP_RESOLUTION);
    const char *item_mime = db_object_get_prop(*item, DB_PROP_MIME_TYPE);
    run.resolution = resolution ? resolution : "";
    run.mime = item_mime ? item_mime : "";
    // A second pointer, because the thumbnail job may be passed over while jobs must keep the head
    // for freeing.
    varnel_transcode_job *first = jobs;
    if (strcmp(first->name, k_thumbs) == 0) {
      // Without a picture position, or without a path for the picture, the thumbnail job is
      // dropped. If extraction fails instead, the job stays and run_job gives the converter the
      // item's own file.
      char *embed = (art_offset < 2 && art_length < 2) ? nullptr : upnp_varnel_build_res(*item, k_embed, nullptr, "jpg");
      if (embed)
        extract_embedded(&run, embed, art_offset, art_length);
      else
        first = first->next;
      if (embed) upnp_free_impl(embed);
    }
    store_status(item, TRANSCODE_IN_PROGRESS);
    set_job_status(run.path.c_str(), "", TRANSCODE_IN_PROGRESS);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "transcode [nNumRes=%d] %s", static_cast<int>(run.resource_count),
             run.path.c_str());
    // Removes records whose files are gone. The list in memory is not shortened, so has_resource
    // can still find such a record; the exists test beside it in run_job lets the output be made
    // again.
    for (int32_t i = 0; i < run.resource_count; ++i) {
      const char *extra = db_object_get_prop(run.resources[i], DB_PROP_RES);
      if (!extra || exists(extra)) continue;
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "%s no longer exists in filesystem, remove this reselem", extra);
      dbx_retry_busy([extra] { return upnp_database_item_res_delete(extra); });
    }
    bool all = true;
    int32_t ran = 0, failed = 0;
    for (varnel_transcode_job *job = first; job; job = job->next) {
      // Checked between jobs, so a converter already running is allowed to finish first.
      if (g_varnel_running.load() != 1) {
        all = false;
        break;
      }
      job_outcome outcome = run_job(&run, *job);
      ++ran;
      // With three jobs of which two fail and one is skipped, ran is 3 and failed is 2, so the
      // item ends as TRANSCODE_OK.
      if (outcome == JOB_FAILED) ++failed;
      sched_yield();
    }
    // Every job went through: done, or failed when every one of them
    // failed; stopped on the way: outstanding again.
    final_status = !all ? TRANSCODE_OUTSTANDING : (ran > 0 && failed == ran) ? TRANSCODE_FAILED : TRANSCODE_OK;
    store_status(item, final_status);
    set_job_status("", "", final_status);
  }
  varnel_free_jobs(jobs);
  for (int32_t i = 0; i < run.resource_count; ++i) db_object_release(run.resources[i]);
  if (run.resources) upnp_free_impl(run.resources);
  return result;
}

// Takes effect at the next start of schedule_jobs, which reads the flag once before its loop.
void varnel_scheduler_reset_first_start() noexcept { g_first_start = true; }

// Relies on upnp_end_thread not returning: the code after the error branches assumes an open
// database, and there is no return statement at the end.
void *schedule_jobs(void *) {
  upnp_init_thread("schedule_jobs");
  int rc = dbx_init();
  if (rc != UPNP_OK) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "could not open database, error %d, go to idle", rc);
    // close_and_end is not used here because the database was not opened.
    g_varnel_running.store(0);
    upnp_end_thread();
  }
  if (g_first_start) {
    rc = dbx_retry_busy([] { return dbx_change_transcoding_status(TRANSCODE_OUTSTANDING, TRANSCODE_IN_PROGRESS); });
    if (rc != UPNP_OK) {
      close_and_end("could not open database, error %d, go to idle", rc);
      upnp_end_thread();
    }
    // Cleared only after success, so a failed attempt is made again by the next thread.
    g_first_start = false;
  }
  while (g_varnel_running.load() == 1) {
    sched_yield();
    if (g_varnel_paused.load()) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "transcoder paused");
      set_job_status("", "", TRANSCODE_SLEEPING);
      // Sleeping in steps of 100 ms lets a stop request take effect quickly instead of after the
      // full VARNEL_IDLE_MS.
      for (uint32_t waited = 0; waited < VARNEL_IDLE_MS && g_varnel_running.load() == 1; waited += 100) Sleep(100);
      continue;
    }
    db_object *item = nullptr;
    rc = dbx_get_next_transcoding_task(&item);
    if (rc != UPNP_OK) {
      close_and_end("dbx_get_next_transcoding_task returns error %d", rc);
      upnp_end_thread();
    }
    if (!item) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "dbx_get_next_transcoding_task does not have more jobs");
      set_job_status("", "", TRANSCODE_SLEEPING);
      // Unlike the wait above, this one also ends when a pause is set, so that the paused state is
      // reported promptly.
      for (uint32_t waited = 0; waited < VARNEL_IDLE_MS && g_varnel_running.load() == 1 && !g_varnel_paused.load();
           waited += 100)
        Sleep(100);
      continue;
    }
    rc = transcode_this_item(&item);
    // Released before rc is looked at, so the path that ends the thread does not leak the item.
    db_object_release(item);
    if (rc != 1) {
      close_and_end("transcode_this_item returns error %d", rc);
      upnp_end_thread();
    }
  }
  close_and_end(nullptr, 0);
  upnp_end_thread();
}
