#pragma once

// Small ContentDirectory servers for the server-API tests: a SOAP stub on
// loopback that answers Browse (metadata and children, with paging) and
// Search from a tree the test writes, takes objects away by DestroyObject,
// records every request, and is put into a server slot of the running
// control point.

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "upnp_cp_soap.h"
#include "upnp_xml.h"
#include "zm_test_util.h"
#include "zr_dmscp.h"
#include "zr_dmscp_nav.h"
#include "zr_lcx_ioctl.h"
#include "zr_lcx_manager.h"
#include "zr_lcx_xml.h"

namespace dmscp_test {

using cp_test::xml_escape;
using cp_test::xml_unescape;

// The value of the argument name in a request body, unescaped once; ""
// without one.
inline std::string argument(const std::string &body, const std::string &name) {
  return xml_unescape(cp_test::element_or_empty(body, name));
}

struct Object {
  std::string id;
  std::string parent;
  std::string title;
  bool container = false;
  std::string ref_id;  // items only
};

// A ContentDirectory stub. Unknown ids are answered with 701 (or the code
// set by missing_code).
class CdsServer {
 public:
  explicit CdsServer(const std::string &UDN, const std::string &name) : UDN_(UDN), name_(name) {
    add("0", "-1", "root", true);
    stub_.respond([this](const cp_test::SoapStub::Request &r) { return answer(r); });
    stub_.answer("GetSystemUpdateID", cp_test::soap_answer("GetSystemUpdateID", UPNP_CP_SERVICE_TYPE_CDS, "<Id>1</Id>"));
    stub_.answer("GetSortCapabilities",
                 cp_test::soap_answer("GetSortCapabilities", UPNP_CP_SERVICE_TYPE_CDS, "<SortCaps>dc:title</SortCaps>"));
    stub_.answer("GetSearchCapabilities", cp_test::soap_answer("GetSearchCapabilities", UPNP_CP_SERVICE_TYPE_CDS,
                                                               "<SearchCaps>upnp:class</SearchCaps>"));
  }
  void add(const std::string &id, const std::string &parent, const std::string &title, bool container,
           const std::string &ref_id = "") {
    const Object o = {id, parent, title, container, ref_id};
    std::lock_guard<std::mutex> g(mutex_);
    objects_[o.id] = o;
    if (o.id != "0") children_[o.parent].push_back(o.id);
  }
  // count children named prefix + i below parent.
  void add_items(const std::string &parent, int count, const std::string &prefix) {
    for (int i = 0; i < count; ++i) add(prefix + std::to_string(i), parent, "t" + std::to_string(i), false);
  }
  void search_results(const std::string &criteria, const std::vector<std::string> &ids) {
    std::lock_guard<std::mutex> g(mutex_);
    searches_[criteria] = ids;
  }
  void set_update_id(uint32_t id) {
    stub_.answer("GetSystemUpdateID", cp_test::soap_answer("GetSystemUpdateID", UPNP_CP_SERVICE_TYPE_CDS,
                                                           "<Id>" + std::to_string(id) + "</Id>"));
  }

  // The requests of action since the last clear.
  std::vector<cp_test::SoapStub::Request> requests(const std::string &action) {
    std::vector<cp_test::SoapStub::Request> out;
    for (const auto &r : stub_.requests())
      if (r.action == action) out.push_back(r);
    return out;
  }
  void clear() { stub_.clear(); }
  cp_test::SoapStub &stub() { return stub_; }
  const std::string &UDN() const { return UDN_; }
  const std::string &name() const { return name_; }

  // Puts the stub into server slot index of the running control point,
  // seen now and valid for a day.
  void put(int32_t index) {
    cp_test::put_device(UPNP_CP_SERVER, index, UDN_, cp_test::description("MediaServer", UDN_, xml_escape(name_), ""),
                        UPNP_CP_STATE_VALID, stub_.base().c_str());
    if (!upnp_cp_lock_section()) return;
    upnp_cp_device *device = upnp_cp_get_device(index, UPNP_CP_SERVER);
    device->last_seen = static_cast<int32_t>(time(nullptr));
    device->max_age = 86400;
    char **url = &g_cp_servers[index].cds.control_url;
    if (*url) upnp_free_impl(*url);
    *url = upnp_strdup_impl("/cds");
    upnp_cp_unlock_section();
  }

