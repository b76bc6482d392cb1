#pragma once

// The control point's settings store. Unlike the media server's fixed table
// it grows at run time: each module creates the properties it needs from a
// definition table of its own (the base properties below at the first
// initialisation, the renderer and controller properties later), and every
// property carries its own key number, the upnp_ini_key. Values come from
// the built-in defaults, then the command line, then the ini file for the
// keys the command line left unset; the store writes itself back to the
// ini file on request.
//
// It answers the shared prototypes of upnp_ini_file.h under upnp_ini_key
// numbers once a program installs it (upnp_cp_ini_file_store below); the
// console does so in its hooks file.
//
// Every read and write takes the store's recursive lock. A getter returns
// the store's own text after leaving the lock: settings change during
// start-up, before the threads that read them run, and a text stays valid
// until its key is set again. Texts passed in are copied.
//
// Before the first upnp_ini_file_init and after the last release every
// getter gives null, 0 or false and every setter does nothing.

#include <cstdint>

#include "upnp_ini_file.h"
#include "upnp_string.h"

// Key numbers run from 0 to UPNP_INI_KEY_COUNT - 1; any other number, and a
// number no property was created for, is an unknown key.
constexpr int32_t UPNP_INI_KEY_COUNT = 288;

// The keys of the base properties (10 and 11 are not used) and of the
// renderer and controller properties, which the client utilities create.
enum upnp_ini_key : int32_t {
  UPNP_INI_KEY_FRIENDLYNAME = 0,
  UPNP_INI_KEY_IP = 1,
  UPNP_INI_KEY_NICRESTART = 2,
  UPNP_INI_KEY_V = 3,
  UPNP_INI_KEY_PLATFORM = 4,
  UPNP_INI_KEY_HTTPPORT = 5,
  UPNP_INI_KEY_ININAME = 6,
  UPNP_INI_KEY_INIPATH = 7,
  UPNP_INI_KEY_READ_ONLY = 8,
  UPNP_INI_KEY_SSDPTTL = 9,
  UPNP_INI_KEY_LOGFILE = 12,
  UPNP_INI_KEY_APPDATA = 13,
  UPNP_INI_KEY_CLEARCLIENTSONRESTART = 14,
  UPNP_INI_KEY_DISABLELOCALSSDP = 15,
  UPNP_INI_KEY_PRESENTATION_URL = 33,
  UPNP_INI_KEY_TELNETPORT = 34,
  UPNP_INI_KEY_TELNETIP = 35,
  UPNP_INI_KEY_MIXER = 36,
  UPNP_INI_KEY_MAXVOLUME = 37,
  UPNP_INI_KEY_VERSION = 38,
  UPNP_INI_KEY_ENABLE_REGET = 39,
  UPNP_INI_KEY_NO_PERSIST_CONN = 40,
  UPNP_INI_KEY_MAP_SEEKPCT = 41,
  UPNP_INI_KEY_STACK_SIZE = 42,
  UPNP_INI_KEY_REVALIDATE_TIME = 43,
  UPNP_INI_KEY_NONE = -1,
};

// The ini file the console reads and writes unless told otherwise, the
// folder below the home directory and the one used without a home.
#define UPNP_CP_INI_FILE_NAME "zavrelmedia.ini"
#define UPNP_CP_DATA_FOLDER_NAME "zavrelmedia"
#define UPNP_CP_DATA_DIR_FALLBACK "/var/zavrelmedia"

// At most this many command-line options are skipped by the parser.
constexpr int32_t UPNP_INI_SKIP_OPTIONS_MAX = 20;

// Results of upnp_ini_file_create_property.
enum upnp_ini_create_result : int32_t {
  UPNP_INI_CREATED = 0,
  UPNP_INI_KEY_TAKEN = 1,
  UPNP_INI_NAME_TAKEN = 2,
  UPNP_INI_NO_MEMORY = 3,
  UPNP_INI_NO_NAME = 5,
  UPNP_INI_NOT_INITIALIZED = 6,
};

// One property. Definition tables use the record with constant texts and
// no value; the rows of the run-time table own every text in them. In the
// renderer and controller definition table, restart holds that table's
// role mask instead, and properties made from it never mark a restart.
struct upnp_ini_cp_property {
  int32_t key;                // upnp_ini_key
  const char *name;           // ini file and command-line name, unique without regard to case
  const char *value;          // set explicitly; null while the default is in force
  const char *default_value;  // or null
  int32_t list;               // the value is a comma-separated list
  int32_t list_count;         // items of the split, made on first use
  char **list_items;          // the first item holds the one copy the others point into
  const char *help;           // comment above the key in the ini file; may be empty
  int32_t not_in_file;        // neither read from nor written to the ini file
  int32_t fixed;              // never changed and not written to the ini file
  int32_t restart;            // a change marks a restart as pending
};

