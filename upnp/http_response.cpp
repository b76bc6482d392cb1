#include "http_response.h"

#include <errno.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "http_file_cache_hooks.h"
#include "http_handlers.h"
#include "http_int.h"
#include "http_range.h"
#include "upnp_cds_hooks.h"
#include "upnp_client_db.h"
#include "upnp_date.h"
#include "upnp_dlna_fourth_field.h"
#include "upnp_encoding.h"
#include "upnp_ini_file.h"
#include "upnp_settings.h"
#include "upnp_socket.h"
#include "upnp_string.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_thread.h"

const char *const HTTP_SERVER_TOKEN = "Linux/2.x.x, UPnP/1.0, Orlenta UPnP SDK/1.0";
const char *const HTTP_CONTENT_TYPE_XML = " text/xml; charset=\"utf-8\"";
const char *const HTTP_CONTENT_TYPE_HTML = "text/html; charset=utf-8";
const char *const HTTP_CONTENT_TYPE_OCTET = "application/octet-stream";

const HTTP_status_text g_http_status_texts[] = {
    {200, "200 OK", 0},
    {206, "206 Partial Content", 0},
    {400, "400 Bad Request", 1},
    {401, "401 Unauthorised", 1},
    {402, "402 Invalid Args", 1},
    // An upload to an object that takes none.
    {403, "403 Forbidden", 1},
    {404, "404 Not Found", 1},
    {406, "406 Not Acceptable", 1},
    // A request body that fell behind its bound.
    {408, "408 Request Timeout", 1},
    {412, "412 Precondition Failed", 1},
    // Refusal of a request body beyond the server's limit.
    {413, "413 Request Entity Too Large", 1},
    // An upload whose body is of a type its object does not take.
    {415, "415 Unsupported Media Type", 1},
    {416, "416 Requested Range Not Satisfiable", 1},
    // A request head beyond what the server reads.
    {431, "431 Request Header Fields Too Large", 1},
    {500, "500 Internal Server Error", 1},
    // SOAP faults 501 keep their XML body's type; without this row they
    // went out as "200 OK", a failure reported as success.
    {501, "501 Not Implemented", 0},
    {503, "503 Service Unavailable", 1},
};
const size_t g_http_status_text_count = std::size(g_http_status_texts);

// Searched in this order; the XML rows begin with a blank because the
// header writer expects the content type that way.
const HTTP_mime_group g_http_mime_table[] = {
    {" text/xml; charset=\"utf-8\"", {"txt"}},
    {"text/html; charset=utf-8", {"htm", "html"}},
    {"audio/mpeg", {"mp3"}},
    {"audio/MPA", {"mpa"}},
    {"audio/x-mpeg", {"mp2"}},
    {"audio/mp1", {"mp1"}},
    {"audio/x-ms-wma", {"wma"}},
    {"audio/L16", {"lpcm", "pcm"}},
    {"audio/x-wav", {"wav"}},
    {"image/jpeg", {"jpg", "jpeg"}},
    {"image/tiff", {"tif", "tiff"}},
    {"image/gif", {"gif"}},
    {"image/png", {"png"}},
    {"audio/x-mpegurl", {"m3u"}},
    {"image/x-ycbcr-yuv420", {"yuv"}},
    {"video/x-msvideo", {"avi", "divx"}},
    {"video/mpeg",
     {"mpg", "mpe", "m1v", "vob", "mts", "m2ts", "m2t", "m2p", "m2v", "mp2t", "mp2p", "mpg2", "mod"}},
    {"video/mpeg2", {"mpeg", "mpeg2", "vdr", "spts", "tp", "ts", "tts"}},
    {"video/mp4", {"mp4", "m4v"}},
    {"video/quicktime", {"mov"}},
    {"video/x-ms-wmv", {"wmv"}},
    {"audio/mp4", {"m4a", "mp4.a", "3gp.a", "m4b"}},
    {"audio/x-aac", {"aac", "apl"}},
    {"audio/x-ac3", {"ac3"}},
    {"video/x-ms-asf", {"asf"}},
    {"audio/x-aiff", {"aif", "aiff"}},
    {"audio/x-flac", {"flac"}},
    {"application/ogg", {"ogg"}},
    // Ogg files known to carry only audio are catalogued with this type;
    // the extension alone keeps the row above, so this row only names the
    // extension of the type.
    {"audio/ogg", {"ogg"}},
    {"text/css", {"css"}},
    {"text/javascript", {"js"}},
    {"image/bmp", {"bmp"}},
    // The favicon; browsers show an icon sent as octet-stream as a download.
    {"image/x-icon", {"ico"}},
    {"video/x-ms-dvr", {"dvr-ms"}},
    {"video/x-pn-realvideo", {"rmvb", "rm"}},
    {"video/x-xvid", {"xvid"}},
    {"application/x-shockwave-flash", {"swf"}},
    {"video/flv", {"flv"}},
    {" text/xml; charset=\"utf-8\"", {"xml"}},
    {"audio/amr", {"amr"}},
    {"audio/amr-wb", {"awb"}},
    {"video/x-matroska", {"mkv"}},
    {"audio/x-matroska", {"mka"}},
    {"audio/x-wav", {"wav"}},
    {"video/3gpp", {"3gp", "3gpp"}},
    {"application/x-srt", {"srt"}},
    {"application/x-sub", {"sub"}},
    {"application/x-ssa", {"ssa"}},
    {"application/smil", {"smi"}},
    {"application/x-psb", {"psb"}},
    {"application/x-ass", {"ass"}},
    {"video/vnd.dlna.mpeg-tts", {"mpg-tts"}},
    {"application/octet-stream", {}},
};
const size_t g_http_mime_table_count = std::size(g_http_mime_table);

