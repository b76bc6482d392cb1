#pragma once

// Shared pieces of the control-point engine tests: a fixture that brings up
// the settings store and the device tables without the servers, a way to
// put a described device straight into a slot, and a small HTTP server on
// loopback that serves descriptions (and can hold a request unanswered).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cp_listener.h"
#include "upnp_client_util.h"
#include "upnp_control.h"
#include "upnp_cp_device.h"
#include "upnp_cp_ini_file.h"
#include "upnp_cp_ssdp.h"
#include "upnp_mem.h"
#include "upnp_ssdp.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace cp_test {

// Takes a text the engine made and frees it; "<null>" for none.
inline std::string take(char *text) {
  std::string s = text ? text : "<null>";
  upnp_mem_deleter{}(text);
  return s;
}

// The same for a counted string.
inline std::string take(upnp_string *s) {
  std::string text = s && s->data ? std::string(s->data, s->length) : "<null>";
  upnp_string_free(s);
  return text;
}

// Gives a field of an engine record (the engine frees it) a copy of text;
// null for an empty text.
inline void set_text(char **field, const std::string &text) {
  upnp_mem_deleter{}(*field);
  *field = text.empty() ? nullptr : upnp_strdup_impl(text.c_str());
}

// Text escaped for XML content, as a DIDL-Lite document inside a SOAP
// argument is sent.
inline std::string xml_escape(const std::string &text) {
  char *escaped = upnp_xml_escape_cond(text.c_str(), false);
  std::string s = escaped ? escaped : "";
  upnp_mem_deleter{}(escaped);
  return s;
}

// The entities of escaped XML content resolved once.
inline std::string xml_unescape(std::string text) {
  if (text.empty()) return text;
  upnp_xml_unescape(&text[0]);
  return text.c_str();
}

// The text of the first element name in a SOAP body or an answer, between
// <name> and the </name> after it, as it stands; absent without one.
inline std::string element(const std::string &body, const std::string &name,
                           const std::string &absent = "<missing>") {
  const size_t open = body.find("<" + name + ">");
  const size_t close = body.find("</" + name + ">", open);
  if (open == std::string::npos || close == std::string::npos) return absent;
  return body.substr(open + name.size() + 2, close - open - name.size() - 2);
}

// The same, "" without one: for a stub that reads the arguments of a
// request, where an argument left out counts as an empty one.
inline std::string element_or_empty(const std::string &body, const std::string &name) {
  return element(body, name, "");
}

// How often part occurs in text, overlapping occurrences included.
inline int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The controller settings the engine reads.
inline void create_controller_settings() { upnp_ini_file_dmc_init(); }

class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    upnp_ini_file_init();
    create_controller_settings();
    ASSERT_EQ(upnp_cp_tables_init(), 1);
    upnp_ssdp_isControlPoint(1);
  }
  void TearDown() override {
    upnp_control_register_callback(nullptr);
    if (upnp_cp_lock_section()) {
      upnp_control_clear_events();
      upnp_cp_unlock_section();
    }
    upnp_cp_set_describe_starter(nullptr);
    upnp_cp_tables_exit();
    upnp_ini_file_client_release();
    upnp_ini_file_release();
  }
};

// A device description with a root device of type kind ("MediaServer",
// "MediaRenderer", "RemoteUIServer") and the given extra XML inside the
// device element.
inline std::string description(const std::string &kind, const std::string &UDN, const std::string &name,
                               const std::string &inside, const std::string &head = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion>" +
         head + "<device><deviceType>urn:schemas-upnp-org:device:" + kind +
         ":1</deviceType><friendlyName>" + name + "</friendlyName><UDN>" + UDN + "</UDN>" + inside +
         "</device></root>";
}

inline std::string service(const std::string &type, const std::string &id, const std::string &control,
                           const std::string &event = "", const std::string &scpd = "") {
  std::string s = "<service><serviceType>urn:schemas-upnp-org:service:" + type + ":1</serviceType><serviceId>" +
                  id + "</serviceId>";
  if (!scpd.empty()) s += "<SCPDURL>" + scpd + "</SCPDURL>";
  if (!control.empty()) s += "<controlURL>" + control + "</controlURL>";
  if (!event.empty()) s += "<eventSubURL>" + event + "</eventSubURL>";
  return s + "</service>";
}

// Puts a valid device into a slot straight from a description text (the
// caller holds no lock).
inline void put_device(int32_t type, int32_t index, const std::string &UDN, const std::string &text,
                       int32_t state = UPNP_CP_STATE_VALID, const char *base = "http://192.168.1.5:9000") {
  ASSERT_TRUE(upnp_cp_lock_section());
  upnp_cp_release_record(index, type);
  upnp_cp_device *device = upnp_cp_get_device(index, type);
  device->UDN = upnp_strdup_impl(UDN.c_str());
  device->state = state;
  device->location = upnp_strdup_impl((std::string(base) + "/desc.xml").c_str());
  device->base_url = upnp_strdup_impl(base);
  device->description = upnp_xml_parse(text.c_str());
  device->device = upnp_xml_find_tag(device->description, "device");
  device->friendly_name = upnp_xml_find_tag_value(device->device ? device->device->child : nullptr, "friendlyName");
  device->last_seen = 1000;
  device->max_age = 1800;
  upnp_cp_unlock_section();
}

