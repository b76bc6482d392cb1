#pragma once

#include <cstddef>
#include <cstdint>

// The client profiles: a read-only file of known client models, one entry
// of tagged lines per model, whose position in the file is the model's
// client type. Every request carries its client type, and the rest of the
// server asks the predicates below how to shape its answers for it.
//
// The profile table and the special MIME table are filled once by
// upnp_client_db_init before any server thread runs and emptied by
// upnp_client_db_exit after they have stopped; in between they are only
// read, without a lock. Every predicate is a plain substring search over one
// entry's text.

// Slots of the profile table, and how many entries are loaded at most: the
// slot after the last loaded entry always stays empty, so every walk over
// the table can stop at the first empty slot.
constexpr int32_t UPNP_CLIENT_DB_SLOTS = 150;
constexpr int32_t UPNP_CLIENT_DB_MAX_ENTRIES = 149;
// Rows of the special MIME table and the longest texts a row keeps.
constexpr int32_t UPNP_CLIENT_DB_MIME_ROWS = 50;
constexpr size_t UPNP_CLIENT_DB_MIME_MAX = 63;
constexpr size_t UPNP_CLIENT_DB_EXTENSION_MAX = 9;
// Longest header pattern and model name (HH:, H2:, NA:), device-description
// pattern (DD:, D2:), own template name (DF:), view text (DV:) and album-art
// scaling target (XM:AASCALE).
constexpr size_t UPNP_CLIENT_DB_PATTERN_MAX = 127;
constexpr size_t UPNP_CLIENT_DB_DD_PATTERN_MAX = 255;
constexpr size_t UPNP_CLIENT_DB_TEMPLATE_MAX = 127;
constexpr size_t UPNP_CLIENT_DB_VIEW_MAX = 1023;
constexpr size_t UPNP_CLIENT_DB_AASCALE_MAX = 63;

// The client type of a sender that matches no profile.
constexpr unsigned int UPNP_CLIENT_TYPE_GENERIC = 1;
// The position of the RTP-streaming player model; the RTSP server starts
// only when a client of this type has been seen.
constexpr unsigned int UPNP_CLIENT_TYPE_RTP_PLAYER = 19;

// The profile file in the resources directory.
#define UPNP_CLIENT_DB_FILE "clients.db"

// Fix flags of a match: 0 the type is found again on every request, 1 the
// entry carries DB:FIX, 2 it carries DB:FIXPC.
enum upnp_client_db_fix : int32_t {
  UPNP_CLIENT_FIX_NONE = 0,
  UPNP_CLIENT_FIX = 1,
  UPNP_CLIENT_FIX_PC = 2,
};

// One row of the special MIME table; an empty MIME type ends the table.
struct upnp_client_db_mime_row {
  char mime_type[UPNP_CLIENT_DB_MIME_MAX + 1];
  char extension[UPNP_CLIENT_DB_EXTENSION_MAX + 1];
};

// What the profiles need from the view engine, which sits above this
// library. The media server installs its view functions; the control-point
// program installs a lookup in the view names it registers. A missing hook
// means there is no view of any name.
struct upnp_client_db_hooks {
  // 1 when a view of that name exists.
  int (*view_exists)(const char *name);
  // The view engine's default view name (owned by the engine), or null.
  const char *(*default_view_name)();
  // The configured tree view name (owned by its module), or null. The
  // media server installs its settings store's; null: none configured.
  const char *(*tree_view_name)();
  // Marks the settings changed after the profiles were loaded or changed.
  // The media server installs its store's upnp_settings_changed; null:
  // nothing to mark.
  void (*settings_changed)();
};

// ---- Lifecycle ----

// Installs a copy of the hooks; null removes them. Call before threads run.
void upnp_client_db_set_hooks(const upnp_client_db_hooks *hooks) noexcept;

// Loads "clients.db" and the special MIME table from the resources
// directory, then starts the seen-client list (its lock, its empty lists and
// the stored clients). Called once by the server set-up.
void upnp_client_db_init() noexcept;

// Frees the seen clients, every profile entry and MIME row. Called by the
// server clean-up after the servers stopped.
void upnp_client_db_exit() noexcept;

