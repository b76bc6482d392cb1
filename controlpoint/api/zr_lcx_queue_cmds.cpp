/*
 * Answers the queue commands of a session: creating, listing, filling, reordering, selecting and
 * browsing play queues, and adding them to or removing them from server playlists. A handler reads
 * its parameters from the command element, has the session look up the queue, which comes back
 * locked, calls the queue engine and builds the XML answer that it returns. The helpers with_queue
 * and with_server_queue hold the shared opening and failure paths; the body they run has to give
 * the lock back. Text owned by a queue, such as its identifier, is written to the answer before
 * unlocking, while text of the command stays usable afterwards. Where several locks are needed,
 * the order is session, registry, queue.
 */
#include "zr_lcx_queue_cmds.h"

#include <cstring>
#include <vector>

#include "upnp_client_util.h"
#include "upnp_cp_device.h"
#include "upnp_cp_playlist.h"
#include "upnp_cp_queue.h"
#include "upnp_cp_res.h"
#include "upnp_cp_simple.h"
#include "upnp_error.h"
#include "upnp_ldmr_hooks.h"
#include "upnp_mem.h"
#include "upnp_xml.h"
#include "zr_lcx_int.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_queue_engine.h"
#include "zr_lcx_renderer_cmds.h"
#include "zr_lcx_rules.h"
#include "zr_lcx_session.h"

namespace {

// Walks over repeated parameters stop here; a document cannot name more.
constexpr int32_t k_repeat_limit = 4096;

// The answer may be null when the command fails before one was opened, as in
// zr_lcx_cmd_create_queue. The caller hands over its answer and goes on only with the returned
// string.
upnp_string *finish(upnp_string *answer, const upnp_xml_node *command, int32_t code) {
  return zr_lcx__finish(answer, command, code, -1);
}

// Differs from finish in that the caller supplies the message, for failures where the standard
// text of the code would not tell which parameter was wrong.
upnp_string *fail(upnp_string *answer, const upnp_xml_node *command, const char *text, int32_t code) {
  return zr_lcx_xml_result(answer, command, text, static_cast<uint32_t>(code), -1);
}

// A Result element in the middle of an answer.
void put_result(upnp_string *&answer, int32_t code) {
  // The longest line is 26 characters, with ten digits for the code, so 48 bytes hold it. A
  // negative code would come out as its unsigned value, -1 as 4294967295.
  char line[48];
  snprintf(line, sizeof line, "<Result code=\"%u\">", static_cast<unsigned>(code));
  zr_lcx__put(answer, line);
  zr_lcx__put(answer, zr_lcx__text_of(code));
  zr_lcx__put(answer, "</Result>");
}

// The queue named by QueueID (child), falling back to the session's default
// queue; locked.
upnp_cp_queue *named_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  // The last argument 1 allows the fallback to the default queue. Commands that must hit exactly
  // the queue they name, such as the copy, call the lookup with 0 instead. Whoever gets a queue
  // from here owes it one upnp_cp_unlock_queue.
  return zr_lcx_get_queue_by_id(session, zr_lcx_child_value(command, "QueueID"), 1);
}

// The server index of a queue command (wide, the session's current server
// as default).
int32_t server_of(const upnp_xml_node *command, zr_lcx_session *session) {
  // Gives a negative index when neither the command nor the session names a usable server; callers
  // test for that before they use the index.
  return zr_lcx_device_index(command, "ServerIndex", zr_lcx_session_server(session), 1, -1);
}

// Opens the answer of a queue command and runs body(answer, queue) with the
// queue named by QueueID (or the session's default one), locked; without
// such a queue the answer is the failure of an invalid parameter.
template <typename Body>
upnp_string *with_queue(const upnp_xml_node *command, zr_lcx_session *session, Body body) {
  // The body takes over both the answer and the lock: it must unlock the queue on each of its
  // return paths, since nothing here does so after the call. On the failure path there is no queue
  // and so nothing to unlock.
  upnp_string *answer = zr_lcx__open_answer(command);
  upnp_cp_queue *queue = named_queue(command, session);
  if (!queue) return finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER);
  return body(answer, queue);
}

// The same for a queue command on a server's objects: body(answer, server,
// queue) with the server named by ServerIndex (or the session's current
// one). A command that needs a server fails first without one.
template <typename Body>
upnp_string *with_server_queue(const upnp_xml_node *command, zr_lcx_session *session, bool needs_server, Body body) {
  // The server is settled before the queue is looked up, so the early failure leaves no lock
  // behind. With needs_server false the body can still receive a negative server and has to cope
  // with it.
  upnp_string *answer = zr_lcx__open_answer(command);
  const int32_t server = server_of(command, session);
  if (server < 0 && needs_server)
    return fail(answer, command, ZR_LCX_TEXT_SERVER_MISSING, UPNP_CLIENT_INVALID_INDEX);
  upnp_cp_queue *queue = named_queue(command, session);
  if (!queue) return finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER);
  return body(answer, server, queue);
}

// A serialised parameter as an owned copy; an empty text counts as absent.
char *serialised_copy(const upnp_xml_node *command, const char *name) {
  // The lookup reports through owned whether its text is a fresh string or belongs to the command.
  // This function evens that out: a non-null result is the caller's to free in both cases.
  int32_t owned = 0;
  const char *value = zr_lcx_serialised_value(zr_lcx_find_child(command, name), &owned);
  if (!value) return nullptr;
  // An empty text that was made for this call has to be freed here, because the null result leaves
  // the caller nothing to free.
  if (!*value) {
    if (owned) zr_lcx__free(const_cast<char *>(value));
    return nullptr;
  }
  // An owned text is handed on as it is; one that belongs to the command is duplicated, so that
  // freeing the result cannot damage the command document.
  return owned ? const_cast<char *>(value) : upnp_strdup_impl(value);
}