 private:
  std::string didl_of(const Object &o) {
    if (o.container)
      return "<container id=\"" + xml_escape(o.id) + "\" parentID=\"" + xml_escape(o.parent) + "\" childCount=\"" +
             std::to_string(children_[o.id].size()) + "\"><dc:title>" + xml_escape(o.title) +
             "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>";
    return "<item id=\"" + xml_escape(o.id) + "\" parentID=\"" + xml_escape(o.parent) + "\"" +
           (o.ref_id.empty() ? "" : " refID=\"" + xml_escape(o.ref_id) + "\"") + "><dc:title>" + xml_escape(o.title) +
           "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class><res protocolInfo=\"http-get:*:audio/"
           "mpeg:*\">http://127.0.0.1:1/" +
           xml_escape(o.id) + ".mp3</res></item>";
  }
  std::string listing(const std::string &action, const std::vector<std::string> &ids, size_t start, size_t count) {
    std::string didl = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                       "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    size_t returned = 0;
    for (size_t i = start; i < ids.size() && (count == 0 || returned < count); ++i, ++returned)
      didl += didl_of(objects_[ids[i]]);
    didl += "</DIDL-Lite>";
    return cp_test::soap_answer(action, UPNP_CP_SERVICE_TYPE_CDS,
                                "<Result>" + xml_escape(didl) + "</Result><NumberReturned>" + std::to_string(returned) +
                                    "</NumberReturned><TotalMatches>" + std::to_string(ids.size()) +
                                    "</TotalMatches><UpdateID>1</UpdateID>");
  }
  std::string answer(const cp_test::SoapStub::Request &r) {
    std::lock_guard<std::mutex> g(mutex_);
    const size_t start = std::strtoul(argument(r.body, "StartingIndex").c_str(), nullptr, 10);
    const size_t count = std::strtoul(argument(r.body, "RequestedCount").c_str(), nullptr, 10);
    if (r.action == "Search") {
      auto it = searches_.find(argument(r.body, "SearchCriteria"));
      return listing("Search", it == searches_.end() ? std::vector<std::string>() : it->second, start, count);
    }
    if (r.action == "DestroyObject") {
      // Removes the object, as a server does; unknown ids get 701.
      auto it = objects_.find(argument(r.body, "ObjectID"));
      if (it == objects_.end()) return cp_test::soap_fault(701, "No such object");
      std::vector<std::string> &siblings = children_[it->second.parent];
      for (size_t i = 0; i < siblings.size(); ++i)
        if (siblings[i] == it->first) siblings.erase(siblings.begin() + static_cast<long>(i));
      objects_.erase(it);
      return cp_test::soap_answer("DestroyObject", UPNP_CP_SERVICE_TYPE_CDS, "");
    }
    if (r.action != "Browse") return "";
    const std::string id = argument(r.body, "ObjectID");
    if (!objects_.count(id)) return cp_test::soap_fault(701, "No such object");
    if (argument(r.body, "BrowseFlag") == "BrowseMetadata") return listing("Browse", {id}, 0, 1);
    return listing("Browse", children_[id], start, count);
  }

