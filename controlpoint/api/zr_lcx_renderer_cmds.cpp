/*
 * Carries out the XML commands that query and control a media renderer: transport state, URI,
 * volume, mute, seeking and capability tests. A typical command opens an answer, resolves the
 * renderer from the command or the session's current one, makes a device call, and closes the
 * answer with a result code or the values read. The small templates hold these shared steps and
 * take the command's own work as a lambda. Play and Stop also update the queue binding that drives
 * the renderer, under the queue's lock, and release that lock before they call the device, so the
 * queue engine reads renderer reports correctly.
 */
#include "zr_lcx_renderer_cmds.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "upnp_client_util.h"
#include "upnp_cp_cds_actions.h"
#include "upnp_cp_description.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_renderer_actions.h"
#include "upnp_cp_res.h"
#include "upnp_cp_transport.h"
#include "upnp_error.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_mem.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_queue_engine.h"
#include "zr_lcx_rules.h"
#include "zr_lcx_session.h"
#include "zr_ldmr.h"

namespace {

// The renderer of a command read from name (wide lookup), defaulting to the
// session's current renderer.
int32_t renderer_of(const upnp_xml_node *command, zr_lcx_session *session, const char *name) {
  // The session's renderer is an argument, so it is read, under the session lock, even when the
  // command names a renderer itself. When the session cannot be locked the default is -1, which
  // callers treat as no renderer.
  return zr_lcx_device_index(command, name, zr_lcx_session_renderer(session), 1, -1);
}

// Opens the answer of a command on the renderer named by Index (or the
// session's current one) and runs body(answer, renderer) with it.
template <typename Body>
upnp_string *with_renderer(const upnp_xml_node *command, zr_lcx_session *session, Body body) {
  // The answer is opened before the renderer is resolved, so a command without a usable renderer
  // still gets an answer under its own name.
  upnp_string *answer = zr_lcx__open_answer(command);
  return zr_lcx__with_device(answer, command, renderer_of(command, session, "Index"), body);
}

// Opens the answer of a command on a server's object and a renderer
// (RendererIndex and ServerIndex, the session's current ones by default),
// writes both indexes and the ObjectID, and runs body(answer, renderer,
// server, object_id); without either device the answer is that failure.
template <typename Body>
upnp_string *with_server_object(const upnp_xml_node *command, zr_lcx_session *session, Body body) {
  upnp_string *answer = zr_lcx__open_answer(command);
  const int32_t renderer = renderer_of(command, session, "RendererIndex");
  const int32_t server = zr_lcx_device_index(command, "ServerIndex", zr_lcx_session_server(session), 1, -1);
  // Each index falls back to its own session default, so a command may name one device and leave
  // the other out. The test comes before the indexes are written, so a failure answer carries
  // neither of them.
  if (renderer < 0 || server < 0)
    return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_RENDERER_SERVER_MISSING, UPNP_CLIENT_INVALID_INDEX, -1);
  const char *object_id = zr_lcx_wide_value(command, "ObjectID");
  zr_lcx__put_int(answer, "RendererIndex", renderer);
  zr_lcx__put_int(answer, "ServerIndex", server);
  zr_lcx__put_text(answer, "ObjectID", object_id);
  // Both indexes are in the answer by now, which is why the bodies finish with -1 where other
  // commands pass the renderer.
  return body(answer, renderer, server, object_id);
}

// A copy of the command under another element name: the answer opens and
// closes with that name, and every lookup still starts at the command.
upnp_xml_node renamed(const upnp_xml_node *command, const char *name) {
  // The copy is shallow: it shares the value and the child nodes with the command, so it must not
  // outlive the command or be freed as a tree. The name is a caller's literal behind a const_cast
  // and must not be written to.
  upnp_xml_node copy = *command;
  copy.name = const_cast<char *>(name);
  return copy;
}

// GetTransportInfo and GetPositionInfo: the device's answer passed through.
typedef int32_t (*info_query)(int32_t, upnp_string **);

