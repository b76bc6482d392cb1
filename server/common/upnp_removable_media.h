#pragma once

// The removable-media manager: the table of known removable drives, kept
// in the setting rmdrives, the monitor program "rmm" that reports drives
// as they come and go, the correction of the database directory before the
// database opens, and the path check by which the delivery code and the
// database adapter report a file or database that has become unreachable.
//
// What follows an added or removed drive runs on a plan thread: the
// drive's content directories are shared or switched off, the database is
// placed on a suitable hard-disk drive or back on the home drive, the
// upload, online-data and transcoding folders follow it, and the server
// restarts with status 42 when the database moved. Nothing is copied: the
// catalogue is built anew at its new place.
//
// Concurrency: one gate serialises every operation on the table. It is a
// semaphore, not a lock owned by a thread: an operation that starts a plan
// returns with the gate closed and the plan thread opens it when it is
// done, so plans run one after the other and everything else waits for
// them. The settings store has its own lock, always taken after the gate.

#include <cstdint>

constexpr int32_t RM_MAX_DRIVES = 10;
// Longest default home drive kept.
constexpr int32_t RM_HOME_DRIVE_MAX = 1023;
// A drive holds the database in this folder of its root.
#define RM_DB_FOLDER ".zavrel"
// The file of the write test in a drive's root.
#define RM_WRITE_TEST_FILE "zavrel.tmp"
constexpr int32_t RM_WRITE_TEST_SIZE = 100;
// The space rule: RM_SPACE_UNIT_KIB free for every full RM_SPACE_STEP_KIB
// of capacity, counted up to RM_SPACE_MAX_STEPS steps, and at least one
// unit on a drive of any size.
constexpr uint64_t RM_SPACE_STEP_KIB = 5242880;  // 5 GiB
constexpr uint64_t RM_SPACE_UNIT_KIB = 500;
constexpr uint64_t RM_SPACE_MAX_STEPS = 100000;

// Drive types; their words in the settings, the RPC and the dump are those
// of g_rm_drive_type_words.
enum rm_drive_type : int32_t {
  RM_DRIVE_UNKNOWN = 0,
  RM_DRIVE_FLASH = 1,
  RM_DRIVE_HARDDRIVE = 2,
};

// One known drive. The root path is a heap copy (accounting allocator)
// owned by the table.
struct drive_info {
  char *strRootPath;
  int32_t type;
};

// "unknown", "flash", "harddrive", by type.
extern const char *const g_rm_drive_type_words[3];

// The table of known drives: the first g_drive_num entries are in use, in
// the order they became known. Read and changed only with the gate closed.
extern drive_info g_drive_info[RM_MAX_DRIVES];
extern int32_t g_drive_num;

// ---- Lifecycle ----

// Remembers path (at most 1023 characters) as the default home drive, used
// when the setting rmhomedrive is unset. Called by the settings start-up
// with the data directory.
void rm_set_default_db_dir(const char *path) noexcept;

// The start-up, before the database opens: fills rmhomedrive when unset,
// reads the drive list (dropping drives whose root is gone and drives
// listed twice), finds the drive that holds the database, sets dbdir to
// the home drive when it lies neither there nor on a known drive, and
// starts the monitor when rmautoshare is set.
void upnp_rm_init() noexcept;

// Deletes the gate and forgets the drives; nothing when not set up.
void upnp_rm_release() noexcept;

// ---- Changes (called by the RPC commands of the monitor) ----

// Adds a drive (type word: "flash", "harddrive", anything else counts as
// "unknown"), stores the drive list and starts the add plan, which runs on
// after the return. 0 added; 14 the root is known already or the table is
// full; 8 no memory; 2 no root path. A refused drive starts no plan.
int upnp_rm_drive_add(const char *root, const char *type_word) noexcept;

// Starts the removal plan of the drive with exactly this root path. 0
// started; 14 no such drive (or no plan thread); 8 no memory; 2 no root.
int upnp_rm_drive_remove(const char *root) noexcept;

