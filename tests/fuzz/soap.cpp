// Feeds arbitrary SOAP requests to the dispatcher. The first line of the
// input is the SOAPACTION value, the rest the body. The action lookup and
// the Browse and X_BrowseByLetter argument extraction run directly with
// their results checked; then the whole dispatcher runs on a request whose
// socket takes no data, so that every action's argument reading is reached;
// and every res protocolInfo of the body goes through the protocol merge.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_server.h"
#include "upnp_cms.h"
#include "upnp_error.h"
#include "upnp_mem.h"
#include "upnp_soap.h"
#include "upnp_soap_int.h"
#include "upnp_string.h"
#include "upnp_xml.h"

namespace {

void check_browse(const upnp_xml_node *tree) {
  upnp_soap__browse_arguments args;
  int fault = upnp_soap__browse_args(tree, &args);
  if (fault != 0 && fault != UPNP_ERROR_INVALID_ARGS && fault != UPNP_ERROR_NO_SUCH_CONTAINER) __builtin_trap();
  if (fault == 0 && (!args.object_id || !args.browse_flag || (args.metadata != 0 && args.metadata != 1)))
    __builtin_trap();
  fault = upnp_soap__browsebyletter_args(tree, &args);
  if (fault != 0 && fault != UPNP_ERROR_INVALID_ARGS) __builtin_trap();
  if (fault == 0 && !args.browse_flag) __builtin_trap();
}

void merge_protocols(const upnp_xml_node *tree) {
  int32_t count = 0;
  upnp_xml_node **resources = upnp_xml_find_all_nodes(tree, "res", nullptr, &count);
  upnp_cms_protocol_entry *list = nullptr;
  for (int32_t i = 0; resources && i < count; ++i)
    upnp_cms_add_protocol_info(&list, upnp_xml_find_attribute_value(resources[i], "protocolInfo"));
  if (resources) upnp_free_impl(resources);
  upnp_string *text = upnp_cms_protocol_list_to_string(list);
  upnp_string_free(text);
  upnp_cms_free_protocol_list(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    return true;
  }();
  (void)ready;

  std::string input(reinterpret_cast<const char *>(data), size);
  size_t line_end = input.find('\n');
  std::string action = input.substr(0, line_end == std::string::npos ? input.size() : line_end);
  std::string body = line_end == std::string::npos ? std::string() : input.substr(line_end + 1);

  auto *request = static_cast<HTTP_request *>(calloc(1, sizeof(HTTP_request)));
  if (!request) return 0;
  request->socket = -1;
  request->method = HTTP_METHOD_POST;
  request->version = 11;
  std::string header = "POST /ContentDirectory/Control HTTP/1.1\r\nSOAPACTION: " + action + "\r\n\r\n";
  strncpy(request->header, header.c_str(), sizeof request->header - 1);
  strcpy(request->URL, "/ContentDirectory/Control");

  upnp_soap__find_action(request->header);
  upnp_xml_node *tree = upnp_xml_parse(body.c_str());
  check_browse(tree);
  merge_protocols(tree);
  upnp_xml_release(tree);

  request->body = &body[0];
  request->length = static_cast<int64_t>(body.size());
  upnp_soap_dispatcher(request);
  free(request);
  return 0;
}