// The base properties, created by the first upnp_ini_file_init.
extern const upnp_ini_cp_property g_ini_cp_base_properties[14];

// This store's table for upnp_ini_file_set_store (upnp_ini_file.h); its
// getIniPath entry answers upnp_ini_file_get_path.
const upnp_ini_file_store *upnp_cp_ini_file_store() noexcept;

// ---- Lifecycle ----

// Counts one more user; the first one creates the lock and the base
// properties and clears the restart-pending flag.
void upnp_ini_file_init() noexcept;

// Returns true while a user has not released the store.
bool upnp_ini_file_is_initialized() noexcept;

// Creates the lock once; deletes it when it exists (init and release do
// this themselves).
void upnp_ini_file_init_lock() noexcept;
void upnp_ini_file_exit_lock() noexcept;

// Adds one property without a value (texts copied). Returns an
// upnp_ini_create_result: 1 also for a key outside 0 to 287.
int32_t upnp_ini_file_create_property(int32_t key, const char *name, const char *default_value, const char *help,
                                      int32_t list, int32_t not_in_file, int32_t fixed, int32_t restart) noexcept;

// Puts a copy of file name at the head of the default ini files, which
// upnp_ini_file_parse_cmdline copies to a missing ini file (newest first).
void upnp_ini_file_add_default_file(const char *name) noexcept;

// Makes the command-line parser pass over an argument equal to option.
// Returns 0 when UPNP_INI_SKIP_OPTIONS_MAX are kept already, else 1.
int32_t upnp_ini_file_add_skip_option(const char *option) noexcept;

// Reads the command line (see the usage text): "-name value" sets a
// property in override mode, "-inifile path" sets inipath and ininame;
// then the data directory, the copy of a default file to a missing ini
// file and the reading of the ini file. Returns 1 when the usage text was
// printed (an argument holding "?" or "help"), else 0.
int32_t upnp_ini_file_parse_cmdline(int argc, char **argv) noexcept;

// Settles appdata (default "~/.zavrelmedia", or "/var/zavrelmedia" for root
// or without a home), creates that folder (one level) and settles inipath;
// falls back to the program directory when the folder cannot be made.
void upnp_ini_file_init_DATA_Dir() noexcept;

// Reads the ini file as 8-bit text and sets every known key it names that
// the command line left unset (file mode).
void upnp_ini_file_read_properties() noexcept;

// Writes the ini file from the table unless read_only is set: a header,
// then every property that is neither not-in-file nor fixed with its help
// as a comment. A value is written only up to its first byte below 32, so
// no value adds lines. The file is replaced whole.
void upnp_ini_file_write_properties() noexcept;

// Prints the usage text for program on standard output.
void upnp_ini_file_usage(const char *program) noexcept;

// Deletes the ini file at the kept ini path.
void upnp_ini_file_delete() noexcept;

// ---- Queries ----

// Returns true when the effective text is not empty and does not start
// with "0" (upnp_ini_file_isSet is the same test).
bool upnp_ini_file_getBoolean(int32_t key) noexcept;

// Returns true when a value is set explicitly (the default is not in force).
bool upnp_ini_file_isModified(int32_t key) noexcept;

// Returns true when a property exists for key.
bool upnp_ini_file_has_key(int32_t key) noexcept;

// Read and set the not-in-file and fixed flags; the queries answer true
// for an unknown key.
bool upnp_ini_file_is_not_in_file(int32_t key) noexcept;
void upnp_ini_file_set_not_in_file(int32_t key, int32_t flag) noexcept;
bool upnp_ini_file_is_fixed(int32_t key) noexcept;
void upnp_ini_file_set_fixed(int32_t key, int32_t flag) noexcept;

// Clears the restart-pending flag.
void upnp_ini_file_clear_restartPending() noexcept;

// Returns the ini file path (inipath joined with ininame), kept until
// either changes; null when either is empty. Owned by the store.
const char *upnp_ini_file_get_path() noexcept;

// Returns a new string (free with upnp_string_free) with one line
// "name=text\r\n" per property in table order; null when memory runs out
// or the store is not initialised.
[[nodiscard]] upnp_string *upnp_ini_file_get_all_text() noexcept;
