#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Transcoding profiles and converter descriptors: the targets a converted
// resource can have (transcoding.db in the resources folder) and the
// converter programs that produce them (the descriptors in the cgi-bin
// folder beside the program). Both tables are loaded once at start-up on the
// main thread and only read afterwards, without a lock, until the release at
// shutdown. The background transcoding service loads them with the same
// code.
//
// Their own small library (zm_transcoding) below the catalogue's: the
// resource builder and the converter runs of the media server read them,
// and the transcoding service links them without the rest of the streaming
// code.

// Converters the table holds at most.
constexpr int32_t CGI_PROGS_MAX = 20;
// Longest background-transcoding group string, terminating NUL excluded.
constexpr size_t BG_TRANSCODING_GROUP_MAX = 1023;
// Longest descriptor line read, terminating NUL excluded.
constexpr size_t CGI_DESC_LINE_MAX = 1023;

// One line of transcoding.db; the list holds the lines last-first.
struct transcode_target {
  char *name;
  char *extension;
  char *mime;
  char *dlna_profile;  // null when the line has no fourth field
  int32_t width;       // 0: keep the source size
  int32_t height;
  transcode_target *next;
};

// One installed converter. Every text is owned by the table.
struct cgi_prog {
  char *exec;          // full program path, "internal" for the built-in entry
  char *params;        // command-line template, empty when none
  char *desc_name;     // descriptor file name, as named in conversion URLs
  char *from;          // MIME type read; may be a wildcard
  char *to;            // MIME type written
  char *dlna_profile;  // empty when the descriptor names none
  int32_t cache_dir;
  int32_t asynchronous;
  int32_t width;
  int32_t height;
  char *priority;      // empty when absent, null for the built-in entry
  int32_t source_start;
  int32_t source_length;
  int32_t max_bitrate;      // "bitrate>" threshold, 0: none
  int32_t default_bitrate;  // 0: none
};

extern transcode_target *g_transcode_targets;
extern cgi_prog cgi_progs[CGI_PROGS_MAX];
extern int32_t g_installedCGIPROGS;
extern char g_bg_transcoding_group[BG_TRANSCODING_GROUP_MAX + 1];

// Calls visit(key, name) for every target name of every background group in
// g_bg_transcoding_group ("<key>=<name>,<name>+<key>=<name>..."), in the
// order written, until visit returns false; a group without "=" ends the
// table. The one reader of the group table, for the media server's target
// list and the transcoding service's jobs; the caller holds whatever lock
// guards the profiles.
void upnp_varnel_for_each_group_target(
    const std::function<bool(const std::string &key, const std::string &name)> &visit) noexcept;
// Target names joined by ",", all and by MIME family; null when empty.
extern char *g_common_tr_string;
extern char *g_common_tr_image_string;
extern char *g_common_tr_audio_string;
extern char *g_common_tr_video_string;

// ---- lifecycle ----

// Loads transcoding.db, the built-in converter, the JPEG scaler
// descriptors, the other descriptors and the name lists, from the program
// folder of the settings store. Failures only leave parts empty.
void upnp_varnel_init() noexcept;

// Frees both tables and the name lists; the tables are empty afterwards.
void upnp_varnel_release() noexcept;

// Adds the targets of a transcoding.db text (length bytes, need not be
// terminated) to the head of the list and its group lines to the group
// string; the loader's parser, open to tests and fuzzing.
void upnp_varnel_parse_profiles(const char *text, size_t length) noexcept;

// Reads one descriptor file and installs its converter when it qualifies;
// cgi_dir is the folder programs are looked for in, desc_name the name
// the converter is known by.
void upnp_varnel_read_desc_file(const char *cgi_dir, const char *path, const char *desc_name) noexcept;

// As upnp_varnel_read_desc_file with the descriptor's text given (length
// bytes, need not be terminated).
void upnp_varnel_read_desc_text(const char *cgi_dir, const char *text, size_t length,
                                const char *desc_name) noexcept;

// Rebuilds the four name lists from the target list.
void upnp_varnel_build_name_lists() noexcept;

// ---- queries ----

// True when the "varnel" setting switches at least one background group on
// ("...=1"): the service then keeps converted copies of the catalogue.
bool upnp_varnel_background_enabled() noexcept;

// The first target in list order named name (exact), or null. Owned by the
// list.
const transcode_target *upnp_varnel_get_target_by_name(const char *name) noexcept;

// True when text is given and names a wildcard MIME type ("audio/*",
// "image/all", "*/*" ...).
bool is_wildcard_mime(const char *text) noexcept;

// Index of the first converter with a wildcard from that agrees with
// source in its first six characters and writes exactly target; -1 when
// none or an argument is null.
int32_t http_cgi_find_default_dest(const char *source, const char *target) noexcept;
