/*
 * Turns a device's description URL into a filled-in record for a media server, renderer or remote
 * UI server, and answers later questions from those records. A description thread waits briefly,
 * copies the slot's location and UDN under the lock, fetches and parses without it, then locks
 * again and stores the result only if the slot still holds the same claim. URLs from the
 * description are kept only if they pass a check against the device's own host. The second half
 * reads service descriptions for volume limits and seek modes, and matches incoming events to a
 * subscribed service by SID, sender host and sequence number. The records are shared state, so
 * they are looked up again after the lock has been given up, and network calls of the description
 * thread stay outside it.
 */
#include "upnp_cp_description.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "http_client.h"
#include "upnp_control.h"
#include "upnp_cp_device.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_result.h"
#include "upnp_server.h"
#include "upnp_string.h"
#include "upnp_thread.h"
#include "upnp_util.h"
#include "upnp_xml.h"

namespace {

// The texts of one table's description thread.
struct describe_texts {
  // Texts with %s or %d are used directly as log formats, so the number and order of placeholders
  // must match the arguments at the logging calls.
  const char *thread;
  const char *function;
  const char *no_device;     // with the UDN and the tree
  const char *bad_udn;       // "%s ... expected %s, got %s" or the remote-UI form with the UDN only
  const char *added;         // with local/remote, name, UDN, index
  const char *pattern;       // deviceType the services belong to
};

// Indexed directly by device type, so the rows must stay in the order of the type constants:
// server, renderer, remote UI server.
const describe_texts k_describe[3] = {
    {"CP_GET_SERVER_DESCRIPTION", "upnp_control_get_server_description",
     "upnp_control_get_server_description Server %s has no device node\n%s",
     "upnp_control_get_server_description No/empty or different UDN in device description of server, expected %s, "
     "got %s",
     "Added %s server %s (%s) at %d", "MediaServer"},
    {"CP_GET_RENDERER_DESCRIPTION", "upnp_control_get_renderer_description",
     "upnp_control_get_renderer_description Renderer %s has no device node\n%s",
     "upnp_control_get_renderer_description No/empty or different UDN in device description of renderer, "
     "expected %s, got %s",
     "Added %s renderer %s (%s) at %d", "MediaRenderer"},
    {"CP_GET_RUIS_DESCRIPTION", "upnp_control_get_ruis_description",
     "upnp_control_get_ruis_description RemoteUIServer %s has no device node\n%s",
     "upnp_control_get_ruis_description No/empty UDN in device description of remote ui server %s",
     "Added %s RemoteUIServer %s (%s) at %d", "RemoteUIServer"},
};

// Pre-order over node, its subtree, then its following siblings with
// theirs; the first node match accepts. Bounded by the tree, which the
// parser bounds.
template <typename Match>
upnp_xml_node *walk(const upnp_xml_node *start, Match match) {
  // An explicit stack keeps a deeply nested description from using up the thread's call stack. The
  // sibling is pushed before the child, so the child is popped first: for A with child B and
  // sibling C the visit order is A, B, C. The siblings after start are visited too, not only its
  // subtree.
  std::vector<const upnp_xml_node *> stack;
  if (start) stack.push_back(start);
  while (!stack.empty()) {
    const upnp_xml_node *node = stack.back();
    stack.pop_back();
    if (match(node)) return const_cast<upnp_xml_node *>(node);
    if (node->next) stack.push_back(node->next);
    if (node->child) stack.push_back(node->child);
  }
  return nullptr;
}

// A node without a name matches nothing, which spares the callers a null test.
bool named(const upnp_xml_node *node, const char *name) { return node->name && strcmp(node->name, name) == 0; }

// A direct child called name, or null.
const upnp_xml_node *child_named(const upnp_xml_node *node, const char *name) {
  // Looks one level down only. A null node gives an empty loop and so null.
  for (const upnp_xml_node *c = node ? node->child : nullptr; c; c = c->next)
    if (named(c, name)) return c;
  return nullptr;
}

// The value of the first element called name below node (pre-order over
// its children), or null.
const char *value_below(const upnp_xml_node *node, const char *name) {
  // Unlike child_named this searches deeper than the direct children. A null node gives null, so
  // the result of a failed lookup can be passed straight in.
  return node ? upnp_xml_find_tag_value(node->child, name) : nullptr;
}

// Fetches url with the HTTP client (its body limit and time-out apply);
// null on failure. Free with upnp_string_free.
upnp_string *fetch(const char *url, int32_t attempts) {
  // Tries again at once, without a pause. A reply that has no data counts as a failed attempt and
  // is freed before the next one; with attempts at 0 nothing is requested and the result is null.
  for (int32_t i = 0; i < attempts; ++i) {
    upnp_string *body = HTTP_get(url);
    if (body && body->data) return body;
    upnp_string_free(body);
  }
  return nullptr;
}

// Resolves url against base; a URL that is absolute already goes through the same helper. Failure
// is reported as an empty string, which callers must test before fetching.
std::string absolute(const std::string &base, const char *url) {
  char buffer[UPNP_CP_URL_SIZE];
  if (upnp_cp_make_absolute_url_with_base(base.c_str(), url, buffer, sizeof buffer) != UPNP_CLIENT_OK) return "";
  return buffer;
}

// What a description thread found, worked out without the lock. Pointers
// point into tree, which the plan owns until the record takes it.
struct describe_plan {
  // Kept as a copy because own_url compares every service URL with it while the record itself may
  // change outside the lock.
  std::string location;  // where the description came from: the device's own host
  // There is no destructor that frees this. upnp_cp_describe_slot releases it on the paths where
  // store_plan has not handed it to the record.
  upnp_xml_node *tree = nullptr;
  const upnp_xml_node *device = nullptr;
  const char *friendly_name = nullptr;
  std::string base_url;
  // A bit is set only once the matching service has a controlURL that own_url let through, so
  // these bits tell whether the device is usable, not merely which services it names.
  int32_t bits = 0;
  const char *cm_control = nullptr;
  // The slots are shared between types: 0 is CDS for a server and RCS for a renderer, 1 is AVT and
  // 2 is RUIS. event and scpd use the same numbering for 0 and 1.
  const char *control[3] = {nullptr, nullptr, nullptr};  // CDS or RCS, AVT, RUIS
  const char *event[2] = {nullptr, nullptr};
  const char *scpd[2] = {nullptr, nullptr};
  // 0 means no usable maximum was found; store_plan then leaves the record's value alone.
  int32_t max_volume = 0;
  bool playlist_checked = false;
  int32_t playlist = 0;
  bool photo_frame = false;
  bool ok = false;  // a description with the device was found
};

// A URL of the description as the record may keep it: null when it names
// any host but the device's own (logged), so that the control point never
// calls it.
const char *own_url(const describe_plan *plan, const char *url, const char *what) {
  // A missing URL returns as null without a log line, so only URLs that are present and rejected
  // are reported.
  if (!url || upnp_cp_device_url_allowed(plan->location.c_str(), plan->base_url.c_str(), url)) return url;
  UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "Device at %s names %s %s, which is not on its host: ignored",
           plan->location.c_str(), what, url);
  return nullptr;
}