// Answers under answer_name instead of the command's own name, and wraps what the device sent in
// its response_name element. With index_after the renderer is handed to the answer builder too,
// although Index is already put at the front; otherwise the builder gets -1.
upnp_string *transport_query(const upnp_xml_node *command, zr_lcx_session *session, const char *answer_name,
                             info_query query, const char *response_name, bool index_after) {
  const upnp_xml_node named = renamed(command, answer_name);
  // The lambda captures named by reference. That holds because it runs before this function
  // returns; it must not be stored for later.
  return with_renderer(&named, session, [&](upnp_string *answer, int32_t renderer) {
    zr_lcx__put_int(answer, "Index", renderer);
    upnp_string *response = nullptr;
    const int32_t code = query(renderer, &response);
    // A call that succeeds but brings no text is reported as UPNP_CLIENT_BAD_RESPONSE, so a client
    // never gets a success code with nothing in it. A real error code is passed on unchanged.
    if (code == 0 && !upnp_string_is_empty(response))
      answer =
          zr_lcx_xml_result_from_response(answer, &named, response->data, response_name, index_after ? renderer : -1);
    else
      answer = zr_lcx__finish(answer, &named, code == 0 ? UPNP_CLIENT_BAD_RESPONSE : code, -1);
    upnp_string_free(response);
    return answer;
  });
}

// The metadata of SetAVTransportURI: escaped DIDL-Lite as given, or the
// Result of a BrowseMetadata of the object id on the current server.
char *transport_metadata(const char *value, zr_lcx_session *session) {
  // Returns a new string that the caller frees, or null when there is no value, no current server,
  // or the browse gives no Result. The caller then sends empty metadata, so a failed lookup does
  // not keep the URI from being set.
  if (!value || !*value) return nullptr;
  // The 13 characters compared are the 4 of the escaped bracket and the 9 of DIDL-Lite. Any other
  // value is taken as an object id.
  if (std::strncmp(value, "&lt;DIDL-Lite", 13) == 0) return upnp_strdup_impl(value);
  upnp_string *response = nullptr;
  char *metadata = nullptr;
  const int32_t server = zr_lcx_session_server(session);
  if (server >= 0 && upnp_control_browse_xml(server, value, "*", 0, 1, nullptr, "BrowseMetadata", &response) == 0 &&
      response && response->data) {
    // The text between the tags is copied without unescaping, so this path yields escaped
    // DIDL-Lite just like the one above. The opening tag must match exactly: a Result element with
    // attributes is not found and gives null.
    const char *start = std::strstr(response->data, "<Result>");
    const char *end = start ? std::strstr(start, "</Result>") : nullptr;
    if (end) {
      start += std::strlen("<Result>");
      metadata = upnp_strndup_impl(start, static_cast<size_t>(end - start));
    }
  }
  upnp_string_free(response);
  return metadata;
}

// Stops a renderer the way its kind needs: a local renderer through its
// hooks, any other through AVTransport Stop.
int32_t stop_renderer(int32_t renderer) {
  // The two kinds of local renderer have separate stop hooks, so both tests must come before the
  // AVTransport call. The casts expect an index that is not negative: -1 would turn into
  // 4294967295.
  if (zr_is_av_ldmr(static_cast<uint32_t>(renderer))) return zr_ldmr_stop();
  if (zr_is_img_ldmr(static_cast<uint32_t>(renderer))) return zr_ldmr_img_stop();
  return upnp_stop(renderer);
}

// The value of Volume (child): null when missing or empty.
const char *volume_value(const upnp_xml_node *command) { return zr_lcx_child_value(command, "Volume"); }

}  // namespace

// Copies the index under the session lock and returns the copy, so the session may already have
// another current renderer when the caller uses it. A session that cannot be locked gives -1, the
// same as having no renderer.
int32_t zr_lcx_session_renderer(zr_lcx_session *session) noexcept {
  if (!zr_lcx_lock_session(session)) return -1;
  const int32_t renderer = session->current_renderer;
  zr_lcx_unlock_session(session);
  return renderer;
}

// Works like the renderer getter with a lock of its own, so a renderer and a server read one after
// the other are not a single consistent snapshot.
int32_t zr_lcx_session_server(zr_lcx_session *session) noexcept {
  if (!zr_lcx_lock_session(session)) return -1;
  const int32_t server = session->current_server;
  zr_lcx_unlock_session(session);
  return server;
}

