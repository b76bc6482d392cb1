#pragma once

// A stub UPnP device for the action tests: an HTTP server on an address of
// this host that records every request (path, header, body) whole and
// answers each SOAP action with the body registered for its name (status
// 200, or 500 for a body holding a Fault), an empty answer, or nothing at
// all until released. The helpers build the answers real devices send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cp_listener.h"
#include "cp_test_support.h"
#include "upnp_cp_soap.h"

namespace cp_test {

// The SOAP answer of action (service type) with the output elements given
// as text.
inline std::string soap_answer(const std::string &action, const std::string &service_type,
                               const std::string &outputs) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + "Response xmlns:u=\"" + service_type + "\">" + outputs + "</u:" + action +
         "Response></s:Body></s:Envelope>";
}

// A SOAP fault carrying a UPnP error code.
inline std::string soap_fault(int code, const std::string &description = "Error") {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode><errorDescription>" + description +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

// A Browse answer whose Result holds the DIDL-Lite objects, escaped once as
// a server sends them, in the namespaces a real server declares; without
// with_result the Result element is left out.
inline std::string browse_answer(const std::string &objects, int32_t returned = 1, int32_t total = 1,
                                 bool with_result = true) {
  const std::string didl = "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
                           objects + "</DIDL-Lite>";
  return soap_answer("Browse", UPNP_CP_SERVICE_TYPE_CDS,
                     (with_result ? "<Result>" + xml_escape(didl) + "</Result>" : std::string()) + "<NumberReturned>" +
                         std::to_string(returned) + "</NumberReturned><TotalMatches>" + std::to_string(total) +
                         "</TotalMatches><UpdateID>3</UpdateID>");
}

class SoapStub : public LoopbackPeer {
 public:
  struct Request {
    std::string path;
    std::string header;
    std::string body;
    std::string action;  // the name after "#" in SOAPACTION
  };

  explicit SoapStub(const char *address = "127.0.0.1") {
    start(address, 64, 20);
  }
  ~SoapStub() {
    finish();
  }
  SoapStub(const SoapStub &) = delete;
  SoapStub &operator=(const SoapStub &) = delete;

  // "http://address:port" without a slash.
  std::string base() const { return "http://" + address_ + ":" + std::to_string(port_); }

  // The body answered to action; a body holding "Fault>" goes out with
  // status 500.
  void answer(const std::string &action, const std::string &body) {
    std::lock_guard<std::mutex> g(mutex_);
    bodies_[action] = body;
  }
  // Answers by request: a responder that gives a non-empty body takes the
  // place of the registered one. It runs on the connection's own thread.
  typedef std::function<std::string(const Request &)> Responder;
  void respond(Responder responder) {
    std::lock_guard<std::mutex> g(mutex_);
    responder_ = std::move(responder);
  }
  // Requests of action are read and then held unanswered until release.
  void stall(const std::string &action) {
    std::lock_guard<std::mutex> g(mutex_);
    stalled_ = action;
  }
  void release() { released_ = true; }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_.size();
  }
  Request last() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_.empty() ? Request() : requests_.back();
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    requests_.clear();
  }

 private:
  void serve_connection(int c) override { serve(c); }
  void serve(int c) {
    const std::string request = read_http_message(c);
    Request r;
    const size_t end = request.find("\r\n\r\n");
    r.header = request.substr(0, end == std::string::npos ? request.size() : end + 4);
    if (end != std::string::npos) r.body = request.substr(end + 4);
    const size_t s = request.find(' ');
    if (s != std::string::npos) r.path = request.substr(s + 1, request.find(' ', s + 1) - s - 1);
    const size_t hash = r.header.find('#');
    if (hash != std::string::npos) r.action = r.header.substr(hash + 1, r.header.find('"', hash) - hash - 1);
    std::string body;
    bool stall = false;
    Responder responder;
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_.push_back(r);
      auto it = bodies_.find(r.action);
      body = it != bodies_.end() ? it->second : "";
      stall = !stalled_.empty() && stalled_ == r.action;
      responder = responder_;
    }
    if (responder) {
      std::string answered = responder(r);
      if (!answered.empty()) body = std::move(answered);
    }
    // Held until released or the stub ends, at most 60 s.
    for (int i = 0; stall && i < 3000 && !released_ && !stop_; ++i) usleep(20000);
    if (!stall) {
      const bool fault = body.find("Fault>") != std::string::npos;
      const std::string answer = std::string(fault ? "HTTP/1.1 500 Internal Server Error\r\n" : "HTTP/1.1 200 OK\r\n") +
                                 "Content-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    shutdown(c, SHUT_WR);
    close(c);
  }

  std::atomic<bool> released_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  Responder responder_;
  std::vector<Request> requests_;
  std::string stalled_;
};

}  // namespace cp_test
