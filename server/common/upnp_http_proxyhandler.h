#pragma once

// The online-content proxy behind "/httpproxy": finds the online item of the
// request, resolves its stream URL (advertisement replacement and video-site
// resolution, upnp_http_proxy_resolve.h), connects to the internet server,
// follows the playlists and redirects its answers name and relays the
// stream with a response header shaped for the client's quirks.
//
// Every request runs on its connection thread. What a client's last
// resolving request found (its URL, the stream URL, MIME type and upstream
// header lines) is remembered per client address under a lock, so that the
// repeat a client sends for a byte range is relayed from the same stream
// without resolving it again, and no client ever takes over another's
// stream or cookie.
//
// URLs that an upstream answer names (playlist entries, Location and other
// header URLs, the advertisement server's stream URL) are fetched only when
// their host resolves to an address that is not loopback, unspecified or
// one of this machine's own: the server's RPC and web pages trust loopback
// callers, and a playlist must not reach them. The item's own URL from the
// catalogue is fetched as it stands.

#include <cstddef>
#include <cstdint>

struct HTTP_request;
struct db_object;
struct upnp_string;

// Deepest nesting of redirects and playlist follow-ups (the first fetch is
// level 1), and the most fetch attempts of one request over all levels.
constexpr int32_t PROXY_MAX_DEPTH = 5;
constexpr int32_t PROXY_MAX_RETRIES = 15;
// Longest text of the remembered state and of URLs and cookies taken from
// answers.
constexpr size_t PROXY_TEXT_MAX = 1023;
// Room of an upstream answer header, terminating NUL included.
constexpr size_t PROXY_HEADER_SIZE = 2048;
// Most bytes of an answer body read for the playlist search, whatever its
// Content-Length says.
constexpr int64_t PROXY_SEARCH_BODY_LIMIT = 256 * 1024;
// Relay buffer sizes by content.
constexpr int32_t PROXY_BUFFER_AUDIO = 2048;
constexpr int32_t PROXY_BUFFER_PICTURE = 8192;
constexpr int32_t PROXY_BUFFER_VIDEO = 128000;
// Clients remembered at once; the one unused longest is forgotten first.
constexpr size_t PROXY_MAX_CLIENTS = 64;
// Length announced to clients that insist on one for live streams.
constexpr int64_t PROXY_PSP_LENGTH = 1280000000LL;

// Results of the relays.
enum proxy_relay_result : int32_t {
  PROXY_RELAY_DONE = 0,
  PROXY_RELAY_CLIENT_CLOSED = 2,
  PROXY_RELAY_UPSTREAM_CLOSED = 4,
};

// URL fragments that are never fetched (document-type and namespace URLs
// inside answers), compared without case.
extern const char *const ignoreList[2];

// The per-request fetch budget and trust: attempts counts every fetch over
// all levels; top_trusted says that the URL of level 1 is the item's own
// (catalogue) URL and is fetched without the address check.
struct proxy_attempts {
  int32_t count;
  int32_t top_trusted;
};

// What the proxy needs of the catalogue beside it and of the online service
// and the ContentDirectory above it. A null entry, or no table, keeps the
// default: the item read from the database by its record number; no feed
// has advertisement data; the update answers 501. The file path of an
// object id is the catalogue's one lookup (db_lookup_hooks,
// upnp_cds_lookups.h).
//
// Installed by: the media server program at start
// (server/upnp_mediaserver_hooks.cpp), before any server thread runs;
// tests and benchmarks install their own. The table is copied at install;
// every request reads the copy without a lock.
struct upnp_proxy_hooks {
  // The item of an object id text (the record number after the last "R",
  // else "I", else "$"), or null; the caller releases it.
  db_object *(*get_item)(const char *id);
  // The advertisement data of the item's feed: ad URL (a heap copy the
  // caller frees with upnp_free_impl), frequency and the play count after
  // this play (stored back by the call). 1 with data, 0 without.
  int (*get_ad_data)(const db_object *item, int client, char **ad_url, int32_t *frequency,
                     int32_t *play_counter);
  // Changes one property of one object; 0 or a UPnP error code.
  int (*update_object)(const char *id, const char *property, const char *current, const char *value,
                       int client);
};