// Each element called name from the command on (child lookup), in order.
template <typename Visit>
void each_element(const upnp_xml_node *command, const char *name, Visit visit) {
  // The visitor returns true to go on and false to end the walk early, as the handlers do after an
  // ObjectID of "all". The search for the next element starts from the current one, so the visitor
  // must leave the command document unchanged.
  const upnp_xml_node *element = zr_lcx_find_child(command, name);
  for (int32_t steps = 0; element && steps < k_repeat_limit; ++steps) {
    if (!visit(element)) return;
    element = zr_lcx_find_next(command, element, name, 0);
  }
}

// Covers a missing element, an element without text and an empty text in one test, so callers can
// use the value as a string right after it.
bool has_value(const upnp_xml_node *element) { return element && element->value && element->value[0] != '\0'; }

// GetQueues: one entry per queue.
int32_t put_queue_entry(upnp_cp_queue *queue, void *user, int32_t is_default) {
  // The user pointer is the address of the caller's answer pointer, not the string itself, so that
  // an append that replaces the string reaches the caller. A queue without an identifier adds
  // nothing and returns the same 1 as a listed one.
  upnp_string **answer = static_cast<upnp_string **>(user);
  if (!queue->queue_id) return 1;
  zr_lcx__put(*answer, is_default ? "<QueueID default=\"true\">" : "<QueueID default=\"false\">");
  zr_lcx__put(*answer, queue->queue_id);
  zr_lcx__put(*answer, "</QueueID>");
  return 1;
}

// QueueContainsObject and IndexOfQueueObject share their body.
upnp_string *membership(const upnp_xml_node *command, zr_lcx_session *session, bool positions) {
  // Objects named by ObjectID need their server.
  const bool by_id = zr_lcx_find_child(command, "ObjectID") != nullptr;
  // A command with only Bookmark elements may run without a server, as bookmarks are looked up
  // without one. If an ObjectID is present and no server can be found, the command has failed
  // before this body starts.
  return with_server_queue(command, session, by_id, [&](upnp_string *answer, int32_t server, upnp_cp_queue *queue) {
    zr_lcx__put_success(answer, -1);
    zr_lcx__put_text(answer, "QueueID", queue->queue_id);
    // Writes one looked-up object, echoing its name and value. An object found at position 4 gets
    // the attribute index="4" or member="true", depending on the command; one that is not in the
    // queue gets index="-1" or member="false", so the caller receives an entry for it either way.
    auto put_found = [&](const char *name, const char *value, bool found, int32_t position) {
      char open[64];
      if (positions)
        snprintf(open, sizeof open, "<%s index=\"%d\">", name, static_cast<int>(found ? position : -1));
      else
        snprintf(open, sizeof open, "<%s member=\"%s\">", name, found ? "true" : "false");
      zr_lcx__put(answer, open);
      zr_lcx__put(answer, value);
      zr_lcx__put(answer, "</");
      zr_lcx__put(answer, name);
      zr_lcx__put(answer, ">");
    };
    // A negative server here means that the command held no ObjectID, so skipping the walk loses
    // nothing; the answer then has no ServerIndex either.
    if (server >= 0) {
      zr_lcx__put_int(answer, "ServerIndex", server);
      each_element(command, "ObjectID", [&](const upnp_xml_node *element) {
        if (!has_value(element)) return true;
        int32_t position = -1;
        const bool found =
            upnp_cp_queue_find_object(queue, server, element->value, 0, nullptr, &position) == UPNP_CLIENT_OK;
        put_found("ObjectID", element->value, found, position);
        return true;
      });
    }
    each_element(command, "Bookmark", [&](const upnp_xml_node *element) {
      int32_t owned = 0;
      const char *bookmark = zr_lcx_serialised_value(element, &owned);
      if (bookmark && *bookmark) {
        int32_t position = -1;
        const bool found =
            upnp_cp_queue_find_object_by_bookmark(queue, bookmark, 0, nullptr, &position) == UPNP_CLIENT_OK;
        put_found("Bookmark", bookmark, found, position);
      }
      // The text is freed only after put_found has copied it into the answer, and only when the
      // lookup made it for this call.
      if (owned) zr_lcx__free(const_cast<char *>(bookmark));
      return true;
    });
    upnp_cp_unlock_queue(queue);
    return zr_lcx__close_answer(answer, command);
  });
}

// The play position of a renderer's binding for BrowseQueue: its current
// object, else its pending one; -1 without either or without a binding.
int32_t play_position(upnp_cp_queue *queue, int32_t renderer) {
  // The queue must be locked by the caller, since the binding and the objects it points to belong
  // to the queue.
  upnp_cp_queue_renderer *binding = upnp_cp_queue_get_renderer(queue, renderer, 3);
  if (!binding) return -1;
  int32_t position = -1;
  if (binding->current_object &&
      upnp_cp_queue_get_index(queue, binding->current_object, 0, &position) == UPNP_CLIENT_OK)
    return position;
  // Reached also when there is a current object but its index lookup fails; the pending object
  // then stands in for it.
  if (binding->next_object && upnp_cp_queue_get_index(queue, binding->next_object, 0, &position) == UPNP_CLIENT_OK)
    return position;
  return -1;
}

// The part of a browse text from the first "<open" through the first
// closing tag after it; empty when there is no complete element.
void put_span(upnp_string *&answer, const char *text, const char *open, const char *close) {
  // Searches for plain text and does not parse, so the span ends at the first closing tag even if
  // elements of the same name are nested. From a text holding a wrapper around one item, just the
  // item with its own tags is copied.
  const char *start = text ? std::strstr(text, open) : nullptr;
  const char *end = start ? std::strstr(start, close) : nullptr;
  if (!end) return;
  end += std::strlen(close);
  // The append returns the string to use from now on, or null on failure. In the latter case the
  // old answer stays valid and merely lacks this element.
  upnp_string *grown = upnp_string_add(answer, start, static_cast<size_t>(end - start));
  if (grown) answer = grown;
}

