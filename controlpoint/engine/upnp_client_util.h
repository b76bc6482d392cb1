#pragma once

// The small shared helpers of the control-point library: its result codes
// and their texts, copying results into caller buffers, the name tables of
// the AVTransport state variables, URL and protocolInfo helpers, the
// stream features a response head or protocolInfo offers, the plain-text
// XML readers of the command layer and the local renderer, an HTTP probe of
// a resource's type and size, the rewriting of URLs that name one of this
// host's addresses for a peer, in-place cleaning of XML texts, and the
// settings the renderer and controller sides add to the settings store.
//
// Every operation accepts missing arguments and answers with its empty
// result. New texts come from the accounting allocator (upnp_free_impl)
// and belong to the caller.

#include <cstddef>
#include <cstdint>

#include "upnp_error.h"

struct upnp_string;

// Result codes of the library and of the control-point API.
enum upnp_client_result : int32_t {
  UPNP_CLIENT_OK = 0,
  UPNP_CLIENT_INVALID_INDEX = 1,
  UPNP_CLIENT_INVALID_PARAMETER = 2,
  UPNP_CLIENT_DEVICE_GONE = 3,
  UPNP_CLIENT_DEVICE_NOT_ACTIVE = 4,
  UPNP_CLIENT_INVALID_DEVICE = 5,
  UPNP_CLIENT_NO_RESPONSE = 6,
  UPNP_CLIENT_BAD_RESPONSE = 7,
  UPNP_CLIENT_OUT_OF_MEMORY = 8,
  UPNP_CLIENT_NOT_FOUND = 9,
  UPNP_CLIENT_BUFFER_TOO_SMALL = 10,
  UPNP_CLIENT_GOING_DOWN = 11,
  UPNP_CLIENT_DUPLICATE = 12,
  UPNP_CLIENT_NOT_IMPLEMENTED = 13,
  UPNP_CLIENT_FAILED = 14,
  UPNP_CLIENT_ABORTED = 20,
  UPNP_CLIENT_BROKEN_ACTION = 21,
  UPNP_CLIENT_HTTP_OK = 200,
  UPNP_CLIENT_TRANSITION_NOT_AVAILABLE = 701,
  UPNP_CLIENT_SEEK_MODE_NOT_SUPPORTED = 710,
};

// The result texts in their stored order, ended by a row of code -1.
extern const upnp_errmsg g_upnp_client_errors[21];

// AVTransport names by code (table position).
extern const char *const g_upnp_transport_states[7];
extern const char *const g_upnp_play_modes[7];
extern const char *const g_upnp_seek_modes[10];

// Not-found answers of the name lookups.
constexpr int32_t UPNP_CLIENT_NO_CODE = 0xffff;

// Settings sides.
enum upnp_client_side : int32_t {
  UPNP_CLIENT_SIDE_RENDERER = 1,
  UPNP_CLIENT_SIDE_CONTROLLER = 2,
};

// The ini file of the renderer and controller sides and its default file.
#define UPNP_CLIENT_INI_FILE_NAME "zavrelmedia-dmr.ini"
#define UPNP_CLIENT_DEFAULT_INI_FILE_NAME "orlenta-dmr.ini"
// The port upnp_client_default_httpport puts into an unchanged httpport
// setting. lcx_console does not call it: the manager gives that setting the
// program's own default, ZR_LCX_HTTPPORT (9085).
#define UPNP_CLIENT_DEFAULT_HTTPPORT "9020"

// Room of the probe's header buffer.
constexpr size_t UPNP_CLIENT_PROBE_HEADER_SIZE = 8192;

// ---- Results ----

// Registers g_upnp_client_errors with the error registry.
void upnp_client_register_errors() noexcept;

// Copies text into buffer (size bytes): 2 for a missing buffer or size 0;
// otherwise the buffer is emptied first, then 9 for a missing text, 10 when
// it was cut, 0 when copied whole.
int32_t upnp_client_store_string(const char *text, size_t size, char *buffer) noexcept;

// Appends text to *s (created when null) and tells whether it arrived
// whole: growing that fails leaves the string as it was. A null or empty
// text counts as appended.
bool upnp_client_append_whole(upnp_string **s, const char *text) noexcept;

// Position (1 to argc - 1) of the first argument equal to option; 0 when
// absent, for an empty option or without arguments.
int32_t upnp_client_have_option(const char *option, int argc, char **argv) noexcept;

// ---- AVTransport names ----

// The name of a code: null (transport state) or "NOT_IMPLEMENTED" beyond
// the table. The reverse compares without regard to case and gives -1
// (transport state) or UPNP_CLIENT_NO_CODE for an unknown or missing name.
const char *upnp_client_convert_transport_state(int32_t code) noexcept;
int32_t upnp_client_convert_transport_state2(const char *name) noexcept;
const char *upnp_client_convert_playmode(int32_t code) noexcept;
int32_t upnp_client_convert_playmode2(const char *name) noexcept;
const char *upnp_client_convert_seekmode(int32_t code) noexcept;
int32_t upnp_client_convert_seekmode2(const char *name) noexcept;

// ---- URLs and protocolInfo ----

// 1 "http://", 2 "https://", 3 "rtp://", 4 "file:" at the start of url
// (any case); -1 otherwise.
int32_t upnp_client_get_protocol(const char *url) noexcept;

