#pragma once

// What the ContentDirectory tests share: a request record of a given client
// type, objects built from property lists, and the check of a SOAP answer
// with a real XML parser (Python's expat, namespace-aware), which also hands
// back the DIDL-Lite inside Result as a client reads it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "db_object.h"
#include "http_server.h"
#include "kvs_views.h"
#include "upnp_stringpool.h"
#include "upnp_mem.h"
#include "zm_test_util.h"

namespace zm_test {

inline HTTP_request make_request(int client_id) {
  HTTP_request request{};
  request.version = 11;
  request.client_id = client_id;
  request.range_start = -1;
  request.range_end = -1;
  request.total_length = -1;
  request.timeseek_start = -1;
  request.timeseek_end = -1;
  strcpy(request.base_URL, "http://127.0.0.1:9000/");
  strcpy(request.peer_IP, "127.0.0.1");
  strcpy(request.header, "POST /ContentDirectory/Control HTTP/1.1\r\nHOST: 127.0.0.1:9000\r\n");
  return request;
}

// Starts the view engine on the shipped view files, and ends it.
inline void start_views() {
  ASSERT_EQ(init_string_pool(), 0);
  views_set_directory((std::string(ZM_RESOURCE_DIR) + "/views").c_str());
  ASSERT_EQ(views_init(), 0);
}
inline void stop_views() {
  views_release();
  views_set_directory(nullptr);
  exit_string_pool();
}

// An object from (id, value) pairs; the caller releases it.
inline db_object *make_object(std::initializer_list<std::pair<int, const char *>> properties) {
  db_object *object = nullptr;
  for (const auto &p : properties) object = db_object_add_prop(object, p.first, upnp_strdup_impl(p.second), 0);
  return object;
}

// Parses a whole SOAP answer, then the DIDL-Lite text of its Result, both
// with namespaces. Returns "OK" and prints nothing else on success; the
// parser's complaint otherwise. With dump, the DIDL-Lite text follows "OK\n".
// With latin1 the answer is read as Latin-1 text (the clients that ask for
// it get their tags in Latin-1 under the same declaration).
inline std::string parse_answer(const std::string &answer, bool dump = false, bool latin1 = false) {
  static const char script[] =
      "import sys, xml.etree.ElementTree as ET\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "if sys.argv[3] == '1': data = data.replace(b'encoding=\"utf-8\"', b'encoding=\"iso-8859-1\"', 1)\n"
      "try:\n"
      "  env = ET.fromstring(data)\n"
      "  result = [e for e in env.iter() if e.tag == 'Result'][0].text or ''\n"
      "  ET.fromstring(result.encode('utf-8'))\n"
      "except Exception as e:\n"
      "  print('PARSE:', e); sys.exit(0)\n"
      "sys.stdout.write('OK')\n"
      "if sys.argv[2] == '1': sys.stdout.write('\\n' + result)\n";
  static int counter = 0;
  std::string dir = std::string(ZM_BINARY_DIR) + "/test-media";
  mkdir(dir.c_str(), 0755);
  std::string file = dir + "/answer-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".xml";
  std::string program = file + ".py";
  write_file(file, answer);
  write_file(program, script);
  std::string out = command_output({"python3", program, file, dump ? "1" : "0", latin1 ? "1" : "0"}, 1 << 24, 60);
  unlink(file.c_str());
  unlink(program.c_str());
  return out;
}

}  // namespace zm_test
