// Stand-in senders of converter output, in use until the file delivery
// installs its own through http_cgi_set_hooks: no ranges, no time seek,
// the whole file (or the growing file as far as the converter writes it).

#include <cstring>
#include <memory>
#include <new>

#include "http_range.h"
#include "http_response.h"
#include "http_server.h"
#include "upnp_fileio.h"
#include "upnp_http_cgi.h"
#include "upnp_http_cgi_int.h"
#include "upnp_mem.h"
#include "upnp_run_state.h"
#include "upnp_thread.h"

namespace {

constexpr int32_t k_block = 64000;

struct file_closer {
  void operator()(upnp_file *file) const { upnp_file_close(file); }
};

int send_block(HTTP_request *request, const char *data, int32_t n) {
  return HTTP_send_body_part(request->socket, request->chunked, data, n);
}

}  // namespace

int upnp_http_cgi__send_this_file(HTTP_request *request, const char *path, char) {
  if (!request) return 1;
  upnp_file_info info;
  if (!path || upnp_file_stat(path, &info) != 0) return HTTP_send_file_not_found(request);
  std::unique_ptr<upnp_file, file_closer> file(upnp_file_open_read(path));
  if (!file) return HTTP_send_file_not_found(request);
  const bool growing = request->growing_content != 0;
  request->content_type = HTTP_get_mime_type(request, HTTP_get_extension(path));
  HTTP_add_file_safety_headers(request);
  request->chunked = 0;
  request->duration = 0;
  if (growing) {
    request->length = HTTP_UNKNOWN_LENGTH;
    request->total_length = HTTP_UNKNOWN_LENGTH;
    HTTP_add_header(request, "Pragma: no-cache\r\nCache-Control: no-cache\r\nExpires: -1\r\n");
  } else {
    request->length = request->total_length = info.size;
  }
  int result = HTTP_send_header(request, 200);
  if (result != 0 || request->sent_status != 200 || request->method == HTTP_METHOD_HEAD) return result;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[k_block]);
  if (!buffer) return 1;
  uint64_t sent = 0;
  bool draining = false;
  // A growing body is whole once what the converter wrote last was read
  // after it finished; a failed converter or a stopping server cut it.
  bool whole = false;
  while (g_server_running.load() == 1) {
    if (!growing && static_cast<int64_t>(sent) >= info.size) {
      whole = true;
      break;
    }
    int32_t want = k_block;
    if (!growing && info.size - static_cast<int64_t>(sent) < want) want = static_cast<int32_t>(info.size - sent);
    if (growing) file_lock_wait(path, static_cast<int64_t>(sent) + want);
    int32_t n = upnp_file_read(file.get(), buffer.get(), want);
    if (n < 0) return 1;
    if (n > 0) {
      if (send_block(request, buffer.get(), n) != 0) return 1;
      sent += static_cast<uint64_t>(n);
      continue;
    }
    if (!growing) break;
    if (draining) {
      whole = true;
      break;
    }
    // At the current end: the converter may still write, or may have just
    // finished, in which case what it wrote last is read before leaving.
    int32_t detail = 0;
    int32_t status = file_lock_get_status(path, &detail);
    if (status == FILE_LOCK_GROWING || (status == FILE_LOCK_STARTED && file_lock_has_writer(path))) {
      Sleep(100);
    } else if (status == FILE_LOCK_FAILED) {
      break;
    } else {
      draining = true;
    }
  }
  // A body cut short gets no last chunk, so that a client sees the cut; a
  // file that came up short leaves the client waiting for bytes that never
  // come, so that connection ends too.
  if (!whole || HTTP_send_body_end(request->socket, request->chunked) != 0) return 1;
  return growing ? 1 : 0;
}

int upnp_http_cgi__send_lpcm(HTTP_request *request, const char *path, int32_t wav_header_length) {
  if (!request) return 1;
  upnp_file_info info;
  if (!path || upnp_file_stat(path, &info) != 0) return HTTP_send_file_not_found(request);
  std::unique_ptr<upnp_file, file_closer> file(upnp_file_open_read(path));
  if (!file) return HTTP_send_file_not_found(request);
  const int64_t header = wav_header_length > 0 ? wav_header_length : 44;
  int64_t total = info.size > header ? info.size - header : 0;
  request->content_type = "audio/L16";
  request->chunked = 0;
  request->duration = 0;
  request->length = request->total_length = total;
  // The samples go out whole, as the resource's protocolInfo says (no byte
  // seek): announcing ranges would have clients ask for parts they never
  // get. "bytes=0-" asks for the whole and is answered as a plain GET;
  // every other range or time seek is refused rather than ignored, since a
  // client that got 200 for a part would take the whole for that part.
  request->no_byte_ranges = 1;
  HTTP_get_range_header(request);
  const bool whole = request->range_end == HTTP_RANGE_NONE && !request->time_seek &&
                     (request->range_start == HTTP_RANGE_NONE || request->range_start == 0);
  if (!whole) {
    const bool bad = request->range_start == HTTP_RANGE_BAD || request->range_end == HTTP_RANGE_BAD;
    return HTTP_send_error_code(request, bad ? 400 : 406);
  }
  int result = HTTP_send_header(request, 200);
  if (result != 0 || request->sent_status != 200 || request->method == HTTP_METHOD_HEAD) return result;
  if (upnp_file_seek(file.get(), header, UPNP_SEEK_SET) < 0) return 1;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[k_block]);
  if (!buffer) return 1;
  int64_t sent = 0;
  while (sent < total && g_server_running.load() == 1) {
    int32_t want = total - sent < k_block ? static_cast<int32_t>(total - sent) : k_block;
    int32_t n = upnp_file_read_fully(file.get(), buffer.get(), want);
    if (n <= 0) return 1;
    // The block size is even, so sample pairs never straddle two blocks.
    char *p = buffer.get();
    for (int32_t i = 0; i + 1 < n; i += 2) {
      char low = p[i];
      p[i] = p[i + 1];
      p[i + 1] = low;
    }
    if (send_block(request, p, n) != 0) return 1;
    sent += n;
  }
  return 0;
}
