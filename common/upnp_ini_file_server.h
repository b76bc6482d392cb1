#pragma once

// The media server's settings store: one table of named settings per program, filled at
// start-up from built-in defaults, the ini file and the command line, read by
// every module through key ids and changed at run time by the web pages and
// the RPC interface. It also owns the program's paths, the derived
// directories and the translations of user-visible texts.
//
// Lifetime of the texts the getters hand out: every value, list, completed
// content directory and translation lives in one immutable heap record that
// is published through an atomic pointer. A change builds a new record,
// publishes it and moves the old one to a retired list instead of freeing
// it; retired records are freed only by upnp_ini_file_release. So a text a
// reader obtained stays readable for the rest of the run, even when another
// thread changes that setting at the same moment, and the getters need no
// lock and no release call. Storing a text equal to a retired one reuses the
// retired record, so the memory kept grows only with the number of distinct
// values a setting ever had, not with the number of changes.

#include <cstdint>

#include "upnp_ini_file.h"

// Key ids of the settings table. Id 5 has no row; UPNP_INI_NO_KEY means "no such key".
enum upnp_ini_property_key : int32_t {
  UPNP_INI_ACCESSUSER = 0,
  UPNP_INI_ACCESSPWD = 1,
  UPNP_INI_AUTOTREE = 2,
  UPNP_INI_CACHEDIR = 3,
  UPNP_INI_CACHEMAXSIZE = 4,
  UPNP_INI_CLEARCLIENTSONRESTART = 6,
  UPNP_INI_CLIENTAUTOENABLE = 7,
  UPNP_INI_CODEPAGE = 8,
  UPNP_INI_COMPILATIONSDIR = 9,
  UPNP_INI_CONTENTBASE = 10,
  UPNP_INI_CONTENTDIR = 11,
  UPNP_INI_DBDIR = 12,
  UPNP_INI_DYNDNS = 13,
  UPNP_INI_ENABLEWEB = 14,
  UPNP_INI_FOLLOWLINKS = 15,
  UPNP_INI_FRIENDLYNAME = 16,
  UPNP_INI_HTTPPORT = 17,
  UPNP_INI_HTTPREMOTEPORT = 18,
  UPNP_INI_IGNOREDIR = 19,
  UPNP_INI_IP = 20,
  UPNP_INI_ITUNESLIB = 21,
  UPNP_INI_LANGUAGE = 22,
  UPNP_INI_NICRESTART = 23,
  UPNP_INI_PLATFORM = 24,
  UPNP_INI_RTPPORT = 25,
  UPNP_INI_SCANTIME = 26,
  UPNP_INI_STARTUPMB = 27,
  UPNP_INI_STREAMBUFFER = 28,
  UPNP_INI_UPLOADENABLED = 29,
  UPNP_INI_UPLOADMUSICDIR = 30,
  UPNP_INI_UPLOADPICTUREDIR = 31,
  UPNP_INI_UPLOADVIDEODIR = 32,
  UPNP_INI_ONLINEDIR = 33,
  UPNP_INI_V = 34,
  UPNP_INI_WEBNODES = 35,
  UPNP_INI_WEBPICTURENUM = 36,
  UPNP_INI_MEDIASTATISTICSENABLED = 37,
  UPNP_INI_MEDIASTATISTICSDIR = 38,
  UPNP_INI_DEFAULTVIEW = 39,
  UPNP_INI_VARNEL = 40,
  UPNP_INI_VARNELDIR = 41,
  UPNP_INI_VARNELRPCPORT = 42,
  UPNP_INI_VARNELMAXSIZEMB = 43,
  UPNP_INI_RMDRIVES = 44,
  UPNP_INI_RMHOMEDRIVE = 45,
  UPNP_INI_RMAUTOSHARE = 46,
  UPNP_INI_SSDPTTL = 47,
  UPNP_INI_CHECKEXTERNALITEMS = 48,
  UPNP_INI_MAXITEMS = 49,
  UPNP_INI_SUPPRESSMENU = 50,
  UPNP_INI_AUTOUPDATEINSTALL = 51,
  UPNP_INI_DISABLELOCALSSDP = 52,
  // The API user and password the online-content proxy sends to the
  // advertisement server.
  UPNP_INI_ADSERVICEUSER = 53,
  UPNP_INI_ADSERVICEPASSWORD = 54,
  // Largest upload or imported resource in megabytes; 0 leaves only the
  // free-space bound.
  UPNP_INI_UPLOADMAXSIZE = 55,
  UPNP_INI_NO_KEY = 56,
};