inline int32_t state_of(int32_t type, int32_t index) {
  if (!upnp_cp_lock_section()) return -1;
  const int32_t state = upnp_cp_get_device(index, type)->state;
  upnp_cp_unlock_section();
  return state;
}

inline std::string udn_of(int32_t type, int32_t index) {
  if (!upnp_cp_lock_section()) return "?";
  const upnp_cp_device *device = upnp_cp_get_device(index, type);
  std::string udn = device->UDN ? device->UDN : "";
  upnp_cp_unlock_section();
  return udn;
}

// A small HTTP/1.0-style server on an address of this host: each request
// gets the body registered for its path (200) or 404, then the connection
// closes. A path marked as stalled is read but not answered until release.
class StubHttp : public LoopbackPeer {
 public:
  explicit StubHttp(const char *address = "127.0.0.1") {
    start(address, 16);
  }
  ~StubHttp() {
    release();
    finish();
  }
  std::string url(const std::string &path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  void serve(const std::string &path, const std::string &body) {
    std::lock_guard<std::mutex> g(mutex_);
    routes_[path] = body;
  }
  void stall(const std::string &path) {
    std::lock_guard<std::mutex> g(mutex_);
    stalled_path_ = path;
  }
  void release() { released_ = true; }
  int hits(const std::string &path) {
    std::lock_guard<std::mutex> g(mutex_);
    return hits_[path];
  }
  // Requests of a stalled path waiting now.
  int stalled() const { return stalled_now_.load(); }

 private:
  void serve_connection(int c) override { answer(c); }
  void answer(int c) {
    std::string request;
    char buffer[2048];
    for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    std::string path;
    size_t s = request.find(' ');
    if (s != std::string::npos) path = request.substr(s + 1, request.find(' ', s + 1) - s - 1);
    std::string body;
    bool found = false, stall = false;
    {
      std::lock_guard<std::mutex> g(mutex_);
      ++hits_[path];
      auto it = routes_.find(path);
      found = it != routes_.end();
      if (found) body = it->second;
      stall = !stalled_path_.empty() && path == stalled_path_;
    }
    if (stall) {
      ++stalled_now_;
      // Held until released or the fixture ends, at most 120 s.
      for (int i = 0; i < 2400 && !released_ && !stop_; ++i) usleep(50000);
      --stalled_now_;
    }
    std::string answer = std::string(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                         "Content-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(c, SHUT_WR);
    close(c);
  }

  std::atomic<bool> released_{false};
  std::atomic<int> stalled_now_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, int> hits_;
  std::string stalled_path_;
};

// A peer on loopback whose answers the test writes: every connection's
// request head is recorded, then the current script runs with the socket
// and the head (the default script answers 200 with the given head lines
// and no body). The connection closes after the script.
class ScriptedPeer : public LoopbackPeer {
 public:
  typedef std::function<void(int socket, const std::string &head)> Script;

  explicit ScriptedPeer(const char *address = "127.0.0.1") {
    start(address, 16);
  }
  ~ScriptedPeer() {
    finish();
  }
  std::string base() const { return "http://" + address_ + ":" + std::to_string(port_); }
  void script(Script s) {
    std::lock_guard<std::mutex> g(mutex_);
    script_ = std::move(s);
  }
  // Answers every request with status and extra head lines (each ending in
  // CRLF).
  void answer(int status, const std::string &lines) {
    script([status, lines](int c, const std::string &) { send_text(c, head_text(status, lines)); });
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> g(mutex_);
    return heads_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex_);
    return heads_.size();
  }
  bool stopping() const { return stop_.load(); }

  static std::string head_text(int status, const std::string &lines) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + lines + "Content-Length: 0\r\n\r\n";
  }
  static void send_text(int c, const std::string &text) { send(c, text.data(), text.size(), MSG_NOSIGNAL); }
  // Reads up to want bytes, until the other end closes, or until nothing
  // arrived for a total of seconds (30 by default); what arrived. Only the
  // waits count against the time: a body that keeps flowing is read whole
  // however many reads it takes.
  static std::string read_some(int c, size_t want, int seconds = 30) {
    std::string data;
    char buffer[4096];
    for (int idle = 0; idle < seconds * 20 && data.size() < want;) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        ++idle;
        continue;
      }
      ssize_t n = recv(c, buffer, std::min(sizeof buffer, want - data.size()), 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

 private:
  void serve_connection(int c) override { serve(c); }

  void serve(int c) {
    std::string head;
    char byte;
    // The head byte by byte, so that a body stays for the script; at most
    // 16 KB and 10 s.
    for (int i = 0; i < 16384 && head.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || recv(c, &byte, 1, 0) != 1) break;
      head += byte;
    }
    Script s;
    {
      std::lock_guard<std::mutex> g(mutex_);
      heads_.push_back(head);
      s = script_;
    }
    if (s) s(c, head);
    shutdown(c, SHUT_WR);
    close(c);
  }

  std::mutex mutex_;
  Script script_;
  std::vector<std::string> heads_;
};

}  // namespace cp_test