// Replaces the profile and MIME tables by those of a profile file's text
// (size bytes, not necessarily terminated; its last byte is expendable, as
// in the file). Returns the number of entries loaded. upnp_client_db_init
// calls it with the file's contents; tests call it with their own.
int32_t upnp_client_db_load_profiles(const char *text, size_t size) noexcept;

// Frees every profile entry and empties the MIME table.
void upnp_client_db_release_profiles() noexcept;

// ---- Matching ----

// Matches the text of an HTTP request header or an SSDP M-SEARCH datagram
// against the header patterns. Returns 1 and writes the client type, the
// matched pattern, the entry's H2: value and model name (new texts, the
// empty text for an absent value; the caller frees them) and the fix flag;
// returns 0 and writes only the fix flag, as 0, when nothing matched. Any
// out pointer may be null.
int upnp_client_db_check_header(const char *header, int *client_type, int *fix,
                                char **first_pattern, char **second_pattern,
                                char **model_name) noexcept;

// Fetches the device description at url and matches it against the DD:
// and D2: patterns. Returns 0 when it cannot be fetched, else 1. The friendly
// name and the first icon's URL and MIME type of the description, and for a
// matching entry its H2: and HH: values (at most 127 characters), are
// written as new texts the caller frees (only outputs whose value exists).
// The client type and fix flag are written only when an entry matched, so
// callers preset the type to -1.
int upnp_client_db_check_device_description(const char *url, char **friendly_name,
                                            char **second_pattern, char **first_pattern,
                                            char **icon_url, char **icon_mime_type,
                                            int *client_type, int *fix) noexcept;

// The matching part of upnp_client_db_check_device_description on a
// description text already fetched (same outputs).
void upnp_client_db_match_device_description(const char *description, char **friendly_name,
                                             char **second_pattern, char **first_pattern,
                                             char **icon_url, char **icon_mime_type,
                                             int *client_type, int *fix) noexcept;

// ---- Per-type values (new texts on the accounting allocator; the caller
// frees them) ----

// The text of the entry of a client type (owned by the table), or null for
// an empty slot or a type above 149.
const char *upnp_client_db_get_entry(unsigned int type) noexcept;

// The value of a tag of the entry, cut by that tag's rule (HH:, H2:, NA:,
// DD:, D2:, DV:, DF:, TR:), or null when the entry lacks the tag. The seen
// clients take the patterns, model name and view of a type through it.
char *upnp_client_db_get_tag_value(unsigned int type, const char *tag) noexcept;

// The fix flag a match on the entry of this type gets.
int upnp_client_db_get_fix_flag(unsigned int type) noexcept;

// 10 for XM:DLNA10, 15 for XM:DLNA15, -1 for XM:DLNANO (the first
// "XM:DLNA" of the entry decides), 0 otherwise.
int upnp_client_db_DLNA_version(unsigned int type) noexcept;

// The own device-description template (DF:), or null.
char *upnp_client_db_get_description_file(unsigned int type) noexcept;

// The transcoding target list (TR:), or null.
char *upnp_client_db_get_supported_transcoding_profiles(unsigned int type) noexcept;

// The album-art scaling target (XM:AASCALE), possibly empty, or null.
char *upnp_client_db_albumart_scaling(unsigned int type) noexcept;

// The view name the client type gets: its profile's DV: view when that
// exists, else the view of the first seen client of the type, else the
// configured tree view, else the view engine's default; null when none.
char *upnp_client_db_default_view(unsigned int type) noexcept;

// The client's own MIME type for a file extension (owned by the MIME
// table), or null.
const char *upnp_client_db_needs_special_mime_type(unsigned int type, const char *extension) noexcept;

// The extension paired with a special MIME type (owned by the table), or
// null.
const char *upnp_client_db_special_mime_type_get_extension(const char *mime_type) noexcept;

// Adds one (extension, MIME type) pair, each cut by the file format's rule;
// an equal pair or an empty text adds nothing; a full table drops the pair
// with an error line.
void upnp_client_db_add_mime_table(const char *extension, const char *mime_type) noexcept;