// Rows of the settings table, and the size of the store's path texts.
constexpr int32_t UPNP_INI_ROW_COUNT = 55;
constexpr int32_t UPNP_INI_PATH_MAX = 1023;
// Content directory entries completed with contentbase that are kept.
constexpr int32_t UPNP_INI_COMPLETED_DIRS = 25;
// Longest language name kept, and longest text a lookup returns.
constexpr int32_t UPNP_INI_LANGUAGE_MAX = 9;
constexpr int32_t UPNP_INI_TRANSLATION_MAX = 1023;

// File names the store uses beside the program and in the data directory.
#define UPNP_INI_FILE_NAME "zavrelmedia-server.ini"
#define UPNP_INI_DEFAULT_FILE_NAME "zavrelmedia-server-default.ini"
#define UPNP_INI_TOO_LARGE_SUFFIX ".too-large"
// The largest settings file read or written, in bytes.
constexpr int32_t UPNP_INI_FILE_MAX = 4 * 1024 * 1024;

// What a setting holds, and so the only form in which a value is taken.
// A refused value leaves the setting as it was.
enum upnp_ini_kind : int32_t {
  // One line of text of at most UPNP_INI_TEXT_MAX bytes.
  UPNP_INI_KIND_TEXT = 0,
  // A decimal number within the key's row of g_ini_Ranges, written without
  // leading zeros or a sign it does not take.
  UPNP_INI_KIND_NUMBER = 1,
  // 0 or 1, nothing else: every reader then reads it the same way.
  UPNP_INI_KIND_SWITCH = 2,
  // A number as above (0 to 65535, 0 the default search or none) that
  // never equals another port of the box's own services, 0 excepted.
  UPNP_INI_KIND_PORT = 3,
  // An address of this box: an IPv4 address in dotted decimal form
  // (empty: every interface).
  UPNP_INI_KIND_ADDRESS = 4,
  // Items separated by commas, none empty, each at most
  // UPNP_INI_PATH_MAX bytes, the whole at most UPNP_INI_LIST_MAX bytes.
  UPNP_INI_KIND_LIST = 5,
  // A path of at most UPNP_INI_PATH_MAX bytes.
  UPNP_INI_KIND_PATH = 6,
};

// Who may change a setting from the network. The device itself (a caller
// on loopback) and, once credentials are set, every caller that passed the
// access check change every setting.
enum upnp_ini_owner : int32_t {
  // Any caller that passes the access check.
  UPNP_INI_OWNER_ANYONE = 0,
  // Without credentials only the device itself: what decides where the
  // box listens or answers, what it calls, where it reads or writes and
  // who may reach it.
  UPNP_INI_OWNER_DEVICE = 1,
  // Any caller may widen it; without credentials only the device narrows
  // it (enableweb: narrowing shuts out the page that would set it back).
  UPNP_INI_OWNER_DEVICE_TO_NARROW = 2,
};

// Longest text and longest list a setting takes, in bytes.
constexpr int32_t UPNP_INI_TEXT_MAX = 1023;
constexpr int32_t UPNP_INI_LIST_MAX = 8191;

// One row of the settings table: key id, name in the ini file and on the
// command line, whether the value is also kept split at commas, whether
// a change after start-up needs a server restart, the kind of value it
// takes and who may change it. The current value of a row (and its item
// list) is kept privately by the store, so that it can be replaced
// atomically; read it with the getters below.
struct upnp_ini_property {
  int32_t id;
  const char *name;
  int32_t isList;
  int32_t restart;
  int32_t kind;   // upnp_ini_kind
  int32_t owner;  // upnp_ini_owner
};

