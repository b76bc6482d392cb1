// Feeds arbitrary bytes to the reader of "clients.data" as the stored
// client file, then prints and rewrites what it loaded: whatever was read
// must be written back as a file that reads back to the same clients.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "upnp_client_table.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_string.h"

namespace {

std::string g_dir;
std::string g_path;

void remove_scratch() {
  unlink(g_path.c_str());
  unlink((g_path + ".new").c_str());
  rmdir(g_dir.c_str());
}

// The printed clients in sorted order: every reading reverses the order of
// the file, so only the set of clients can be compared.
std::vector<std::string> printout() {
  upnp_string *list = upnp_get_connected_client_list();
  std::string text = list && list->data ? list->data : "";
  upnp_string_free(list);
  std::vector<std::string> clients;
  const std::string separator = "##########\n";
  for (size_t at = 0, end; (end = text.find(separator, at)) != std::string::npos; at = end + separator.size())
    clients.push_back(text.substr(at, end - at));
  std::sort(clients.begin(), clients.end());
  return clients;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    upnp_mem_init();
    char dir[] = "/tmp/zmfuzz.XXXXXX";
    if (!mkdtemp(dir)) abort();
    char program[] = "fuzz";
    char option[] = "-appdata";
    char *argv[] = {program, option, dir, nullptr};
    upnp_ini_file_init_DATA_Dir(3, argv);
    g_dir = dir;
    g_path = g_dir + "/" + UPNP_CLIENT_FILE_NAME;
    atexit(remove_scratch);
    return true;
  }();
  (void)ready;

  FILE *file = fopen(g_path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);

  const int count = client_table_read();
  if (count < 0 || count > UPNP_CLIENT_FILE_MAX_RECORDS) __builtin_trap();
  if (client_table_write()) {
    // Records of clients that need nothing stored are dropped, so only a
    // second round trip must be exact.
    client_table_read();
    const std::vector<std::string> second = printout();
    client_table_write();
    client_table_read();
    if (printout() != second) __builtin_trap();
  }
  upnp_client_db_release_seen_clients();
  return 0;
}
