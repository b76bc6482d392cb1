#pragma once

// What the end-to-end tests of the media server program share: starting the
// program, waiting for it, one HTTP exchange over loopback, media made by
// command and the catalogue's file names read beside the running server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zm_test_util.h"

// The mark the server leaves beside its catalogue once the catalogue's
// first build is done (in the server's own library).
extern const char g_strCdsDbVersionMarker[];

namespace zm_test {

inline const std::string &media_server_program() {
  static const std::string program = std::string(ZM_BINARY_DIR) + "/server/zavrelmediaserver";
  return program;
}

// Starts the server with args, its output in out_path; returns its pid.
inline pid_t start_server(const std::vector<std::string> &args, const std::string &out_path) {
  return start_program(media_server_program(), args, out_path);
}

// The same, with the server ten steps ahead of the tests' priority. The
// server runs its converters ten steps behind itself: on a machine that
// other work at normal priority saturates, converters behind that work get
// so little of the processor that they write nothing for the server's
// silence bound, and it gives them up. Ahead, its converters run at normal
// priority, as on a box where the server is the main work. The calling
// thread goes ten steps ahead for the fork, which the server inherits, and
// back; this also holds under the cross build's emulator, which cannot start
// a program of this host such as nice. Without the right to raise a
// priority, the server starts as it is.
inline pid_t start_server_ahead(const std::vector<std::string> &args, const std::string &out_path) {
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, 0);
  const bool ahead = errno == 0 && setpriority(PRIO_PROCESS, 0, own - 10) == 0;
  const pid_t pid = start_server(args, out_path);
  if (ahead) setpriority(PRIO_PROCESS, 0, own);
  return pid;
}

// Waits up to seconds (stretched by k_load_slack) for a file to hold text;
// its contents or "".
inline std::string wait_for_file(const std::string &path, int seconds) {
  for (int i = 0; i < seconds * 20 * k_load_slack; ++i) {
    std::string text = read_file(path);
    if (!text.empty()) return text;
    usleep(50000);
  }
  return "";
}

// The length of the first whole answer at the start of data (head and the
// body its head announces), or 0 while it is not all there. An HTTP answer
// without a length ends with the connection; an RTSP one has no body (the
// server keeps the connection for the next request); one to HEAD has none.
inline size_t first_answer_length(const std::string &data, bool head_request) {
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  const size_t body = end + 4;
  std::string head = data.substr(0, body);
  for (char &c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const int status = head.size() > 12 ? atoi(head.c_str() + 9) : 0;
  if (head_request || status == 204 || status == 304 || (status >= 100 && status < 200)) return body;
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    const size_t last = data.find("\r\n0\r\n\r\n", end);
    return last == std::string::npos ? 0 : last + 7;
  }
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return head.rfind("rtsp/", 0) == 0 ? body : 0;
  const size_t length = strtoul(head.c_str() + at + 17, nullptr, 10);
  return data.size() >= body + length ? body + length : 0;
}

// Sends one request to 127.0.0.1:port and returns what comes back: the
// first answer whole, however long a loaded machine takes (at most two
// minutes), then whatever else arrives until the server closes or stays
// quiet for `seconds` (so a kept-alive connection ends, and a second
// answer, which a smuggled request would give, is still collected).
inline std::string http_exchange(int port, const std::string &request, int seconds = 5) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return "";
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  const bool head_request = request.rfind("HEAD ", 0) == 0;
  if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Each step takes bytes (at most 64 MB in all) or ends at a bound.
    bool whole = false;
    for (int i = 0; i < (64 << 20) / static_cast<int>(sizeof buffer); ++i) {
      whole = whole || first_answer_length(answer, head_request) > 0;
      struct timeval limit = {whole ? seconds : 120, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const ssize_t n = recv(s, buffer, sizeof buffer, 0);
      // A receive with a time limit is not restarted after a signal: one
      // meant for another thread of the test (a program it ran has ended)
      // interrupts it.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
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
// Nothing is read before the server has marked the catalogue as built: its
// first start deletes the file it has just made and makes it again, and
// SQLite fails the server's new file when a reader still had the old one
// open then.
inline std::vector<std::string> catalogue_column(const std::string &db, const std::string &query) {
  std::vector<std::string> values;
  if (!exists(db.substr(0, db.rfind('/') + 1) + g_strCdsDbVersionMarker)) return values;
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