// Whether an object of a browse answer is playable on the renderer.
bool object_supported(const char *browse, const upnp_cp_queue_object *object, int32_t renderer) {
  // The verdict in the browse answer wins, since it was made for this renderer and saves another
  // question. Without it the object is judged by server and ObjectID, then by its URL; an object
  // with none of these counts as not playable.
  const char *marker = browse ? std::strstr(browse, "<qh:supported>") : nullptr;
  if (marker) return std::strncmp(marker + std::strlen("<qh:supported>"), "true", 4) == 0;
  if (object->server_index >= 0 && object->object_id)
    return upnp_cp_renderer_can_play_object(renderer, object->server_index, object->object_id) == UPNP_CLIENT_OK;
  if (object->url) return upnp_cp_renderer_can_play_url(renderer, object->url) != 0;
  return false;
}

// What BrowseQueue reads when it fetches each object's metadata.
struct browse_options {
  // When false, nothing is fetched from a server and the fields below stay unused; the entries
  // then consist of what the queue itself holds.
  bool objects;
  int32_t thumb_width;
  int32_t thumb_height;
  // Becomes 1 only when MaxTNResolution carries fallback="false"; a missing attribute or another
  // text leaves it 0.
  int32_t no_fallback;
  const char *filter;
  const char *thumb_protocol;
};

// Writes one Object element of the BrowseQueue answer. The queue stays locked throughout, as the
// object's strings are read directly; with BrowseObjects set, this includes the time of the
// metadata request for the object.
void put_queue_object(upnp_string *&answer, upnp_cp_queue_object *object, int32_t position, int32_t renderer,
                      int32_t play_at, const browse_options &options) {
  upnp_string *browse = nullptr;
  if (options.objects && object->object_id && object->server_index >= 0) {
    // Asks for the metadata of this single object, starting at 0 with a count of 1. A failure does
    // not end the listing: the object is still written with the queue's own data, only without its
    // item or container element.
    if (upnp_control_browse_simple_xml(object->server_index, renderer, object->object_id, options.filter, 0, 1,
                                       options.thumb_width, options.thumb_height, options.no_fallback,
                                       options.thumb_protocol, "", "BrowseMetadata", 1, &browse) != 0) {
      upnp_string_free(browse);
      browse = nullptr;
    }
  }
  // Points into browse and is valid only until that string is freed at the end of the function.
  const char *text = browse && browse->data ? browse->data : nullptr;
  zr_lcx__put(answer, object->selected ? "<Object selected=\"true\">" : "<Object selected=\"false\">");
  if (object->server_index >= 0) zr_lcx__put_int(answer, "ServerIndex", object->server_index);
  if (object->object_id) zr_lcx__put_text(answer, "ObjectID", object->object_id);
  const bool supported = object_supported(text, object, renderer);
  zr_lcx__put_bool(answer, "qh:supported", supported);
  if (play_at >= 0) {
    // Being unplayable outweighs the position. With play_at 3, playable objects at 2, 3 and 4 are
    // "previous", "current" and "next", while an unplayable one is "skipped" wherever it stands.
    // Without a play position the element is left out.
    const char *where = !supported ? "skipped" : position < play_at ? "previous" : position == play_at ? "current"
                                                                                                       : "next";
    zr_lcx__put_text(answer, "PlayInfo", where);
  }
  if (text) {
    // put_span has no return value, so the answer's length tells whether an item was copied. If it
    // did not grow, the object is tried as a container.
    const size_t before = answer ? answer->length : 0;
    put_span(answer, text, "<item", "</item>");
    if ((answer ? answer->length : 0) == before) put_span(answer, text, "<container", "</container>");
  }
  if (object->private_data) zr_lcx__put_text(answer, "Private", static_cast<const char *>(object->private_data));
  if (object->bookmark) zr_lcx__put_text(answer, "Bookmark", object->bookmark);
  if (object->metadata) zr_lcx__put_text(answer, "MetaData", object->metadata);
  if (object->url) {
    // The URL is kept as read from its element; written back raw, a query
    // with "&" or "<" would break the answer.
    char *url = upnp_xml_escape_cond(object->url, false);
    // If the escaped copy cannot be made, an empty URL element is written rather than the raw
    // text, which keeps the answer well formed.
    zr_lcx__put_text(answer, "URL", url ? url : "");
    zr_lcx__free(url);
  }
  zr_lcx__put(answer, "</Object>");
  upnp_string_free(browse);
}

}  // namespace

// Applies one select attribute to an object and reports the change as an Index element. The caller
// holds the queue's lock. A missing attribute or a word other than "toggle", "true" and "false"
// changes nothing and writes nothing, and so does a null object, which lets callers pass on a
// lookup result unchecked.
void zr_lcx_queue_select_object(upnp_cp_queue *queue, upnp_cp_queue_object *object, int32_t position,
                                const char *select, upnp_string **answer) noexcept {
  if (!queue || !object || !select || !answer) return;
  int32_t now;
  if (std::strcmp(select, "toggle") == 0) {
    // The toggle's result is taken as the state before the call, so the new state is its opposite.
    // A toggle is reported each time, as it cannot leave the state as it was.
    now = upnp_cp_queue_toggle_selection(queue, object) ? 0 : 1;
  } else if (std::strcmp(select, "true") == 0 || std::strcmp(select, "false") == 0) {
    now = select[0] == 't' ? 1 : 0;
    // Preset to the wanted state, so that a setter that stores no previous value counts as no
    // change.
    int32_t previous = now;
    upnp_cp_queue_set_selection(queue, object, now, &previous);
    // Only real changes are reported: "true" on an object that is already selected adds no Index
    // element to the answer.
    if (previous == now) return;
  } else {
    return;
  }
  char line[64];
  snprintf(line, sizeof line, "<Index selected=\"%s\">%d</Index>", now ? "true" : "false", static_cast<int>(position));
  zr_lcx__put(*answer, line);
}

