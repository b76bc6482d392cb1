/*
 * Fetches a media file from an outside http URL into the file of an existing object and reports
 * how that went. upnp_cds_import_resource reserves a slot in the transfer table, starts a worker
 * thread and answers with a transfer id without waiting for the data. The worker finds the target
 * object, opens the source, moves the object through its action states while it receives and scans
 * the file, then trades its slot for a remembered outcome. upnp_cds_get_transfer_progress looks an
 * id up in both places. Slots, outcomes and the id counter are shared between threads under
 * g_transfer_lock.
 */
#include "upnp_cds_importresource.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>

#include "db_object.h"
#include "db_owned.h"
#include "dbx_item.h"
#include "dbx_queue.h"
#include "http_client.h"
#include "http_response.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_destroyobject.h"
#include "upnp_cds_lookups.h"
#include "upnp_cds_misc.h"
#include "upnp_cds_sessions.h"
#include "upnp_cds_update.h"
#include "upnp_client_db.h"
#include "upnp_database_locations.h"
#include "upnp_database_scanner.h"
#include "upnp_error.h"
#include "upnp_fileio.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_thread.h"

namespace {

// The transfer table: running ids per slot, and how the last transfers
// ended, so that GetTransferProgress can tell a failure from a success.
std::mutex g_transfer_lock;
// An entry holds the id of a running transfer, or 0 when the slot is free.
int32_t g_slots[UPNP_CDS_TRANSFER_SLOTS];
// The last id given out. It is raised before use, so the first transfer gets 1 and 0 stays free as
// the "no transfer" mark.
int32_t g_counter = 0;
constexpr int k_outcomes = 64;
// One finished transfer in a ring of k_outcomes entries. An id of 0 marks an entry that has not
// been used yet.
struct outcome {
  int32_t id;
  bool ok;
} g_outcomes[k_outcomes];
// Index of the entry to overwrite next. After 64 further transfers have ended, an outcome is gone
// and its id counts as unknown.
int g_next_outcome = 0;

// A macro rather than a constant, because the compiler joins it with the neighbouring string
// literals into one format string. That string goes through snprintf, so a literal percent sign in
// here would have to be doubled.
#define IMPORT_ENVELOPE                                                                        \
  "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" UPNP_SOAP_ENVELOPE_NS \
  "\" s:encodingStyle=\"" UPNP_SOAP_ENCODING_NS "\">"
const char k_import_answer[] =
    IMPORT_ENVELOPE "  <s:Body>    <u:ImportResourceResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                    "      <TransferID>%d</TransferID>    </u:ImportResourceResponse>  </s:Body></s:Envelope>";
// Takes the status text and two ints, in this order; the snprintf call in
// upnp_cds_get_transfer_progress must match.
const char k_progress_answer[] =
    IMPORT_ENVELOPE "  <s:Body>    <u:GetTransferProgressResponse "
                    "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">      <TransferStatus>%s</TransferStatus>"
                    "      <TransferLength>%d</TransferLength>      <TransferTotal>%d</TransferTotal>    "
                    "</u:GetTransferProgressResponse>  </s:Body></s:Envelope>";

// What the worker needs, held as copies because it runs on after the action has answered its
// request. The action owns it until the thread has started, the worker from then on.
struct worker_argument {
  std::string source;
  std::string destination;
  std::string view;
  int slot;
  int32_t id;
};

// Connects with a bounded wait; -1 on failure.
int connect_bounded(uint32_t address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  // Non-blocking mode lets connect return at once, so that poll below can set the time limit
  // instead of the system's own, much longer one.
  int flags = fcntl(s, F_GETFL, 0);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  int rc = connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
  // EINPROGRESS means the connection is still being made. poll also reports the socket writable
  // when the attempt has failed, so SO_ERROR decides: only 0 there means connected. The wait is 10
  // * 1000 = 10000 ms, and a timeout leaves rc non-zero.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, UPNP_CDS_IMPORT_CONNECT_S * 1000) == 1 &&
        getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
      rc = 0;
  }
  if (rc != 0) {
    close(s);
    return -1;
  }
  // Back to the original flags: the timeouts set next limit blocking calls, and the HTTP functions
  // that get this socket would otherwise see reads fail whenever no data is waiting.
  fcntl(s, F_SETFL, flags);
  timeval limit = {UPNP_CDS_IMPORT_READ_S, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return s;
}

// Frees the slot and stores the outcome under one lock, so a progress query finds the id in one of
// the two places and not in neither. The index wraps: after entry 63 comes (63 + 1) % 64 = 0.
void release_slot(const worker_argument &arg, bool ok) {
  std::lock_guard<std::mutex> guard(g_transfer_lock);
  g_slots[arg.slot] = 0;
  g_outcomes[g_next_outcome] = outcome{arg.id, ok};
  g_next_outcome = (g_next_outcome + 1) % k_outcomes;
}

// Logs why the object could not enter its next state. With CDS_NO_SESSION the object counts as
// gone, so its file is removed as well; in the other cases the file is left alone.
void refused(const char *when, uint32_t record, cds_action_state state, const char *path, int32_t location) {
  if (state == CDS_DELETING) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO,
             "LOG_SYSTEM: upnp_cds_import_resource_thread: Object %u is already being deleted. Cannot proceed with %s.",
             record, when);
  } else if (state == CDS_NO_SESSION) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM: upnp_cds_import_resource_thread: Object %u not found. Already deleted? Cannot proceed with "
             "%s.",
             record, when);
    upnp_cds_destroyobject_remove_file(path, record, location);
  } else {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "LOG_SYSTEM: upnp_cds_import_resource_thread: Object %u: invalid state transition to %s. Cannot proceed "
             "with %s.",
             record, cds_action_state_to_string(state), when);
  }
}

