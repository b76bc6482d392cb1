/*
 * Each hook reads or changes one shared record, reached through fake(), and returns a status code
 * in which 0 means success. A test calls install() to hand the hooks to the library, sets fields
 * of the record to choose the answers, and then compares the record and take_calls() with what it
 * expects. Setters and transport hooks log their call, while most getters stay silent, so the log
 * mainly shows control traffic. The record outlives a single test, so reset() is needed wherever
 * defaults and an empty log matter.
 */
#pragma once

// A local AV renderer of recording hooks: its state is a plain record the
// test sets, and every hook call is written to a log the test reads.

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zr_ldmr.h"

namespace renderer_test {

struct FakeRenderer {
  std::mutex lock;
  std::vector<std::string> calls;
  // Three comma-separated entries, the middle one empty.
  std::string protocols = "audio/mpeg,,image/jpeg";
  uint32_t state = 0;  // STOPPED
  int32_t state_result = 0;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  int32_t volume = 30;
  int32_t volume_db = -20;
  int32_t db_min = -60;
  int32_t db_max = 0;
  int32_t mute = 0;
  int32_t set_result = 0;  // answer of the volume and mute setters
  std::string uri;
  std::string metadata;
  std::string next_uri;
  std::string next_metadata;
  std::string status = "OK";
  int32_t status_result = 0;
  // The length covers the 8 bytes of the PNG signature plus 11 bytes of text, 19 in all, so a
  // partial read can be checked against known content.
  std::string icon = std::string("\x89PNG\r\n\x1a\n-icon-bytes", 19);