namespace {

constexpr size_t k_header_room = 1024;

char g_user_agent[128];
bool g_user_agent_set = false;

const HTTP_status_text *find_status(int code) {
  for (const HTTP_status_text &row : g_http_status_texts)
    if (row.code == code) return &row;
  return nullptr;
}

bool has_stream_only_flags(const char *header) {
  return strstr(header, "FLAGS00d") || strstr(header, "FLAGS00f");
}

bool has_interactive_only_flags(const char *header) {
  return strstr(header, "FLAGS015") || strstr(header, "FLAGS017");
}

// The value of the transferMode header, or null.
const char *transfer_mode(const char *header) {
  return http__find_header_value(header, "transferMode.dlna.org", nullptr);
}

// The DLNA rules a request must meet before a 200 answer; each rule that
// applies overrides the result of the ones before.
int dlna_status(const HTTP_request *request) {
  const char *header = request->header;
  int status = 200;
  const char *mode = transfer_mode(header);
  if (mode && strncasecmp(mode, "Streaming", 9) == 0 && has_stream_only_flags(header)) status = 406;
  if (mode && strncasecmp(mode, "Interactive", 11) == 0 && has_interactive_only_flags(header))
    status = 406;
  if (!http__find_nocase(header, "HOST:") &&
      upnp_client_db_DLNA_version(static_cast<unsigned int>(request->client_id)) > 0 &&
      !strstr(header, "getCaptionInfo.sec"))
    status = 400;
  if (const char *features = http__find_nocase(header, "\ngetContentFeatures.dlna.org:")) {
    const char *p = features + strlen("\ngetContentFeatures.dlna.org:");
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '1') status = 400;
  }
  if (strstr(header, "DLNA.ORG_FLAG=")) {
    if (!strstr(header, "Streaming")) status = 400;
  } else if (has_stream_only_flags(header) &&
             (strstr(header, "PlaySpeed.dlna.org") || strstr(header, "realTimeInfo.dlna.org"))) {
    status = 400;
  }
  return status;
}

