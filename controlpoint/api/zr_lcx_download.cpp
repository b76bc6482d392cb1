#include "zr_lcx_download.h"

#include <strings.h>

#include <climits>

#include "upnp_client_util.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_renderer_http_stream.h"
#include "upnp_renderer_stream.h"
#include "upnp_thread.h"
#include "zr_lcx_int.h"

namespace {

// Marks in a stream record's user data beside the download record itself
// (null: the starter has not attached the record yet). Only the starter
// moves the field away from null, so once it holds a mark the starter's
// view and the receiver's agree.
//
// The record is gone: the callback asked to stop, the end call was made,
// or the record was never attached in time; the stream record and buffer
// still go back at the last notification.
char g_record_gone;
// The receiver's last notification came before the starter attached the
// record: the starter finishes the download.
char g_ended_before_attach;

bool is_http_url(const char *text) { return strncasecmp(text, "http://", 7) == 0; }

// The download record attached to stream, waiting for the starter while it
// has not attached one yet: null when there is none (gone, or still not
// attached after the wait). The starter attaches right after the receiver
// was started, so the wait ends at once in all but the rarest schedules.
zr_lcx_download_record *wait_for_record(upnp_renderer_streaminfo *stream) {
  for (int32_t step = 0;; ++step) {
    upnp_renderer_lock_section(stream);
    void *user = stream->user_data;
    upnp_renderer_unlock_section(stream);
    if (user == &g_record_gone) return nullptr;
    if (user) return static_cast<zr_lcx_download_record *>(user);
    if (step == ZR_LCX_DOWNLOAD_WAIT_STEPS) break;
    Sleep(ZR_LCX_DOWNLOAD_WAIT_STEP_MS);
  }
  upnp_log_err_impl(LOG_PLUGIN, "LCX: Timeout waiting for download callback");
  return nullptr;
}

// Detaches and frees the record when one is attached (a missing record is
// left for the starter to find as not attached).
void drop_record(upnp_renderer_streaminfo *stream, zr_lcx_download_record *record) {
  if (!record) return;
  upnp_renderer_lock_section(stream);
  stream->user_data = &g_record_gone;
  upnp_renderer_unlock_section(stream);
  zr_lcx__free(record);
}

void end_call(zr_lcx_download_record *record, const char *url) {
  if (record && record->callback) record->callback(record->context, &record->user, url, nullptr, 0);
}

}  // namespace

int32_t zr_lcx_download(zr_context context, void *user, zr_lcx_metadata_accessor accessor, const char *key_or_url,
                        uint32_t index, uint32_t chunk_size, zr_lcx_download_callback callback) noexcept {
  if (!key_or_url || !callback || !accessor) return UPNP_CLIENT_INVALID_PARAMETER;
  if (is_http_url(key_or_url)) return zr_lcx_download_uri(context, user, key_or_url, chunk_size, callback);
  char *url = static_cast<char *>(upnp_malloc_impl(ZR_LCX_DOWNLOAD_URL_SIZE));
  if (!url) return UPNP_CLIENT_OUT_OF_MEMORY;
  int32_t rc = zr_lcx_extract_metadata(context, accessor, key_or_url, index, ZR_LCX_DOWNLOAD_URL_SIZE, url, nullptr,
                                       nullptr, nullptr, nullptr);
  if (rc == UPNP_CLIENT_OK && !is_http_url(url)) rc = UPNP_CLIENT_INVALID_PARAMETER;
  if (rc == UPNP_CLIENT_OK) rc = zr_lcx_download_uri(context, user, url, chunk_size, callback);
  zr_lcx__free(url);
  return rc;
}

int32_t zr_lcx_download_uri(zr_context context, void *user, const char *url, uint32_t chunk_size,
                            zr_lcx_download_callback callback) noexcept {
  if (!url || !callback) return UPNP_CLIENT_INVALID_PARAMETER;
  if (chunk_size == 0) chunk_size = ZR_LCX_DOWNLOAD_DEFAULT_CHUNK;
  // The receiver counts its buffer in a signed 32-bit size.
  if (chunk_size > INT32_MAX) return UPNP_CLIENT_INVALID_PARAMETER;
  char *buffer = static_cast<char *>(upnp_malloc_impl(chunk_size));
  zr_lcx_download_record *record =
      buffer ? static_cast<zr_lcx_download_record *>(upnp_calloc_impl(1, sizeof(zr_lcx_download_record))) : nullptr;
  if (!record) {
    zr_lcx__free(buffer);
    return UPNP_CLIENT_OUT_OF_MEMORY;
  }
  record->context = context;
  record->callback = callback;
  record->user = user;
  upnp_renderer_streaminfo *stream = nullptr;
  const int32_t rc = upnp_renderer_download_http_stream(buffer, static_cast<int32_t>(chunk_size), url, nullptr,
                                                        nullptr, zr_lcx_download_notify, &stream);
  if (rc != UPNP_CLIENT_HTTP_OK && rc != UPNP_CLIENT_OK) {
    zr_lcx__free(record);
    zr_lcx__free(buffer);
    return rc;
  }
  upnp_renderer_lock_section(stream);
  const bool ended = stream->user_data == &g_ended_before_attach;
  if (!ended) stream->user_data = record;
  upnp_renderer_unlock_section(stream);
  if (ended) {
    // The receiver's thread has left and handed the end over: the caller
    // still hears it, and nothing stays behind.
    end_call(record, url);
    zr_lcx__free(record);
    zr_lcx__free(buffer);
    upnp_renderer_free_streaminfo(stream);
  }
  return UPNP_CLIENT_OK;
}

int32_t zr_lcx_download_notify(int32_t value, upnp_renderer_streaminfo *stream) noexcept {
  if (!stream) return 1;
  upnp_renderer_lock_section(stream);
  const uint32_t state = stream->state;
  upnp_renderer_unlock_section(stream);
  if (state == UPNP_STREAM_STATE_TRANSMITTING) {
    // An empty portion is no chunk: the caller would take it for the end.
    if (value <= 0) return 0;
    zr_lcx_download_record *record = wait_for_record(stream);
    if (record && record->callback &&
        record->callback(record->context, &record->user, stream->url, stream->player_buffer,
                         static_cast<uint32_t>(value)))
      return 0;
    drop_record(stream, record);
    return 1;
  }
  if (state < UPNP_STREAM_STATE_RESTARTED) return 0;
  zr_lcx_download_record *record = wait_for_record(stream);
  end_call(record, stream->url);
  drop_record(stream, record);
  upnp_renderer_lock_section(stream);
  const bool last = !stream->receiver_thread;
  const bool attached = stream->user_data != nullptr;
  if (last && !attached) stream->user_data = &g_ended_before_attach;
  upnp_renderer_unlock_section(stream);
  if (last && attached) {
    // The receiver holds the record until this call returns.
    char *buffer = stream->player_buffer;
    upnp_renderer_free_streaminfo(stream);
    zr_lcx__free(buffer);
  }
  return 1;
}