// The object an import fills: its id, record, file, the view's object and
// the upload folder the file lies in.
struct import_target {
  std::string id;
  uint32_t record = 0;
  upnp_text_ptr path;
  db_object_ptr object;
  upnp_text_ptr folder;
  int32_t location = -1;
};

// Finds the object that DESTINATION names and checks that it may take
// content now: not restricted, its file inside an upload folder.
bool find_target(const worker_argument &arg, import_target *target) {
  // The id text starts after the first "/O" in the URI: from "/O12.mp3" the mapping gets "12.mp3".
  size_t o = arg.destination.find("/O");
  const char *mapped = o == std::string::npos ? nullptr : upnp_database_map_object_id(arg.destination.c_str() + o + 2, 0);
  if (!mapped) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource failed: could not find ObjectID from TargetURI \"%s\"",
             arg.destination.c_str());
    return false;
  }
  std::string id = mapped;
  uint32_t record = views_id_to_record(id.c_str());
  if (!upnp_cds_can_browse_this_item_now(record)) {
    UPNP_LOG(LOG_HTTP, LOG_LEVEL_INFO,
             "LOG_SYSTEM:ImportResource for object %s not allowed now, it is being deleted or updated", id.c_str());
    return false;
  }
  // db_get_filename_and_duration cuts the id at a slash in place, so it works on a copy and id
  // stays whole for the calls and log lines after it.
  std::string lookup = id;
  char *path_text = nullptr;
  int64_t duration = 0;
  db_get_filename_and_duration(&lookup[0], &path_text, &duration, nullptr);
  // The lookup hands out a copied string; the pointer takes it over so that it is freed on each
  // return path.
  upnp_text_ptr path(path_text);
  if (!path) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource failed: Object %s not found from Content Directory",
             id.c_str());
    return false;
  }
  db_object_ptr object(views_read_object(arg.view.c_str(), id.c_str()));
  if (!object) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource failed: could not read object %s", id.c_str());
    return false;
  }
  db_object_ptr stored(upnp_database_item_get_by_record(static_cast<int32_t>(record)));
  if (!db_object_prop_exists(stored.get(), DB_PROP_RESTRICTED)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_INFO, "LOG_SYSTEM: ImportResource not allowed: object %s has 'restricted' flag set",
             id.c_str());
    return false;
  }
  // A location of -1 means that no upload folder covers the path. The containment test then runs
  // against the folder itself, so that an import cannot write outside it.
  int32_t location = upnp_database_get_upload_location(path.get());
  upnp_text_ptr folder(location == -1 ? nullptr : upnp_database_location_get_location(location));
  if (!folder || !upnp_cds_path_is_inside(path.get(), folder.get())) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource failed: %s is no upload target", path.get());
    return false;
  }
  target->id = std::move(id);
  target->record = record;
  target->path = std::move(path);
  target->object = std::move(object);
  target->folder = std::move(folder);
  target->location = location;
  return true;
}

