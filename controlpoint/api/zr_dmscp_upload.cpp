/*
 * An upload starts on the caller's thread and finishes on its own. zr_dmscp_upload_to_container
 * checks the arguments, copies the server index out of the locked context, creates the object and
 * passes it to post_content, which opens the connection and sends the request header. The two
 * other entry points only choose the container. Until the thread starts, a failure comes back as a
 * result code and the read callback is not called. Afterwards zr_dmscp_upload_thread owns job and
 * socket, and the callback is the only way the caller hears of a failure.
 */
#include "zr_dmscp_upload.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "http_client.h"
#include "http_server.h"
#include "upnp_client_util.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_description.h"
#include "upnp_cp_device.h"
#include "upnp_cp_eventing.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_socket.h"
#include "upnp_thread.h"
#include "zr_dmscp.h"
#include "zr_dmscp_bookmark.h"
#include "zr_lcx_int.h"

namespace {

// shutdown ends the connection itself before close gives the descriptor back. Its result is
// ignored, since it may fail on a connection the peer has already dropped and the descriptor must
// be closed all the same.
void close_socket(int socket) {
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

// The host of a URL: after the scheme and any user part, before a port or
// path.
std::string host_of(const char *url) {
  const char *host = std::strstr(url, "://");
  host = host ? host + 3 : url;
  const char *at = std::strchr(host, '@');
  const char *slash = std::strchr(host, '/');
  // An @ marks a user part only when it stands before the first slash. user@box:8200/d gives box,
  // while in box/a@b the @ belongs to the path and the host stays box.
  if (at && (!slash || at < slash)) host = at + 1;
  return std::string(host, std::strcspn(host, ":/"));
}

// True when target is an "http://" URL on the host the server's description
// came from: an importUri is data from the network, and the body must not
// go to a place the server merely names.
bool target_allowed(int32_t server_index, const char *target) {
  if (strncasecmp(target, "http://", 7) != 0) return false;
  std::string host;
  // The location belongs to the device table, so its host is copied into a local string while the
  // section is locked and compared after the unlock. An unknown device or one without a location
  // leaves host empty, and the last line then refuses the target instead of letting it pass.
  if (!upnp_cp_lock_section()) return false;
  const upnp_cp_device *device = upnp_cp_get_device(server_index, UPNP_CP_SERVER);
  if (device && device->location) host = host_of(device->location);
  upnp_cp_unlock_section();
  return !host.empty() && upnp_cp_url_host_is(target, host.c_str());
}

// Sends length bytes; false when the connection failed or the server took
// nothing for the client time-out.
bool send_all(int socket, const char *data, uint32_t length) {
  // send may take only part of the data: of 8192 bytes with 5000 taken, the next round offers the
  // remaining 3192. MSG_NOSIGNAL turns a broken connection into an error return, where a SIGPIPE
  // would by default end the whole process. A call interrupted by a signal is repeated with
  // nothing lost.
  while (length > 0) {
    const ssize_t sent = send(socket, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<uint32_t>(sent);
  }
  return true;
}

// The server's final answer after the body: the first answer that is not
// an interim 1xx, read with a bounded wait; 0 when none came.
int32_t final_status(int socket, int32_t early_status) {
  // A nonzero early status means the final answer was already read in place of the interim 100. No
  // second answer is due, so waiting here would only run into the time-out.
  if (early_status != 0) return early_status;
  char *header = static_cast<char *>(upnp_malloc_impl(ZR_DMSCP_UPLOAD_HEADER_SIZE));
  if (!header) return 0;
  setSockOptReceiveTimeout(socket, ZR_DMSCP_UPLOAD_ANSWER_MS);
  int32_t status = 0;
  // Reads at most HTTP_CLIENT_MAX_INTERIM + 1 headers, so a server that keeps sending interim
  // answers cannot hold the thread. A 100 followed by a 201 gives 201. An interim status is set
  // back to 0, so that running out of rounds or failing on the next read counts as no answer.
  for (int32_t interim = 0; interim <= HTTP_CLIENT_MAX_INTERIM; ++interim) {
    if (HTTP_get_header(socket, header, ZR_DMSCP_UPLOAD_HEADER_SIZE) == 0) break;
    status = HTTP_parse_header_response(header);
    if (status >= 200) break;
    status = 0;
  }
  zr_lcx__free(header);
  return status;
}

// The upload's end after a failure: the read callback hears it with a null
// buffer and count.
void tell_failure(const zr_dmscp_upload_job *job, void **file) {
  // The address of the job's file handle is passed, as in the data calls, so a handle the callback
  // stored or changed earlier is the one it gets back here for closing.
  job->read(job->context, file, job->chunk_size, nullptr, nullptr);
}

}  // namespace

// Has a single way out once the job is known: whichever step fails, control falls through to the
// end, where buffer, socket and job are released once. A new early return would leak all three.
void *zr_dmscp_upload_thread(void *argument) noexcept {
  upnp_init_thread("LCX DMS Upload Handler");
  zr_dmscp_upload_job *job = static_cast<zr_dmscp_upload_job *>(argument);
  if (!job) return nullptr;
  char *buffer = nullptr;
  // buffer stays null unless there is a socket, a callback and memory, and the whole sending part
  // below depends on it.
  if (job->socket >= 0 && job->read) {
    buffer = static_cast<char *>(upnp_malloc_impl(job->chunk_size));
    if (!buffer) {
      upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload: out of memory allocating %u bytes",
                        static_cast<unsigned>(job->chunk_size));
      tell_failure(job, &job->file);
    }
  }
  if (buffer) {
    uint32_t total = 0;
    bool failed = false;
    for (;;) {
      // Set to 0 for each call, so a callback that returns without touching count ends the upload
      // instead of sending the previous chunk again.
      uint32_t count = 0;
      const int32_t more = job->read(job->context, &job->file, job->chunk_size, buffer, &count);
      // The buffer holds no more than a chunk, whatever the callback says.
      if (count > job->chunk_size) count = job->chunk_size;
      if (count == 0) break;
      total += count;
      if (!send_all(job->socket, buffer, count)) {
        failed = true;
        break;
      }
      // The return value is looked at only after the chunk went out, so the callback may deliver
      // its last data and report the end in the same call. 20000 bytes in chunks of 8192 go out as
      // 8192, 8192 and 3616, the last with a return of 0.
      if (!more) break;
    }
    if (failed) {
      upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload: Failed to upload file, sent %u bytes",
                        static_cast<unsigned>(total));
      tell_failure(job, &job->file);
    } else {
      // The end of the body is the end of the sending side; the server
      // answers once it has stored (or refused) the content.
      shutdown(job->socket, SHUT_WR);
      const int32_t status = final_status(job->socket, job->early_status);
      // post_content lets answers up to 399 through, so an early 302 arrives here, counts as a
      // refusal and is reported to the callback.
      if (status >= 200 && status < 300) {
        upnp_log_info_impl(LOG_PLUGIN, "zr_dmscp_upload: Uploaded %u bytes", static_cast<unsigned>(total));
      } else {
        if (status == 0)
          upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload: No answer after uploading %u bytes",
                            static_cast<unsigned>(total));
        else
          upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload: Server refused the upload of %u bytes, error %d",
                            static_cast<unsigned>(total), static_cast<int>(status));
        tell_failure(job, &job->file);
      }
    }
  }
  zr_lcx__free(buffer);
  if (job->socket >= 0) close_socket(job->socket);
  // The job goes last because the socket to close is read from it.
  upnp_free_impl(job);
  return nullptr;
}