// Collects the URLs of the services of the table, stopping once every
// required bit is there. A URL that does not name the device's own host
// counts as missing.
void collect_services(int32_t type, const upnp_xml_node *device_type, describe_plan *plan) {
  const int32_t required = type == UPNP_CP_SERVER     ? UPNP_CP_REQUIRED_SERVER
                           : type == UPNP_CP_RENDERER ? UPNP_CP_REQUIRED_RENDERER
                                                      : UPNP_CP_REQUIRED_RUIS;
  // The match is the deviceType element itself, not the device around it. Because the search also
  // covers the siblings after device_type, a MediaServer embedded in a device of another type is
  // found as well.
  const upnp_xml_node *match = device_type ? upnp_control_find_device(device_type, k_describe[type].pattern) : nullptr;
  if (!match) return;
  // Goes on from the matched deviceType through the service elements that follow it. Once the
  // required bits are present the loop ends, so later services cannot replace URLs already
  // collected.
  for (const upnp_xml_node *service = upnp_xml_find_next_tag(match, "service");
       service && (plan->bits & required) != required; service = upnp_xml_find_next_tag(service, "service")) {
    const char *service_type = value_below(service, "serviceType");
    if (!service_type) continue;
    // Checked before the service type is looked at, so a foreign controlURL is logged even for a
    // service this table does not use.
    const char *control = own_url(plan, value_below(service, "controlURL"), "controlURL");
    auto url_below = [&](const char *name) { return own_url(plan, value_below(service, name), name); };
    // True for a service whose bit is still open and whose type contains word. The substring test
    // accepts any version suffix, such as ContentDirectory:1 or ContentDirectory:2. As the bit
    // stays open when the control URL was refused, a later service of the same type gets another
    // chance and overwrites the URLs stored by the first.
    auto take = [&](int32_t bit, const char *word) {
      return !(plan->bits & bit) && strstr(service_type, word) != nullptr;
    };
    if (type == UPNP_CP_SERVER) {
      if (take(UPNP_CP_SERVICE_CDS, "ContentDirectory")) {
        plan->control[0] = control;
        plan->event[0] = url_below("eventSubURL");
        if (control) plan->bits |= UPNP_CP_SERVICE_CDS;
      } else if (take(UPNP_CP_SERVICE_CM, "ConnectionManager")) {
        plan->cm_control = control;
        if (control) plan->bits |= UPNP_CP_SERVICE_CM;
      }
    } else if (type == UPNP_CP_RENDERER) {
      if (take(UPNP_CP_SERVICE_CM, "ConnectionManager")) {
        plan->cm_control = control;
        if (control) plan->bits |= UPNP_CP_SERVICE_CM;
      } else if (take(UPNP_CP_SERVICE_RCS, "RenderingControl")) {
        plan->control[0] = control;
        plan->event[0] = url_below("eventSubURL");
        plan->scpd[0] = url_below("SCPDURL");
        if (control) plan->bits |= UPNP_CP_SERVICE_RCS;
      } else if (take(UPNP_CP_SERVICE_AVT, "AVTransport")) {
        plan->control[1] = control;
        plan->event[1] = url_below("eventSubURL");
        plan->scpd[1] = url_below("SCPDURL");
        if (control) plan->bits |= UPNP_CP_SERVICE_AVT;
      }
    } else if (take(UPNP_CP_SERVICE_RUIS, "RemoteUIServer")) {
      plan->control[2] = control;
      if (control) plan->bits |= UPNP_CP_SERVICE_RUIS;
    }
  }
}