// ---- Transport information ----

upnp_string *zr_lcx_cmd_get_transport_info(const upnp_xml_node *command, zr_lcx_session *session) {
  return transport_query(command, session, "TransportInfo", upnp_get_TransportInfo_xml, "GetTransportInfoResponse",
                         false);
}

upnp_string *zr_lcx_cmd_get_position_info(const upnp_xml_node *command, zr_lcx_session *session) {
  return transport_query(command, session, "PositionInfo", upnp_get_PositionInfo_xml, "GetPositionInfoResponse",
                         true);
}

// ---- Setting the URI ----

upnp_string *zr_lcx_cmd_set_avtransport_uri(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    const char *uri = zr_lcx_wide_value(command, "AVTransportURI");
    char *metadata = transport_metadata(zr_lcx_wide_value(command, "MetaData"), session);
    // Missing metadata is sent as an empty string, never as null. The copy is freed only after the
    // call has used it.
    const int32_t code = upnp_set_AVTransportURI(renderer, uri, metadata ? metadata : "");
    zr_lcx__free(metadata);
    return zr_lcx__finish(answer, command, code, renderer);
  });
}

upnp_string *zr_lcx_cmd_set_auto_selected_uri(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server_object(
      command, session, [&](upnp_string *answer, int32_t renderer, int32_t server, const char *object_id) {
        return zr_lcx__finish(answer, command, upnp_cp_set_best_AVTransportURI(renderer, server, object_id), -1);
      });
}

// ---- Volume and mute ----

upnp_string *zr_lcx_cmd_get_volume(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    const int32_t volume = upnp_getvolume(renderer);
    // Only a negative value means that nothing was received. A volume of 0 is a valid reading and
    // is answered as CurrentVolume 0.
    if (volume < 0)
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_NO_VOLUME_RECEIVED, UPNP_CLIENT_BAD_RESPONSE, renderer);
    zr_lcx__put_success(answer, renderer);
    zr_lcx__put_int(answer, "CurrentVolume", volume);
    return zr_lcx__close_answer(answer, command);
  });
}

upnp_string *zr_lcx_cmd_set_volume(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    const char *value = volume_value(command);
    const int32_t volume = zr_lcx_as_integer(value);
    // A missing Volume and a negative one are refused with the same text before the device is
    // called, while 0 passes.
    if (!value || volume < 0)
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_NO_VOLUME, UPNP_CLIENT_INVALID_PARAMETER, renderer);
    return zr_lcx__finish(answer, command, upnp_set_Volume(renderer, volume), renderer);
  });
}

upnp_string *zr_lcx_cmd_get_volume_db(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    int32_t value = 0;
    // The value comes back through a parameter, apart from the code, because a decibel value can
    // be negative and its sign cannot mark a failure as it does in GetVolume.
    const int32_t code = upnp_getvolumedb(renderer, &value);
    if (code != 0) return zr_lcx__finish(answer, command, code, renderer);
    zr_lcx__put_success(answer, renderer);
    zr_lcx__put_int(answer, "CurrentVolume", value);
    return zr_lcx__close_answer(answer, command);
  });
}

upnp_string *zr_lcx_cmd_get_volume_db_range(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    int32_t minimum = 0;
    int32_t maximum = 0;
    // One call delivers both limits, so the answer holds either both of them or just the error.
    const int32_t code = upnp_getvolumedb_range(renderer, &minimum, &maximum);
    if (code != 0) return zr_lcx__finish(answer, command, code, renderer);
    zr_lcx__put_success(answer, renderer);
    zr_lcx__put_int(answer, "MinVolume", minimum);
    zr_lcx__put_int(answer, "MaxVolume", maximum);
    return zr_lcx__close_answer(answer, command);
  });
}

upnp_string *zr_lcx_cmd_set_volume_db(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    const char *value = volume_value(command);
    // Only a missing value is refused. Negative numbers go through, unlike in SetVolume, since
    // decibel levels below zero are normal.
    if (!value)
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_NO_VOLUME, UPNP_CLIENT_INVALID_PARAMETER, renderer);
    return zr_lcx__finish(answer, command, upnp_set_VolumeDB(renderer, zr_lcx_as_integer(value)), renderer);
  });
}