// ---- Queue lifecycle ----

upnp_string *zr_lcx_cmd_create_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  // A missing RendererIndex gives -1, and the queue is then created without a default renderer.
  const int32_t renderer = zr_lcx_device_index(command, "RendererIndex", -1, 1, -1);
  const char *id = zr_lcx_child_value(command, "QueueID");
  if (id) {
    // The lookup passes 0 so that an unknown identifier does not fall back to the session's
    // default queue, which would make a new name look like a duplicate. The queue found comes
    // locked and is released at once, since only its existence matters.
    upnp_cp_queue *existing = zr_lcx_get_queue_by_id(session, id, 0);
    if (existing) {
      upnp_cp_unlock_queue(existing);
      return finish(nullptr, command, UPNP_CLIENT_DUPLICATE);
    }
  }
  upnp_cp_queue *queue = upnp_cp_create_queue(zr_lcx_queue_object_callback);
  if (!queue) return finish(nullptr, command, UPNP_CLIENT_OUT_OF_MEMORY);
  int32_t code = UPNP_CLIENT_OK;
  // The binding and the identifier are set while the queue is still private to this call, so no
  // other thread can find it half built.
  if (renderer >= 0) code = upnp_cp_queue_create_default_renderer(queue, renderer, 0, 0, nullptr, nullptr);
  if (code == UPNP_CLIENT_OK) {
    queue->queue_id = id ? upnp_strdup_impl(id) : zr_lcx_gen_queue_id();
    if (!queue->queue_id) code = UPNP_CLIENT_OUT_OF_MEMORY;
  }
  const bool make_default = zr_lcx_true_flag(zr_lcx_attribute(command, "default"));
  // Once listed the queue is anyone's (a ReleaseQueue may free it), so its
  // identifier for the answer is copied first. The queue's lock is not
  // held while the registry's is taken: elsewhere the registry's lock
  // comes first.
  char *listed_id = code == UPNP_CLIENT_OK ? upnp_strdup_impl(queue->queue_id) : nullptr;
  if (code == UPNP_CLIENT_OK && !listed_id) code = UPNP_CLIENT_OUT_OF_MEMORY;
  // Without the registry the session is going away (or the library stops).
  if (code == UPNP_CLIENT_OK && !zr_lcx_add_queue(session, queue, make_default ? 1 : 0))
    code = UPNP_CLIENT_GOING_DOWN;
  // On these paths the queue was not listed, so it still belongs to this function and must be
  // released here. The copied identifier may be null at this point.
  if (code != UPNP_CLIENT_OK) {
    zr_lcx__free(listed_id);
    upnp_cp_release_queue(queue);
    return finish(nullptr, command, code);
  }
  // The answer's start tag is left open here; the next line adds the default attribute and closes
  // it. Nothing may be written in between.
  upnp_string *answer = zr_lcx_xml_answer_open(command, nullptr, 256, 0);
  zr_lcx__put(answer, make_default ? " default=\"true\">" : " default=\"false\">");
  zr_lcx__put_success(answer, -1);
  zr_lcx__put_text(answer, "QueueID", listed_id);
  zr_lcx__free(listed_id);
  if (renderer >= 0) zr_lcx__put_int(answer, "RendererIndex", renderer);
  return zr_lcx__close_answer(answer, command);
}

// Accepts no fallback to the default queue: without a QueueID the command fails, so a forgotten
// parameter cannot remove the queue in use.
upnp_string *zr_lcx_cmd_release_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx__open_answer(command);
  const char *id = zr_lcx_child_value(command, "QueueID");
  if (!id) return fail(answer, command, ZR_LCX_TEXT_QUEUE_ID_MISSING, UPNP_CLIENT_INVALID_PARAMETER);
  if (!zr_lcx_remove_queue(session, id))
    return fail(answer, command, ZR_LCX_TEXT_QUEUE_ID_INVALID, UPNP_CLIENT_INVALID_PARAMETER);
  zr_lcx__put_success(answer, -1);
  // The identifier comes from the command and not from the queue, which may be gone once it has
  // been removed.
  zr_lcx__put_text(answer, "QueueID", id);
  return zr_lcx__close_answer(answer, command);
}

upnp_string *zr_lcx_cmd_get_queues(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx__open_answer(command);
  // The element is kept beside its value because its defaultonly attribute counts even when the
  // element has no text.
  const upnp_xml_node *element = zr_lcx_find_child(command, "RendererIndex");
  const char *value = has_value(element) ? element->value : nullptr;
  int32_t renderer = -1;
  // The 255 marks that no rule has set the flag yet. A renderer number sets it to 1, "none" sets
  // it to 0, and a defaultonly attribute replaces either. So RendererIndex 2 alone lists with the
  // flag 1, and with defaultonly="false" it lists with 0.
  int32_t flag = 255;
  if (value && zr_lcx_digit_led(value)) {
    renderer = zr_lcx_as_integer(value);
    flag = 1;
  } else if (value && std::strcmp(value, "none") == 0) {
    renderer = -2;
    flag = 0;
  } else if (value) {
    return finish(answer, command, UPNP_CLIENT_INVALID_INDEX);
  }
  const char *default_only = element ? upnp_xml_find_attribute_value(element, "defaultonly") : nullptr;
  if (default_only) flag = std::strcmp(default_only, "true") == 0 ? 1 : 0;
  zr_lcx__put_success(answer, -1);
  if (renderer >= 0) zr_lcx__put_int(answer, "RendererIndex", renderer);
  // Anything but 1 becomes 0 here, so the untouched 255 acts like an explicit "false".
  zr_lcx_iterate_queues(session, put_queue_entry, renderer, flag == 1 ? 1 : 0, &answer);
  return zr_lcx__close_answer(answer, command);
}