// The playlist check of a server: the ContentDirectory description offers
// the four actions a playlist needs.
void check_playlist(describe_plan *plan) {
  // Set before anything can fail, so that store_plan also writes a 0 over an earlier result when
  // the service description cannot be fetched.
  plan->playlist_checked = true;
  plan->playlist = 0;
  const upnp_xml_node *list = upnp_xml_find_tag(plan->tree, "serviceList");
  const upnp_xml_node *service = nullptr;
  // The serviceId is compared as a whole, unlike the substring match on serviceType in
  // collect_services. Without a match service stays null, value_below passes that on as null, and
  // the server counts as having no playlist capability.
  for (const upnp_xml_node *s = list ? list->child : nullptr; s; s = s->next) {
    const char *id = value_below(s, "serviceId");
    if (named(s, "service") && id && strcmp(id, "urn:upnp-org:serviceId:ContentDirectory") == 0) {
      service = s;
      break;
    }
  }
  const char *scpd = own_url(plan, value_below(service, "SCPDURL"), "SCPDURL");
  if (scpd) {
    const std::string url = absolute(plan->base_url, scpd);
    if (url.empty()) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "store_server_infos: Failed to create CDS URL for %s",
               plan->base_url.c_str());
      return;
    }
    // One attempt is enough here: a failure costs only the playlist flag, while the description
    // goes on to be stored.
    upnp_string *text = fetch(url.c_str(), 1);
    if (!text) {
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "store_server_infos: Cannot receive content directory service from %s",
               url.c_str());
      return;
    }
    plan->playlist = upnp_cp_playlist_capable(text->data);
    upnp_string_free(text);
  }
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "%s has playlist capability: %d", plan->base_url.c_str(), plan->playlist);
}

// Fetches and reads the description outside the lock. The UDN is the
// record's, as copied.
void plan_description(int32_t type, const char *location, const char *UDN, describe_plan *plan) {
  // Works only on its arguments and the plan, never on the record, which is why it may run without
  // the lock. plan->ok stays false on each early return, and a tree parsed by then stays in the
  // plan for the caller to release.
  const describe_texts &texts = k_describe[type];
  plan->location = location;
  upnp_string *body = fetch(location, UPNP_CP_DESCRIBE_ATTEMPTS);
  if (!body) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "%s Cannot get device description from %s", texts.function, location);
    return;
  }
  plan->tree = upnp_xml_parse(body->data);
  if (!plan->tree) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "%s Cannot parse device description:\n%s", texts.function, body->data);
    upnp_string_free(body);
    return;
  }
  upnp_string_free(body);

  bool mismatch = false;
  // Tested apart from the UDN lookup, so that a description with no device at all is logged with
  // its tree and not as a wrong UDN.
  const upnp_xml_node *first = upnp_xml_find_tag(plan->tree, "device");
  if (!first) {
    upnp_string *text = upnp_xml_node_to_string(plan->tree, false);
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, texts.no_device, UDN, text && text->data ? text->data : "");
    upnp_string_free(text);
    return;
  }
  // May return an embedded device and still report a mismatch, because mismatch speaks of the
  // first device only. The log line below therefore does not mean that the description was
  // rejected.
  plan->device = upnp_cp_description_device(plan->tree, UDN, &mismatch);
  if (mismatch) {
    const char *found = value_below(first, "UDN");
    // The remote UI text has a single %s for the expected UDN, the other two also take the one
    // found, so the calls need different arguments.
    if (type == UPNP_CP_RUIS)
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, texts.bad_udn, UDN);
    else
      UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, texts.bad_udn, UDN, found ? found : "<null>");
  }
  if (!plan->device) return;
  plan->ok = true;
  plan->friendly_name = value_below(plan->device, "friendlyName");

  const char *url_base = upnp_xml_find_tag_value(plan->tree, "URLBase");
  // A URLBase on another host would move every relative URL there.
  if (url_base && *url_base && !upnp_cp_device_url_allowed(location, location, url_base)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "Device at %s names URLBase %s, which is not on its host: ignored",
             location, url_base);
    url_base = nullptr;
  }
  // An absent, empty or refused URLBase falls back to the location the description was fetched
  // from.
  std::string base = url_base && *url_base ? url_base : location;
  // upnp_cp_cut_base_url writes into its argument, hence a writable, null-terminated copy. For a
  // location ending in /a/desc.xml the base then ends in /a.
  std::vector<char> cut(base.begin(), base.end());
  cut.push_back('\0');
  upnp_cp_cut_base_url(cut.data());
  plan->base_url = cut.data();

  const upnp_xml_node *device_type = upnp_xml_find_tag(plan->device->child, "deviceType");
  // Needs base_url, as do the URL checks in collect_services, so both come after the base has been
  // settled.
  if (type == UPNP_CP_SERVER && device_type) check_playlist(plan);
  collect_services(type, device_type, plan);

  if (type == UPNP_CP_RENDERER) {
    // Read only when the renderer names an accepted RCS description. A failed fetch or a missing
    // Volume variable leaves max_volume at 0, and the description still succeeds.
    if (plan->scpd[0]) {
      const std::string url = absolute(plan->base_url, plan->scpd[0]);
      upnp_xml_node *volume = url.empty() ? nullptr : upnp_cp_get_state_variable(url.c_str(), "Volume");
      plan->max_volume = upnp_cp_state_variable_maximum(volume);
      upnp_xml_release(volume);
    }
    const char *model = value_below(plan->device, "modelName");
    const char *upc = value_below(plan->device, "UPC");
    // Model name and UPC must both be present and match; one alone does not switch on the special
    // handling in upnp_cp_describe_slot.
    plan->photo_frame = model && upc && strcmp(model, UPNP_CP_PHOTO_FRAME_MODEL) == 0 &&
                        strcmp(upc, UPNP_CP_PHOTO_FRAME_UPC) == 0;
  }
}

// Replaces an owned string. A null text counts as success and keeps the old value, so a renewed
// description that lacks an optional URL does not erase the stored one. The copy is made before
// the old string is freed, so running out of memory leaves the field intact and returns false.
bool replace_text(char **field, const char *text) {
  if (!text) return true;
  if (*field && strcmp(*field, text) == 0) return true;
  char *copy = upnp_strdup_impl(text);
  if (!copy) return false;
  if (*field) upnp_free_impl(*field);
  *field = copy;
  return true;
}

