// Feeds a decoded request URL (and, after the first NUL byte, a settings
// body) to the parsing of the RPC interface: the command row, the query,
// the parameters of the client and drive commands, the settings body, the
// markup filter and the listing lookup. Beside memory faults it traps when
// a query value could select a command, when a stored value could still
// hold markup or a line break, or when a listing lookup finds anything but
// a line start.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "upnp_rpc.h"

namespace {

void check_line(const char *name, size_t name_length, const char *value, size_t value_length, void *context) {
  const std::string *body = static_cast<const std::string *>(context);
  if (name < body->data() || value + value_length > body->data() + body->size()) __builtin_trap();
  if (memchr(name, '\n', name_length) || memchr(value, '\n', value_length)) __builtin_trap();
  if (value_length > 0 && value[value_length - 1] == '\r' && value + value_length < body->data() + body->size() &&
      value[value_length] == '\n')
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  std::string url = input.substr(0, nul);
  std::string body = nul == std::string::npos ? std::string() : input.substr(nul + 1);

  const rpc_command_row *row = rpc_find_command(url.c_str());
  const char *query = rpc_query(url.c_str());
  if (row) {
    // The row's word is exactly the path after "/rpc/".
    std::string word = url.substr(5, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - 5);
    if (word != row->word) __builtin_trap();
  }
  if (query && (query < url.c_str() || query > url.c_str() + url.size())) __builtin_trap();

  rpc_client_add_params client;
  if (rpc_parse_client_add(url.c_str(), &client) &&
      (strchr(client.mac, '?') || strchr(client.view, '?')))
    __builtin_trap();
  rpc_drive_params drive;
  if (rpc_parse_drive_added(query, &drive) == 0 && strchr(drive.root, '&')) __builtin_trap();

  rpc_split_settings_body(body.data(), body.size(), check_line, &body);
  // The body read as a request head: the lines that tell a page of another
  // site are looked up in it.
  if (rpc_request_from_other_site(body.c_str(), true) && !rpc_request_from_other_site(body.c_str(), false))
    __builtin_trap();

  std::string filtered = url;
  rpc_markup_filter(&filtered[0]);
  const char *kept = filtered.c_str();
  if (strchr(kept, '<') || strchr(kept, '>') || strcasestr(kept, "&lt") || strcasestr(kept, "&gt")) __builtin_trap();

  if (query) {
    const char *line = rpc_find_listing_folder(body.c_str(), query, strlen(query));
    if (line && line != body.c_str() && line[-1] != '\n') __builtin_trap();
  }
  char position[RPC_SCAN_POSITION_SIZE];
  rpc_format_scan_position(url.c_str(), body.c_str(), position, sizeof position);
  if (strlen(position) > RPC_SCAN_POSITION_SHOWN) __builtin_trap();
  return 0;
}
