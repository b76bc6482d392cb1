#include "upnp_cp_transfer.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "http_client.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_eventing.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_xml.h"

namespace {

// The allocator notes every null it is asked to free.
void release(void *block) {
  if (block) upnp_free_impl(block);
}

std::mutex g_receiver_mutex;
upnp_cp_download_receiver g_receiver = {};

upnp_cp_download_receiver receiver() {
  std::lock_guard<std::mutex> guard(g_receiver_mutex);
  return g_receiver;
}

bool servers_running() { return g_server_running.load() == 1 || upnp_server_is_in_restart(); }

// ---- Downloads under way ----

// One download: its player buffer, the file the blocks go to (opened
// before the receive starts, so no block arrives without it), the path to
// remove after a write error, and the receiver that runs it. The callback
// finds its download by the player buffer of the stream record.
struct download_job {
  char buffer[UPNP_CP_DOWNLOAD_BUFFER_SIZE];
  upnp_file *file;
  char *path;
  upnp_cp_download_receiver receiver;
  download_job *next;
};

std::mutex g_jobs_mutex;
download_job *g_jobs = nullptr;
int32_t g_job_count = 0;

void add_job(download_job *job) {
  std::lock_guard<std::mutex> guard(g_jobs_mutex);
  job->next = g_jobs;
  g_jobs = job;
  ++g_job_count;
}

// Takes the job off the list; false when it is not there.
bool remove_job(download_job *job) {
  std::lock_guard<std::mutex> guard(g_jobs_mutex);
  for (download_job **at = &g_jobs; *at; at = &(*at)->next) {
    if (*at != job) continue;
    *at = job->next;
    --g_job_count;
    return true;
  }
  return false;
}

// The download whose player buffer the stream record names, asked through
// the accessor of the receiver the download runs on.
download_job *find_job(const upnp_renderer_streaminfo *stream) {
  std::lock_guard<std::mutex> guard(g_jobs_mutex);
  for (download_job *job = g_jobs; job; job = job->next)
    if (job->receiver.player_buffer && job->receiver.player_buffer(stream) == job->buffer) return job;
  return nullptr;
}

// Closes the file (removing it when failed) and frees the job.
void release_job(download_job *job, bool failed) {
  upnp_file_close(job->file);
  if (failed && job->path) upnp_file_delete(job->path);
  release(job->path);
  release(job);
}

// The end of a download on the receiver's thread: the record, the file and
// the buffer are released.
int32_t finish(download_job *job, upnp_renderer_streaminfo *stream, bool failed) {
  if (job->receiver.show_streampos) job->receiver.show_streampos(stream);
  if (!remove_job(job)) return 1;
  if (job->receiver.free_streaminfo) job->receiver.free_streaminfo(stream);
  release_job(job, failed);
  return 1;
}

// Sends the body in blocks while the servers run. The result: 200 when
// it was sent whole, 500 (read failed or the servers stopped), 501 (send
// failed).
int32_t send_body(int socket, upnp_file *file, const char *url) {
  char *block = static_cast<char *>(upnp_malloc_impl(UPNP_CP_POST_BLOCK_SIZE));
  if (!block) return 500;
  const int64_t size = file->size;
  int64_t sent = 0;
  int32_t result = 200;
  while (sent < size) {
    if (!servers_running()) {
      // What the server got is not the file: not a success, whatever it
      // answers to a body that stops short.
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "upnp_post_file: Upload to %s stopped after %" PRId64 " of %" PRId64 " bytes",
               url, sent, size);
      result = 500;
      break;
    }
    const int64_t left = size - sent;
    const int32_t want = left < UPNP_CP_POST_BLOCK_SIZE ? static_cast<int32_t>(left) : UPNP_CP_POST_BLOCK_SIZE;
    const int32_t got = upnp_file_read(file, block, want);
    if (got <= 0) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_post_file: Failed to read file, got %" PRId64 " of %" PRId64 "\n", sent,
               size);
      result = 500;
      break;
    }
    if (upnp_send(socket, block, got) < 0) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_post_file: Failed to send file, sent %" PRId64 " of %" PRId64 "\n", sent,
               size);
      result = 501;
      break;
    }
    sent += got;
  }
  release(block);
  if (result == 200) UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_post_file: Sent %" PRId64 " bytes to %s", sent, url);
  return result;
}