// Releases the record and puts its UDN back (state 0, no event).
void release_keep_udn(int32_t type, int32_t index) {
  // The UDN is copied before the release because the record's own string does not outlast it. If
  // that copy fails, the slot is left without a UDN.
  upnp_cp_device *device = upnp_cp_get_device(index, type);
  char *UDN = device->UDN ? upnp_strdup_impl(device->UDN) : nullptr;
  upnp_cp_release_record(index, type);
  upnp_cp_get_device(index, type)->UDN = UDN;
}

void log_missing(int32_t type, int32_t bits, const char *name) {
  struct missing {
    int32_t type;
    int32_t bit;
    const char *text;
  };
  // Rows are filtered by type and by absent bit, so a renderer that lacks two required services
  // produces two log lines.
  static const missing k_missing[] = {
      {UPNP_CP_SERVER, UPNP_CP_SERVICE_CM, "upnp_control_get_server_description Server %s has no ConnectionManager service"},
      {UPNP_CP_SERVER, UPNP_CP_SERVICE_CDS, "upnp_control_get_server_description Server %s has no ContentDirectory service"},
      {UPNP_CP_RENDERER, UPNP_CP_SERVICE_CM,
       "upnp_control_get_renderer_description Renderer %s has no ConnectionManager service"},
      {UPNP_CP_RENDERER, UPNP_CP_SERVICE_RCS,
       "upnp_control_get_renderer_description Renderer %s has no RenderingControl service"},
      {UPNP_CP_RENDERER, UPNP_CP_SERVICE_AVT, "upnp_control_get_renderer_description Renderer %s has no AVTransport service"},
      {UPNP_CP_RUIS, UPNP_CP_SERVICE_RUIS, "upnp_control_get_ruis_description RemoteUI server %s has no RemoteUIServer service"},
  };
  for (const missing &row : k_missing)
    if (row.type == type && !(bits & row.bit)) UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, row.text, name);
}

// Stores a complete plan into the record (the caller holds the lock and has
// checked the claim). False when the required services are missing or a
// copy failed; the caller then releases the record.
bool store_plan(int32_t type, int32_t index, describe_plan *plan) {
  upnp_cp_device *device = upnp_cp_get_device(index, type);
  // device->device points into the description tree when there is one, so only one of the two is
  // released; freeing both would free the same nodes twice.
  if (device->description)
    upnp_xml_release(device->description);
  else
    upnp_xml_release(device->device);
  device->description = plan->tree;
  device->device = const_cast<upnp_xml_node *>(plan->device);
  // Not a copy but a pointer into the tree stored just above. It must be replaced together with
  // the tree, or it would point into the one just released.
  device->friendly_name = plan->friendly_name;
  // From here the record owns the tree, even if this function later returns false. Clearing the
  // plan's pointer keeps the caller's cleanup from freeing it a second time.
  plan->tree = nullptr;
  // The chain of && stops at the first copy that fails. The record may then hold a mix of old and
  // new URLs, which is why the caller has to release it on false.
  bool ok = replace_text(&device->base_url, plan->base_url.c_str()) && replace_text(&device->cm_control_url, plan->cm_control);
  if (type == UPNP_CP_SERVER) {
    upnp_cp_server *server = reinterpret_cast<upnp_cp_server *>(device);
    ok = ok && replace_text(&server->cds.control_url, plan->control[0]) && replace_text(&server->cds.event_url, plan->event[0]);
    if (plan->playlist_checked) server->playlist = plan->playlist;
  } else if (type == UPNP_CP_RENDERER) {
    upnp_cp_renderer *renderer = reinterpret_cast<upnp_cp_renderer *>(device);
    ok = ok && replace_text(&renderer->rcs.control_url, plan->control[0]) &&
         replace_text(&renderer->rcs.event_url, plan->event[0]) && replace_text(&renderer->rcs.scpd_url, plan->scpd[0]) &&
         replace_text(&renderer->avt.control_url, plan->control[1]) &&
         replace_text(&renderer->avt.event_url, plan->event[1]) && replace_text(&renderer->avt.scpd_url, plan->scpd[1]);
    if (plan->max_volume > 0) renderer->max_volume = plan->max_volume;
  } else {
    ok = ok && replace_text(&device->ruis_control_url, plan->control[2]);
  }
  const int32_t required = type == UPNP_CP_SERVER     ? UPNP_CP_REQUIRED_SERVER
                           : type == UPNP_CP_RENDERER ? UPNP_CP_REQUIRED_RENDERER
                                                      : UPNP_CP_REQUIRED_RUIS;
  // Checked after storing, because the log lines take the device's name from the record. For a
  // missing service the result is false even when every copy succeeded.
  if ((plan->bits & required) != required) {
    if (device->friendly_name) log_missing(type, plan->bits, device->friendly_name);
    return false;
  }
  return ok;
}

}  // namespace

// ---- Threads ----

int32_t upnp_cp_start_description(int32_t type, int32_t index) noexcept {
  upnp_thread_entry entry = type == UPNP_CP_SERVER     ? upnp_control_get_server_description
                            : type == UPNP_CP_RENDERER ? upnp_control_get_renderer_description
                                                       : upnp_control_get_ruis_description;
  // The thread frees param once it has started. If the start fails nobody else will, so it is
  // freed here.
  upnp_thread_param *param = upnp_int_thread_param(index);
  if (!param) return UPNP_E_FAILED;
  if (upnp_start_thread(entry, param, 5)) return 0;
  upnp_free_impl(param);
  return UPNP_E_FAILED;
}

