// The metadata, delete, ioctl and upload calls of server contexts against a
// small ContentDirectory stub on loopback, with the library running in a
// network namespace of its own: what UpdateObject and DestroyObject carry
// (and that an unchanged value sends nothing), the dropped level cache, the
// page-size commands, and where an upload's body goes: the importUri's
// host, the interim and final answers, and what the read callback hears.

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cp_download_heard.h"
#include "cp_stream_peer.h"
#include "dmscp_test_support.h"
#include "upnp_cp_proxy.h"
#include "upnp_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_dmscp.h"
#include "zr_dmscp_meta.h"
#include "zr_dmscp_nav.h"
#include "zr_dmscp_upload.h"

namespace {

using dmscp_test::argument;
using dmscp_test::CdsServer;
using dmscp_test::created;
using dmscp_test::Receiver;
using dmscp_test::server_commands_built;
using dmscp_test::start_library;
using dmscp_test::stop_library;

// The text starts empty, so a command that writes nothing returns "". Callers that test the text
// and rc in one condition read the text first: the && then guarantees that rc has been set before
// it is compared.
std::string ioctl_text(uint32_t context, const std::string &command, int32_t *rc) {
  char out[256] = "";
  *rc = zr_dmscp_ioctl(context, command.c_str(), sizeof out, out);
  return out;
}

// A failed read comes back as its result code in angle brackets, so it cannot equal an expected
// title and the code shows up in the failure message.
std::string text_of(uint32_t context, const char *key) {
  char out[512] = "";
  const int32_t rc = zr_dmscp_extract_metadata(context, key, 0, sizeof out, out);
  return rc == 0 ? out : "<" + std::to_string(rc) + ">";
}

// Places a new context on the entry at position of the root of server
// position 0.
uint32_t context_at(uint32_t position) {
  // The first index selects the server in the server list, the descent enters its root, and the
  // second index selects an entry there. The results are not checked here, so a failed step shows
  // up in the caller's first read. The caller must delete the context.
  uint32_t id = 0;
  zr_dmscp_create_context(&id);
  zr_dmscp_go_index(id, 0);
  zr_dmscp_go_directory(id);
  zr_dmscp_go_index(id, position);
  return id;
}

// Reads come first, then a table of changes, then the cache. The stub's UpdateObject success is a
// canned answer that leaves its entries alone: delete_checks still expects "Rock & Roll" at
// position 1 after the change to "R < S" here.
void metadata_checks(zm_test::Checks &checks, CdsServer &server) {
  const uint32_t id = context_at(0);
  checks.expect(text_of(id, "Title") == "Song", __LINE__, "title read: " + text_of(id, "Title"));
  upnp_xml_node *node = nullptr;
  int32_t device = -9;
  // The root holds three entries, so a null next pointer shows that the siblings were not copied
  // along. The caller owns the returned tree and releases it below.
  checks.expect(zr_dmscp_get_xml_metadata(id, &node, &device) == 0 && node && device == 0 &&
                    std::string(upnp_xml_find_attribute_value(node, "id")) == "a" && !node->next,
                __LINE__, "a copy of the selected object alone");
  upnp_xml_release(node);
  char text[2048] = "";
  // The message is a lambda because the call in the condition fills the buffer. The order in which
  // function arguments are evaluated is unspecified, so a plain string could be built from the
  // buffer before it is filled.
  checks.expect(zr_dmscp_get_metadata(id, sizeof text, text) == 0 &&
                    std::string(text).find("<dc:title>Song</dc:title>") != std::string::npos,
                __LINE__, [&] { return std::string("metadata text: ") + text; });
  checks.expect(zr_dmscp_get_metadata(id, 8, text) == UPNP_CLIENT_BUFFER_TOO_SMALL, __LINE__, "small buffer");

  // Each change: the key and value, the result and the two tag values the
  // server got (one unescape gives the DIDL-Lite fragments); "-" for no
  // UpdateObject at all.
  const struct {
    int line;
    uint32_t position;
    const char *key;
    const char *value;
    int32_t rc;
    // An empty string differs from "-": the request was sent, but with an empty tag value. Adding
    // an Album where there was none therefore has "" here and the whole new element in next.
    const char *current;
    const char *next;
  } changes[] = {
      {__LINE__, 0, "Title", "Song", 0, "-", "-"},
      {__LINE__, 0, "Title@lang", "x", 2, "-", "-"},
      {__LINE__, 0, "Title.Count", "x", 2, "-", "-"},
      {__LINE__, 0, "ObjectType", "Audio", 2, "-", "-"},
      {__LINE__, 0, "Album", "", 0, "-", "-"},
      {__LINE__, 0, "Title", "New", 0, "<dc:title>Song</dc:title>", "<dc:title>New</dc:title>"},
      {__LINE__, 0, "Album", "X", 0, "", "<upnp:album>X</upnp:album>"},
      {__LINE__, 1, "Title", "Rock & Roll", 0, "-", "-"},
      {__LINE__, 1, "Title", "R < S", 0, "<dc:title>Rock &amp; Roll</dc:title>", "<dc:title>R &lt; S</dc:title>"},
  };
  for (const auto &c : changes) {
    // The entry is selected before the recorded requests are cleared, so whatever is counted
    // afterwards comes from the change itself.
    zr_dmscp_go_index(id, c.position);
    server.clear();
    const int32_t rc = zr_dmscp_set_metadata(id, c.key, 0, c.value);
    const auto sent = server.requests("UpdateObject");
    const std::string current = sent.empty() ? "-" : argument(sent[0].body, "CurrentTagValue");
    const std::string next = sent.empty() ? "-" : argument(sent[0].body, "NewTagValue");
    // With no request both strings are "-", which matches the rows that expect silence. The size
    // limit also catches a change that is sent twice.
    checks.expect(rc == c.rc && sent.size() <= 1 && current == c.current && next == c.next, c.line,
                  std::string(c.key) + ": " + std::to_string(rc) + " sent " + current + " -> " + next);
    if (!sent.empty())
      checks.expect(argument(sent[0].body, "ObjectID") == (c.position == 0 ? "a" : "b"), c.line, "object id");
  }
  // A change drops the page: the next read goes to the server again. A
  // refused change keeps it.
  server.clear();
  // The last table row was a successful change, so the page is gone at this point. The read below
  // has to fetch it again, which also gives the refusal check a freshly loaded page to keep.
  zr_dmscp_go_index(id, 0);
  (void)text_of(id, "Title");
  checks.expect(!server.requests("Browse").empty(), __LINE__, "page fetched again after the change");
  // This fault stays in place as the stub's UpdateObject answer. None of the later check functions
  // calls zr_dmscp_set_metadata, so the success answer is not put back.
  server.stub().answer("UpdateObject", cp_test::soap_fault(702, "Invalid currentTagValue"));
  server.clear();
  checks.expect(zr_dmscp_set_metadata(id, "Title", 0, "Other") == 702, __LINE__, "the server's refusal");
  (void)text_of(id, "Title");
  // The requests were cleared before the refused change, so this covers both the change and the
  // read after it: neither may cause a Browse.
  checks.expect(server.requests("Browse").empty(), __LINE__, "a refused change keeps the page");
  zr_dmscp_delete_context(id);
}

// This removes entry "c" from the stub for good, so it can run once per server. The checks that
// follow it select position 0, which the removal does not move.
void delete_checks(zm_test::Checks &checks, CdsServer &server) {
  uint32_t list = 0;
  zr_dmscp_create_context(&list);
  zr_dmscp_go_index(list, 0);
  // The context is on a server in the list and has not entered it, so there is no object to
  // destroy. The call must fail without sending a request to the selected server.
  checks.expect(zr_dmscp_delete_object(list) == UPNP_CLIENT_NOT_FOUND && server.requests("DestroyObject").empty(),
                __LINE__, "no delete at the server list");
  const uint32_t id = context_at(2);
  uint32_t count = 0;
  checks.expect(zr_dmscp_get_count(id, &count) == 0 && count == 3, __LINE__, "three entries before");
  checks.expect(text_of(id, "Title") == "Gone", __LINE__, "on the entry to delete");
  const int32_t rc = zr_dmscp_delete_object(id);
  const auto sent = server.requests("DestroyObject");
  checks.expect(rc == 0 && sent.size() == 1 && argument(sent[0].body, "ObjectID") == "c", __LINE__,
                "DestroyObject of c: " + std::to_string(rc));
  // The selection stays on the place of the last entry, which is empty
  // now: the count still comes, nothing more is deleted there, and the
  // other entries can be selected.
  const int32_t counted = zr_dmscp_get_count(id, &count);
  // The count was fetched in a statement of its own, so the message built here shows the new value
  // whatever the order of argument evaluation.
  checks.expect(counted == 0 && count == 2, __LINE__,
                "the next listing lacks it: " + std::to_string(counted) + ", " + std::to_string(count));
  // The recorded requests are not cleared after the first delete, so a total that is still 1 means
  // the second call sent nothing.
  checks.expect(zr_dmscp_delete_object(id) == UPNP_CLIENT_NOT_FOUND && server.requests("DestroyObject").size() == 1,
                __LINE__, "no entry there");
  checks.expect(zr_dmscp_go_index(id, 1) == 0 && text_of(id, "Title") == "Rock & Roll", __LINE__,
                "back to an entry: " + text_of(id, "Title"));
  zr_dmscp_delete_context(id);
  zr_dmscp_delete_context(list);
}

// The selected server's device information inside a serverInfo element;
// a context without server and a short buffer give nothing.
void device_info_checks(zm_test::Checks &checks) {
  const uint32_t id = context_at(0);
  char info[4096] = "stale";
  const int32_t rc = zr_dmscp_get_device_info(id, sizeof info, info);
  const std::string text = info;
  // The closing tag is 13 characters long and the empty element 25. The size test therefore
  // demands some content, and it stands before the compare because size() - 13 would wrap around
  // on a shorter text.
  checks.expect(rc == 0 && text.rfind("<serverInfo>", 0) == 0 &&
                    text.size() > std::strlen("<serverInfo></serverInfo>") &&
                    text.compare(text.size() - 13, 13, "</serverInfo>") == 0,
                __LINE__, "device information " + std::to_string(rc) + ": " + text);
  char small[8] = "stale";
  checks.expect(zr_dmscp_get_device_info(id, sizeof small, small) == UPNP_CLIENT_BUFFER_TOO_SMALL, __LINE__,
                "short buffer");
  checks.expect(zr_dmscp_get_device_info(id, 0, info) == UPNP_CLIENT_INVALID_PARAMETER &&
                    zr_dmscp_get_device_info(id, sizeof info, nullptr) == UPNP_CLIENT_INVALID_PARAMETER,
                __LINE__, "no buffer");
  // The buffer still holds the good answer from above. Refilling it makes the check below prove
  // that the failing call empties it.
  std::strcpy(info, "stale");
  checks.expect(zr_dmscp_get_device_info(0xfff0, sizeof info, info) == UPNP_CLIENT_DEVICE_GONE && !info[0],
                __LINE__, [&] { return std::string("unknown context, buffer cleared: ") + info; });
  zr_dmscp_delete_context(id);
}

// The page size is held per context, with a default for new ones. The steps build on each other:
// the sizes set earlier decide what the later queries must return, so their order matters.
void ioctl_checks(zm_test::Checks &checks) {
  uint32_t fresh = 0, twenty = 0;
  zr_dmscp_create_context(&fresh);
  zr_dmscp_create_context(&twenty);
  int32_t rc = -1;
  checks.expect(ioctl_text(fresh, "GetDMSItemCache", &rc) == "50" && rc == 0, __LINE__, "fresh context has 50");
  const struct {
    int line;
    const char *command;
    int32_t rc;
  } refused[] = {
      {__LINE__, "SetDMSItemCache 0", 2},
      {__LINE__, "SetDMSItemCache 501", 2},
      {__LINE__, "SetDMSItemCache x", 2},
      {__LINE__, "SetDMSItemCache", 2},
      {__LINE__, "GetDMSUploadProtocolInfo", 2},
  };
  // The results are gathered on the context that still has 50, so the query after the loop shows
  // whether a refused command changed its size. The values 0 and 501 are refused, while 20, 50 and
  // 100 are accepted.
  for (const auto &r : refused) {
    ioctl_text(fresh, r.command, &rc);
    checks.expect(rc == r.rc, r.line, std::string(r.command) + ": " + std::to_string(rc));
  }
  checks.expect(ioctl_text(fresh, "GetDMSItemCache", &rc) == "50", __LINE__, "refusals change nothing");
  ioctl_text(twenty, "SetDMSItemCache 20", &rc);
  checks.expect(rc == 0 && ioctl_text(twenty, "GetDMSItemCache", &rc) == "20", __LINE__, "one context set to 20");
  // The default goes from 50 to 100. The context still at 50 moves along to 100, while the one set
  // to 20 keeps its own value.
  ioctl_text(fresh, "SetDMSItemCache 100 global", &rc);
  checks.expect(rc == 0, __LINE__, "100 global");
  checks.expect(ioctl_text(fresh, "GetDMSItemCache", &rc) == "100", __LINE__, "a context with the old default follows");
  checks.expect(ioctl_text(twenty, "GetDMSItemCache", &rc) == "20", __LINE__, "the context set to 20 is spared");
  // With "global" the answer is the default, 100, although the context asked through has 20
  // itself.
  checks.expect(ioctl_text(twenty, "GetDMSItemCache global", &rc) == "100", __LINE__, "the default");
  uint32_t later = 0;
  zr_dmscp_create_context(&later);
  checks.expect(ioctl_text(later, "GetDMSItemCache", &rc) == "100", __LINE__, "new contexts take the default");
  // Puts the default back to 50, because it outlives these contexts and would otherwise apply to
  // those made by the later checks.
  ioctl_text(fresh, "SetDMSItemCache 50 global", &rc);
  checks.expect(ioctl_text(fresh, "GetDMSUploadProtocolInfo song.mp3", &rc) == "*:*:audio/mpeg:*" && rc == 0,
                __LINE__, "upload protocolInfo of an MP3");
  checks.expect(!ioctl_text(fresh, "GetLCXRunState", &rc).empty() && rc == 0, __LINE__, "manager commands too");
  ioctl_text(fresh, "NoSuchCommand", &rc);
  checks.expect(rc == UPNP_CLIENT_NOT_FOUND, __LINE__, "unknown command");
  // The proxy base is the selected server's base URL.
  const uint32_t on_server = context_at(0);
  // The command needs a context inside a server, as the base URL comes from there. The result is
  // visible outside the context through upnp_cp_has_proxy_base, so it is switched off again before
  // the later checks.
  ioctl_text(on_server, "EnableDMSProxy", &rc);
  checks.expect(rc == 0 && upnp_cp_has_proxy_base(), __LINE__, "proxy base set: " + std::to_string(rc));
  ioctl_text(on_server, "DisableDMSProxy", &rc);
  checks.expect(rc == 0 && !upnp_cp_has_proxy_base(), __LINE__, "proxy base cleared");
  for (uint32_t c : {fresh, twenty, later, on_server}) zr_dmscp_delete_context(c);
}

void download_checks(zm_test::Checks &checks) {
  cp_test::StubHttp files;
  const std::string bytes(20000, 'd');
  files.serve("/x.bin", bytes);
  const uint32_t id = context_at(0);
  cp_test::Heard heard(id);
  void *user = &heard;
  // The argument may be a metadata key or a URL. "Title" is a key of the selected entry, but its
  // value is "Song", so the call is refused.
  checks.expect(zr_dmscp_download(id, user, "Title", 0, 0, cp_test::hear) == UPNP_CLIENT_INVALID_PARAMETER, __LINE__,
                "a key whose value is no URL");
  checks.expect(zr_dmscp_download(id, user, files.url("/x.bin").c_str(), 0, 4096, cp_test::hear) == 0, __LINE__,
                "download started");
  // The download goes on after the call has returned. Waiting for the end call makes the received
  // bytes complete before they are compared.
  checks.expect(zm_test::wait_until([&] { return heard.end_count() == 1; }, 30), __LINE__, "end call");
  std::lock_guard<std::mutex> g(heard.mutex);
  checks.expect(heard.bytes == bytes && !heard.foreign, __LINE__, "bytes: " + std::to_string(heard.bytes.size()));
  zr_dmscp_delete_context(id);
}

// ---- uploads ----

// The file of an upload: its bytes, the read position and every call the
// upload made ("n" for a chunk of n bytes, "0" for the end, "null" for
// the failure call).
struct Upload {
  // Set before the upload starts and left unchanged afterwards, which is why the mutex need not
  // cover the assignment.
  std::string data;
  // Index of the next byte to hand out. It grows up to data.size() and is not reset, so one Upload
  // serves one transfer.
  size_t at = 0;
  // Guards at and calls, which the read callback changes while the test polls ended() and trace().
  std::mutex mutex;
  std::vector<std::string> calls;
  bool ended() {
    std::lock_guard<std::mutex> g(mutex);
    return at >= data.size();
  }
  // Each entry is followed by a space, the last one too, so the expected strings in the case table
  // end with a space.
  std::string trace() {
    std::lock_guard<std::mutex> g(mutex);
    std::string s;
    for (const std::string &c : calls) s += c + " ";
    return s;
  }
};

// Returns 1 while bytes remain and 0 together with the last chunk. For 2500 bytes in chunks of
// 1000 it gives 1000 with 1, 1000 with 1 and 500 with 0, so no extra call for an empty chunk is
// expected.
int32_t read_upload(uint32_t, void **file, uint32_t chunk, char *buffer, uint32_t *count) {
  Upload *u = static_cast<Upload *>(*file);
  std::lock_guard<std::mutex> g(u->mutex);
  // The failure call has no buffer to fill, so it has to be caught before the copy. It is
  // recorded, and the read position stays where it was.
  if (!buffer || !count) {
    u->calls.push_back("null");
    return 0;
  }
  // Capped to what is left, so the last chunk may be short, and a call made after the end yields 0
  // bytes instead of reading past the data.
  const size_t n = std::min<size_t>(chunk, u->data.size() - u->at);
  u->data.copy(buffer, n, u->at);
  u->at += n;
  *count = static_cast<uint32_t>(n);
  u->calls.push_back(std::to_string(n));
  return u->at < u->data.size() ? 1 : 0;
}

void upload_checks(zm_test::Checks &checks, CdsServer &server) {
  Receiver here("127.0.0.1"), elsewhere("127.0.0.2");
  const uint32_t id = context_at(0);
  const std::string audio = "http-get:*:audio/mpeg:*";
  const std::string data = cp_test::pattern(2500);
  const struct {
    int line;
    std::string import_uri;  // "" for none
    // A 0 means that the answer is not sent: no interim answer before the 404, and no final answer
    // at all in the silent case.
    int interim, final;
    std::string protocol_info;
    // The result of the call itself, which is settled before the body is through. A 404 in place
    // of the interim answer is returned here. A 500 after the body comes too late for that: the
    // call has returned 0, and the failure reaches the read callback as "null".
    int32_t rc;
    // False in the row with the text/plain protocolInfo alone: that type is refused before the
    // server is asked. An unusable importUri is noticed after CreateObject has been answered.
    bool created;           // CreateObject went out
    std::string calls;      // what the read callback heard
    bool body;              // the whole body arrived
  } cases[] = {
      {__LINE__, here.peer.base() + "/up/ok", 100, 200, audio, 0, true, "1000 1000 500 ", true},
      {__LINE__, here.peer.base() + "/up/late", 100, 500, audio, 0, true, "1000 1000 500 null ", true},
      {__LINE__, here.peer.base() + "/up/silent", 100, 0, audio, 0, true, "1000 1000 500 null ", true},
      {__LINE__, here.peer.base() + "/up/missing", 0, 404, audio, 404, true, "", false},
      {__LINE__, elsewhere.peer.base() + "/up/x", 100, 200, audio, UPNP_CLIENT_BAD_RESPONSE, true, "", false},
      {__LINE__, "https://127.0.0.1:1/up/x", 100, 200, audio, UPNP_CLIENT_BAD_RESPONSE, true, "", false},
      {__LINE__, "", 100, 200, audio, UPNP_CLIENT_BAD_RESPONSE, true, "", false},
      {__LINE__, here.peer.base() + "/up/x", 100, 200, "http-get:*:text/plain:*", 2, false, "", false},
  };
  for (const auto &c : cases) {
    Receiver &receiver = c.import_uri.find("127.0.0.2") != std::string::npos ? elsewhere : here;
    receiver.script(c.interim, c.final);
    // Both receivers are counted, so a refused importUri can be shown to have caused no connection
    // to either of them.
    const size_t heads_before = here.peer.count() + elsewhere.peer.count();
    server.stub().answer("CreateObject", created(c.import_uri));
    server.clear();
    Upload file;
    file.data = data;
    // Starts non-empty, so a failing upload has to clear it to pass the bookmark check.
    char bookmark[256] = "x";
    const int32_t rc = zr_dmscp_upload(id, &file, "Up", c.protocol_info.c_str(), 1000, read_upload, sizeof bookmark,
                                       bookmark);
    const auto sent = server.requests("CreateObject");
    checks.expect(rc == c.rc && sent.size() == (c.created ? 1u : 0u), c.line,
                  "result " + std::to_string(rc) + ", CreateObject " + std::to_string(sent.size()));
    // The bookmark joins the server's UDN and the new object's id. It is filled as soon as the
    // call succeeds, so it is expected even in the two cases where the transfer fails later.
    checks.expect(std::string(bookmark) == (rc == 0 ? "uuid:m,new1" : ""), c.line, std::string("bookmark ") + bookmark);
    // The read calls are all made once the client closed after the final
    // answer and, where the upload failed, once the failure call came: the
    // receiver may see the connection end before the sender makes that
    // call.
    if (rc == 0 && c.final)
      checks.expect(zm_test::wait_until([&] { return receiver.closed.load(); }, 60), c.line, "the upload ended");
    // For the silent case this is the only wait before the trace is compared. Its own result is
    // ignored, because a missing failure call makes that comparison fail.
    if (rc == 0 && c.calls.find("null") != std::string::npos)
      zm_test::wait_until([&] { return file.trace().find("null") != std::string::npos; }, 60);
    checks.expect(file.trace() == c.calls, c.line, "read calls: " + file.trace());
    if (c.body) checks.expect(zm_test::wait_until([&] { return receiver.received() == data; }, 30), c.line,
                              "body arrived: " + std::to_string(receiver.received().size()));
    // The 404 case is left out, since there a connection is made and the refusal comes over it.
    if (!c.body && c.rc != 404)
      checks.expect(here.peer.count() + elsewhere.peer.count() == heads_before, c.line, "no connection made");
    if (c.rc == 404) {
      const auto heads = here.peer.heads();
      const std::string head = heads.empty() ? "" : heads.back();
      // The upload call is given no total size, and the end of the data is known from the read
      // callback alone. The head therefore must not announce a length.
      checks.expect(head.rfind("POST /up/missing HTTP/1.1\r\n", 0) == 0 &&
                        head.find("Expect: 100-continue\r\n") != std::string::npos &&
                        head.find("Content-Type: audio/mpeg\r\n") != std::string::npos &&
                        head.find("Content-Length") == std::string::npos,
                    c.line, "the POST head: " + head);
    }
  }
  // Playlists go to the container of their type.
  server.stub().answer("CreateObject", created(here.peer.base() + "/up/list"));
  here.script(100, 200);
  const struct {
    int line;
    uint32_t type;
    int32_t format;
    int32_t rc;
    const char *container;  // "" for no CreateObject
  } lists[] = {
      {__LINE__, 3, 0, 2, ""},  {__LINE__, 4, 1, 2, ""},           {__LINE__, 1, 0, 0, "F"},
      {__LINE__, 2, 0, 0, "11"}, {__LINE__, 4, 0, 0, "12"},          {__LINE__, 8, 0, 0, "playlists"},
  };
  // Types 1, 2, 4 and 8 each have a container of their own, and 3 is refused. Type 4 is accepted
  // with format 0 and refused with format 1. Refusals return 2 and must not reach the server.
  for (const auto &l : lists) {
    server.clear();
    Upload file;
    file.data = "<?wpl version=\"1.0\"?>";
    // The bookmark is optional: size 0 with a null pointer is accepted. The chunk size is 0 too,
    // and passed on unchanged it would make read_upload hand out 0 bytes and return 1 without
    // advancing.
    const int32_t rc = zr_dmscp_upload_playlist(id, &file, "List", l.type, l.format, 0, read_upload, 0, nullptr);
    if (rc == 0) zm_test::wait_until([&] { return file.ended(); }, 60);
    const auto sent = server.requests("CreateObject");
    const std::string container = sent.empty() ? "" : argument(sent[0].body, "ContainerID");
    checks.expect(rc == l.rc && container == l.container, l.line,
                  "type " + std::to_string(l.type) + ": " + std::to_string(rc) + " into " + container);
    if (!sent.empty())
      checks.expect(argument(sent[0].body, "Elements").find("object.container.playlistContainer") != std::string::npos,
                    l.line, "a playlist container");
  }
  zr_dmscp_delete_context(id);
}

TEST(DmscpMeta, MetadataChangesDeletesIoctlsAndUploads) {
  if (!server_commands_built()) GTEST_SKIP() << "the BrowseSimple command is not built yet";
  auto outcome = zm_test::run_in_netns(
      []() -> std::string {
        // Collects the failures inside the namespace. The text it returns is the outcome's
        // message, and an empty one means that the checks passed.
        zm_test::Checks checks;
        if (!start_library()) {
          checks.expect(false, __LINE__, "library started");
          return checks.result();
        }
        {
          // The stub lives in an inner block, so it is destroyed before the library is stopped.
          CdsServer server("uuid:m", "m");
          // The order of these calls gives the positions used by the checks: "a" is 0, "b" is 1
          // and "c" is 2. The title of "b" contains an ampersand to exercise the escaping.
          server.add("a", "0", "Song", false);
          server.add("b", "0", "Rock & Roll", false);
          server.add("c", "0", "Gone", false);
          server.stub().answer("UpdateObject", cp_test::soap_answer("UpdateObject", UPNP_CP_SERVICE_TYPE_CDS, ""));
          // The stub takes server position 0 before the library is told of a server there, and
          // context_at relies on that server being the first in the list.
          server.put(0);
          checks.expect(zr_dmscp_add_server(0, server.UDN().c_str(), server.name().c_str()) == 0, __LINE__, "added");
          metadata_checks(checks, server);
          delete_checks(checks, server);
          device_info_checks(checks);
          ioctl_checks(checks);
          download_checks(checks);
          upload_checks(checks, server);
        }
        stop_library();
        return checks.result();
      },
      300);
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
