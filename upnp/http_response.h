#pragma once

#include <cstddef>
#include <cstdint>

#include "http_server.h"

// The token of every Server header (the same as in SSDP).
extern const char *const HTTP_SERVER_TOKEN;

// Content type of UPnP XML answers; the leading blank is part of the text.
extern const char *const HTTP_CONTENT_TYPE_XML;
extern const char *const HTTP_CONTENT_TYPE_HTML;
extern const char *const HTTP_CONTENT_TYPE_OCTET;

// One status of the status table.
struct HTTP_status_text {
  int32_t code;
  const char *text;
  int32_t html;  // the content type is forced to HTTP_CONTENT_TYPE_HTML
};
extern const HTTP_status_text g_http_status_texts[];
extern const size_t g_http_status_text_count;

// Most extensions one MIME group lists, terminating null included.
constexpr size_t HTTP_MIME_MAX_EXTENSIONS = 14;

// One group of the MIME table: a type and its extensions.
struct HTTP_mime_group {
  const char *mime_type;
  const char *extensions[HTTP_MIME_MAX_EXTENSIONS];  // null after the last
};
extern const HTTP_mime_group g_http_mime_table[];
extern const size_t g_http_mime_table_count;

// Sending. Every sender returns 0 on success and 1 when a send failed, which
// callers take as a request to close the connection.

// Builds and sends the response header for status with the request's
// length, content type, range and DLNA fields, and records the status it
// sent in request->sent_status. When the DLNA checks turn a 200 into an
// error, it sends that error with a short page of its own as the body; a
// caller then must not send its own body, so callers that send a body
// after the header do so only when sent_status is the status they asked
// for. A 416 names the resource's length (request->total_length).
int HTTP_send_header(HTTP_request *request, int status) noexcept;

// Settles how the body of the answer is delimited, before its head goes
// out. A length that is not known (request->length negative or
// HTTP_UNKNOWN_LENGTH) is never stated: the length becomes -1 and the
// connection closes after the answer. Such a body goes out chunked to an
// HTTP/1.1 request that gets a body (not to HEAD, nor in the head form of
// the redsonic players), so that a body cut short lacks its last chunk and
// the client can tell it from a whole one; HTTP/1.0 clients get it
// delimited by the end of the connection. A known length keeps the chunked
// flag the handler chose. HTTP_send_header applies this rule to every
// answer; a sender that must know the framing before (to take a buffer for
// the chunks) calls it first and gets the same result. Returns the chunked
// flag.
int32_t HTTP_settle_body_framing(HTTP_request *request) noexcept;

// Sends count bytes of an answer body on socket: as one chunk when chunked
// is set (nothing for count 0), else as they are. Returns 0, or 1 when a
// send failed.
int HTTP_send_body_part(int socket, int32_t chunked, const void *data, int64_t count) noexcept;

// Ends a body that went out whole: its last chunk when chunked is set,
// nothing otherwise. A body cut short is never ended, so that the client
// sees the cut. Returns 0, or 1 when the send failed.
int HTTP_send_body_end(int socket, int32_t chunked) noexcept;

// Sends a whole response whose body (request->length bytes) lies in memory,
// honouring byte ranges: a range whose start lies within the body is
// answered with 206 and cut to the body's end, one that starts at or past
// its end with 416. A time seek is refused with 400 (an in-memory body has
// no times).
int HTTP_send(HTTP_request *request, const char *data) noexcept;

// Header only, length 0.
int HTTP_send_error_code(HTTP_request *request, int status) noexcept;

// Header and text as the body.
int HTTP_send_error_message(HTTP_request *request, int status, const char *text) noexcept;

// Header and text as the body under the type "text/plain; charset=utf-8",
// even for a status whose answers are otherwise pages: a fixed text (a
// refusal, say) that no browser is to read as markup.
int HTTP_send_error_text(HTTP_request *request, int status, const char *text) noexcept;

// The 404 page; 1 for a null request.
int HTTP_send_file_not_found(HTTP_request *request) noexcept;

// ---- Page texts of the 404 and 401 pages ----
//
// A program's texts come from the setters below when it calls them, else
// from its text hook (the media server and the transcoding service install
// their translations), else from the built-in defaults. Set during
// start-up, before the servers run.

#define HTTP_NOTFOUND_DEFAULT_TITLE "Not Found"
#define HTTP_NOTFOUND_DEFAULT_TEXT "The requested URL was not found on this server."
#define HTTP_UNAUTHORIZED_DEFAULT_TITLE "Unauthorized"
#define HTTP_UNAUTHORIZED_DEFAULT_TEXT "Access to this page is restricted."
constexpr size_t HTTP_PAGE_TITLE_MAX = 63;
constexpr size_t HTTP_PAGE_TEXT_MAX = 127;

