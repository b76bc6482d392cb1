#pragma once

// Helpers of the SOAP tests: a request record whose socket is one end of a
// socket pair, so that an action's complete answer can be read back without
// a server, and small readers for SOAP answers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "http_handlers.h"
#include "http_response.h"
#include "http_test_support.h"
#include "upnp_client_db.h"
#include "upnp_cms.h"
#include "upnp_description.h"
#include "upnp_eventing.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_soap.h"
#include "upnp_soap_int.h"
#include "upnp_util.h"
#include "zm_test_pair_request.h"
#include "http_server.h"

namespace zm_test {

// The text between <name> and </name> (the first one), or "<missing>".
inline std::string element_text(const std::string &xml, const std::string &name) {
  std::string open = "<" + name + ">";
  size_t at = xml.find(open);
  if (at == std::string::npos) return "<missing>";
  at += open.size();
  size_t end = xml.find("</" + name + ">", at);
  if (end == std::string::npos) return "<missing>";
  return xml.substr(at, end - at);
}

constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kCmsType = "urn:schemas-upnp-org:service:ConnectionManager:1";
constexpr const char *kMsrType = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";

// A SOAP request body for action of service with the argument elements
// args: with the usual s: and u: prefixes, or with default namespaces and no
// prefix at all.
inline std::string envelope(const char *service, const char *action, const std::string &args,
                            bool prefixed = true) {
  if (prefixed)
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") +
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + service + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
  return std::string("<?xml version=\"1.0\"?><Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\">") +
         "<Body><" + action + " xmlns=\"" + service + "\">" + args + "</" + action + "></Body></Envelope>";
}

// A complete POST of body to url with SOAPACTION "service#action" (no
// SOAPACTION line when action is null).
inline std::string soap_post(const char *url, const char *service, const char *action,
                             const std::string &body) {
  std::string text = std::string("POST ") + url +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n";
  if (action) text += std::string("SOAPACTION: \"") + service + "#" + action + "\"\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

// The status number the HTTP layer writes in its status line for status
// (the status table of the response writer decides which it knows).
inline int wire_status(int status) { return atoi(HTTP_get_status_text(status)); }

// The client type whose profile asks for the protocol list built from the
// catalogue, in a profile table loaded for the test (type 0 is plain).
constexpr int32_t kExactClient = 1;
inline void load_exact_client_profile() {
  const char profiles[] = ">>0\n>>1\nXM:EXACTPROTOCOLINFO\n>>\n";
  upnp_client_db_load_profiles(profiles, sizeof profiles - 1);
}

// Registers the rows of the media server's URL table whose handlers live in
// the device stack, as the program's start does (the whole table is the
// program's and is tested with it).
inline void register_device_stack_handlers() {
  const uint32_t get_head = HTTP_METHOD_GET | HTTP_METHOD_HEAD;
  upnp_http_register_handler(upnp_xml_send_device_description, get_head, "/DeviceDescription.xml", 0);
  upnp_http_register_handler(upnp_xml_send_cms, get_head, "/ConnectionManager.xml", 0);
  upnp_http_register_handler(upnp_soap_dispatcher, HTTP_METHOD_POST, "/ConnectionManager/Control", 1);
  upnp_http_register_handler(upnp_xml_send_cds, get_head, "/ContentDirectory.xml", 0);
  upnp_http_register_handler(upnp_soap_dispatcher, HTTP_METHOD_POST, "/ContentDirectory/Control", 1);
  upnp_http_register_handler(upnp_xml_send_msreg, get_head, "/MediaReceiverRegistrar.xml", 0);
  upnp_http_register_handler(upnp_soap_dispatcher, HTTP_METHOD_POST, "/MediaReceiverRegistrar/Control", 1);
  upnp_http_register_handler(upnp_eventing_subscribe, HTTP_METHOD_SUBSCRIBE, nullptr, 1);
  upnp_http_register_handler(upnp_eventing_unsubscribe, HTTP_METHOD_UNSUBSCRIBE, nullptr, 1);
}

// Runs the server on loopback with the device stack's URL rows, the
// resources of the source tree and uploads switched off.
class SoapServerTest : public zm_test::HttpServerFixture {
 protected:
  void SetUp() override {
    upnp_mem_init();
    upnp_resource_set_dir(ZM_RESOURCE_DIR);
    upnp_cms_release();
    upnp_soap__set_idle_time(0);
    upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "0");
    register_device_stack_handlers();
    HttpServerFixture::SetUp();
  }
  void TearDown() override {
    HttpServerFixture::TearDown();
    upnp_cms_release();
    upnp_soap__set_idle_time(0);
    upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, nullptr);
    upnp_resource_set_dir(nullptr);
    upnp_cms_set_catalogue(nullptr);
  }

  zm_test::HttpResponse post(const char *url, const char *service, const char *action, const std::string &body) {
    zm_test::HttpClient client(port());
    EXPECT_TRUE(client.connected());
    return client.request(soap_post(url, service, action, body));
  }
};

}  // namespace zm_test