// The namespaces and the managed-upload flag that a link-protected test
// upload declares; escaped, as they land inside the escaped DIDL-Lite.
const char k_dtcp_didl_attributes[] =
    " xmlns:arib=&quot;urn:schemas-arib-or-jp:elements-1-0/&quot; xmlns:dtcp=&quot;urn:schemas-dtcp-com:metadata-1-0/"
    "&quot; xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;";
const char k_dtcp_item_attributes[] = " dlna:dlnaManaged=&quot;00000004&quot;";

struct upload_request {
  int32_t index;
  const char *container_id;
  const char *title;
  const char *upnp_class;
  const char *protocol_info;
  const char *path;
  bool dtcp;
};

// Creates the item of an upload and hands out the created object's tree.
int32_t create_upload_item(const upload_request &r, const upnp_file *file, upnp_xml_node **tree) {
  if (!r.dtcp) return upnp_control_create_item(r.index, r.container_id, r.title, r.upnp_class, r.protocol_info, 0, tree,
                                               nullptr);
  // The clear-text size is a signed 32-bit field: larger files claim its
  // largest value rather than a negative one.
  const int32_t size = file->size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(file->size);
  return upnp_control_create_object_test(r.index, r.container_id, k_dtcp_didl_attributes, r.title, r.upnp_class,
                                         r.protocol_info, nullptr, k_dtcp_item_attributes, nullptr, nullptr, size,
                                         tree, nullptr);
}

int32_t upload(const upload_request &r) {
  char *content_type = upnp_cp_upload_content_type(r.protocol_info);
  if (!content_type) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_upload: Could not extract content type from %s for %s",
             r.protocol_info ? r.protocol_info : "(null)", r.path ? r.path : "(null)");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  upnp_file *file = r.path ? upnp_file_open_read(r.path) : nullptr;
  if (!file) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_upload: Could not open file: %s", r.path ? r.path : "(null)");
    release(content_type);
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  upnp_xml_node *tree = nullptr;
  int32_t rc = create_upload_item(r, file, &tree);
  if (rc == UPNP_CLIENT_OK) {
    const char *import_uri = upnp_cp_get_importuri(tree);
    if (!import_uri) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_upload: Server did not send an importUri");
      rc = UPNP_CLIENT_BAD_RESPONSE;
    } else {
      const int32_t status = upnp_post_file_int(import_uri, file, content_type, nullptr);
      rc = status == 200 ? UPNP_CLIENT_OK : status;
    }
  }
  upnp_xml_release(tree);
  upnp_file_close(file);
  release(content_type);
  return rc;
}

}  // namespace

void upnp_cp_set_download_receiver(const upnp_cp_download_receiver *receiver) noexcept {
  std::lock_guard<std::mutex> guard(g_receiver_mutex);
  g_receiver = receiver ? *receiver : upnp_cp_download_receiver{};
}

// ---- Upload ----

int32_t upnp_post_file_int(const char *url, upnp_file *file, const char *content_type,
                           const char *extra_header) noexcept {
  if (!url || !file || !content_type) return 402;
  if (file->size <= 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "upnp_post_file: Will not upload empty file to %s", url);
    return 402;
  }
  const int socket = HTTP_open(url);
  if (socket < 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_post_file: Cannot open connection to %s", url);
    return 400;
  }
  if (HTTP_post_header(socket, url, content_type, file->size, 1, extra_header) != 0) {
    close(socket);
    return 400;
  }
  char *header = static_cast<char *>(upnp_malloc_impl(UPNP_CP_POST_HEADER_SIZE));
  if (!header) {
    close(socket);
    return 500;
  }
  // Each read waits at most the client time-out the connection was made
  // with.
  if (HTTP_get_header(socket, header, UPNP_CP_POST_HEADER_SIZE) == 0) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_post_file: Cannot read post response %s", url);
    release(header);
    close(socket);
    return 500;
  }
  const int status = HTTP_parse_header_response(header);
  if (status < 100 || status >= 400) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_post_file: Server rejected post request to %s, error %d", url, status);
    release(header);
    close(socket);
    return status;
  }
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_post_file: Server accepted post request: %d", status);
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_post_file: Uploading to %s", url);
  int32_t result = strstr(content_type, UPNP_CP_DTCP_CONTENT_TYPE) ? 402 : send_body(socket, file, url);
  // Only a body sent whole (or one that is not ours to send) may take the
  // server's final answer as the result.
  if (result == 200 || result == 402) {
    if (HTTP_get_header(socket, header, UPNP_CP_POST_HEADER_SIZE) > 0) {
      result = HTTP_parse_header_response(header);
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO, "upnp_post_file: Upload result: %d", static_cast<int>(result));
    }
  }
  release(header);
  close(socket);
  return result;
}