namespace {

void *describe_thread(int32_t type, void *argument) {
  upnp_thread_param *param = static_cast<upnp_thread_param *>(argument);
  // The index is taken out and the parameter freed before the delay. A null parameter becomes
  // index -1, which upnp_cp_describe_slot refuses.
  const int32_t index = param ? param->value : -1;
  if (param) upnp_free_impl(param);
  upnp_init_thread(k_describe[type].thread);
  // Comes before the slot is read, so the thread describes the claim as it stands after the wait,
  // not as it was when the thread was started.
  Sleep(UPNP_CP_DESCRIBE_DELAY_MS);
  upnp_cp_describe_slot(type, index);
  upnp_end_thread();
}

}  // namespace

// The three entries differ only in the type they pass on, since a thread entry has just one
// argument and that carries the slot index.
void *upnp_control_get_server_description(void *argument) { return describe_thread(UPNP_CP_SERVER, argument); }
void *upnp_control_get_renderer_description(void *argument) { return describe_thread(UPNP_CP_RENDERER, argument); }
void *upnp_control_get_ruis_description(void *argument) { return describe_thread(UPNP_CP_RUIS, argument); }

// Runs in two locked sections with the network work between them. The first copies the claim, the
// second compares it with the slot and then either stores, releases or leaves the slot untouched.
// Because device pointers do not hold across the gap, the record is fetched anew in the second
// section.
void upnp_cp_describe_slot(int32_t type, int32_t index) noexcept {
  if (!upnp_cp_isValidDeviceType(type) || index < 0 || index >= upnp_cp_getMaxSupported(type)) return;
  // The claim as it stands now: the thread describes exactly this claim.
  std::string location, UDN;
  bool have_location = false;
  if (!upnp_cp_lock_section()) return;
  {
    const upnp_cp_device *device = upnp_cp_get_device(index, type);
    have_location = device->location != nullptr;
    if (have_location) location = device->location;
    if (device->UDN) UDN = device->UDN;
  }
  upnp_cp_unlock_section();

  describe_plan plan;
  if (have_location) plan_description(type, location.c_str(), UDN.c_str(), &plan);

  if (!upnp_cp_lock_section()) {
    upnp_xml_release(plan.tree);
    return;
  }
  upnp_cp_device *device = upnp_cp_get_device(index, type);
  const int32_t old_state = device->state;
  // The state must still be one that waits for a description, and both location and UDN must equal
  // the copies. If the slot moved to another location during the fetch, the strings differ and the
  // result is dropped. A slot that had no location at the start also ends here.
  const bool same_claim = have_location && (old_state == UPNP_CP_STATE_NEW || old_state == UPNP_CP_STATE_REDESCRIBING) &&
                          device->location && device->UDN && location == device->location && UDN == device->UDN;
  if (!same_claim) {
    // The slot was released or claimed anew during the fetch: what was
    // fetched belongs to a claim that is gone, and whatever holds the slot
    // now stays as it is. A newer claim (at another location, or of
    // another device) has its own thread; a renewal keeps the device
    // usable until it is seen again or expires with its removed event.
    upnp_xml_release(plan.tree);
    upnp_cp_unlock_section();
    return;
  }
  // After this call plan.tree is null if store_plan ran, whatever it returned. If plan.ok was
  // false the tree is still the plan's, and the failure branch below releases it.
  bool success = plan.ok && store_plan(type, index, &plan);
  std::string name = success && device->friendly_name ? device->friendly_name : "";
  if (success) {
    // A protocol_info stored before this description is dropped rather than carried over to the
    // renewed record.
    if (device->protocol_info) upnp_free_impl(device->protocol_info);
    device->protocol_info = nullptr;
    device->state = UPNP_CP_STATE_VALID;
  } else {
    upnp_xml_release(plan.tree);
    plan.tree = nullptr;
    if (device->state >= UPNP_CP_STATE_NEW) release_keep_udn(type, index);
  }
  // Only a first description goes through this part. A device that was being described again turns
  // valid without a second added event, and its is_local and screen values stay as they were.
  if (success && old_state == UPNP_CP_STATE_NEW) {
    // The returned host is an owned copy and is freed below. If none can be taken from the base
    // URL, the device counts as remote.
    char *host = upnp_copy_ipaddress(device->base_url);
    device->is_local = host && is_local_ip(host) ? 1 : 0;
    if (host) upnp_free_impl(host);
    if (type == UPNP_CP_RENDERER) {
      upnp_cp_renderer *renderer = &g_cp_renderers[index];
      // Cleared first, so a slot used earlier by a device with broken actions does not pass those
      // flags on to the next one.
      renderer->device.broken_actions = 0;
      if (plan.photo_frame) {
        renderer->screen_width = 800;
        renderer->screen_height = 480;
        renderer->device.broken_actions = UPNP_CP_BROKEN_GET_POSITION_INFO | UPNP_CP_BROKEN_GET_MEDIA_INFO;
      }
    }
    // A device without a friendlyName becomes valid but is neither logged nor announced. The
    // notification is sent while the lock is still held, so the slot cannot change hands before
    // it.
    if (!name.empty()) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, k_describe[type].added, device->is_local ? "local" : "remote", name.c_str(),
               device->UDN, index);
      upnp_control_notify_callback(UPNP_CP_EVENT_ADDED, type, index, name.c_str());
    }
  }
  upnp_cp_unlock_section();
}

// ---- Helpers ----

upnp_xml_node *upnp_control_find_device(const upnp_xml_node *node, const char *pattern) noexcept {
  if (!pattern) return nullptr;
  // Returns the deviceType element, from which the caller goes on to the services. The pattern is
  // a substring, so MediaRenderer matches every version of that type.
  return walk(node, [&](const upnp_xml_node *n) {
    return named(n, "deviceType") && n->value && strstr(n->value, pattern) != nullptr;
  });
}