// Connects to the outside http SOURCE and reads its answer's header into
// HEADER; the connected socket when the answer is 200 with a type that
// matches the target file's extension, -1 otherwise.
int open_source(const std::string &source, const char *target_path, char *header, size_t header_size) {
  uint32_t address = 0;
  uint16_t port = 0;
  if (upnp_cds_import_check_source(source.c_str(), &address, &port) != 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource refused: source %s is not an outside http URL",
             source.c_str());
    return -1;
  }
  // Connects to the address that was just checked instead of resolving the host name again, since
  // a second lookup could give a different address.
  int s = connect_bounded(address, port);
  if (s < 0) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource failed: invalic socket");
    return -1;
  }
  if (HTTP_get_request_1_0(s, source.c_str(), nullptr) != 0) {
    close(s);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource failed: could not open socket to %s",
             source.c_str());
    return -1;
  }
  if (HTTP_get_header(s, header, header_size) == 0 || HTTP_parse_header_response(header) != 200) {
    close(s);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource failed: could read header from %s",
             source.c_str());
    return -1;
  }
  upnp_text_ptr mime(HTTP_parse_header_mime_type(header));
  const char *source_extension = mime ? HTTP_get_extension_by_mime_type(mime.get()) : nullptr;
  const char *dot = strrchr(target_path, '.');
  const char *target_extension = dot ? dot + 1 : nullptr;
  // Compared without regard to case, so "JPG" fits "jpg". The types are refused only when both are
  // known: a source without a known MIME type, or a target path without a dot, passes.
  if (source_extension && target_extension && strcasecmp(source_extension, target_extension) != 0) {
    close(s);
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR,
             "LOG_SYSTEM: ImportResource failed: type of source file (%s) does not match the type of the target object "
             "(%s)",
             source_extension, target_extension);
    return -1;
  }
  return s;
}

// Receives the body after HEADER into PATH, at most LIMIT bytes. The
// receive itself only bounds each read; a watchdog ends a transfer that
// trickles on past the whole-transfer limit.
bool receive_bounded(int s, const char *header, const char *path, int64_t limit) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Waits up to 30 * 60 = 1800 seconds for done. On timeout it shuts the socket down, which ends a
  // read that is blocked on it; closing is left to the caller, so the descriptor cannot be reused
  // while this thread still holds its number.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(UPNP_CDS_IMPORT_TOTAL_S), [&] { return done; }))
      shutdown(s, SHUT_RDWR);
  });
  bool received = HTTP_receive_file(s, header, path, limit) == 1;
  {
    // done changes under the mutex, so the wake-up cannot slip in between the watchdog's test and
    // its wait. If the transfer ends before the watchdog starts waiting, the predicate is already
    // true and it returns at once.
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  // The watchdog uses m, cv and done by reference, so it must have ended before this function
  // returns.
  watchdog.join();
  return received;
}

