#pragma once

// The scheduler of the background transcoding service: one thread,
// schedule_jobs, takes the items the media server queued in the shared
// catalogue (highest transcoding priority first), converts each into every
// enabled target of the background groups with the converter programs,
// registers the results as extra resources (or, for the thumbnail of a
// music track, as its album art), and stores the item's status. Outputs are
// kept below varneldir within the disk budget varnelmaxsizemb.
//
// The flags and figures below are shared with the RPC handler, which sets
// and clears the flags and reads the figures for the status page without a
// lock: each is one atomic word; the texts are copied under a small lock of
// their own.
//
// Converters run through /usr/bin/nice with an argument vector: the
// template is split into words first and every placeholder fills its word,
// so no file name can add or change arguments. A converter that exits with
// a non-zero status or by a signal loses its output.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "upnp_thread.h"

struct db_object;

// Longest current file, current target and message texts kept.
constexpr size_t VARNEL_STATUS_TEXT_MAX = 1023;
// Seconds the scheduler idles when paused or when nothing is waiting.
constexpr uint32_t VARNEL_IDLE_MS = 10000;
// Outputs of at least this many bytes are kept whatever the target.
constexpr int64_t VARNEL_MIN_OUTPUT_BYTES = 1000;
// Largest embedded picture taken out of a media file.
constexpr int64_t VARNEL_EMBED_MAX_BYTES = 16 * 1024 * 1024;
// Length of the APP1 segment naming the service, written into embedded
// pictures that lack one.
constexpr size_t VARNEL_APP1_LENGTH = 76;

// The APP1 (EXIF) segment written after the SOI marker of an extracted
// picture: software "varnel", EXIF version 0220.
extern const uint8_t g_varnel_app1[VARNEL_APP1_LENGTH];

// One conversion of the current item (the converter module has a job
// record of its own). All texts are copies owned by the
// job; the list lives for one item.
struct varnel_transcode_job {
  char *name;
  char *program;
  char *params;
  char *extension;
  char *mime;
  int32_t width;   // 0: keep
  int32_t height;  // 0: keep
  char *dlna_profile;  // null when the target has none
  varnel_transcode_job *next;
};

// ---- Shared state ----

// 1 while the scheduler thread runs; set by whoever starts it, cleared by
// the stop command or by the thread when it ends.
extern std::atomic<int32_t> g_varnel_running;
// Set by the pause command, cleared by unpause.
extern std::atomic<int32_t> g_varnel_paused;
// A 64-bit byte count shared between threads. The box's 32-bit MIPS has no
// lock-free 64-bit atomics (they would need libatomic), so a lock guards it.
class varnel_byte_count {
 public:
  int64_t load() const {
    std::lock_guard<std::mutex> guard(lock_);
    return value_;
  }
  void store(int64_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    value_ = value;
  }
  int64_t fetch_add(int64_t delta) {
    std::lock_guard<std::mutex> guard(lock_);
    int64_t old = value_;
    value_ += delta;
    return old;
  }

 private:
  mutable std::mutex lock_;
  int64_t value_ = 0;
};

// Total bytes below varneldir as the scheduler counts them.
extern varnel_byte_count g_varnel_used_bytes;
// The budget in MB, re-read at every status update.
extern std::atomic<int32_t> g_varnel_max_mb;
// Items outstanding, finished and in progress, at the last status update.
extern std::atomic<int32_t> g_varnel_outstanding;
extern std::atomic<int32_t> g_varnel_finished;
extern std::atomic<int32_t> g_varnel_in_progress;

// Guards the transcoding profiles against a reload while a job list is
// built; created once by the service's start (g_varnel_section_exists).
extern CriticalSection g_varnel_section;
extern std::atomic<bool> g_varnel_section_exists;

// The current file, current target and last message (" (last message:
// NAME)", empty before the first status update).
std::string varnel_current_file();
std::string varnel_current_target();
std::string varnel_last_message();

// The name of a transcode_status ("???" for 0 and unknown values).
const char *varnel_status_name(int32_t status) noexcept;

// ---- Thread and steps ----

// Thread body; started with g_varnel_running already 1, clears it on every
// way out. The argument is ignored.
void *schedule_jobs(void *argument);

// Refreshes the three counters and the budget, stores file and target (null
// as empty) and the last message for status, and yields the processor.
void set_job_status(const char *file, const char *target, int32_t status) noexcept;

// Keeps the program's command line (which must outlive the program's run)
// for reload_settings.
void varnel_set_command_line(int argc, char **argv) noexcept;

// Re-reads the ini file and the command line over it, applies the log mode of "v", creates varneldir
// (one level) and recounts its bytes, reads the budget, and reloads the
// profiles under g_varnel_section when that lock exists.
void reload_settings() noexcept;

// Total bytes of the files below folder, subfolders included (names
// beginning with '.' and "lost+found" are skipped; unreadable files count
// 0).
int64_t sum_tree_bytes(const char *folder) noexcept;

// The job list for an item of the MIME type, last found first; null when
// none (also without the varnel setting, without MIME type or groups).
// Takes g_varnel_section when it exists. Free with varnel_free_jobs.
[[nodiscard]] varnel_transcode_job *varnel_build_jobs(const char *mime) noexcept;

// Frees a job list; null is ignored.
void varnel_free_jobs(varnel_transcode_job *jobs) noexcept;

// Converts one item (the catalogue row as read); 1 to go on with the next,
// any other value ends the thread (14 without varneldir, 4 at the disk
// budget, the failing call's result on a database error). The item stays
// the caller's; its status property is updated.
int transcode_this_item(db_object **item) noexcept;

// Forgets that the first start already reset the items left in progress
// (for tests that run several first starts in one process).
void varnel_scheduler_reset_first_start() noexcept;