upnp_xml_node *upnp_cp_find_device_by_udn(const upnp_xml_node *node, const char *UDN) noexcept {
  if (!UDN) return nullptr;
  return walk(node, [&](const upnp_xml_node *n) {
    if (!named(n, "device")) return false;
    // Only a direct UDN child counts. A deeper search could take the UDN of an embedded device for
    // that of the device around it.
    const upnp_xml_node *udn = child_named(n, "UDN");
    return udn && udn->value && strcmp(udn->value, UDN) == 0;
  });
}

void upnp_cp_cut_base_url(char *url) noexcept {
  if (!url) return;
  char *slash = strrchr(url, '/');
  if (slash && slash - url >= 8) *slash = '\0';
}

// Prefers the first device and searches the embedded ones only if its UDN is missing, empty or
// different. mismatch is set in that case even when the search succeeds, so callers must judge
// success by the returned pointer. A null UDN or a tree without a device gives null with mismatch
// false.
upnp_xml_node *upnp_cp_description_device(const upnp_xml_node *tree, const char *UDN, bool *mismatch) noexcept {
  if (mismatch) *mismatch = false;
  upnp_xml_node *device = upnp_xml_find_tag(tree, "device");
  if (!device || !UDN) return nullptr;
  const char *found = value_below(device, "UDN");
  if (found && *found && strcmp(found, UDN) == 0) return device;
  if (mismatch) *mismatch = true;
  return upnp_cp_find_device_by_udn(device->child, UDN);
}

// A plain text search over the unparsed service description. Three of the four names are not
// enough, and null counts as not capable.
int32_t upnp_cp_playlist_capable(const char *scpd) noexcept {
  if (!scpd) return 0;
  static const char *const actions[] = {"CreateObject", "CreateReference", "DestroyObject", "UpdateObject"};
  for (const char *action : actions)
    if (!strstr(scpd, action)) return 0;
  return 1;
}

// ---- Service descriptions ----

upnp_xml_node *upnp_cp_get_state_variable(const char *url, const char *name) noexcept {
  if (!url || !name) return nullptr;
  upnp_string *body = fetch(url, 1);
  if (!body) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_PROBLEM, "getServiceXML: Cannot receive service XML from %s", url);
    return nullptr;
  }
  upnp_xml_node *tree = upnp_xml_parse(body->data);
  upnp_string_free(body);
  upnp_xml_node *copy = nullptr;
  const upnp_xml_node *table = upnp_xml_find_tag(tree, "serviceStateTable");
  for (const upnp_xml_node *v = table ? upnp_xml_find_tag(table->child, "stateVariable") : nullptr; v;
       v = upnp_xml_find_next_tag(v, "stateVariable")) {
    const upnp_xml_node *variable_name = child_named(v, "name");
    if (variable_name && variable_name->value && strcmp(variable_name->value, name) == 0) {
      // The variable is copied because the tree it sits in is released before returning. The
      // caller owns the copy and frees it with upnp_xml_release. Null covers a failed fetch, a
      // missing table and an unknown name alike.
      copy = upnp_xml_copy_node(v);
      break;
    }
  }
  upnp_xml_release(tree);
  return copy;
}

// Resolves the service's SCPDURL against the record's base URL and fetches the named variable; the
// caller releases the result. No lock is taken here, so record and service must stay valid and
// unchanged while their URLs are read.
upnp_xml_node *getServiceXML(const upnp_cp_device *record, const upnp_cp_service *service, const char *name) noexcept {
  if (!record || !service) return nullptr;
  char *url = static_cast<char *>(upnp_malloc_impl(UPNP_CP_URL_SIZE));
  if (!url) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_ERROR, "getServiceXML: Cannot allocate URL memory");
    return nullptr;
  }
  upnp_xml_node *variable = nullptr;
  if (upnp_cp_make_absolute_url_with_base(record->base_url, service->scpd_url, url, UPNP_CP_URL_SIZE) == UPNP_CLIENT_OK)
    variable = upnp_cp_get_state_variable(url, name);
  upnp_free_impl(url);
  return variable;
}

// A missing variable, a missing range and a maximum of zero or less all give 0, so callers need to
// test for just one value.
int32_t upnp_cp_state_variable_maximum(const upnp_xml_node *variable) noexcept {
  const upnp_xml_node *range = variable ? upnp_xml_find_tag(variable->child, "allowedValueRange") : nullptr;
  if (!range) return 0;
  const int32_t maximum = upnp_xml_find_tag_value_int(range->child, "maximum");
  return maximum > 0 ? maximum : 0;
}

int32_t upnp_control_getMaximumVolume(int32_t index, int32_t *maximum) noexcept {
  if (index >= UPNP_CP_MAX_RENDERERS || index < 0) return UPNP_CLIENT_INVALID_INDEX;
  if (!maximum) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  // Stands unless upnp_cp_get_renderer returns a record for the index; in that case *maximum is
  // not written.
  int32_t rc = UPNP_CLIENT_DEVICE_NOT_ACTIVE;
  if (const upnp_cp_renderer *renderer = upnp_cp_get_renderer(index)) {
    *maximum = renderer->max_volume;
    rc = UPNP_CLIENT_OK;
  }
  upnp_cp_unlock_section();
  return rc;
}