// One range check: the value of a numeric key (number, switch, port) must
// be a plain decimal number (digits only without a leading zero, a leading
// '-' only where minimum is negative, no blanks or other characters, at
// most 2147483647 in size) between minimum and maximum; a maximum of -1
// means none beyond that size. Other values are refused and leave the
// setting as it was. Every numeric key has a row.
struct upnp_ini_range {
  int32_t id;
  int32_t minimum;
  int32_t maximum;
};

// Rows of the range table, one per numeric key.
constexpr int32_t UPNP_INI_RANGE_COUNT = 28;

// The settings table in ini-file order (rtpport stands before nicrestart),
// ended by a row of id UPNP_INI_NO_KEY; and the range table, ended the same way.
extern const upnp_ini_property g_ini_Properties[UPNP_INI_ROW_COUNT + 1];
extern const upnp_ini_range g_ini_Ranges[UPNP_INI_RANGE_COUNT + 1];

// Set by main before the settings start-up: "-utf8" (write the ini file as
// UTF-8 and read a file without byte-order mark as UTF-8) and the instance
// number of "-instance"/"-serviceversion" (0 when absent).
extern int g_FORCE_UTF8_INIFILE;
extern int g_nInstance;

// Which program links the store. The background transcoding service reads
// autotree as stored, does not empty the client table, creates no
// directories, never writes the ini file back at start-up and dumps no MAC.
enum upnp_ini_program : int32_t {
  UPNP_INI_PROGRAM_MEDIASERVER = 0,
  UPNP_INI_PROGRAM_VARNEL = 1,
};

// Calls into modules above the platform runtime. The store sits at the
// bottom of the library graph, so the programs install these before the
// settings start-up; a null entry means the module is not linked and the
// store does without it (documented per entry).
struct upnp_ini_file_hooks {
  // Tells the background transcoding service to reload its settings after
  // the ini file was rewritten. Null: nobody is told.
  void (*notify_param_change)();
  // Forgets every seen client and deletes the client file, for
  // clearclientsonrestart. Null: nothing is forgotten.
  void (*reset_clients)();
  // 1 when the view engine knows a view of that name. Null: the configured
  // defaultview is taken as it is.
  int (*view_exists)(const char *name);
  // The view engine's default view name (owned by the engine). Null: none.
  const char *(*default_view_name)();
  // Gives the removable-media manager the data directory as its default
  // database location. Null: not handed on.
  void (*set_default_db_dir)(const char *path);
};

// This store's table for upnp_ini_file_set_store (upnp_ini_file.h). The
// programs that use this store install it first thing in their hooks file;
// the shared names of upnp_ini_file.h then answer from it.
const upnp_ini_file_store *upnp_ini_file_server_store() noexcept;

// Installs the hooks (copied); null removes them all. Call before threads.
void upnp_ini_file_set_hooks(const upnp_ini_file_hooks *hooks) noexcept;

// Sets only the two view entries of the hooks, leaving the others as they
// are; the view engine installs itself this way once the settings are read.
void upnp_ini_file_set_view_hooks(int (*view_exists)(const char *name),
                                  const char *(*default_view_name)()) noexcept;

// Chooses the program variant; call before upnp_ini_file_read_cmdline.
void upnp_ini_file_set_program(upnp_ini_program program) noexcept;

// ---- Start-up and end ----

// The whole settings start-up: paths, data directory, defaults, ini file,
// command line, derived directories, ini file written back. Prints the
// usage text and ends the program with status 0 when asked for help or when
// an option lacks its value.
void upnp_ini_file_read_cmdline(int argc, char **argv) noexcept;

// Applies the settings of the command line again (after readProperties,
// so that they keep winning over the ini file).
void upnp_ini_file_apply_cmdline(int argc, char **argv) noexcept;

// Chooses and creates the data directory ("-appdata" or the per-user
// default); falls back to the program directory.
void upnp_ini_file_init_DATA_Dir(int argc, char **argv) noexcept;

// Reads the ini file (or the default file beside the program) and applies
// every recognised line; ends the start-up phase. A file past the bound of
// a settings file is not read: it is kept aside under its name with
// UPNP_INI_TOO_LARGE_SUFFIX appended, with one line whatever the log mode.
void readProperties() noexcept;