upnp_string *zr_lcx_cmd_set_default_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx__open_answer(command);
  const char *id = zr_lcx_child_value(command, "QueueID");
  if (!id) return fail(answer, command, ZR_LCX_TEXT_QUEUE_ID_MISSING, UPNP_CLIENT_INVALID_PARAMETER);
  // Read before the change, since afterwards the session knows just the new default. The string is
  // a copy that this function frees.
  char *old = zr_lcx_get_default_queue_id(session);
  const bool none = std::strcmp(id, "none") == 0;
  // The session takes the named queue as its default only when it knows it.
  upnp_cp_queue *queue = none ? nullptr : zr_lcx_get_queue_by_id(session, id, 0);
  // The lookup only proves that the queue exists. Its lock is dropped before the session is
  // changed, so that no queue lock is held while other locks are taken.
  if (queue) upnp_cp_unlock_queue(queue);
  if (none || queue) zr_lcx_set_default_queue_id(session, none ? nullptr : id);
  zr_lcx__put_success(answer, -1);
  zr_lcx__put_text(answer, "QueueID", id);
  zr_lcx__put_text(answer, "OldQueueID", old ? old : "none");
  zr_lcx__free(old);
  return zr_lcx__close_answer(answer, command);
}

upnp_string *zr_lcx_cmd_set_default_queue_renderer(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx__open_answer(command);
  const char *value = zr_lcx_child_value(command, "RendererIndex");
  // The word "none" becomes -1, which stands for no renderer and skips the index check below. A
  // missing element also gives -1 but is told apart there by its null value and refused.
  const int32_t renderer = !value ? -1 : std::strcmp(value, "none") == 0 ? -1 : zr_lcx_as_integer(value);
  if (!value || (renderer >= 0 && !upnp_cp_isValidIndex(renderer, 1) && !zr_is_ldmr(renderer)))
    return fail(answer, command, ZR_LCX_TEXT_RENDERER_INVALID, UPNP_CLIENT_INVALID_INDEX);
  upnp_cp_queue *queue = named_queue(command, session);
  if (!queue) return finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER);
  upnp_cp_queue_renderer *created = nullptr;
  upnp_cp_queue_renderer *previous = nullptr;
  const int32_t code = upnp_cp_queue_create_default_renderer(queue, renderer, 0, 0, &created, &previous);
  // Taken now because the previous binding may be released a few lines below.
  int32_t old = previous ? previous->device_index : -1;
  // When the change failed and no previous binding was handed out, the queue's present default is
  // reported as the old one.
  if (code != UPNP_CLIENT_OK && !previous) old = queue->default_renderer ? queue->default_renderer->device_index : -1;
  // A binding that stays the default keeps its play settings.
  if (previous && previous != created) upnp_cp_queue_release_renderer(previous, queue->callback);
  zr_lcx__put_text(answer, "QueueID", queue->queue_id);
  upnp_cp_unlock_queue(queue);
  // Tells the renderer in force after the command. Moving the default from 2 to 5 answers 5 with
  // the old index 2; if the move fails, both elements say 2.
  zr_lcx__put_index(answer, "RendererIndex", code == UPNP_CLIENT_OK ? renderer : old);
  zr_lcx__put_index(answer, "OldRendererIndex", old);
  return finish(answer, command, code);
}

// ---- Filling a queue ----

upnp_string *zr_lcx_cmd_add_to_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  // Objects named by ObjectID need their server.
  const bool by_id = zr_lcx_find_child(command, "ObjectID") != nullptr;
  return with_server_queue(command, session, by_id, [&](upnp_string *answer, int32_t server, upnp_cp_queue *queue) {
    const char *object_id = zr_lcx_child_value(command, "ObjectID");
    // Without an Index the position is -1 and the engine picks the place; the place really used
    // comes back in added_at and is what the answer reports.
    const int32_t position = zr_lcx_device_index(command, "Index", -1, 0, -1);
    const int32_t selected = zr_lcx_true_flag(zr_lcx_child_value(command, "Selected"));
    const char *url = zr_lcx_child_value(command, "URL");
    // The three serialised parameters are separate copies. Metadata and bookmark are freed here
    // whatever the outcome, whereas the private data changes hands when the add succeeds.
    char *metadata = serialised_copy(command, "MetaData");
    char *bookmark = serialised_copy(command, "Bookmark");
    char *private_data = serialised_copy(command, "Private");
    int32_t added_at = -1;
    const int32_t code = upnp_cp_queue_add_object(queue, object_id, bookmark, metadata, url, server, position, selected,
                                                  private_data, 0, nullptr, &added_at);
    // The queue owns the private data once the object is in it.
    if (code != UPNP_CLIENT_OK) zr_lcx__free(private_data);
    zr_lcx__free(metadata);
    zr_lcx__free(bookmark);
    if (code != UPNP_CLIENT_OK) {
      upnp_cp_unlock_queue(queue);
      return finish(answer, command, code);
    }
    zr_lcx__put_success(answer, -1);
    zr_lcx__put_text(answer, "QueueID", queue->queue_id);
    // The queue's identifier was the last thing needed from the queue. What follows uses the
    // command's text and local numbers, so the lock need not be held for it.
    upnp_cp_unlock_queue(queue);
    zr_lcx__put_int(answer, "ServerIndex", server);
    zr_lcx__put_text(answer, "ObjectID", object_id);
    zr_lcx__put_int(answer, "Index", added_at);
    return zr_lcx__close_answer(answer, command);
  });
}