int32_t upnp_post_file(const char *url, upnp_file *file, const char *content_type,
                       const char *extra_header) noexcept {
  return upnp_post_file_int(url, file, content_type, extra_header);
}

int32_t upnp_upload(int32_t index, const char *container_id, const char *title, const char *upnp_class,
                    const char *protocol_info, const char *path) noexcept {
  return upload({index, container_id, title, upnp_class, protocol_info, path, false});
}

int32_t upnp_upload_dtcp(int32_t index, const char *container_id, const char *title, const char *upnp_class,
                         const char *protocol_info, const char *path) noexcept {
  return upload({index, container_id, title, upnp_class, protocol_info, path, true});
}

char *upnp_cp_upload_content_type(const char *protocol_info) noexcept {
  if (!protocol_info) return nullptr;
  int32_t colons = 0;
  for (const char *p = protocol_info; *p; ++p) colons += *p == ':';
  if (colons < 3) return nullptr;
  return upnp_client_extract_mimetype(protocol_info);
}

// ---- Download ----

int32_t upnp_download(const char *url, const char *path) noexcept {
  if (!url || !*url || !path || !*path) return UPNP_CLIENT_INVALID_PARAMETER;
  download_job *job = static_cast<download_job *>(upnp_calloc_impl(1, sizeof(download_job)));
  char *path_copy = job ? upnp_strdup_impl(path) : nullptr;
  if (!job || !path_copy) {
    release(job);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_download CP: Out of memory");
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  job->path = path_copy;
  job->receiver = receiver();
  job->file = upnp_file_open_write(path);
  if (!job->file) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "upnp_download CP download: Failed to open %s for writing", path);
    release(job->path);
    release(job);
    return 501;
  }
  // The file is attached before the receive starts, and the record is not
  // touched after the start: a short download may end, and release it, on
  // the receiver's thread before the start returns here.
  add_job(job);
  upnp_renderer_streaminfo *stream = nullptr;
  const int32_t rc = job->receiver.download
                         ? job->receiver.download(job->buffer, UPNP_CP_DOWNLOAD_BUFFER_SIZE, url, nullptr, nullptr,
                                                  downloadCallback, &stream)
                         : UPNP_CLIENT_NOT_IMPLEMENTED;
  if (rc == 0 || rc == 200) return UPNP_CLIENT_OK;
  if (remove_job(job)) release_job(job, true);
  return rc;
}

int32_t downloadCallback(int32_t length, upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return 0;
  download_job *job = find_job(stream);
  if (!job) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "downloadCallback CP download: no download for this stream");
    return 0;
  }
  const uint32_t state = job->receiver.state ? job->receiver.state(stream) : UPNP_CP_DOWNLOAD_LAST_RUNNING + 1;
  if (state == UPNP_CP_DOWNLOAD_TRANSMITTING) {
    if (length > 0) {
      const bool fits = length <= UPNP_CP_DOWNLOAD_BUFFER_SIZE;
      if (!fits || upnp_file_write(job->file, job->buffer, length) != length) {
        UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR,
                 "downloadCallback CP download: Failed to write downloaded data, download to %s ended", job->path);
        return finish(job, stream, true);
      }
    }
    if (job->receiver.show_streampos) job->receiver.show_streampos(stream);
    return 0;
  }
  if (state > UPNP_CP_DOWNLOAD_LAST_RUNNING) return finish(job, stream, false);
  return 0;
}

int32_t upnp_cp_downloads_running() noexcept {
  std::lock_guard<std::mutex> guard(g_jobs_mutex);
  return g_job_count;
}
