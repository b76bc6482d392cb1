#pragma once

// Moving files between this host and others: a local file POSTed to a
// media server (the ContentDirectory import model: CreateObject announces
// the item, the server's answer names the importUri, the file goes there
// in one POST) and a URI received into a local file on the embedded
// renderer's stream receiver in its download mode.
//
// Uploads run on the caller's thread and hold their connection and file
// for the length of the call; the body loop ends when the servers stop. A
// download runs on the receiver's thread after upnp_download returned and
// releases everything itself when the receive ends.

#include <cstddef>
#include <cstdint>

struct upnp_file;
// The stream receiver's record of one fetch; the download reads it only
// through the receiver's accessors below.
struct upnp_renderer_streaminfo;

// Room of the POST answer header.
constexpr size_t UPNP_CP_POST_HEADER_SIZE = 8192;
// Blocks in which an upload body is read and sent.
constexpr int32_t UPNP_CP_POST_BLOCK_SIZE = 4096;
// The player buffer of a download.
constexpr int32_t UPNP_CP_DOWNLOAD_BUFFER_SIZE = 4096;
// Content of this type is link-protected: its body is not sent from here.
#define UPNP_CP_DTCP_CONTENT_TYPE "application/x-dtcp1"

// The receiver's data callback (the receiver's own callback type): called
// with the bytes now in the player buffer while transmitting; nonzero stops
// the fetch.
typedef int32_t (*upnp_cp_download_callback)(int32_t value, upnp_renderer_streaminfo *stream);

// The receiver states a download tells apart (the stream receiver's own
// values): blocks arrive while transmitting; above the last running state
// the receive has ended.
constexpr uint32_t UPNP_CP_DOWNLOAD_TRANSMITTING = 2;
constexpr uint32_t UPNP_CP_DOWNLOAD_LAST_RUNNING = 15;

// The receiver a download runs on. The engine sits below the embedded
// renderer, so it names none itself: the program installs the renderer's
// stream receiver at start (upnp_renderer_download_receiver), tests install
// one of their own. Without one a download answers 13 (not implemented).
struct upnp_cp_download_receiver {
  int32_t (*download)(char *buffer, int32_t size, const char *url, const char *extra_headers, const char *further,
                      upnp_cp_download_callback callback, upnp_renderer_streaminfo **stream);
  void (*free_streaminfo)(upnp_renderer_streaminfo *stream);
  void (*show_streampos)(const upnp_renderer_streaminfo *stream);
  // The record's state and its player buffer (read as the callback runs).
  uint32_t (*state)(const upnp_renderer_streaminfo *stream);
  char *(*player_buffer)(const upnp_renderer_streaminfo *stream);
};

// Installs the receiver (copied); null removes it.
void upnp_cp_set_download_receiver(const upnp_cp_download_receiver *receiver) noexcept;

// ---- Upload ----

// POSTs the whole file (from its current position, its size as the
// Content-Length) to url with "Expect: 100-continue" and the extra header
// lines (may be null). Returns the final HTTP status, or 400 (no connection
// or header not sent), 402 (missing argument, empty file, or link-protected
// content without a final answer), 500 (no answer to the header, a read of
// the file failed, or the servers stopped before the body was sent whole),
// 501 (a send of the body failed), or the server's refusal (below 100 or
// from 400 up).
int32_t upnp_post_file_int(const char *url, upnp_file *file, const char *content_type,
                           const char *extra_header) noexcept;
int32_t upnp_post_file(const char *url, upnp_file *file, const char *content_type, const char *extra_header) noexcept;

// Creates an item (title, class, protocolInfo; all required) in container_id
// of server index by CreateObject and POSTs the file at path to the
// importUri the server answers with. 0 on success; 2 for a protocolInfo
// without a content type or a file that cannot be opened, CreateObject's
// code, 7 when the created object names no importUri, or the POST's status
// (upnp_post_file_int) other than 200. The item stays on the server when
// the POST fails.
int32_t upnp_upload(int32_t index, const char *container_id, const char *title, const char *upnp_class,
                    const char *protocol_info, const char *path) noexcept;

// upnp_upload with the CreateObject of a link-protected test upload, the
// file's size as the clear-text size; a link-protected content type sends
// the header only (402 unless the server answers finally).
int32_t upnp_upload_dtcp(int32_t index, const char *container_id, const char *title, const char *upnp_class,
                         const char *protocol_info, const char *path) noexcept;

// The content type of an upload: the third field of a protocolInfo as a new
// text (freed by the caller), or null when it has fewer than three colons
// or the field is empty.
[[nodiscard]] char *upnp_cp_upload_content_type(const char *protocol_info) noexcept;

// ---- Download ----

// Starts receiving url into the file at path (created or emptied). 0 when
// the receive has started; 2 for a missing argument, 8 out of memory, 501
// when the file cannot be opened for writing, or the receiver's result
// when it could not start (402 for a URL that is not "http://"), and then
// no file is left behind.
int32_t upnp_download(const char *url, const char *path) noexcept;

// The receiver's data callback of a download: writes the block in the
// player buffer to the download's file. A write error ends the download:
// the partial file is removed and everything released (1). When the
// receive has ended (a state above 15) everything is released (1).
// Otherwise 0.
int32_t downloadCallback(int32_t length, upnp_renderer_streaminfo *stream) noexcept;

// The number of downloads under way (for tests and the status).
int32_t upnp_cp_downloads_running() noexcept;