upnp_string *zr_lcx_cmd_add_children_to_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server_queue(command, session, true, [&](upnp_string *answer, int32_t server, upnp_cp_queue *queue) {
    const char *container = zr_lcx_child_value(command, "ContainerID");
    const int32_t renderer = zr_lcx_device_index(command, "RendererIndex", -1, 0, -1);
    const int32_t selected = zr_lcx_true_flag(zr_lcx_child_value(command, "Selected"));
    int32_t added = 0;
    int32_t first = -1;
    // The engine reports the number added and the first position apart from its code, and both go
    // into the answer even on failure, so that the caller can learn of a partly copied container.
    const int32_t code =
        upnp_cp_queue_add_children(queue, container, server, selected, renderer, 0, &added, &first);
    zr_lcx__put_text(answer, "QueueID", queue->queue_id);
    upnp_cp_unlock_queue(queue);
    zr_lcx__put_int(answer, "ServerIndex", server);
    zr_lcx__put_text(answer, "ContainerID", container);
    zr_lcx__put_index(answer, "RendererIndex", renderer);
    // A negative position means that no place was reported, and the element is then left out
    // instead of showing -1.
    if (first >= 0) zr_lcx__put_int(answer, "TargetIndex", first);
    zr_lcx__put_int(answer, "NumCopied", added);
    return finish(answer, command, code);
  });
}

upnp_string *zr_lcx_cmd_copy_queue_objects(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx__open_answer(command);
  const char *source_id = zr_lcx_child_value(command, "SrcQueueID");
  const char *target_id = zr_lcx_child_value(command, "DestQueueID");
  // Both lookups under one hold of the session and the registry, so that the
  // second queue is taken in the registry's lock order although the first
  // is already held.
  upnp_cp_queue *source = nullptr;
  upnp_cp_queue *target = nullptr;
  // If the session or the registry cannot be locked, both pointers stay null and the command ends
  // as an invalid parameter. Both locks are given back before the copy, which needs only the two
  // queue locks.
  if (zr_lcx_lock_session(session)) {
    if (zr_lcx_lock_queues()) {
      // Neither name falls back to the default queue: copying from or into a queue that the caller
      // did not name would be a surprise.
      source = source_id ? zr_lcx_get_queue_by_id(session, source_id, 0) : nullptr;
      target = target_id ? zr_lcx_get_queue_by_id(session, target_id, 0) : nullptr;
      zr_lcx_unlock_queues();
    }
    zr_lcx_unlock_session(session);
  }
  // One queue may have been found and locked while the other was not, so each is released
  // separately.
  if (!source || !target) {
    if (source) upnp_cp_unlock_queue(source);
    if (target) upnp_cp_unlock_queue(target);
    return finish(answer, command, UPNP_CLIENT_INVALID_PARAMETER);
  }
  const int32_t selected_only = zr_lcx_true_flag(zr_lcx_child_value(command, "SelectedOnly"));
  const int32_t keep_selection = zr_lcx_true_flag(zr_lcx_child_value(command, "KeepSelection"));
  zr_lcx__put_text(answer, "SrcQueueID", source->queue_id);
  zr_lcx__put_text(answer, "DestQueueID", target->queue_id);
  int32_t copied = 0;
  int32_t first = -1;
  const int32_t code =
      upnp_cp_copy_queue_objects(source, target, selected_only, keep_selection, 0, &copied, &first);
  if (first >= 0) zr_lcx__put_int(answer, "TargetIndex", first);
  zr_lcx__put_int(answer, "NumCopied", copied);
  // The locks are given back in the reverse order of taking. Both are held up to here because the
  // copy reads one queue and changes the other.
  upnp_cp_unlock_queue(target);
  upnp_cp_unlock_queue(source);
  return finish(answer, command, code);
}

// ---- Removing and moving ----

upnp_string *zr_lcx_cmd_clear_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx__open_answer(command);
  upnp_cp_queue *queue = named_queue(command, session);
  if (!queue) return fail(answer, command, ZR_LCX_TEXT_NO_SUCH_QUEUE, UPNP_CLIENT_INVALID_PARAMETER);
  // Empties the queue but keeps it in the session, so its identifier can still be answered and
  // used by later commands.
  upnp_cp_queue_clear(queue, 1);
  zr_lcx__put_text(answer, "QueueID", queue->queue_id);
  upnp_cp_unlock_queue(queue);
  return finish(answer, command, UPNP_CLIENT_OK);
}

upnp_string *zr_lcx_cmd_remove_from_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_queue(command, session, [&](upnp_string *answer, upnp_cp_queue *queue) {
    zr_lcx__put_success(answer, -1);
    zr_lcx__put_text(answer, "QueueID", queue->queue_id);
    // Objects are first collected and removed only at the end, so that the positions in the
    // command mean the queue as it was. With A, B, C, D and the indexes 1 and 2, B and C go;
    // removing at once would shift the rest and take B and D.
    std::vector<upnp_cp_queue_object *> doomed;
    auto add = [&doomed](upnp_cp_queue_object *object) {
      // An object can be named twice, by two equal indexes or by Index and ObjectID together.
      // Keeping it once prevents a second removal through a pointer that the first one has made
      // stale.
      for (upnp_cp_queue_object *known : doomed)
        if (known == object) return;
      doomed.push_back(object);
    };
    each_element(command, "Index", [&](const upnp_xml_node *element) {
      if (!zr_lcx_digit_led(element->value)) return true;
      const int32_t position = zr_lcx_as_integer(element->value);
      upnp_cp_queue_object *object = nullptr;
      // A position past the end names no object here (the engine would take
      // the last one).
      if (position < static_cast<int32_t>(queue->object_count) &&
          upnp_cp_queue_get_object_at_index(queue, position, 0, &object, nullptr) == UPNP_CLIENT_OK && object) {
        zr_lcx__put_int(answer, "Index", position);
        add(object);
      }
      return true;
    });
    // A missing server is no failure here: objects named by Index are still removed, and the
    // ObjectID elements are passed over.
    const int32_t server = server_of(command, session);
    if (server >= 0 && zr_lcx_find_child(command, "ObjectID")) {
      zr_lcx__put_int(answer, "ServerIndex", server);
      each_element(command, "ObjectID", [&](const upnp_xml_node *element) {
        if (!has_value(element)) return true;
        // Takes the objects of this server only; those of other servers stay. Returning false ends
        // the walk, so ObjectID elements after "all" are not read.
        if (std::strcmp(element->value, "all") == 0) {
          for (upnp_cp_queue_object *o = queue->first_object; o; o = o->next)
            if (o->server_index == server) add(o);
          zr_lcx__put(answer, "<ObjectID>all</ObjectID>");
          return false;
        }
        upnp_cp_queue_object *object = nullptr;
        if (upnp_cp_queue_find_object(queue, server, element->value, 0, &object, nullptr) == UPNP_CLIENT_OK && object) {
          zr_lcx__put_text(answer, "ObjectID", element->value);
          add(object);
        }
        return true;
      });
    }
    // The lock has been held since the collecting began, which keeps the gathered pointers valid
    // up to this loop.
    for (upnp_cp_queue_object *object : doomed) upnp_cp_queue_remove_object(queue, object, 0);
    upnp_cp_unlock_queue(queue);
    return zr_lcx__close_answer(answer, command);
  });
}