upnp_string *zr_lcx_cmd_get_mute(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    const int32_t mute = upnp_getmute(renderer);
    // The call folds state and failure into one number: below 0 is a failure, 0 is not muted, and
    // anything above is muted.
    if (mute < 0)
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_NO_MUTE_RECEIVED, UPNP_CLIENT_BAD_RESPONSE, renderer);
    zr_lcx__put_success(answer, -1);
    zr_lcx__put_bool(answer, "CurrentMute", mute != 0);
    return zr_lcx__close_answer(answer, command);
  });
}

upnp_string *zr_lcx_cmd_set_mute(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    const char *value = zr_lcx_child_value(command, "Mute");
    if (!value)
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_MUTE_MISSING, UPNP_CLIENT_INVALID_PARAMETER, renderer);
    const bool on = std::strcmp(value, "true") == 0;
    // Exactly true or false is accepted, in lower case. Values such as 1 or True are refused
    // rather than read as false, so a misspelt command cannot unmute the renderer.
    if (!on && std::strcmp(value, "false") != 0)
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_MUTE_INVALID, UPNP_CLIENT_INVALID_PARAMETER, renderer);
    return zr_lcx__finish(answer, command, upnp_set_Mute(renderer, on ? 1 : 0), renderer);
  });
}

upnp_string *zr_lcx_cmd_get_max_volume(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    int32_t maximum = 100;
    const int32_t code = upnp_control_getMaximumVolume(renderer, &maximum);
    if (code != 0) return zr_lcx__finish(answer, command, code, renderer);
    // A renderer that answers successfully with 0 or less is reported with a maximum of 100, so
    // clients can scale by MaxVolume without dividing by zero. A failed query returns its error
    // above and does not fall back to 100.
    if (maximum <= 0) maximum = 100;
    zr_lcx__put_success(answer, renderer);
    zr_lcx__put_int(answer, "MaxVolume", maximum);
    return zr_lcx__close_answer(answer, command);
  });
}

// ---- Transport control ----

upnp_string *zr_lcx_cmd_play(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    void *binding = nullptr;
    upnp_cp_queue *queue = zr_lcx_get_queue_for_renderer(session, renderer, &binding);
    if (queue) {
      // The queue comes back locked, and only then may its binding be changed. The stop mark must
      // be cleared before upnp_play: the engine stops a renderer again when it reports PLAYING
      // while a user stop is still recorded, and that report can arrive on another thread at once.
      static_cast<upnp_cp_queue_renderer *>(binding)->stopped = 0;
      upnp_cp_unlock_queue(queue);
    }
    return zr_lcx__finish(answer, command, upnp_play(renderer), renderer);
  });
}

// Unlike Play and Stop, this leaves the queue binding alone and sends no queue event; only the
// device is told.
upnp_string *zr_lcx_cmd_pause(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    return zr_lcx__finish(answer, command, upnp_pause(renderer), renderer);
  });
}

upnp_string *zr_lcx_cmd_stop(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    void *found = nullptr;
    upnp_cp_queue *queue = zr_lcx_get_queue_for_renderer(session, renderer, &found);
    if (queue) {
      upnp_cp_queue_renderer *binding = static_cast<upnp_cp_queue_renderer *>(found);
      // The stop is recorded before the device is told, so a report that arrives while the
      // renderer is stopping already finds the binding inactive and marked as stopped by the user.
      binding->active = 0;
      binding->stopped = 1;
      // The id is passed instead of the queue because the event builder takes the lock of a queue
      // it is given, and that lock is held here. Position -1 selects the Stopped form. The event
      // must be built before the unlock, since queue_id belongs to the queue.
      upnp_string *event = zr_lcx_build_queue_event(nullptr, queue->queue_id, renderer, -1);
      upnp_cp_unlock_queue(queue);
      // The event is a string of its own, so it can be sent once the lock is released. Clients
      // hear of the stop before the device call below, whatever that call returns.
      zr_lcx_send_queue_event(event, renderer);
      upnp_string_free(event);
    }
    // The device is stopped whether or not a queue drives it, and the answer reflects this call
    // alone.
    return zr_lcx__finish(answer, command, stop_renderer(renderer), renderer);
  });
}