  std::string UDN_;
  std::string name_;
  std::mutex mutex_;
  std::map<std::string, Object> objects_;
  std::map<std::string, std::vector<std::string>> children_;
  std::map<std::string, std::vector<std::string>> searches_;
  cp_test::SoapStub stub_;
};


// The CreateObject answer: a new item "new1" whose res carries import_uri
// (none when empty).
inline std::string created(const std::string &import_uri) {
  const std::string didl =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"new1\" parentID=\"up\" restricted=\"0\">"
      "<dc:title>Up</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class><res protocolInfo=\"http-get:"
      "*:audio/mpeg:*\"" +
      (import_uri.empty() ? "" : " importUri=\"" + xml_escape(import_uri) + "\"") + "/></item></DIDL-Lite>";
  return cp_test::soap_answer("CreateObject", UPNP_CP_SERVICE_TYPE_CDS,
                              "<ObjectID>new1</ObjectID><Result>" + xml_escape(didl) + "</Result>");
}

// The receiving end of an upload: after the head it answers interim (none
// when 0), takes the body up to the end of the connection's sending side
// and answers final (none when 0).
struct Receiver {
  explicit Receiver(const char *address) : peer(address) {}
  void script(int interim, int final) {
    {
      std::lock_guard<std::mutex> g(mutex);
      body.clear();
    }
    closed = false;
    peer.script([this, interim, final](int c, const std::string &) {
      if (interim == 0) {
        cp_test::ScriptedPeer::send_text(c, cp_test::ScriptedPeer::head_text(final, ""));
        return;
      }
      cp_test::ScriptedPeer::send_text(c, "HTTP/1.1 " + std::to_string(interim) + " Continue\r\n\r\n");
      const std::string got = cp_test::ScriptedPeer::read_some(c, 1 << 20, 20);
      {
        std::lock_guard<std::mutex> g(mutex);
        body = got;
      }
      if (final) {
        cp_test::ScriptedPeer::send_text(c, cp_test::ScriptedPeer::head_text(final, ""));
        // The client closes once it has taken the answer, and after it
        // told its read callback about a failure.
        (void)cp_test::ScriptedPeer::read_some(c, 1, 20);
        closed = true;
      }
    });
  }
  std::string received() {
    std::lock_guard<std::mutex> g(mutex);
    return body;
  }
  std::mutex mutex;
  std::string body;
  std::atomic<bool> closed{false};
  // Last, so that it goes first: its connection threads, which write the
  // members above, end before those are gone.
  cp_test::ScriptedPeer peer;
};

// Starts the library as an application would, with no hooks; false when
// it did not come up.
inline bool start_library() {
  const std::string k_scratch = std::string(ZM_CP_TEST_SCRATCH) + "/dmscp";
  zm_test::run_command({"mkdir", "-p", k_scratch}, 10);
  upnp_mem_init();
  const std::string command = "StartLCX dmscptest -appdata " + k_scratch + " -inipath " + k_scratch + " -logfile " +
                              k_scratch + "/log.txt";
  return zr_lcx_ioctl(nullptr, command.c_str(), 0, nullptr) == 0;
}

inline void stop_library() {
  zr_lcx_ioctl(nullptr, "StopLCX", 0, nullptr);
  zm_test::wait_until(
      [] {
        char state[32] = "";
        zr_lcx_ioctl(nullptr, "GetLCXRunState", sizeof state, state);
        return std::string(state) == "Stopped";
      },
      30);
}

// The server API reads servers through the simplified browse commands;
// without them there is nothing to test against.
inline bool server_commands_built() {
  const zr_lcx_xml_cmd *row = zr_lcx_xml_find_cmd("BrowseSimple");
  return row && row->handler;
}

// The name of the server the context's server-list level has selected.
inline std::string selected_name(uint32_t id) {
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  upnp_xml_node *node = nullptr;
  zr_dmscp_get_level_node(context, zr_dmscp_first_level(context), &node);
  const char *name = node ? upnp_xml_find_tag_value(node->child, "name") : nullptr;
  std::string text = name ? name : "<none>";
  zr_dmscp_unlock_context(context);
  return text;
}

inline int32_t server_index_of(uint32_t id) {
  zr_dmscp_context *context = zr_dmscp_find_context(id);
  const int32_t index = context ? context->server_index : -2;
  zr_dmscp_unlock_context(context);
  return index;
}

inline std::string level_name(uint32_t id) {
  char name[256] = "";
  zr_dmscp_get_levelname(id, sizeof name, name);
  return name;
}

inline int32_t level_of(uint32_t id) {
  int32_t level = -9;
  zr_dmscp_get_level(id, &level);
  return level;
}

inline uint32_t index_of(uint32_t id) {
  uint32_t index = 999;
  zr_dmscp_get_index(id, &index);
  return index;
}

// What the context callbacks received, as "context kind bookmark" lines.
inline std::mutex g_events_mutex;
inline std::vector<std::string> g_events;

inline int32_t record_event(uint32_t context, int32_t kind, const char *bookmark) {
  std::lock_guard<std::mutex> g(g_events_mutex);
  g_events.push_back(std::to_string(context) + " " + std::to_string(kind) + " " + (bookmark ? bookmark : "<null>"));
  return 0;
}

inline bool has_event(const std::string &line) {
  std::lock_guard<std::mutex> g(g_events_mutex);
  for (const std::string &e : g_events)
    if (e == line) return true;
  return false;
}

inline std::string events() {
  std::lock_guard<std::mutex> g(g_events_mutex);
  std::string s;
  for (const std::string &e : g_events) s += e + "; ";
  return s;
}

}  // namespace dmscp_test
