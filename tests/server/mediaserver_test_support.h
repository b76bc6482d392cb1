#pragma once

// What the end-to-end tests of the media server program share: starting the
// program, waiting for it, one HTTP exchange over loopback, media made by
// command and the catalogue's file names read beside the running server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zm_test_util.h"

namespace zm_test {

inline const std::string &media_server_program() {
  static const std::string program = std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver";
  return program;
}

// Starts the server with args, its output in out_path; returns its pid.
inline pid_t start_server(const std::vector<std::string> &args, const std::string &out_path) {
  return start_program(media_server_program(), args, out_path);
}

// Waits up to seconds for a file to hold text; its contents or "".
inline std::string wait_for_file(const std::string &path, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    std::string text = read_file(path);
    if (!text.empty()) return text;
    usleep(50000);
  }
  return "";
}

// Sends one request to 127.0.0.1:port and returns the whole answer; a
// silence of `seconds` ends it.
inline std::string http_exchange(int port, const std::string &request, int seconds = 5) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return "";
  struct timeval limit = {seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  return answer;
}

// Runs a shell command line that makes a media file, its output discarded;
// true on success.
inline bool make_media(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The values of one column of a catalogue file, read beside the running
// server through a read-only connection, in the order the query gives.
inline std::vector<std::string> catalogue_column(const std::string &db, const std::string &query) {
  std::vector<std::string> values;
  sqlite3 *handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(handle, query.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char *value = sqlite3_column_text(statement, 0);
        values.push_back(value ? reinterpret_cast<const char *>(value) : "");
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return values;
}

// The file names stored in a catalogue file; sorted.
inline std::vector<std::string> stored_files(const std::string &db) {
  return catalogue_column(db, "SELECT filename FROM Item ORDER BY filename;");
}

}  // namespace zm_test