// Milliseconds as h:m:s.mmm (the clock form) or as seconds with at least
// three digits and exactly three digits of milliseconds.
void format_npt(int64_t ms, bool clock_form, char *out, size_t size) {
  if (ms < 0) ms = 0;
  if (clock_form)
    snprintf(out, size, "%d:%d:%d.%03d", static_cast<int>(ms / 3600000), static_cast<int>(ms / 60000 % 60),
             static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
  else
    snprintf(out, size, "%03" PRId64 ".%03d", ms / 1000, static_cast<int>(ms % 1000));
}

// The header answers the fourth field that Browse offers this client for
// the parameters the URL carries (one rule makes both). A handler whose
// URLs carry none (the background copies) has added the line itself.
void add_content_features(HTTP_request *request) {
  if (http__find_nocase(request->extra_headers, "contentFeatures.dlna.org:")) return;
  char value[256];
  upnp_dlna_content_features(request, value, sizeof value);
  char line[300];
  snprintf(line, sizeof line, "contentFeatures.dlna.org: %s\r\n", value);
  http__append_extra(request, line);
}

void add_transfer_mode(HTTP_request *request) {
  const char *header = request->header;
  const char *mode = transfer_mode(header);
  if (mode && strncasecmp(mode, "Interactive", 11) == 0) {
    http__append_extra(request, "transferMode.dlna.org: Interactive\r\n");
    setSockOptInteractivePriority(request->socket);
  } else if (mode && strncasecmp(mode, "Background", 10) == 0) {
    http__append_extra(request, "transferMode.dlna.org: Background\r\n");
    setSockOptBackgroundPriority(request->socket);
  } else if (mode && strncasecmp(mode, "Streaming", 9) == 0) {
    http__append_extra(request, "transferMode.dlna.org: Streaming\r\n");
    setSockOptAVPriority(request->socket);
  } else if (has_stream_only_flags(header)) {
    http__append_extra(request, "transferMode.dlna.org: Interactive\r\n");
  } else if (has_interactive_only_flags(header)) {
    http__append_extra(request, "transferMode.dlna.org: Streaming\r\n");
  }
}

void add_ifo_uri(HTTP_request *request) {
  if (!http__find_nocase(request->header, "getIfoFileURI.dlna.org")) return;
  const char *object = strstr(request->URL, "/O");
  if (!object) return;
  char *uri = nullptr;
  upnp_cds_ifo_uri_for_object(object + 2, request, &uri);
  if (!uri) return;
  char safe[700];
  http__copy_header_safe(uri, safe, sizeof safe);
  upnp_free_impl(uri);
  char line[800];
  snprintf(line, sizeof line, "PRAGMA: ifoFileURI.dlna.org=\"%s\"\r\n", safe);
  http__append_extra(request, line);
}

// The number that follows word in the URL ("rate=44100" or "rate44100").
int url_number_after(const char *URL, const char *word) {
  const char *p = strstr(URL, word);
  if (!p) return 0;
  p += strlen(word);
  while (*p == '=' || *p == ':' || *p == '_') ++p;
  return atoi(p);
}

// Bodies up to this size go out in the same system call as their header,
// which saves a call and, with TCP_NODELAY, a packet per answer.
constexpr int64_t k_joined_body_max = 1 << 20;

// Sends the pieces one after the other with as few calls as the socket
// allows; false when a send failed.
bool send_pieces(int socket, struct iovec *piece, int count) {
  while (count > 0) {
    if (piece->iov_len == 0) {
      ++piece;
      --count;
      continue;
    }
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = piece;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0) {
      int error = errno;
      if (error == EAGAIN || error == EINTR) {
        Sleep(50);
        continue;
      }
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      if (left >= piece->iov_len) {
        left -= piece->iov_len;
        ++piece;
        --count;
      } else {
        piece->iov_base = static_cast<char *>(piece->iov_base) + left;
        piece->iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

// Sends the formatted text and then body (body_length bytes; none when
// null); formats the text again on the heap when it does not fit the
// buffer, so that a header is never cut. The log line shows the header with
// its credentials and cookies hidden.
int format_and_send(int socket, bool log, const char *body, int64_t body_length, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
int format_and_send(int socket, bool log, const char *body, int64_t body_length, const char *format, ...) {
  char buffer[k_header_room];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  char *text = buffer;
  char *heap = nullptr;
  if (n < 0) {
    va_end(again);
    return 1;
  }
  if (static_cast<size_t>(n) >= sizeof buffer) {
    heap = static_cast<char *>(upnp_malloc_impl(static_cast<size_t>(n) + 1));
    if (!heap) {
      va_end(again);
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:HTTP_send_header out of memory");
      return 1;
    }
    vsnprintf(heap, static_cast<size_t>(n) + 1, format, again);
    text = heap;
  }
  va_end(again);
  if (log && upnp_log_to_appender(LOG_HTTP, LOG_LEVEL_INFO)) {
    char shown[2048];
    HTTP_redact_header(text, shown, sizeof shown);
    upnp_log_message(LOG_LEVEL_INFO, LOG_HTTP, "LOG_HTTP:HTTP_send_header %s", shown);
  }
  bool ok;
  if (!body || body_length <= 0) {
    ok = upnp_send(socket, text, n) >= 0;
  } else if (body_length <= k_joined_body_max) {
    struct iovec pieces[2] = {{text, static_cast<size_t>(n)},
                              {const_cast<char *>(body), static_cast<size_t>(body_length)}};
    ok = send_pieces(socket, pieces, 2);
  } else {
    ok = upnp_send(socket, text, n) >= 0 && upnp_send(socket, body, body_length) >= 0;
  }
  if (heap) upnp_free_impl(heap);
  return ok ? 0 : 1;
}

int write_answer(HTTP_request *request, int status, const char *body, bool keep_type = false);

// Sends a page of our own with the request's fields: the record is copied
// so that the handler's own fields stay as they were.
int send_page(const HTTP_request *request, int status, const char *page, const char *extra_line) {
  HTTP_request *copy = static_cast<HTTP_request *>(upnp_malloc_impl(sizeof(HTTP_request)));
  if (!copy) return 1;
  memcpy(copy, request, sizeof *copy);
  copy->length = static_cast<int64_t>(strlen(page));
  copy->content_type = HTTP_CONTENT_TYPE_HTML;
  copy->chunked = 0;
  if (extra_line) http__append_extra(copy, extra_line);
  int rc = write_answer(copy, status, page);
  upnp_free_impl(copy);
  return rc;
}

// The texts of one page: set by the program (set), else the hook's, else
// the defaults.
struct page_texts {
  char title[HTTP_PAGE_TITLE_MAX + 1];
  char text[HTTP_PAGE_TEXT_MAX + 1];
  bool set;
};
page_texts g_notfound_texts = {"", "", false};
page_texts g_unauthorized_texts = {"", "", false};
HTTP_page_text_hook g_page_text_hook = nullptr;

void store_texts(page_texts *texts, const char *title, const char *text, const char *default_title,
                 const char *default_text) {
  snprintf(texts->title, sizeof texts->title, "%s", title ? title : default_title);
  snprintf(texts->text, sizeof texts->text, "%s", text ? text : default_text);
  texts->set = true;
}

// A text of the hook copied into out (empty when there is none).
void hook_text(const char *key, char *out, size_t size) {
  out[0] = '\0';
  char *text = g_page_text_hook(key);
  if (!text) return;
  snprintf(out, size, "%s", text);
  upnp_free_impl(text);
}

void page_text_of(const page_texts &texts, const char *title_key, const char *text_key, const char *default_title,
                  const char *default_text, char *title, size_t title_size, char *text, size_t text_size) {
  if (texts.set) {
    snprintf(title, title_size, "%s", texts.title);
    snprintf(text, text_size, "%s", texts.text);
  } else if (g_page_text_hook) {
    hook_text(title_key, title, title_size);
    hook_text(text_key, text, text_size);
  } else {
    snprintf(title, title_size, "%s", default_title);
    snprintf(text, text_size, "%s", default_text);
  }
}

int send_restricted(HTTP_request *request, bool challenge) {
  if (!request) return 1;
  char title[128], body[128], page[1024];
  page_text_of(g_unauthorized_texts, "restrictedtitle", "restrictedbody", HTTP_UNAUTHORIZED_DEFAULT_TITLE,
               HTTP_UNAUTHORIZED_DEFAULT_TEXT, title, sizeof title, body, sizeof body);
  http__format(page, sizeof page, "<HTML><HEAD><TITLE>401 %s</TITLE></HEAD><BODY><H1>%s</H1>%s</BODY></HTML>",
               title, title, body);
  if (!challenge) return send_page(request, 401, page, nullptr);
  char host[128] = "";
  upnp_gethostname(host, sizeof host);
  host[sizeof host - 1] = '\0';
  char realm[128];
  size_t n = 0;
  for (const char *p = host; *p && n + 1 < sizeof realm; ++p)
    if (*p != '"' && *p != '\r' && *p != '\n' && *p != '\\') realm[n++] = *p;
  realm[n] = '\0';
  char line[200];
  snprintf(line, sizeof line, "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm);
  return send_page(request, 401, page, line);
}

// Compares without stopping at the first difference, so that the time taken
// does not tell how much of a guessed credential was right.
bool same_secret(const char *a, size_t a_length, const char *b, size_t b_length) {
  if (a_length != b_length) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a_length; ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

void wipe(void *data, size_t size) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
  while (size--) *p++ = 0;
}

// The Last-Modified line of a file answer (line, empty without a time).
void last_modified_line(const HTTP_request *request, char *line, size_t size) {
  line[0] = '\0';
  int64_t modified = HTTP_file_cache_modification_time(request->file_cache);
  if (modified <= 0) return;
  upnp_string *date = nullptr;
  upnp_date_formatGMT(static_cast<time_t>(modified), &date);
  if (date && date->data) snprintf(line, size, "Last-Modified: %s\r\n", date->data);
  upnp_string_free(date);
}

// The status actually sent: when the DLNA checks turn a success into an
// error, body becomes a short error page written into page.
const HTTP_status_text *settle_status(HTTP_request *request, int *status, const char **body, char *page,
                                      size_t page_size) {
  if (*status != 200) return find_status(*status);
  *status = dlna_status(request);
  if (*status == 200) return find_status(200);
  // The body the caller meant for a success must not go out under an
  // error status: the client would take it for the error's own page.
  const HTTP_status_text *row = find_status(*status);
  http__format(page, page_size, "<HTML><HEAD><TITLE>%s</TITLE></HEAD><BODY><H1>%s</H1></BODY></HTML>", row->text,
               row->text);
  *body = page;
  request->length = static_cast<int64_t>(strlen(page));
  request->chunked = 0;
  return row;
}

// The range line that goes with status (Content-Range, or TimeSeekRange for
// a time seek) into line; returns the status text, which a 416 to a 1.0
// client and an answered time seek change.
const char *range_line_for(HTTP_request *request, int status, bool answer_1_0, const char *status_text, char *line,
                           size_t size) {
  line[0] = '\0';
  if (status == 416 && answer_1_0) {
    // These clients stop at a 416 but take a 404 for the end of the file.
    request->sent_status = 404;
    request->close = 1;
    return "404 Not Found";
  }
  if (status == 416) {
    // The total length tells the client where the resource ends.
    snprintf(line, size, "Content-Range: bytes */%" PRId64 "\r\n", request->total_length);
    return status_text;
  }
  if (status != 206) return status_text;
  const char *header = request->header;
  if (!http__find_nocase(header, "TimeSeekRange") || http__find_nocase(header, "Range:")) {
    snprintf(line, size, "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", request->range_start,
             request->range_end, request->total_length);
    return status_text;
  }
  if (request->duration >= 1) {
    bool clock = request->clock_form != 0;
    int64_t end = request->timeseek_end < 0 ? request->duration : request->timeseek_end;
    char from[40], to[40], total[40];
    format_npt(request->timeseek_start, clock, from, sizeof from);
    format_npt(end, clock, to, sizeof to);
    format_npt(request->duration, clock, total, sizeof total);
    snprintf(line, size, "TimeSeekRange.dlna.org: npt=%s-%s/%s bytes=%" PRId64 "-%" PRId64 "/%" PRId64 "\r\n",
             from, to, total, request->range_start, request->range_end, request->total_length);
  }
  return "200 OK";
}

// The Content-Type sent: HTML for the error pages, octet-stream when the
// handler set none, PCM with its rate and channels (written into pcm_type).
const char *answer_content_type(const HTTP_request *request, const HTTP_status_text *row, char *pcm_type,
                                size_t size) {
  const char *content_type = request->content_type;
  if (row && row->html) content_type = HTTP_CONTENT_TYPE_HTML;
  if (!content_type) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "[Error] - LOG_HTTP:HTTP_send_header NO MIME TYPE given!\n%s",
             request->URL);
    content_type = HTTP_CONTENT_TYPE_OCTET;
  }
  if (strcmp(content_type, "audio/L16") == 0) {
    snprintf(pcm_type, size, "audio/L16;rate=%d;channels=%d", url_number_after(request->URL, "rate"),
             url_number_after(request->URL, "channels"));
    content_type = pcm_type;
  }
  return content_type;
}

// The DLNA, cache and IFO lines the request asks for, added to
// request->extra_headers.
void add_optional_headers(HTTP_request *request) {
  const char *header = request->header;
  if (http__find_nocase(header, "\ngetContentFeatures.dlna.org:")) add_content_features(request);
  if (http__find_nocase(header, "GetAvailableSeekRange.DLNA.ORG:") && request->duration > 0) {
    char duration[40], line[120];
    format_npt(request->duration, false, duration, sizeof duration);
    snprintf(line, sizeof line, "AvailableSeekRange.DLNA.ORG: 1 npt=0.000-%s\r\n", duration);
    http__append_extra(request, line);
  }
  add_transfer_mode(request);
  if (request->no_cache) http__append_extra(request, "Pragma: no-cache\r\nCache-control: no-cache\r\n");
  add_ifo_uri(request);
}

// The short head form of the redsonic players, which has no line for a
// transfer coding.
bool redsonic_form(const HTTP_request *request) {
  return upnp_client_db_redsonic_compliant(static_cast<unsigned int>(request->client_id)) &&
         strstr(request->header, "redsonic");
}

// Builds and sends the header for status and then, unless the request is
// HEAD, body (request->length bytes; none when null). When the checks
// turn a success into an error, a short error page goes out instead of
// body. Records the status sent in request->sent_status.
// keep_type sends the request's content type even where the status's row
// would make the answer a page.
int write_answer(HTTP_request *request, int status, const char *body, bool keep_type) {
  upnp_http_call_header_handlers(request);
  const unsigned int client = static_cast<unsigned int>(request->client_id);
  const bool answer_1_0 = request->version == 10 && upnp_client_db_needs_1_0_response(client);
  const char *prefix = answer_1_0 ? "HTTP/1.0 " : "HTTP/1.1 ";

  char last_modified[96];
  last_modified_line(request, last_modified, sizeof last_modified);
  char error_page[160];
  const HTTP_status_text *row = settle_status(request, &status, &body, error_page, sizeof error_page);
  request->sent_status = status;
  char range_line[300];
  const char *status_text =
      range_line_for(request, status, answer_1_0, row ? row->text : "200 OK", range_line, sizeof range_line);
  char status_line[64];
  snprintf(status_line, sizeof status_line, "%s%s", prefix, status_text);
  char pcm_type[96];
  const char *content_type = answer_content_type(request, keep_type ? nullptr : row, pcm_type, sizeof pcm_type);

  HTTP_settle_body_framing(request);
  char length_line[64] = "";
  if (request->length >= 0 && !request->chunked)
    snprintf(length_line, sizeof length_line, "Content-Length: %" PRId64 "\r\n", request->length);
  add_optional_headers(request);

  if (request->method == HTTP_METHOD_HEAD) body = nullptr;
  const int64_t body_length = body ? request->length : 0;
  if (redsonic_form(request))
    return format_and_send(request->socket, true, body, body_length,
                           "%s\r\nContent-Type: %s\r\n%sAccept-Range: 0 bytes\r\nUser-Agent: redsonic\r\n\r\n",
                           status_line, content_type, length_line);
  if (request->length < 0) {
    // This form promises the peer that the connection closes.
    request->close = 1;
    return format_and_send(request->socket, true, nullptr, 0,
                           "%s\r\nContent-Type: %s\r\nConnection: close\r\n%s%s\r\n", status_line,
                           content_type, request->chunked ? "Transfer-Encoding: chunked\r\n" : "",
                           request->extra_headers);
  }
  char date[64] = "";
  upnp_date_getGMT(date, sizeof date);
  return format_and_send(request->socket, true, body, body_length,
                         "%s\r\nContent-Type: %s\r\n%s%sDate: %s\r\nPragma: no-cache\r\nCache-control: "
                         "no-cache\r\n%s%sConnection: %s\r\n%s%sEXT:\r\nServer: %s\r\n\r\n",
                         status_line, content_type, request->chunked ? "Transfer-Encoding: chunked\r\n" : "",
                         length_line, date, last_modified,
                         request->no_byte_ranges ? "" : "Accept-Ranges: bytes\r\n",
                         request->close ? "close" : "keep-alive", range_line,
                         request->extra_headers, HTTP_SERVER_TOKEN);
}

}  // namespace

const char *HTTP_get_status_text(int code) noexcept {
  const HTTP_status_text *row = find_status(code);
  return row ? row->text : "200 OK";
}

int64_t upnp_send(int socket, const void *buffer, int64_t length) noexcept {
  const char *p = static_cast<const char *>(buffer);
  ssize_t result = 0;
  // Each call is limited so that the size fits a 32-bit size_t.
  constexpr int64_t k_piece = 1 << 20;
  while (length > 0) {
    size_t piece = static_cast<size_t>(length < k_piece ? length : k_piece);
    result = send(socket, p, piece, MSG_NOSIGNAL);
    if (result < 0) {
      int error = errno;
      if (error == EAGAIN || error == EINTR) {
        Sleep(50);
        continue;
      }
      return -1;
    }
    p += result;
    length -= result;
  }
  return result;
}

int HTTP_send_header(HTTP_request *request, int status) noexcept { return write_answer(request, status, nullptr); }

int32_t HTTP_settle_body_framing(HTTP_request *request) noexcept {
  if (!request) return 0;
  if (request->length >= 0 && request->length != HTTP_UNKNOWN_LENGTH) return request->chunked;
  // A made-up length would have clients wait for bytes that never come, or
  // seek to places that do not exist yet.
  request->length = -1;
  request->close = 1;
  request->chunked = request->version >= 11 && request->method != HTTP_METHOD_HEAD && !redsonic_form(request);
  return request->chunked;
}

int HTTP_send_body_part(int socket, int32_t chunked, const void *data, int64_t count) noexcept {
  if (count <= 0) return 0;
  if (!chunked) return upnp_send(socket, data, count) < 0 ? 1 : 0;
  char size_line[24];
  int n = snprintf(size_line, sizeof size_line, "%" PRIx64 "\r\n", static_cast<uint64_t>(count));
  struct iovec pieces[3] = {{size_line, static_cast<size_t>(n)},
                            {const_cast<void *>(data), static_cast<size_t>(count)},
                            {const_cast<char *>("\r\n"), 2}};
  if (count <= k_joined_body_max) return send_pieces(socket, pieces, 3) ? 0 : 1;
  return upnp_send(socket, size_line, n) < 0 || upnp_send(socket, data, count) < 0 || upnp_send(socket, "\r\n", 2) < 0
             ? 1
             : 0;
}

int HTTP_send_body_end(int socket, int32_t chunked) noexcept {
  if (!chunked) return 0;
  return upnp_send(socket, "0\r\n\r\n", 5) < 0 ? 1 : 0;
}

int HTTP_send(HTTP_request *request, const char *data) noexcept {
  int64_t length = data ? request->length : 0;
  if (length < 0) length = 0;
  request->length = length;
  request->total_length = length;
  HTTP_get_range_header(request);
  int64_t start = request->range_start;
  int64_t end = request->range_end;
  if (start == HTTP_RANGE_BAD || end == HTTP_RANGE_BAD) return HTTP_send_error_code(request, 400);
  if (start == HTTP_RANGE_UNSUPPORTED || end == HTTP_RANGE_UNSUPPORTED) return HTTP_send_error_code(request, 406);
  // Before any range rule: the times of a time seek are milliseconds, not
  // bytes, and an in-memory body offers no time seek at all.
  if (request->time_seek) return HTTP_send_error_code(request, 400);
  if (start == HTTP_RANGE_SUFFIX && !HTTP_resolve_suffix_range(request, length))
    return HTTP_send_error_code(request, 416);
  start = request->range_start;
  end = request->range_end;
  if (start < 0) return write_answer(request, 200, data);
  // Only the first byte decides: players fetch in fixed chunks, and the last
  // chunk asks for bytes past the end, which it gets cut to the end. A start
  // at the length selects nothing, and an empty 206 would make players ask
  // again forever.
  if (start >= length || (end >= 0 && end < start)) return HTTP_send_error_code(request, 416);
  if (end < 0 || end >= length) end = length - 1;
  request->range_end = end;
  request->length = end - start + 1;
  return write_answer(request, 206, data + start);
}

int HTTP_send_error_code(HTTP_request *request, int status) noexcept {
  request->length = 0;
  return write_answer(request, status, nullptr);
}

int HTTP_send_error_message(HTTP_request *request, int status, const char *text) noexcept {
  if (!text) text = "";
  request->length = static_cast<int64_t>(strlen(text));
  return write_answer(request, status, text);
}

int HTTP_send_error_text(HTTP_request *request, int status, const char *text) noexcept {
  if (!text) text = "";
  request->content_type = "text/plain; charset=utf-8";
  request->length = static_cast<int64_t>(strlen(text));
  return write_answer(request, status, text, true);
}

int HTTP_send_file_not_found(HTTP_request *request) noexcept {
  if (!request) return 1;
  char title[96], body[128], page[1024];
  page_text_of(g_notfound_texts, "notfoundtitle", "notfoundbody", HTTP_NOTFOUND_DEFAULT_TITLE,
               HTTP_NOTFOUND_DEFAULT_TEXT, title, sizeof title, body, sizeof body);
  http__format(page, sizeof page, "<HTML><HEAD><TITLE>404 %s</TITLE></HEAD><BODY><H1>%s</H1>%s</BODY></HTML>",
               title, title, body);
  return send_page(request, 404, page, nullptr);
}

void HTTP_set_notfound_texts(const char *title, const char *text) noexcept {
  store_texts(&g_notfound_texts, title, text, HTTP_NOTFOUND_DEFAULT_TITLE, HTTP_NOTFOUND_DEFAULT_TEXT);
}

void HTTP_set_unauthorized_texts(const char *title, const char *text) noexcept {
  store_texts(&g_unauthorized_texts, title, text, HTTP_UNAUTHORIZED_DEFAULT_TITLE, HTTP_UNAUTHORIZED_DEFAULT_TEXT);
}

void HTTP_set_page_text_hook(HTTP_page_text_hook hook) noexcept { g_page_text_hook = hook; }

void HTTP_clear_page_texts() noexcept {
  g_notfound_texts.set = false;
  g_unauthorized_texts.set = false;
  g_page_text_hook = nullptr;
}

int HTTP_send_access_restriced(HTTP_request *request) noexcept { return send_restricted(request, true); }

int HTTP_send_restricted_page(HTTP_request *request) noexcept { return send_restricted(request, false); }

int HTTP_send_service_unavailable(HTTP_request *request, const char *message) noexcept {
  if (!request) return 1;
  // The URL and the message may come from the client: both are escaped.
  char page[1024] =
      "<HTML><HEAD><TITLE>503 Service Unavailable</TITLE></HEAD><BODY><H1>Service Unavailable</H1>Server "
      "can't provide ";
  http__append_html_escaped(page, sizeof page - 32, request->URL);
  strncat(page, " resource now.<br>", sizeof page - strlen(page) - 1);
  http__append_html_escaped(page, sizeof page - 8, message ? message : "");
  strncat(page, "</HTML>", sizeof page - strlen(page) - 1);
  return send_page(request, 503, page, nullptr);
}

int HTTP_send_chunked_header(int socket, const char *content_type) noexcept {
  char date[64] = "";
  upnp_date_getGMT(date, sizeof date);
  return format_and_send(socket, false, nullptr, 0,
                         "HTTP/1.1 200 OK\r\nCONTENT-TYPE: %s\r\nDATE: %s\r\nConnection: close\r\nEXT:\r\nSERVER: "
                         "%s\r\nTransfer-Encoding: chunked\r\n\r\n",
                         content_type ? content_type : HTTP_CONTENT_TYPE_XML, date, HTTP_SERVER_TOKEN);
}

int HTTP_send_chunked_part(int socket, upnp_string *string) noexcept {
  if (!string || !string->data || string->length == 0) return 0;
  int rc = HTTP_send_body_part(socket, 1, string->data, string->length);
  upnp_string_empty(string);
  return rc;
}

int HTTP_send_chunked_end(int socket) noexcept { return HTTP_send_body_end(socket, 1); }

int upnp_http_redirect(HTTP_request *request, const char *target) noexcept {
  if (!request || !target) return 1;
  char location[1200];
  char safe_target[1024];
  http__copy_header_safe(target, safe_target, sizeof safe_target);
  if (strstr(safe_target, "http"))
    snprintf(location, sizeof location, "%s", safe_target);
  else
    snprintf(location, sizeof location, "%s%s", request->base_URL,
             safe_target[0] == '/' ? safe_target + 1 : safe_target);
  format_and_send(request->socket, true, nullptr, 0, "HTTP/1.1 307 Moved Temporarily\r\nLocation: %s\r\n\r\n", location);
  return 1;
}

int HTTP_not_implemented(HTTP_request *request) { return HTTP_send_file_not_found(request); }

void HTTP_add_header(HTTP_request *request, const char *line) noexcept {
  if (request && line) http__append_extra(request, line);
}

bool HTTP_get_header_value(const char *header, const char *name, char *out, size_t size) noexcept {
  if (!out || size == 0) return false;
  out[0] = '\0';
  const char *end = nullptr;
  const char *value = http__find_header_value(header, name, &end);
  if (!value) return false;
  size_t n = static_cast<size_t>(end - value);
  if (n >= size) n = size - 1;
  memcpy(out, value, n);
  out[n] = '\0';
  return true;
}

void HTTP_set_no_cache(HTTP_request *request) noexcept {
  if (request) http__append_extra(request, "Expires: 0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n");
}

bool HTTP_has_authorization(const HTTP_request *request) noexcept {
  // The settings texts may change under us; take copies at once.
  char user[256], stored[600];
  // The values the program set win over the media server's settings.
  if (!upnp_http_get_access(user, sizeof user, stored, sizeof stored)) {
    const char *user_setting = upnp_setting_string(UPNP_SETTING_ACCESSUSER);
    const char *password_setting = upnp_setting_string(UPNP_SETTING_ACCESSPWD);
    snprintf(user, sizeof user, "%s", user_setting ? user_setting : "");
    snprintf(stored, sizeof stored, "%s", password_setting ? password_setting : "");
  }
  if (!user[0] || !stored[0]) {
    wipe(stored, sizeof stored);
    return true;
  }
  if (!request) {
    wipe(stored, sizeof stored);
    return false;
  }

  const char *end = nullptr;
  const char *value = http__find_header_value(request->header, "Authorization", &end);
  if (!value || end - value < 6 || strncasecmp(value, "Basic", 5) != 0 || (value[5] != ' ' && value[5] != '\t'))
    return false;
  const char *token = value + 5;
  while (token < end && (*token == ' ' || *token == '\t')) ++token;
  const char *token_end = token;
  while (token_end < end && *token_end != ' ' && *token_end != '\t') ++token_end;

  char password[256];
  upnp_string_decrypt(stored, password, sizeof password);
  char credentials[520];
  snprintf(credentials, sizeof credentials, "%s:%s", user, password);
  char *expected = upnp_string_to_base64(credentials);
  wipe(password, sizeof password);
  wipe(credentials, sizeof credentials);
  if (!expected) return false;
  size_t expected_length = strlen(expected);
  bool ok = same_secret(token, static_cast<size_t>(token_end - token), expected, expected_length);
  wipe(expected, expected_length);
  upnp_free_impl(expected);
  return ok;
}

const char *HTTP_get_extension(const char *name) noexcept {
  if (!name) return nullptr;
  const char *dot = strrchr(name, '.');
  return dot ? dot + 1 : name;
}

const char *HTTP_get_mime_type(const HTTP_request *request, const char *extension) noexcept {
  if (!extension) return nullptr;
  if (request) {
    const char *special =
        upnp_client_db_needs_special_mime_type(static_cast<unsigned int>(request->client_id), extension);
    if (special) return special;
  }
  for (const HTTP_mime_group &group : g_http_mime_table)
    for (const char *known : group.extensions) {
      if (!known) break;
      if (strcasecmp(known, extension) == 0) return group.mime_type;
    }
  return HTTP_CONTENT_TYPE_OCTET;
}

const char *HTTP_get_extension_by_mime_type(const char *text) noexcept {
  if (!text) return nullptr;
  for (const HTTP_mime_group &group : g_http_mime_table)
    if (strstr(text, group.mime_type)) return group.extensions[0] ? group.extensions[0] : "";
  return upnp_client_db_special_mime_type_get_extension(text);
}

namespace {

// Media types a browser runs or shows as a document with its own scripts
// and links; every type ending in "+xml" is one as well.
const char *const k_active_types[] = {
    "text/html",         "application/xhtml+xml",  "text/xml",         "application/xml",
    "image/svg+xml",     "text/javascript",        "application/javascript", "application/x-javascript",
    "text/ecmascript",   "application/ecmascript", "text/xsl",         "application/x-shockwave-flash",
    "multipart/x-mixed-replace",
};

}  // namespace

bool HTTP_mime_type_is_active(const char *type) noexcept {
  if (!type) return false;
  while (*type == ' ' || *type == '\t') ++type;
  size_t n = strcspn(type, "; \t\r\n");
  for (const char *known : k_active_types)
    if (strlen(known) == n && strncasecmp(type, known, n) == 0) return true;
  return n >= 4 && strncasecmp(type + n - 4, "+xml", 4) == 0;
}

void HTTP_add_file_safety_headers(HTTP_request *request) noexcept {
  // A delivery may settle its content twice (a cached file opened again);
  // the lines go out once.
  if (!request || strstr(request->extra_headers, "X-Content-Type-Options:")) return;
  http__append_extra(request, "X-Content-Type-Options: nosniff\r\n");
  // Without scripts, forms or the origin: a page a caller stored shows as
  // text and markup, and can neither read nor send what the owner may.
  if (HTTP_mime_type_is_active(request->content_type))
    http__append_extra(request, "Content-Security-Policy: sandbox\r\n");
}

void HTTP_set_default_user_agent(const char *text) noexcept {
  if (!text) return;
  snprintf(g_user_agent, sizeof g_user_agent, "%s", text);
  g_user_agent_set = true;
}

const char *HTTP_get_default_user_agent() noexcept { return g_user_agent_set ? g_user_agent : nullptr; }

void HTTP_escape_attribute(const char *text, char *buffer, size_t size) noexcept {
  if (!buffer || size == 0) return;
  size_t n = 0;
  if (text) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
      if (*p < 0x20) break;
      char piece[12];
      if (*p == '"')
        snprintf(piece, sizeof piece, "&quot;");
      else if (*p >= 128)
        snprintf(piece, sizeof piece, "&#x%X;", *p);
      else {
        piece[0] = static_cast<char>(*p);
        piece[1] = '\0';
      }
      size_t k = strlen(piece);
      if (n + k >= size) break;
      memcpy(buffer + n, piece, k);
      n += k;
    }
  }
  buffer[n] = '\0';
}