// ---- Seeking ----

upnp_string *zr_lcx_cmd_seek_byte(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    const char *value = zr_lcx_wide_value(command, "Position");
    if (!zr_lcx_digit_led(value))
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_SEEK_INVALID, UPNP_CLIENT_INVALID_PARAMETER, renderer);
    // Conversion ends at the first character that is not a digit, so a value of 12abc that gets
    // this far seeks to 12. The number echoed in the answer is the one sent to the device, not the
    // client's text.
    const int64_t position = std::strtoll(value, nullptr, 10);
    const int32_t code = upnp_control_seek_count(renderer, 0, position);
    if (code != 0) return zr_lcx__finish(answer, command, code, renderer);
    zr_lcx__put_success(answer, renderer);
    char line[64];
    // The two tags take 21 characters and a 64-bit number at most 20, so 42 bytes with the
    // terminator fit the buffer.
    snprintf(line, sizeof line, "<Position>%" PRId64 "</Position>", position);
    zr_lcx__put(answer, line);
    return zr_lcx__close_answer(answer, command);
  });
}

upnp_string *zr_lcx_cmd_seek_time(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    const char *value = zr_lcx_wide_value(command, "Position");
    if (!zr_lcx_digit_led(value))
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_SEEK_INVALID, UPNP_CLIENT_INVALID_PARAMETER, renderer);
    // Position is in milliseconds here, so 90000 means a minute and a half. The answer echoes the
    // converted number.
    const uint32_t milliseconds = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    const int32_t code = upnp_control_seek_time(renderer, 0, milliseconds);
    if (code != 0) return zr_lcx__finish(answer, command, code, renderer);
    zr_lcx__put_success(answer, renderer);
    char line[48];
    snprintf(line, sizeof line, "<Position>%u</Position>", static_cast<unsigned>(milliseconds));
    zr_lcx__put(answer, line);
    return zr_lcx__close_answer(answer, command);
  });
}

upnp_string *zr_lcx_cmd_seek_pct(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    const char *value = zr_lcx_wide_value(command, "Position");
    const int32_t percent = zr_lcx_as_integer(value);
    // A percentage of 100 is still accepted and 101 is refused. The digit test also covers a
    // missing Position.
    if (!zr_lcx_digit_led(value) || percent > 100)
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_SEEK_INVALID, UPNP_CLIENT_INVALID_PARAMETER, renderer);
    int32_t mode = UPNP_CP_SEEK_PCT_NONE;
    int64_t position = 0;
    int64_t duration = 0;
    int64_t size = 0;
    const int32_t code = upnp_cp_seek_pct(renderer, percent, nullptr, nullptr, &mode, &position, &duration, &size);
    if (code != 0) return zr_lcx__finish(answer, command, code, renderer);
    // The mode is a set of flags that tells how the seek was done, and it decides which total
    // belongs to the position. With the time flag set, position 30 and duration 120 are answered
    // as Time, 30 and a MaxPosition of 120; without it the size is the maximum and the mode is
    // Byte.
    const bool by_time = (mode & UPNP_CP_SEEK_PCT_TIME) != 0;
    zr_lcx__put_success(answer, renderer);
    char line[160];
    // At its longest the line has 113 characters, with three tag pairs, a four-letter mode and two
    // 20-character numbers, so it fits. Check this sum again when adding an element.
    snprintf(line, sizeof line,
             "<SeekMode>%s</SeekMode><Position>%" PRId64 "</Position><MaxPosition>%" PRId64 "</MaxPosition>",
             by_time ? "Time" : "Byte", position, by_time ? duration : size);
    zr_lcx__put(answer, line);
    return zr_lcx__close_answer(answer, command);
  });
}

// ---- Capability tests ----