// ---- Lifecycle ----

// Installs a copy of hooks; a null hook (or null) restores that default.
void upnp_proxy_set_hooks(const upnp_proxy_hooks *hooks) noexcept;

// The installed table, every null entry replaced by its default.
const upnp_proxy_hooks &upnp_proxy_get_hooks() noexcept;

// Forgets every client's remembered request.
void upnp_proxy_init() noexcept;

// ---- The handler and its steps ----

// The handler of "/httpproxy" (GET, HEAD); non-zero closes the connection.
int HTTP_send_url(HTTP_request *request);

// Fetches url and relays it, or follows what its answer points to. 0 when a
// stream was relayed (or the client went away), -1 when nothing could be
// relayed, else the result of a page it sent itself. Once a response header
// went to the client no further candidate is tried.
int HTTP_proxy(HTTP_request *request, const char *url, const char *cookie, const db_object *item,
               int32_t depth, proxy_attempts *attempts) noexcept;

// Relays the client's remembered stream again with its Range header line.
int HTTP_range_proxy(HTTP_request *request, const db_object *item) noexcept;

// Writes the client's response header for the upstream answer and relays
// the body: PROXY_RELAY_DONE, _CLIENT_CLOSED or _UPSTREAM_CLOSED. The
// upstream socket stays the caller's.
int HTTP_copy_bytes(HTTP_request *request, int upstream, size_t header_length, const char *upstream_header,
                    const char *mime_type, int32_t buffer_size, const db_object *item) noexcept;

// Relays without a known length until one side closes or the server stops,
// in chunks when request->chunked is set (the last one only when the
// upstream ended its stream); closes the upstream socket.
int proxy(HTTP_request *request, int upstream, int client, int32_t buffer_size) noexcept;

// ---- Answer helpers (also fuzzed) ----

// Copies the object id of a "/httpproxy" URL into out (size bytes): the
// text after the first "/O", else after "httpproxy/" with one leading "O"
// skipped, up to the next "/". False when the URL has neither.
bool upnp_proxy_object_id(const char *url, char *out, size_t size) noexcept;

// Reads (part of) an answer body into a new string (free with
// upnp_string_free): Content-Length bytes but no more than limit; without
// a length, when the header says "Connection: close" or HTTP/1.0, pieces
// until more than limit was read or the upstream closed; chunked bodies
// chunk by chunk until the last chunk or more than limit. Null when none of
// these applies or nothing could be read.
[[nodiscard]] upnp_string *HTTP_receive_body_part(int socket, const char *header, int64_t limit) noexcept;

// "http://" + the host part of the current URL + the Location value (up to a
// control character or double quote); an absolute Location ("http://...")
// is taken as it stands. A new heap text (upnp_free_impl), or null.
[[nodiscard]] char *get_location_redirect_url(const char *current_url, const char *header) noexcept;

// The MIME type and relay buffer size of a stream answer; null (and 0) when
// the answer is no stream and must be searched. The text is constant.
const char *upnp_proxy_classify(const char *url, const char *header, int32_t *buffer_size) noexcept;

// The cookie of a "Set-Cookie:" header line, cut before "path=" and the
// first ";", into out (size bytes); false when the header has none.
bool upnp_proxy_cookie(const char *header, char *out, size_t size) noexcept;

// Calls visit for every candidate URL of an answer in the order they are
// tried ("&amp;" turned into "&", mms rewritten to http, the current URL
// and URLs offered before passed over) until visit returns true.
void upnp_proxy_candidates(const char *current_url, const char *header, const char *body,
                           bool (*visit)(const char *url, void *context), void *context) noexcept;

// ---- Address check ----

// True when a dotted-quad address may be fetched for a URL taken from an
// answer: an outside address (upnp_is_outside_address), so not loopback,
// unspecified, link-local, multicast or one of this machine's.
bool upnp_proxy_address_allowed(const char *ip) noexcept;

// Connects to the host of url: with check set, only when its address passes
// upnp_proxy_address_allowed (the address checked is the one connected
// to). A socket (the caller closes it), -1 when the connection failed, -2
// when the address was refused.
int upnp_proxy_open(const char *url, bool check) noexcept;