upnp_string *zr_lcx_cmd_move_in_queue_by_index(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_queue(command, session, [&](upnp_string *answer, upnp_cp_queue *queue) {
    const int32_t start = zr_lcx_as_integer(zr_lcx_child_value(command, "StartIndex"));
    const int32_t target = zr_lcx_as_integer(zr_lcx_child_value(command, "TargetIndex"));
    const int32_t count = zr_lcx_as_integer(zr_lcx_child_value(command, "RequestCount"));
    int32_t moved = 0;
    // Preset to the requested target, so that the answer shows it if the engine stores no other
    // value.
    int32_t new_target = target;
    const int32_t code = upnp_cp_queue_move_objects(queue, start, target, count, 0, &moved, &new_target);
    put_result(answer, code);
    zr_lcx__put_text(answer, "QueueID", queue->queue_id);
    upnp_cp_unlock_queue(queue);
    char line[64];
    // Despite its name, the element carries the number of objects moved: a request for 10 of which
    // 3 were moved answers 3.
    snprintf(line, sizeof line, "<RequestCount>%u</RequestCount>", static_cast<unsigned>(moved));
    zr_lcx__put(answer, line);
    zr_lcx__put_int(answer, "TargetIndex", new_target);
    return zr_lcx__close_answer(answer, command);
  });
}

// ---- Selection ----

upnp_string *zr_lcx_cmd_change_queue_object_selection(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_queue(command, session, [&](upnp_string *answer, upnp_cp_queue *queue) {
    zr_lcx__put_success(answer, -1);
    zr_lcx__put_text(answer, "QueueID", queue->queue_id);
    // Each element has its own select attribute, so one command can select some objects and
    // deselect others. Changes take effect in document order; a position toggled twice ends up as
    // it began and is reported twice.
    each_element(command, "Index", [&](const upnp_xml_node *element) {
      if (!zr_lcx_digit_led(element->value)) return true;
      const int32_t position = zr_lcx_as_integer(element->value);
      upnp_cp_queue_object *object = nullptr;
      // The bound is checked here as in the removal, so that a position past the end does not fall
      // on the last object.
      if (position < static_cast<int32_t>(queue->object_count) &&
          upnp_cp_queue_get_object_at_index(queue, position, 0, &object, nullptr) == UPNP_CLIENT_OK)
        zr_lcx_queue_select_object(queue, object, position, upnp_xml_find_attribute_value(element, "select"), &answer);
      return true;
    });
    const int32_t server = server_of(command, session);
    if (server >= 0) {
      each_element(command, "ObjectID", [&](const upnp_xml_node *element) {
        if (!has_value(element)) return true;
        const char *select = upnp_xml_find_attribute_value(element, "select");
        if (std::strcmp(element->value, "all") == 0) {
          // The position is counted along for objects of other servers too, so the reported Index
          // is the place in the whole queue and not among the matching objects.
          int32_t position = 0;
          for (upnp_cp_queue_object *o = queue->first_object; o && position < static_cast<int32_t>(queue->object_count);
               o = o->next, ++position)
            if (o->server_index == server) zr_lcx_queue_select_object(queue, o, position, select, &answer);
          return false;
        }
        upnp_cp_queue_object *object = nullptr;
        int32_t position = -1;
        if (upnp_cp_queue_find_object(queue, server, element->value, 0, &object, &position) == UPNP_CLIENT_OK)
          zr_lcx_queue_select_object(queue, object, position, select, &answer);
        return true;
      });
    }
    upnp_cp_unlock_queue(queue);
    return zr_lcx__close_answer(answer, command);
  });
}

// ---- Reading a queue ----

upnp_string *zr_lcx_cmd_queue_contains_object(const upnp_xml_node *command, zr_lcx_session *session) {
  return membership(command, session, false);
}

upnp_string *zr_lcx_cmd_index_of_queue_object(const upnp_xml_node *command, zr_lcx_session *session) {
  return membership(command, session, true);
}