upnp_string *zr_lcx_cmd_get_seek_capabilities(const upnp_xml_node *command, zr_lcx_session *session) {
  // Opens the answer and checks the renderer itself instead of going through with_renderer. The
  // buffer is allocated before that check, so each way out after it must free the buffer.
  upnp_string *answer = zr_lcx__open_answer(command);
  constexpr int32_t size = 1024;
  char *buffer = static_cast<char *>(upnp_malloc_impl(size));
  const int32_t renderer = renderer_of(command, session, "Index");
  if (!buffer) return zr_lcx__finish(answer, command, UPNP_CLIENT_OUT_OF_MEMORY, renderer);
  if (renderer < 0) {
    zr_lcx__free(buffer);
    return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_NO_INDEX_NO_DEFAULT, UPNP_CLIENT_INVALID_INDEX, -1);
  }
  // Terminated up front, so a query that succeeds without writing anything gives an empty SeekCaps
  // instead of stray memory.
  buffer[0] = '\0';
  const int32_t code = upnp_control_getSupportedSeekModes(renderer, size, buffer);
  if (code == 0) zr_lcx__put_text(answer, "SeekCaps", buffer);
  zr_lcx__free(buffer);
  return zr_lcx__finish(answer, command, code, renderer);
}

upnp_string *zr_lcx_cmd_can_play_object(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server_object(
      command, session, [&](upnp_string *answer, int32_t renderer, int32_t server, const char *object_id) {
        const int32_t code = upnp_cp_renderer_can_play_object(renderer, server, object_id);
        // Not found is an answer here, not a failure: it becomes a success with ObjectSupported
        // false. Other nonzero codes are returned as errors.
        if (code != 0 && code != UPNP_CLIENT_NOT_FOUND) return zr_lcx__finish(answer, command, code, -1);
        zr_lcx__put_success(answer, -1);
        zr_lcx__put_bool(answer, "ObjectSupported", code == 0);
        return zr_lcx__close_answer(answer, command);
      });
}

upnp_string *zr_lcx_cmd_can_play_stream(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    zr_lcx__put_int(answer, "Index", renderer);
    upnp_string *types = nullptr;
    const upnp_xml_node *element = zr_lcx_find_wide(command, "SupportsType");
    // Joins the SupportsType values with single spaces: audio/mpeg, an empty element and video/mp4
    // give "audio/mpeg video/mp4". The limit of 4096 steps guarantees that the loop ends whatever
    // the lookup returns.
    for (int32_t steps = 0; element && steps < 4096; ++steps) {
      if (element->value && element->value[0] != '\0') {
        // The separator depends on text already collected, not on the step number, so empty
        // elements at the start leave no leading space.
        if (types) zr_lcx__put(types, " ");
        zr_lcx__put(types, element->value);
      }
      element = zr_lcx_find_next(command, element, "SupportsType", 1);
    }
    // Covers both a command without any SupportsType and one whose elements are all empty.
    if (upnp_string_is_empty(types)) {
      upnp_string_free(types);
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_SUPPORTS_TYPE_MISSING, UPNP_CLIENT_INVALID_PARAMETER, -1);
    }
    const int32_t supported = upnp_cp_device_supports_types(renderer, 1, types->data, 1);
    upnp_string_free(types);
    // An unsupported stream is still a successful command; the verdict is only in StreamSupported.
    zr_lcx__put_success(answer, -1);
    zr_lcx__put_bool(answer, "StreamSupported", supported);
    return zr_lcx__close_answer(answer, command);
  });
}

upnp_string *zr_lcx_cmd_can_play_url(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_renderer(command, session, [&](upnp_string *answer, int32_t renderer) {
    zr_lcx__put_int(answer, "Index", renderer);
    // Index is already in the answer at this point, so even the refusal of a missing SupportsURL
    // tells the client which renderer was meant.
    const char *url = zr_lcx_child_value(command, "SupportsURL");
    if (!url)
      return zr_lcx_xml_result(answer, command, ZR_LCX_TEXT_SUPPORTS_URL_MISSING, UPNP_CLIENT_INVALID_PARAMETER, -1);
    const int32_t supported = upnp_cp_renderer_can_play_url(renderer, url);
    zr_lcx__put_success(answer, -1);
    zr_lcx__put_bool(answer, "URLSupported", supported != 0);
    return zr_lcx__close_answer(answer, command);
  });
}