// The transfer itself; true when the object's file was filled and scanned.
bool transfer(const worker_argument &arg) {
  if (arg.source.empty() || arg.destination.empty()) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource failed: bad input parameters");
    return false;
  }
  import_target target;
  if (!find_target(arg, &target)) return false;
  const uint32_t record = target.record;
  const int32_t location = target.location;
  const char *path = target.path.get();
  char header[1024];
  // The source is opened before the state changes, so one that is unreachable or of the wrong type
  // leaves the object's state as it was.
  int s = open_source(arg.source, path, header, sizeof header);
  if (s < 0) return false;
  cds_action_state state = CDS_NO_SESSION;
  // The state may have changed since find_target looked, so this transition decides whether the
  // transfer may write to the file.
  if (upnp_cds_action_set_state(record, CDS_CONTENT_TRANSFER, &state) != 0) {
    close(s);
    refused("ImportResource", record, state, path, location);
    return false;
  }
  int64_t room = upnp_cds_upload_limit(target.folder.get());
  // The smaller bound wins: with 1 GiB of room the limit is 1 GiB, with 8 TiB it is the fixed 4
  // TiB.
  int64_t limit = room < UPNP_CDS_IMPORT_MAX_BYTES ? room : UPNP_CDS_IMPORT_MAX_BYTES;
  bool received = receive_bounded(s, header, path, limit);
  close(s);
  if (!received || db_object_prop_exists(target.object.get(), DB_PROP_QH_ONLINE_SERVICE_TARGET_SERVICE)) {
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_ERROR, "LOG_SYSTEM: ImportResource failed: could not receive file from %s",
             arg.source.c_str());
    // A partial file is no content: the object waits for content again.
    upnp_file *empty = upnp_file_open_write(path);
    upnp_file_close(empty);
    if (upnp_cds_action_set_state(record, CDS_WAITING_FOR_CONTENT_TRANSFER, &state) != 0) {
      UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
               "LOG_SYSTEM: ImportResource: Object %u: could not transition to state %s. Deleting temporary file & DB "
               "object.",
               record, cds_action_state_to_string(CDS_WAITING_FOR_CONTENT_TRANSFER));
      upnp_cds_destroyobject_remove_file(path, record, location);
    }
    return false;
  }
  // Comes after the content has arrived, because a failed import still needs its import URIs for
  // the next attempt.
  upnp_cds_drop_import_uris(record, target.id.c_str());
  if (upnp_cds_action_set_state(record, CDS_UPDATING_DB, &state) != 0) {
    refused("DB update", record, state, path, location);
    return false;
  }
  upnp_database_scanner().read_dir_entry(path, 'A', location);
  // The queue is flushed before the action is terminated, so the object stays in CDS_UPDATING_DB
  // until the scan result has been handed on.
  dbx_queue_flush();
  // A failure here is logged and no more: the file is filled and scanned by now, so the transfer
  // still counts as completed.
  if (upnp_cds_action_terminate(record) != 0)
    UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_PROBLEM,
             "LOG_SYSTEM: upnp_cds_import_resource_thread: upnp_cds_action_terminate failed for record %u. This is "
             "unexpected",
             record);
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:ImportResource action completed");
  return true;
}

// Takes ownership of the argument. The inner block makes sure that the slot is released and the
// argument freed before upnp_end_thread runs.
void *upnp_cds_import_resource_thread(void *argument) {
  upnp_init_thread("upnp_cds_import_resource_thread");
  {
    std::unique_ptr<worker_argument> arg(static_cast<worker_argument *>(argument));
    bool ok = transfer(*arg);
    release_slot(*arg, ok);
  }
  upnp_end_thread();
}

}  // namespace

int upnp_cds_import_check_source(const char *url, uint32_t *address, uint16_t *port) noexcept {
  if (!url || strncasecmp(url, "http://", 7) != 0) return -1;
  std::string rest = url + 7;
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // An "@" would put user data before the host, so that the text in front is not the host that
  // gets contacted; such URLs are refused.
  if (authority.find('@') != std::string::npos || authority.empty()) return -1;
  std::string host = authority, port_text = "80";
  size_t colon = authority.rfind(':');
  if (authority[0] == '[') {
    // An IPv6 literal ("[::1]:9000") is an address, never a name to look
    // up; imports go to outside IPv4 hosts only, so every one is refused.
    return -1;
  }
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  char *end = nullptr;
  long p = strtol(port_text.c_str(), &end, 10);
  if (host.empty() || !end || *end || p <= 0 || p > 65535) return -1;
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in in the loop valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return -1;
  int rc = 0;
  uint32_t chosen = 0;
  // Every address the name gives must be allowed, so that the one tried
  // cannot be swapped for a refused one.
  for (addrinfo *a = found; a; a = a->ai_next) {
    // The address is in network order, so its bytes in memory are the dotted parts from left to
    // right, whatever the byte order of the machine.
    uint32_t net = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
    uint8_t bytes[4];
    memcpy(bytes, &net, sizeof bytes);
    if (!upnp_is_outside_address(bytes)) rc = -1;
    if (!chosen) chosen = net;
  }
  freeaddrinfo(found);
  if (rc != 0 || !chosen) return -1;
  if (address) *address = chosen;
  if (port) *port = static_cast<uint16_t>(p);
  return 0;
}