// The position behind an "=" and its value (quoted, "&quot;"-quoted or up
// to white space) at the start of text, white space around it skipped;
// text itself (after white space) when no "=" follows.
const char *upnp_client_skip_param(const char *text) noexcept;

// A new text without any occurrence of name and the "=" and value behind
// it; text itself when name does not occur or no memory can be had.
char *upnp_client_remove_param(char *text, const char *name) noexcept;

// A new copy of the file-name part of url (decoded; a query cut when the
// name's extension stands before it or it holds "="), with / \ * ? < > : |
// and the double quote replaced by "#" when safe_name is set; null when
// there is none.
[[nodiscard]] char *upnp_client_get_url_filename(const char *url, int safe_name) noexcept;

// A new copy of the third ":"-separated field of a protocolInfo (the MIME
// type); null when it is missing or empty.
[[nodiscard]] char *upnp_client_extract_mimetype(const char *protocol_info) noexcept;

// url with the address of this host it names replaced by the one that faces
// peer (or by preferred when given): url itself when nothing changes, else
// a new text (and url is freed when free_old is set); null for a null url.
char *upnp_client_adapt_local_ip(char *url, const char *peer, const char *preferred, int free_old) noexcept;

// The protocolInfo list for text (a renderer's sink list from its MIME
// types): an empty text for null or empty; text
// unchanged when it holds a colon (it already is a protocolInfo list);
// otherwise each non-empty item of the comma-separated MIME list as
// "http-get:*:<type>:*", joined with commas. A new string the caller frees
// with upnp_string_free, or null when memory runs out.
[[nodiscard]] upnp_string *upnp_renderer_expand_protocol_info(const char *text) noexcept;

// ---- Stream features ----

// Bits of a stream-features word.
constexpr uint64_t UPNP_STREAM_FEATURE_BYTE_SEEK = 0x1;  // byte ranges
constexpr uint64_t UPNP_STREAM_FEATURE_TIME_SEEK = 0x2;  // DLNA time seek
constexpr uint64_t UPNP_STREAM_FEATURE_TRANSCODED = 0x4;

// ORs into *features what text (an HTTP response head or a protocolInfo)
// offers, searched without regard to case: "\r\nAccept-Ranges: bytes\r\n"
// and a non-zero second digit of DLNA.ORG_OP= give byte seeking, a
// non-zero first digit time seeking, "DLNA.ORG_CI=1" transcoded content.
// Nothing for a null word or text.
void upnp_renderer_add_stream_features(uint64_t *features, const char *text) noexcept;

// ---- Plain-text XML readers (the command layer's and the local renderer's) ----

// The position behind the tag end at or after p (see the source).
const char *zr_lcx_skipTagEnd(const char *p) noexcept;

// A new copy of the text between the start tag found by start and the next
// end; with with_tags the tags are included. A self-closed start tag gives
// an empty text (the tag itself with with_tags). Null when a marker is
// missing.
[[nodiscard]] char *zr_lcx_extractXmlValue(const char *text, const char *start, const char *end,
                                           int32_t with_tags, int32_t unescape) noexcept;

// ---- HTTP probe ----

// Reads the response header of a GET of url into buffer (size bytes), at
// most two attempts, never the body. Returns its length, 0 on failure.
size_t upnp_client_get_header(const char *url, char *buffer, size_t size) noexcept;

// Probes url: 0 for status 200, else the status (7 when it cannot be read),
// 2 for a missing url, 8 without memory, 6 when no header came; mime gets a
// new copy of the Content-Type (null without), size the Content-Length (0
// when missing or negative).
int32_t upnp_client_get_http_info(const char *url, char **mime, int64_t *size) noexcept;

// A new copy of the Content-Type of url, null when none or the probe failed.
[[nodiscard]] char *upnp_client_get_mimetype(const char *url) noexcept;

// ---- XML cleaning (in place; the text keeps its length) ----

// Blanks every stretch from opening to the end of the next closing text
// (to the end of the text when closing is missing).
void upnp_client_strip_xml_tag_pair(char *text, const char *opening, const char *closing) noexcept;
void upnp_client_strip_xml_comments(char *text) noexcept;
void upnp_client_strip_xml_cdata_sections(char *text) noexcept;

// Cleans a DIDL-Lite text: comments and CDATA blanked in place, the first
// dc:date made "2000-01-01" unless valid, the first res duration scrubbed;
// returns the tree serialised anew, null when it cannot be parsed.
[[nodiscard]] char *upnp_client_scrub_didl(char *text) noexcept;

// ---- Renderer and controller settings ----

// Create the renderer (1), controller (2) or both sides' settings; the
// first side also names the ini file zavrelmedia-dmr.ini and registers its
// default file. A side created already is not created again.
void upnp_ini_file_dmr_init() noexcept;
void upnp_ini_file_dmc_init() noexcept;
void upnp_ini_file_client_init_all() noexcept;

// Forgets which sides were created; the properties stay in the store.
void upnp_ini_file_client_release() noexcept;

// Lets the store parse the command line; the usage text (or any error it
// reports) ends the process with status 1.
void upnp_client_parse_cmdline(int argc, char **argv) noexcept;

// Unless httpport was changed since loading, sets it to 9020; returns its
// value.
int32_t upnp_client_default_httpport() noexcept;