// Row i of the MIME table (null past the last filled row), for tests and
// the status pages.
const upnp_client_db_mime_row *upnp_client_db_mime_row_at(int32_t index) noexcept;

// "%03d,%s" of slot number and model name for every entry with a model
// name, joined by ","; null when no entry has one.
char *upnp_client_db_get_table() noexcept;

// ---- Quirk predicates: 1 when the type's entry carries the tag, else 0
// (also for an empty slot or a type above 149) ----

int upnp_client_db_is_musicclient(unsigned int type) noexcept;                 // AV:M
int upnp_client_db_supports_chunked(unsigned int type) noexcept;               // HP:chunked
int upnp_client_db_wmc_compliant(unsigned int type) noexcept;                  // DX:WMC
int upnp_client_db_needs_philips_srt_style(unsigned int type) noexcept;        // XM:PHILIPSSRT
int upnp_client_can_not_register_device(unsigned int type) noexcept;           // XM:CANNOTREGISTERDEVICE
int upnp_client_db_suppress_events(unsigned int type) noexcept;                // ET:NO
int upnp_client_db_redsonic_compliant(unsigned int type) noexcept;             // DX:REDSONIC
int upnp_client_db_needs_content_length_for_live(unsigned int type) noexcept;  // HP:LIVEWITHLENGTH
int upnp_client_db_needs_psp_sytle_content_length(unsigned int type) noexcept; // HP:LIVEPSPLENGTH
int upnp_client_db_needs_1_0_response(unsigned int type) noexcept;             // HP:1.0RESPONSE
int upnp_client_db_needs_1_0_proxyresponse(unsigned int type) noexcept;        // HP:1.0PROXYRESPONSE
int upnp_client_db_give_roku_search(unsigned int type) noexcept;               // SC:roku
int upnp_client_db_no_utf(unsigned int type) noexcept;                         // XM:noutf8
int upnp_client_db_force_res(unsigned int type) noexcept;                      // XM:FORCERES
int upnp_client_db_philips_search(unsigned int type) noexcept;                 // XM:PHILIPSSEARCH
int upnp_client_db_force_mp4_profile(unsigned int type) noexcept;              // DL:MP4DLNA
int upnp_client_db_add_time_to_date(unsigned int type) noexcept;               // XM:DATETIME
int upnp_client_db_viera_divxprofile(unsigned int type) noexcept;              // XM:VIERA_DIVXPROFILE
int upnp_client_db_is_sonybravia(unsigned int type) noexcept;                  // XM:BRAVIA_ROOT_DETECTION
int upnp_client_db_give_only_transcoded_pictures(unsigned int type) noexcept;  // XM:TRPICSONLY
int upnp_client_db_give_no_transcoded_pictures(unsigned int type) noexcept;    // XM:NOTRPICS
int upnp_client_db_allow_unlimited_xml(unsigned int type) noexcept;            // XM:UNLIMITED
int upnp_client_db_exact_protocolinfo(unsigned int type) noexcept;             // XM:EXACTPROTOCOLINFO
int upnp_client_db_is_psp(unsigned int type) noexcept;                         // NA:PSP
int upnp_client_db_supports_icy_data(unsigned int type) noexcept;              // OS:supports_icy
int upnp_client_db_needs_duration(unsigned int type) noexcept;                 // XM:FORCE_DURATION
int upnp_client_db_needs_4th_field(unsigned int type) noexcept;                // XM:FORCE_4TH_FIELD

// 1 when the client is offered the DLNA parameters of a resource whose
// profile names AVI (the DL:MP4DLNA, XM:VIERA_DIVXPROFILE and
// XM:FORCE_4TH_FIELD profiles ask for them); every other client is offered
// "*" there, since AVI is no DLNA profile. Browse and the delivery's
// contentFeatures header both follow it, so the two never disagree.
int upnp_client_db_takes_avi_parameters(unsigned int type) noexcept;

// Belongs to the same family but tests no tag: 0 for every type.
int upnp_client_db_needs_non_cachable_uris(unsigned int type) noexcept;