int32_t zr_dmscp_upload(uint32_t context, void *file, const char *title, const char *protocol_info,
                        uint32_t chunk_size, zr_dmscp_read_callback read, uint32_t bookmark_size,
                        char *bookmark) noexcept {
  zr_dmscp_log_entry(__func__);
  return zr_dmscp_upload_to_container(context, file, title, protocol_info, ZR_DMSCP_ANY_CONTAINER, chunk_size, read,
                                      bookmark_size, bookmark);
}

int32_t zr_dmscp_upload_playlist(uint32_t context, void *file, const char *title, uint32_t type, int32_t format,
                                 uint32_t chunk_size, zr_dmscp_read_callback read, uint32_t bookmark_size,
                                 char *bookmark) noexcept {
  zr_dmscp_log_entry(__func__);
  // Format and type are both checked before anything is sent, so a refused playlist leaves no
  // object on the server.
  if (format != 0) {
    upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload_playlist: Invalid playlist format: %d", static_cast<int>(format));
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  // The container id proper starts behind the two leading characters of each text: row.container +
  // 2 turns ".,11" into "11".
  static const struct {
    uint32_t type;
    const char *container;
  } k_containers[] = {
      {ZR_DMSCP_PLAYLIST_MUSIC_FOLDER, ".,F"},
      {ZR_DMSCP_PLAYLIST_PICTURES, ".,11"},
      {ZR_DMSCP_PLAYLIST_MUSIC, ".,12"},
      {ZR_DMSCP_PLAYLIST_ANY, ".,playlists"},
  };
  // The types are powers of two but are compared as whole values, not as flags: 3 matches no row
  // and is refused.
  for (const auto &row : k_containers)
    if (row.type == type)
      return zr_dmscp_upload_to_container(context, file, title, ZR_DMSCP_PLAYLIST_PROTOCOL_INFO, row.container + 2,
                                          chunk_size, read, bookmark_size, bookmark);
  upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload_playlist: Invalid playlist type: %u", static_cast<unsigned>(type));
  return UPNP_CLIENT_INVALID_PARAMETER;
}

namespace {

// Steps 5 to 8 of an upload once the object exists: the checks of the
// target, the request and the start of the thread.
int32_t post_content(uint32_t context, int32_t server_index, void *file, const char *protocol_info,
                     const upnp_xml_node *created, uint32_t chunk_size, zr_dmscp_read_callback read) {
  // mime is owned here and must be freed on each way out. created stays the caller's, and target
  // is taken from it and not freed.
  char *mime = upnp_client_extract_mimetype(protocol_info);
  if (!mime || !created) {
    zr_lcx__free(mime);
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  const char *target = upnp_cp_get_importuri(created);
  if (!target) {
    upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload: Server did not send an importUri");
    zr_lcx__free(mime);
    return UPNP_CLIENT_BAD_RESPONSE;
  }
  if (!target_allowed(server_index, target)) {
    upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload: importUri %s is not on the server's host, nothing sent", target);
    zr_lcx__free(mime);
    return UPNP_CLIENT_BAD_RESPONSE;
  }
  const int socket = HTTP_open(target);
  if (socket < 0) {
    upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload: Cannot open connection to %s", target);
    zr_lcx__free(mime);
    return 400;
  }
  // With the socket open, failures are no longer returned on the spot but kept in rc, and the
  // later steps are skipped while rc is set. That way they all reach the one close_socket at the
  // end.
  int32_t rc = HTTP_post_header(socket, target, mime, 0, 1, nullptr) == 0 ? UPNP_CLIENT_OK : 400;
  zr_lcx__free(mime);
  int32_t status = 0;
  if (rc == UPNP_CLIENT_OK) {
    char *header = static_cast<char *>(upnp_malloc_impl(ZR_DMSCP_UPLOAD_HEADER_SIZE));
    if (!header) {
      rc = UPNP_CLIENT_OUT_OF_MEMORY;
    } else if (HTTP_get_header(socket, header, ZR_DMSCP_UPLOAD_HEADER_SIZE) == 0) {
      upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload: Cannot read post response %s", target);
      rc = ZR_DMSCP_INTERNAL_ERROR;
    } else {
      status = HTTP_parse_header_response(header);
      // 100 to 399 lets the upload go on. A 4xx or 5xx answer becomes the result code unchanged,
      // so a 403 from the server is returned as 403.
      if (status < 100 || status > 399) {
        upnp_log_err_impl(LOG_PLUGIN, "zr_dmscp_upload: Server rejected post request to %s, error %d", target,
                          static_cast<int>(status));
        rc = status;
      }
    }
    zr_lcx__free(header);
  }
  zr_dmscp_upload_job *job = nullptr;
  if (rc == UPNP_CLIENT_OK) {
    job = static_cast<zr_dmscp_upload_job *>(upnp_calloc_impl(1, sizeof(zr_dmscp_upload_job)));
    if (!job) rc = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  if (job) {
    job->context = context;
    job->socket = socket;
    job->chunk_size = chunk_size ? chunk_size : ZR_DMSCP_UPLOAD_DEFAULT_CHUNK;
    job->read = read;
    job->file = file;
    // An interim 100 is stored as 0, which makes the thread wait for the final answer after the
    // body. A 200 sent at once is stored as 200 and spares it that wait.
    job->early_status = status >= 200 ? status : 0;
    // After a successful start the thread may already have closed the socket and freed the job, so
    // neither may be touched from here on. If the start fails, both still belong to this function.
    if (upnp_start_thread(zr_dmscp_upload_thread, job, 5)) return UPNP_CLIENT_OK;
    upnp_free_impl(job);
    rc = UPNP_CLIENT_FAILED;
  }
  close_socket(socket);
  return rc;
}

}  // namespace

int32_t zr_dmscp_upload_to_container(uint32_t id, void *file, const char *title, const char *protocol_info,
                                     const char *container_id, uint32_t chunk_size, zr_dmscp_read_callback read,
                                     uint32_t bookmark_size, char *bookmark) noexcept {
  zr_dmscp_log_entry(__func__);
  // Emptied before the first check, so the early returns below also leave the caller an empty
  // bookmark rather than old text.
  if (bookmark && bookmark_size > 0) bookmark[0] = '\0';
  const char *upnp_class = mapMimeToClass(protocol_info);
  if (!title || !*title || !read || !upnp_class || !container_id) return UPNP_CLIENT_INVALID_PARAMETER;
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  if (!context) return UPNP_CLIENT_INVALID_INDEX;
  upnp_xml_node *node = nullptr;
  int32_t rc = zr_dmscp_get_level_node(context, zr_dmscp_first_level(context), &node);
  // The index is copied while the context is still locked, because another call may move the
  // context after the unlock. Creating the object and connecting then run without the lock, so a
  // slow server does not block other calls on this context.
  const int32_t server_index = context->server_index;
  zr_dmscp_unlock_context(context);
  // The level lookup's code matters only when there is no server to upload to. With a valid index
  // it is overwritten by the result of the create.
  if (server_index < 0) return rc != UPNP_CLIENT_OK ? rc : UPNP_CLIENT_INVALID_DEVICE;
  upnp_xml_node *created = nullptr;
  char *object_id = nullptr;
  rc = upnp_control_create_item(server_index, container_id, title, upnp_class, protocol_info, 0, &created,
                                &object_id);
  // The bookmark is written before the content is posted: if it does not fit, no connection is
  // opened, and once the thread runs nothing is left that could fail for the caller.
  if (rc == UPNP_CLIENT_OK && bookmark && bookmark_size > 0)
    rc = zr_dmscp_write_object_bookmark(server_index, nullptr, 0, object_id, 0, bookmark_size, bookmark);
  if (rc == UPNP_CLIENT_OK) rc = post_content(id, server_index, file, protocol_info, created, chunk_size, read);
  if (rc != UPNP_CLIENT_OK && bookmark && bookmark_size > 0) bookmark[0] = '\0';
  // The tree is released only after post_content, which reads the importUri from it.
  upnp_xml_release(created);
  zr_lcx__free(object_id);
  return rc;
}