// Gives a new text (freed with upnp_free_impl) for one of the keys
// "notfoundtitle", "notfoundbody", "restrictedtitle", "restrictedbody", or
// null, which shows as an empty text.
typedef char *(*HTTP_page_text_hook)(const char *key);

// Stores the 404 (or 401) title and text, each cut to its maximum; null
// takes the default. The texts then win over the hook.
void HTTP_set_notfound_texts(const char *title, const char *text) noexcept;
void HTTP_set_unauthorized_texts(const char *title, const char *text) noexcept;

// Installs the text hook; null removes it.
void HTTP_set_page_text_hook(HTTP_page_text_hook hook) noexcept;

// Forgets the texts set and the hook (for a program that sets up again, and
// for tests).
void HTTP_clear_page_texts() noexcept;

// The 401 page with the Basic challenge, and the same page without it.
int HTTP_send_access_restriced(HTTP_request *request) noexcept;
int HTTP_send_restricted_page(HTTP_request *request) noexcept;

// The 503 page naming the request URL and message (may be null).
int HTTP_send_service_unavailable(HTTP_request *request, const char *message) noexcept;

// A chunked response built piece by piece: the header (null type means the
// UPnP XML type), one part per non-empty string (which is emptied), the end.
int HTTP_send_chunked_header(int socket, const char *content_type) noexcept;
int HTTP_send_chunked_part(int socket, upnp_string *string) noexcept;
int HTTP_send_chunked_end(int socket) noexcept;

// A 307 redirect to target; always returns 1 (the connection closes).
int upnp_http_redirect(HTTP_request *request, const char *target) noexcept;

// Sends all length bytes; returns the last send result, -1 on failure.
int64_t upnp_send(int socket, const void *buffer, int64_t length) noexcept;

// The handler for URLs whose module is not built into this program: the
// 404 page.
int HTTP_not_implemented(HTTP_request *request);

// Header helpers.

// Appends a header line (with its CRLF) to the extra response headers; a
// line that does not fit whole is dropped.
void HTTP_add_header(HTTP_request *request, const char *line) noexcept;

// Adds the lines every answer that delivers a stored or shared file
// carries, so that a browser takes the file for no more than its type:
// "X-Content-Type-Options: nosniff", and "Content-Security-Policy: sandbox"
// when request->content_type is active (HTTP_mime_type_is_active). Call
// once the content type is set.
void HTTP_add_file_safety_headers(HTTP_request *request) noexcept;

// Appends the Expires/Pragma/Cache-Control no-cache lines.
void HTTP_set_no_cache(HTTP_request *request) noexcept;

// True when the request carries the Basic credentials of the accessuser and
// accesspwd settings in its Authorization header, or when they are unset.
bool HTTP_has_authorization(const HTTP_request *request) noexcept;

// Queries.

// Copies the value of the first line of the request head header (request
// line and header lines as received) whose field name is name, compared
// without regard to case, into out (size bytes, cut to fit, leading blanks
// dropped, ending at the line end); false when there is no such line.
bool HTTP_get_header_value(const char *header, const char *name, char *out, size_t size) noexcept;

// Points after the last '.' of name, or at name when it has none.
const char *HTTP_get_extension(const char *name) noexcept;

// The MIME type of an extension (client table first when request is given);
// "application/octet-stream" when unknown, null for a null extension. The
// text is constant.
const char *HTTP_get_mime_type(const HTTP_request *request, const char *extension) noexcept;

// The first extension of the MIME group found in text, or null. Constant.
const char *HTTP_get_extension_by_mime_type(const char *text) noexcept;

// Whether a browser runs a body of this media type or renders it as a
// document of its own (HTML, XHTML, any XML, SVG, scripts, Flash): such a
// body, served from a file a caller stored, would act with the server's
// origin and the owner's cached credentials. Blanks, case and parameters
// after ';' do not matter; false for null.
bool HTTP_mime_type_is_active(const char *type) noexcept;

// Returns the status line text for code ("200 OK" for unknown codes).
const char *HTTP_get_status_text(int code) noexcept;

// The User-Agent of the program's own requests (at most 127 characters).
void HTTP_set_default_user_agent(const char *text) noexcept;

// The User-Agent text, or null while none was set. Owned by this module.
const char *HTTP_get_default_user_agent() noexcept;

// Copies text into buffer for an XML attribute: '"' becomes &quot;, bytes
// from 128 &#x..; , copying stops at a control character or a full buffer.
void HTTP_escape_attribute(const char *text, char *buffer, size_t size) noexcept;