upnp_string *zr_lcx_cmd_browse_queue(const upnp_xml_node *command, zr_lcx_session *session) {
  upnp_string *answer = zr_lcx__open_answer(command);
  const bool selected_only = zr_lcx_true_flag(zr_lcx_child_value(command, "SelectedOnly")) != 0;
  browse_options options = {};
  options.objects = zr_lcx_true_flag(zr_lcx_child_value(command, "BrowseObjects")) != 0;
  const int32_t start = zr_lcx_as_integer(zr_lcx_wide_value(command, "StartIndex"));
  const int32_t count = zr_lcx_as_integer(zr_lcx_wide_value(command, "RequestCount"));
  // Refused before the queue is looked up, so no lock has to be given back.
  if (start < 0) return fail(answer, command, ZR_LCX_TEXT_START_INVALID, UPNP_CLIENT_INVALID_INDEX);
  // These values are read only when metadata will be fetched. Otherwise they stay zero and null,
  // and put_queue_object does not look at them.
  if (options.objects) {
    const upnp_xml_node *resolution = zr_lcx_find_wide(command, "MaxTNResolution");
    if (resolution && resolution->value)
      upnp_cp_scan_resolution(resolution->value, &options.thumb_width, &options.thumb_height);
    const char *fallback = resolution ? upnp_xml_find_attribute_value(resolution, "fallback") : nullptr;
    options.no_fallback = fallback && std::strcmp(fallback, "false") == 0 ? 1 : 0;
    options.filter = zr_lcx_wide_value(command, "Filter");
    options.thumb_protocol = zr_lcx_wide_value(command, "TNProtocolInfo");
  }
  upnp_cp_queue *queue = named_queue(command, session);
  if (!queue) {
    zr_lcx__put_text(answer, "QueueID", zr_lcx_child_value(command, "QueueID"));
    return fail(answer, command, ZR_LCX_TEXT_NO_SUCH_QUEUE, UPNP_CLIENT_INVALID_PARAMETER);
  }
  // The default renderer is read from the queue, so this has to follow the lookup that locks it. A
  // RendererIndex in the command takes precedence.
  const int32_t renderer = zr_lcx_device_index(
      command, "RendererIndex", queue->default_renderer ? queue->default_renderer->device_index : -1, 0, -1);
  zr_lcx__put_success(answer, -1);
  zr_lcx__put_text(answer, "QueueID", queue->queue_id);
  zr_lcx__put_index(answer, "RendererIndex", renderer);
  const int32_t total = static_cast<int32_t>(queue->object_count);
  int32_t last = start;
  int32_t returned = 0;
  upnp_cp_queue_object *object = nullptr;
  // A start at or past the end, or a count of 0, is not an error: the answer then has no objects
  // and a LastIndex equal to StartIndex.
  if (count > 0 && start < total &&
      upnp_cp_queue_get_object_at_index(queue, start, 0, &object, nullptr) == UPNP_CLIENT_OK && object) {
    // Found once for the whole page, as it does not depend on the object being written.
    const int32_t play_at = play_position(queue, renderer);
    int32_t position = start;
    // Moves on from the start to the first selected object, which may be the starting one itself,
    // and sets position to its place in the full queue.
    if (selected_only) object = upnp_cp_queue_next_selected(object, start, &position);
    while (object && returned < count && position < total) {
      put_queue_object(answer, object, position, renderer, play_at, options);
      ++returned;
      last = position;
      if (selected_only) {
        object = object->next ? upnp_cp_queue_next_selected(object->next, position + 1, &position) : nullptr;
        // With no selected object left, the position is set to the queue's length, which becomes
        // the LastIndex that tells the caller it has reached the end.
        if (!object) position = total;
      } else {
        object = object->next;
        ++position;
      }
    }
    // With SelectedOnly the next selected object tells where to go on.
    if (selected_only && returned > 0) last = object ? position : total;
  }
  zr_lcx__put_int(answer, "StartIndex", start);
  zr_lcx__put_int(answer, "LastIndex", last);
  zr_lcx__put_int(answer, "NumberReturned", returned);
  // Counts the whole queue even with SelectedOnly; the number of selected objects follows in its
  // own element.
  zr_lcx__put_int(answer, "TotalMatches", total);
  zr_lcx__put_int(answer, "TotalSelected", static_cast<int32_t>(queue->selected_count));
  upnp_cp_unlock_queue(queue);
  return zr_lcx__close_answer(answer, command);
}

// ---- Playlists on a server ----

upnp_string *zr_lcx_cmd_add_queue_to_playlist(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_server_queue(command, session, true, [&](upnp_string *answer, int32_t server, upnp_cp_queue *queue) {
    const char *playlist = zr_lcx_child_value(command, "PlaylistID");
    const int32_t selected_only = zr_lcx_true_flag(zr_lcx_child_value(command, "SelectedOnly"));
    int32_t number = 0;
    // The number of copied entries is answered together with the code, also when the append fails
    // part of the way.
    const int32_t code = upnp_cp_append_queue_to_playlist(queue, server, playlist, selected_only, 0, &number);
    zr_lcx__put_text(answer, "QueueID", queue->queue_id);
    upnp_cp_unlock_queue(queue);
    zr_lcx__put_int(answer, "ServerIndex", server);
    zr_lcx__put_text(answer, "PlaylistID", playlist);
    zr_lcx__put_int(answer, "NumCopied", number);
    return finish(answer, command, code);
  });
}

upnp_string *zr_lcx_cmd_remove_queue_from_playlist(const upnp_xml_node *command, zr_lcx_session *session) {
  return with_queue(command, session, [&](upnp_string *answer, upnp_cp_queue *queue) {
    const int32_t selected_only = zr_lcx_true_flag(zr_lcx_child_value(command, "SelectedOnly"));
    int32_t number = 0;
    // Takes no server from the command, unlike the append, and works from the queue alone. The
    // outcome is written first as a Result element, so the answer is closed directly and not
    // through finish, which would add a second result.
    const int32_t code = upnp_cp_remove_queue_from_playlist(queue, selected_only, 0, &number);
    put_result(answer, code);
    zr_lcx__put_text(answer, "QueueID", queue->queue_id);
    upnp_cp_unlock_queue(queue);
    zr_lcx__put_int(answer, "NumRemoved", number);
    return zr_lcx__close_answer(answer, command);
  });
}