int32_t upnp_control_getSupportedSeekModes(int32_t index, int32_t size, char *buffer) noexcept {
  if (index > UPNP_CP_MAX_RENDERERS - 1 || index < 0) return UPNP_CLIENT_INVALID_INDEX;
  if (!buffer || size <= 0) return UPNP_CLIENT_INVALID_PARAMETER;
  // Emptied before anything else can fail, so the caller finds a terminated string also when the
  // lock or the renderer is missing.
  buffer[0] = '\0';
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  const upnp_cp_renderer *renderer = upnp_cp_get_renderer(index);
  char url[UPNP_CP_URL_SIZE] = "";
  bool have_url = false;
  // The URL is built into a local buffer under the lock, so nothing from the record is needed
  // during the fetch. After the unlock renderer is only compared with null and no longer
  // dereferenced.
  if (renderer)
    have_url = upnp_cp_make_absolute_url_with_base(renderer->device.base_url, renderer->avt.scpd_url, url,
                                                   sizeof url) == UPNP_CLIENT_OK;
  upnp_cp_unlock_section();
  if (!renderer) return UPNP_CLIENT_DEVICE_NOT_ACTIVE;
  // The fetch runs outside the lock: a slow renderer delays only this call.
  upnp_xml_node *variable = have_url ? upnp_cp_get_state_variable(url, "A_ARG_TYPE_SeekMode") : nullptr;
  std::string modes;
  // Joins the non-empty values with commas, for example REL_TIME and TRACK_NR to
  // REL_TIME,TRACK_NR. If the URL or the variable is not available the list is empty, and that is
  // stored like any other.
  for (const upnp_xml_node *value = variable ? upnp_xml_find_tag(variable->child, "allowedValue") : nullptr; value;
       value = upnp_xml_find_next_tag(value, "allowedValue")) {
    if (!value->value || !*value->value) continue;
    if (!modes.empty()) modes += ',';
    modes += value->value;
  }
  upnp_xml_release(variable);
  return upnp_client_store_string(modes.c_str(), static_cast<size_t>(size), buffer);
}

// ---- Event lookup ----

int32_t upnp_cp_accept_seq(uint32_t *last_seq, uint32_t seq) noexcept {
  // UINT32_MAX marks that no event has been accepted yet. It is refused as an event number,
  // because storing it would let an event of any number pass next.
  if (!last_seq || seq == UINT32_MAX) return UPNP_CLIENT_INVALID_PARAMETER;
  const uint32_t last = *last_seq;
  // Gaps are accepted: after 5 both 6 and 9 pass, and the number that passed becomes the new last
  // one.
  if (last < seq || last == UINT32_MAX) {
    *last_seq = seq;
    return UPNP_CLIENT_OK;
  }
  if (seq < last) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "Event out of sequence: last: %u - current: %u", last, seq);
    // Takes a large step back as a restart of the counter. With last at 4000000000 and seq at 1 it
    // passes if the constant lies from 2 to 3999999998. With last at 10 and seq at 9 it does not,
    // since the constant would have to be above 9 and below 1 at once.
    if (seq < UPNP_CP_SEQ_WRAP && seq + UPNP_CP_SEQ_WRAP < last) {
      UPNP_LOG(LOG_EVENTING, LOG_LEVEL_INFO, "Assuming wrap-around");
      *last_seq = seq;
      return UPNP_CLIENT_OK;
    }
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "Dropping out of sequence event");
    return UPNP_CLIENT_INVALID_PARAMETER;
  }
  UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "Dropping duplicate event no %u", seq);
  return UPNP_CLIENT_INVALID_PARAMETER;
}

namespace {

// With subscribed_only a matching SID is not enough: subscribe_time must also be above 0.
bool holds_sid(const upnp_cp_service &service, const char *SID, bool subscribed_only) {
  return service.SID && strcmp(service.SID, SID) == 0 && (!subscribed_only || service.subscribe_time > 0);
}

// The service holding SID under the lock: the record index, the bit, the
// service; for renderers first when renderers is set.
upnp_cp_service *find_by_sid(const char *SID, bool subscribed_only, bool renderers, int32_t *index, int32_t *bit) {
  // The returned pointer is into the shared records and may be used only while the caller still
  // holds the lock. index and bit are written on a match only, so the caller sets their defaults.
  // For servers the CDS is the only service compared.
  if (renderers) {
    for (int32_t i = 0; i < UPNP_CP_MAX_RENDERERS; ++i) {
      upnp_cp_renderer *r = upnp_cp_get_renderer(i);
      if (!r) continue;
      if (holds_sid(r->avt, SID, subscribed_only)) {
        *index = i;
        *bit = UPNP_CP_SERVICE_AVT;
        return &r->avt;
      }
      if (holds_sid(r->rcs, SID, subscribed_only)) {
        *index = i;
        *bit = UPNP_CP_SERVICE_RCS;
        return &r->rcs;
      }
    }
    return nullptr;
  }
  for (int32_t i = 0; i < UPNP_CP_MAX_SERVERS; ++i) {
    upnp_cp_server *s = upnp_cp_get_server(i);
    if (s && holds_sid(s->cds, SID, subscribed_only)) {
      *index = i;
      *bit = UPNP_CP_SERVICE_CDS;
      return &s->cds;
    }
  }
  return nullptr;
}

// Interfaces looked at when an address is checked for being this host's.
constexpr int k_own_address_interfaces = 64;

// Whether an IPv4 address text is this host's own: loopback, or the
// address of one of its interfaces. Host names and other forms are not.
bool is_own_address(const char *text, size_t length) {
  char address_text[INET_ADDRSTRLEN];
  // An IPv4 text has at most 15 characters, which with the terminator fills the buffer exactly.
  // Anything longer cannot be one and is refused before the copy.
  if (!text || length == 0 || length >= sizeof address_text) return false;
  memcpy(address_text, text, length);
  address_text[length] = '\0';
  uint8_t address[4];
  if (inet_pton(AF_INET, address_text, address) != 1) return false;
  // inet_pton stores the bytes in network order, so the first one is the leading number. The whole
  // 127 block is loopback, not just its first address.
  if (address[0] == 127) return true;
  std::vector<upnp_if_record> records(k_own_address_interfaces);
  // The size is passed in bytes, not in records. A result of zero or less skips the loop, and the
  // address counts as foreign.
  const int n = get_interface_addresses(records.data(), static_cast<int>(records.size() * sizeof(upnp_if_record)));
  for (int i = 0; i < n; ++i)
    if (memcmp(records[static_cast<size_t>(i)].address, address, sizeof address) == 0) return true;
  return false;
}

// The host part of a URL (after its scheme and any user part, before a
// port or path), as a span of url.
const char *url_host(const char *url, size_t *length) {
  const char *host = strstr(url, "://");
  host = host ? host + 3 : url;
  const char *at = strchr(host, '@');
  const char *slash = strchr(host, '/');
  if (at && (!slash || at < slash)) host = at + 1;
  *length = strcspn(host, ":/");
  return host;
}

// Whether an event's sender may speak for the device at base_url: the
// device's own host, or, for a device on this host, any address of this
// host (a renderer here may answer a callback on loopback from loopback).
bool sender_speaks_for(const char *base_url, const char *sender) {
  // The plain comparison settles the usual case without listing interfaces. Otherwise both the
  // device's host and the sender must be addresses of this machine; a local sender alone does not
  // speak for a remote device.
  if (upnp_cp_url_host_is(base_url, sender)) return true;
  if (!base_url || !sender) return false;
  size_t host_length = 0;
  const char *host = url_host(base_url, &host_length);
  return is_own_address(host, host_length) && is_own_address(sender, strlen(sender));
}

int32_t find_sid(const char *SID, int32_t subscribed_only, bool renderers, int32_t *index, int32_t *service_bit) {
  if (!SID || !*SID || !index) return UPNP_CLIENT_INVALID_PARAMETER;
  *index = -1;
  // Both outputs get their not-found values before the lock is tried, so they are defined on every
  // return after the argument check.
  if (service_bit) *service_bit = 0;
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  int32_t bit = 0;
  const bool found = find_by_sid(SID, subscribed_only != 0, renderers, index, &bit) != nullptr;
  upnp_cp_unlock_section();
  if (service_bit) *service_bit = bit;
  return found ? UPNP_CLIENT_OK : UPNP_CLIENT_NOT_FOUND;
}

}  // namespace