  // Puts the defaults back and drops logged calls. The icon is left alone because no hook changes
  // it. The mutex is not recursive, so a caller must not already hold lock here, in log() or in
  // take_calls().
  void reset() {
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
    protocols = "audio/mpeg,,image/jpeg";
    state = 0;
    state_result = 0;
    position_ms = 0;
    duration_ms = 0;
    volume = 30;
    volume_db = -20;
    db_min = -60;
    db_max = 0;
    mute = 0;
    set_result = 0;
    uri.clear();
    metadata.clear();
    next_uri.clear();
    next_metadata.clear();
    status = "OK";
    status_result = 0;
  }
  void log(const std::string &call) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
  }
  // Swapping hands over the log and empties it in one locked step, so each call is returned once
  // and a second take with nothing logged in between gives an empty vector.
  std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

// The function-local static is built on first use, and because the function is inline every source
// file that includes this header shares the same record.
inline FakeRenderer &fake() {
  static FakeRenderer renderer;
  return renderer;
}

// Copies text with its terminator, or not at all. A null buffer or a size of 0 or less counts as a
// value the caller did not want and succeeds. "OK" needs a size of 3; with a size of 2 the answer
// is 10 and the buffer stays untouched.
inline int32_t store(const std::string &text, char *buffer, int32_t size) {
  if (!buffer || size <= 0) return 0;
  if (text.size() >= static_cast<size_t>(size)) return 10;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

inline int32_t get_protocol_info(char *buffer, int32_t size) { return store(fake().protocols, buffer, size); }
inline int32_t get_state(uint32_t *state, int64_t *time_position, int64_t *byte_position, int64_t *duration,
                         int64_t *total_size) {
  FakeRenderer &f = fake();
  // A forced error returns before any output is written, so the caller's variables keep their old
  // values.
  if (f.state_result) return f.state_result;
  if (state) *state = f.state;
  if (time_position) *time_position = f.position_ms;
  // Byte positions are not modelled: this and the total size are reported as 0.
  if (byte_position) *byte_position = 0;
  if (duration) *duration = f.duration_ms;
  if (total_size) *total_size = 0;
  return 0;
}
inline int32_t get_icon_count(uint32_t *count) {
  *count = 2;
  return 0;
}
inline int32_t get_icon_info(uint32_t index, int32_t *width, int32_t *height, int32_t mime_size, char *mime,
                             int32_t url_size, char *url) {
  // The library asks for the URL alone when it fetches an icon.
  if (width) *width = 48;
  if (height) *height = 48;
  store(index == 0 ? "image/jpeg" : "image/png", mime, mime_size);
  // Icon 0 lives elsewhere; icon 1 comes as data.
  store(index == 0 ? "http://icons.example/r.jpg" : "", url, url_size);
  return 0;
}
inline int32_t get_icon(uint32_t index, uint32_t offset, void *buffer, uint32_t size, uint32_t *available) {
  const std::string &icon = fake().icon;
  // An offset equal to the icon size is accepted and reports 0 bytes available; only a larger one
  // fails.
  if (index != 1 || offset > icon.size()) return 9;
  *available = static_cast<uint32_t>(icon.size() - offset);
  // The available count is set even without a buffer, so a caller can ask for the size first. With
  // the 19-byte icon, offset 15 and size 10, it reports 4 and copies 4 bytes.
  if (buffer) memcpy(buffer, icon.data() + offset, size < *available ? size : *available);
  return 0;
}
inline int32_t get_volume_percent(int32_t *volume) {
  *volume = fake().volume;
  return 0;
}
inline int32_t get_volume_db(int32_t *volume) {
  *volume = fake().volume_db;
  return 0;
}
inline int32_t set_volume_percent(uint32_t volume) {
  // Logged before set_result is checked, so a refused call still appears in the log while the
  // stored volume stays as it was. set_volume_db follows the same order.
  fake().log("set_volume " + std::to_string(volume));
  if (fake().set_result) return fake().set_result;
  fake().volume = static_cast<int32_t>(volume);
  return 0;
}
inline int32_t set_volume_db(int32_t volume) {
  fake().log("set_volume_db " + std::to_string(volume));
  if (fake().set_result) return fake().set_result;
  fake().volume_db = volume;
  return 0;
}
inline int32_t get_volume_db_range(int32_t *minimum, int32_t *maximum) {
  *minimum = fake().db_min;
  *maximum = fake().db_max;
  return 0;
}
inline int32_t get_mute(int32_t *mute) {
  *mute = fake().mute;
  return 0;
}
inline int32_t set_mute(int32_t mute) {
  fake().log("set_mute " + std::to_string(mute));
  fake().mute = mute;
  return 0;
}
inline int32_t set_play_info(const char *url, const char *metadata) {
  // A null argument gets its own marker in the log, which keeps it distinct from an empty string;
  // the record stores both as empty.
  fake().log(std::string("set_play_info ") + (url ? url : "<null>") + " | " + (metadata ? metadata : "<null>"));
  fake().uri = url ? url : "";
  fake().metadata = metadata ? metadata : "";
  return 0;
}
inline int32_t get_play_info(char *url, int32_t url_size, char *metadata, int32_t metadata_size) {
  // Both copies are attempted even if the first fails, and the URL's error takes precedence over
  // the metadata's.
  int32_t a = store(fake().uri, url, url_size);
  int32_t b = store(fake().metadata, metadata, metadata_size);
  return a ? a : b;
}
inline int32_t set_next_play_info(const char *url, const char *metadata) {
  fake().log(std::string("set_next_play_info ") + (url ? url : "<null>") + " | " + (metadata ? metadata : "<null>"));
  fake().next_uri = url ? url : "";
  fake().next_metadata = metadata ? metadata : "";
  return 0;
}
inline int32_t get_next_play_info(char *url, int32_t url_size, char *metadata, int32_t metadata_size) {
  // Unlike get_play_info, this getter is logged, so a test can see whether the library asked for
  // the next item.
  fake().log("get_next_play_info");
  int32_t a = store(fake().next_uri, url, url_size);
  int32_t b = store(fake().next_metadata, metadata, metadata_size);
  return a ? a : b;
}
inline int32_t get_property(const char *name, int32_t index, char *buffer, int32_t size) {
  // A forced result wins over the name and index check. Otherwise only the status property at
  // index 0 is known, and anything else answers 9.
  if (fake().status_result) return fake().status_result;
  if (strcmp(name, ZR_LDMR_PROP_STATUS) != 0 || index != 0) return 9;
  return store(fake().status, buffer, size);
}
inline int32_t set_property(const char *name, int32_t index, const char *value) {
  // The value goes to the log alone; no field keeps it, so get_property does not reflect it.
  fake().log(std::string("set_property ") + name + " " + std::to_string(index) + " " + value);
  return fake().set_result;
}
inline int32_t play() {
  fake().log("play");
  fake().state = 1;
  return 0;
}
inline int32_t pause(int32_t resume) {
  fake().log("pause " + std::to_string(resume));
  return 0;
}
inline int32_t stop() {
  fake().log("stop");
  fake().state = 0;
  return 0;
}
inline int32_t skip_to_next() {
  fake().log("next");
  return 0;
}
inline int32_t skip_to_prev() {
  fake().log("previous");
  return 0;
}
inline int32_t seek_bytes(int64_t target) {
  fake().log("seek_bytes " + std::to_string(target));
  return 0;
}
inline int32_t seek_time(int64_t target) {
  fake().log("seek_time " + std::to_string(target));
  return 0;
}

// Installs the recording hooks (without the seek-bytes hook when
// time_only) and enables the renderer.
inline void install(bool time_only = false) {
  // Value initialisation leaves any hook not assigned below null.
  zr_ldmr_hooks hooks = {};
  hooks.get_protocol_info = get_protocol_info;
  hooks.get_state = get_state;
  hooks.get_icon_count = get_icon_count;
  hooks.get_icon_info = get_icon_info;
  hooks.get_icon = get_icon;
  hooks.get_volume_percent = get_volume_percent;
  hooks.get_volume_db = get_volume_db;
  hooks.set_volume_percent = set_volume_percent;
  hooks.set_volume_db = set_volume_db;
  hooks.get_volume_db_range = get_volume_db_range;
  hooks.get_mute = get_mute;
  hooks.set_mute = set_mute;
  hooks.set_play_info = set_play_info;
  hooks.get_play_info = get_play_info;
  hooks.set_next_play_info = set_next_play_info;
  hooks.get_next_play_info = get_next_play_info;
  hooks.get_property = get_property;
  hooks.set_property = set_property;
  hooks.play = play;
  hooks.pause = pause;
  hooks.stop = stop;
  hooks.skip_to_next = skip_to_next;
  hooks.skip_to_prev = skip_to_prev;
  hooks.seek_bytes = time_only ? nullptr : seek_bytes;
  hooks.seek_time = seek_time;
  // The table is handed over before enabling, so the renderer has its hooks when it starts. The
  // record is not reset here.
  zr_ldmr_set_hook_table(&hooks);
  zr_ldmr_enable(1);
}

// A SOAP request body for action of service with the arguments given as
// "<Name>value</Name>" text.
inline std::string soap_body(const std::string &service, const std::string &action, const std::string &arguments) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\"><InstanceID>0</InstanceID>" +
         arguments + "</u:" + action + "></s:Body></s:Envelope>";
}

}  // namespace renderer_test