// Checks the request and the client's right to make changes, reserves a slot, starts the worker
// and answers. Success here means that the transfer has started; how it ends is learned through
// upnp_cds_get_transfer_progress.
int upnp_cds_import_resource(HTTP_request *request, const char *source_uri, const char *destination_uri) noexcept {
  UPNP_LOG(LOG_SYSTEM, LOG_LEVEL_DEBUG, "LOG_SYSTEM:ImportResource started from: %s to %s:",
           source_uri ? source_uri : "", destination_uri ? destination_uri : "");
  if (!request) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  if (!upnp_cds_changes_allowed(request)) return upnp_send_error(request, UPNP_ERROR_ACTION_NOT_AUTHORIZED);
  if (!source_uri || !destination_uri) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  std::unique_ptr<worker_argument> arg(new (std::nothrow) worker_argument);
  if (!arg) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  upnp_text_ptr view(upnp_client_db_default_view(static_cast<unsigned>(request->client_id)));
  arg->source = source_uri;
  arg->destination = destination_uri;
  arg->view = view ? view.get() : "";
  int32_t id = 0;
  {
    // Finding a free slot and marking it happen under one lock, so two requests cannot take the
    // same one. With all 10 in use the action fails instead of waiting.
    std::lock_guard<std::mutex> guard(g_transfer_lock);
    id = ++g_counter;
    int slot = -1;
    for (int i = 0; i < UPNP_CDS_TRANSFER_SLOTS && slot < 0; ++i)
      if (g_slots[i] == 0) slot = i;
    if (slot < 0) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
    g_slots[slot] = id;
    arg->slot = slot;
    arg->id = id;
  }
  // Read before the thread starts, because the worker may already have freed the argument by the
  // time upnp_start_thread returns.
  int slot = arg->slot;
  if (!upnp_start_thread(upnp_cds_import_resource_thread, arg.get(), 5)) {
    // No worker will release this slot, so it is freed here. No outcome is stored, since the
    // client was not told the id.
    std::lock_guard<std::mutex> guard(g_transfer_lock);
    g_slots[slot] = 0;
    return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  }
  // The worker deletes the argument, so ownership is dropped here without freeing it.
  arg.release();
  char answer[1024];
  // snprintf returns the length the full text would have, so a text that does not fit is noticed
  // and passed on as null rather than sent cut off.
  int n = snprintf(answer, sizeof answer, k_import_answer, static_cast<int>(id));
  return upnp_cds_send_answer(request, n > 0 && static_cast<size_t>(n) < sizeof answer ? answer : nullptr,
                              n > 0 ? static_cast<size_t>(n) : 0);
}

int upnp_cds_get_transfer_progress(HTTP_request *request, const char *transfer_id) noexcept {
  if (!request) return upnp_send_error(request, UPNP_ERROR_ACTION_FAILED);
  if (!transfer_id) return upnp_send_error(request, UPNP_ERROR_INVALID_ARGS);
  // Only a transfer this server runs or still remembers has a state: an id
  // it never gave, or one whose outcome was forgotten, is no transfer, and
  // "COMPLETED" for it would make a client take an empty object for
  // imported content.
  char *end = nullptr;
  errno = 0;
  long number = strtol(transfer_id, &end, 10);
  // Accepts "12" but not "", "12x", "0", "-3" or a number above INT32_MAX. Rejected texts become
  // id 0, which the loops skip because 0 also marks free slots and unused outcomes.
  bool well_formed = end != transfer_id && *end == '\0' && errno == 0 && number > 0 && number <= INT32_MAX;
  int32_t id = well_formed ? static_cast<int32_t>(number) : 0;
  const char *status = nullptr;
  {
    // Both tables are read under the same lock, which matches the single step in which
    // release_slot moves an id from one to the other.
    std::lock_guard<std::mutex> guard(g_transfer_lock);
    for (const outcome &o : g_outcomes)
      if (id != 0 && o.id == id) status = o.ok ? "COMPLETED" : "ERROR";
    for (int32_t slot : g_slots)
      if (id != 0 && slot == id) status = "IN_PROGRESS";
  }
  if (!status) return upnp_send_error_text(request, UPNP_ERROR_NO_SUCH_FILE_TRANSFER, g_strNoSuchFileTransfer);
  char answer[1024];
  // Length and total are reported as 0 whatever the status; a client learns the state from
  // TransferStatus alone.
  int n = snprintf(answer, sizeof answer, k_progress_answer, status, 0, 0);
  return upnp_cds_send_answer(request, n > 0 && static_cast<size_t>(n) < sizeof answer ? answer : nullptr,
                              n > 0 ? static_cast<size_t>(n) : 0);
}