int32_t upnp_control_get_eventing_device(const char *SID, uint32_t seq, int32_t *index, int32_t *is_renderer,
                                         int32_t *service_bit) noexcept {
  // The null sender turns the host check off; the SID lookup and the sequence rule are the same.
  return upnp_cp_get_eventing_device_from(SID, seq, nullptr, index, is_renderer, service_bit);
}

bool upnp_cp_url_host_is(const char *url, const char *address) noexcept {
  if (!url || !address || !*address) return false;
  size_t length = 0;
  const char *host = url_host(url, &length);
  // Compares length and text, so a host that merely starts with the address does not match. No
  // name is resolved: a URL with a host name equals only that same name.
  return length == strlen(address) && strncmp(host, address, length) == 0;
}

int32_t upnp_cp_get_eventing_device_from(const char *SID, uint32_t seq, const char *sender, int32_t *index,
                                         int32_t *is_renderer, int32_t *service_bit) noexcept {
  if (!SID || !*SID) return UPNP_CLIENT_INVALID_PARAMETER;
  if (!upnp_cp_lock_section()) return UPNP_CLIENT_GOING_DOWN;
  int32_t found_index = -1, bit = 0, renderer = 1;
  // Renderers are searched first and servers only if none matched, so a SID held by both goes to
  // the renderer. Services without a running subscription are passed over.
  upnp_cp_service *service = find_by_sid(SID, true, true, &found_index, &bit);
  if (!service) {
    renderer = 0;
    service = find_by_sid(SID, true, false, &found_index, &bit);
  }
  int32_t rc;
  if (!service) {
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "No device found for event %s:%u", SID, seq);
    found_index = -1;
    bit = 0;
    renderer = 0;
    rc = UPNP_CLIENT_NOT_FOUND;
  } else if (sender && !sender_speaks_for(
                          upnp_cp_get_device(found_index, renderer ? UPNP_CP_RENDERER : UPNP_CP_SERVER)->base_url,
                          sender)) {
    // Checked before the SEQ rule, so that a forged event cannot move the
    // last SEQ past the device's own events.
    UPNP_LOG(LOG_EVENTING, LOG_LEVEL_PROBLEM, "Dropping event %s:%u from %s, which is not the device's host", SID,
             seq, sender);
    rc = UPNP_CLIENT_INVALID_DEVICE;
  } else {
    // Updates last_seq in the shared record, so it must happen before the unlock. A duplicate of
    // the event is then refused.
    rc = upnp_cp_accept_seq(&service->last_seq, seq);
  }
  upnp_cp_unlock_section();
  // Written also when the event was refused for its sender or number, so an index of 0 or more
  // does not mean acceptance; only the return code does. With an empty SID or a failed lock the
  // outputs are not touched.
  if (index) *index = found_index;
  if (is_renderer) *is_renderer = renderer;
  if (service_bit) *service_bit = bit;
  return rc;
}

int32_t upnp_cp_find_renderer_by_sid(const char *SID, int32_t subscribed_only, int32_t *index,
                                     int32_t *service_bit) noexcept {
  return find_sid(SID, subscribed_only, true, index, service_bit);
}

int32_t upnp_cp_find_server_by_sid(const char *SID, int32_t subscribed_only, int32_t *index,
                                   int32_t *service_bit) noexcept {
  return find_sid(SID, subscribed_only, false, index, service_bit);
}