// Starts the monitor program "rmm" beside the server program when flag and
// the setting rmautoshare are both nonzero; it never stops the monitor
// (the server's stop ends it with its other children).
void rmm_start_stop(int32_t flag) noexcept;

// ---- Queries ----

// The drive table as text, one "root|type\n" line per drive and "|\n" at
// the end, in a new text for the caller (upnp_free_impl). 0; 2 without
// text; 8 without memory.
int upnp_rm_dump(char **text) noexcept;

// 1 when path lies on a known drive whose root can no longer be reached:
// that drive's removal plan has then been started. 0 otherwise, also in a
// program that never set the module up. Never fails towards its caller.
int upnp_rm_check_path(const char *path) noexcept;

// ---- Pure steps (tests and the fuzz target drive these) ----

// The type of a word; any word but the three counts as RM_DRIVE_UNKNOWN.
int32_t rm_drive_type_of_word(const char *word) noexcept;

// Splits a stored drive list into items at commas and each item at its
// last "|" into root path and type word; items without "|" or with an
// empty root are skipped. Calls item for each (texts valid for the call);
// returns the number of items given.
int32_t rm_parse_drive_list(const char *list, void (*item)(const char *root, const char *type_word, void *context),
                            void *context) noexcept;

// 1 when a drive of size_kib with free_kib free may hold the database.
int rm_space_is_enough(uint64_t size_kib, uint64_t free_kib) noexcept;

// 1 when path is root or lies below it (compared at a path boundary, so
// "/media/usb" holds "/media/usb/a" but not "/media/usb2").
int rm_path_on_root(const char *path, const char *root) noexcept;

// ---- The gate and the plans (inside the module and its tests) ----

// Close and open the gate. Before upnp_rm_init they log that the gate is
// missing and go on without it.
void rm_lock() noexcept;
void rm_unlock() noexcept;

// Thread entries of the plans, started with the gate closed; each opens it
// when done. plan_add_thread works on the last drive of the table;
// plan_remove_thread takes a heap box (upnp_thread_param) with the drive's
// index, frees it, and removes the drive from the table after its plan.
void *plan_add_thread(void *argument);
void *plan_remove_thread(void *argument);

// The table part of upnp_rm_drive_add, with the gate closed: the same
// results, no plan.
int upnp_rm_drive_add_impl(const char *root, const char *type_word) noexcept;

// The plan after drive nDrive was added: share it, and on a writable
// harddrive with room place the database on it. 0, or 14 when a write
// test or space check could not be made (nothing is shared then).
int rm_plan_add(int32_t nDrive) noexcept;

// The plan before drive nDrive leaves the table: switch its folders off,
// and when it held the database place that on the first fitting harddrive
// or the home drive. Always 0.
int rm_plan_removed(int32_t nDrive) noexcept;

// Write test in the drive's root ("zavrel.tmp", created exclusively and
// removed again): 0 with *pbWritable set; 2 bad argument; 14 empty root.
int checkCanWrite(int32_t nDrive, int32_t *pbWritable) noexcept;

// Space rule for the drive: 0 with *pbEnough set; 2 bad argument; 14 when
// the disk figures cannot be read.
int checkSpace(int32_t nDrive, int32_t *pbEnough) noexcept;

// The first harddrive but nExclude that passes the write test and the
// space rule, into *pnDrive (-1 for none). 0; 2 without pnDrive.
int find_drive_for_db(int32_t nExclude, int32_t *pnDrive) noexcept;

// Points dbdir at the database folder of the drive (or at rmhomedrive for
// null), unsets cachedir, lets the folders follow and rewrites the
// settings file. 0; 2 for an empty root or no rmhomedrive.
int rm_place_db(const char *strRootPath) noexcept;

// With a root: uploadenabled 1 and the five following folders below its
// database folder. Without: uploadenabled 0 and nothing else.
void update_upload(const char *strRootPath) noexcept;

// Share or switch off every content directory on a root (enabling adds
// "+A|root" when none lies on it) and rewrite the settings file.
void rm_enable_location(const char *strRootPath) noexcept;
void rm_disable_location(const char *strRootPath) noexcept;