// Moves settings files of older releases to their current names.
void checkForOldInis(const char *ini_path) noexcept;

// Settles dbdir and cachedir when unset and creates both; 0, or -1 when
// either does not exist afterwards.
int upnp_ini_file_create_db_dir() noexcept;

// Makes the folder a setting names, for the folders the server writes
// into (database, cache, uploads, statistics, transcoding): the whole chain
// inside the data folder; anywhere else only the last folder, and only when
// the folder above it exists, so that no setting makes a chain of folders
// outside the data folder. 0 when the folder exists afterwards.
int upnp_ini_file_make_folder(const char *path) noexcept;

// Creates the upload, online and transcoding directories that are set (one
// level each; failures are ignored).
void upnp_ini_file_create_upload_dir() noexcept;

// Logs the paths and every setting (the password masked).
void dumpPropertiesToLog() noexcept;

// upnp_ini_file_release (upnp_ini_file.h) frees every value, list, completed
// directory and translation and the settings lock, and returns the store to
// its state at program start; call it only at the very end.

// Prints the usage text for program and ends the process with status 0.
[[noreturn]] void upnp_ini_file_print_usage(const char *program) noexcept;


// ---- Queries (no lock; returned texts belong to the store, see top) ----
//
// upnp_ini_file_getString gives key 2 (autotree) derived from defaultview;
// upnp_ini_file_setPropertyByKey takes a value only whole and in its kind's
// form (see upnp_ini_kind): an empty value of a numeric key with a built-in
// default stores that default, and a change that would take the ini file
// past its bound is refused; writeProperties rewrites
// the file atomically (a new file replaces the old one only once complete).

// Returns content directory entry index completed with contentbase, or
// null past the end or at an empty entry.
const char *upnp_ini_file_get_next_dir(int32_t index) noexcept;

// Returns defaultview when the view engine knows it, else the engine's
// default view name; null when neither exists.
const char *upnp_ini_file_get_tree_view_name() noexcept;

// The ini path (getIniPath, upnp_ini_file.h) is empty before start-up; so
// are the program path, program directory and data directory.

// ---- Changes (under the settings lock) ----

// A number that changes whenever a setting, the client profiles or the
// conversion targets change; what is worked out from settings and kept
// (rendered answers) is valid while it stays the same.
uint32_t upnp_settings_generation() noexcept;

// Marks such a change; called by the settings store and by the modules that
// keep client profiles and conversion targets.
void upnp_settings_changed() noexcept;

// The row of key in the settings table, or null.
const upnp_ini_property *upnp_ini_file_row(int32_t key) noexcept;

// Why the last change of this thread was refused (a constant text), or
// null when it was taken; the RPC tells it to the caller.
const char *upnp_ini_file_last_refusal() noexcept;

// Rebuilds the item list of a list key from its current value.
void upnp_ini_file_split_CSV(int32_t key) noexcept;

// Appends one setting to the end of the ini file; the table is unchanged.
void upnp_ini_file_add_prop(int32_t key, const char *value) noexcept;

// Replaces the ini file by the bytes of the default file beside the program
// when that exists; the settings in memory are unchanged.
void upnp_ini_file_reset() noexcept;

// ---- Translations ----

// Loads the translation of language for key 22; 1 when a language was
// loaded or switched, 0 when unchanged or the resource is missing.
int upnp_ini_file_update_language(int32_t key, const char *language) noexcept;

// Returns a new text (free with upnp_free_impl): the translation of key in
// the current language, else in English, else a copy of key; null only
// when memory runs out.
[[nodiscard]] char *upnp_ini_file_translate(const char *key) noexcept;

// Returns a new text: the help text of key, found like a translation.
[[nodiscard]] char *upnp_ini_file_translate_help(const char *key) noexcept;

// Returns the whole current translation (store-owned), null while English.
const char *upnp_ini_file_get_complete_translation() noexcept;

// Returns the whole English translation (store-owned), null when not loaded.
const char *upnp_ini_file_get_complete_default_translation() noexcept;
