/*
 * Turns the kernel's view of mounts, block devices and sockets into drive reports, and carries
 * them over loopback HTTP. One path runs from mount table text through rmm_parse_mount_table and
 * rmm_drives, which asks rmm_classify about each source, to rmm_report_path, which builds the
 * request. The other finds the receiver: rmm_find_server_port probes the ports from
 * rmm_listening_ports with rmm_http_get and judges the answers by rmm_answer_status. No state is
 * kept between calls, so remembering the port and the drives already reported is left to the
 * caller. Failures come back as empty strings, empty lists or 0.
 */
#include "rmm_monitor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

constexpr size_t k_answer_limit = 65536;
constexpr size_t k_table_limit = 1 << 20;

// Decodes the table's escapes ("\040" for a blank) of one field.
std::string unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: "\377" gives 3*64 + 7*8 + 7 = 255.
    // A backslash without three such digits after it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      char c = static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      if (c == '\0') break;
      out += c;
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool is_dir(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string canonical(const std::string &path) {
  char resolved[PATH_MAX];
  // An empty result means the path does not resolve, for instance because it does not exist;
  // rmm_classify relies on this.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool wait_for(int s, short events, int timeout_ms) {
  struct pollfd entry = {s, events, 0};
  int ready;
  // A signal restarts the wait with the full timeout. A positive result may also mean an error or
  // hang-up on the socket, which the caller's next socket call then reveals.
  while ((ready = poll(&entry, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

}  // namespace

std::vector<rmm_mount> rmm_parse_mount_table(const char *text, size_t length) {
  std::vector<rmm_mount> mounts;
  if (!text) return mounts;
  size_t at = 0;
  while (at < length) {
    const char *start = text + at;
    const void *feed = memchr(start, '\n', length - at);
    // The last line may lack its line feed and then runs to the end of the text. Otherwise the
    // feed is stepped over too, so even an empty line moves the loop forward.
    size_t n = feed ? static_cast<size_t>(static_cast<const char *>(feed) - start) : length - at;
    at += n + (feed ? 1 : 0);
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < n && fields.size() < 2) {
      while (i < n && (start[i] == ' ' || start[i] == '\t')) ++i;
      size_t begin = i;
      while (i < n && start[i] != ' ' && start[i] != '\t') ++i;
      if (i > begin) fields.emplace_back(start + begin, i - begin);
    }
    if (fields.size() < 2) continue;
    mounts.push_back(rmm_mount{unescape(fields[0]), unescape(fields[1])});
  }
  return mounts;
}

std::string rmm_report_path(const std::string &root, const std::string &type) {
  if (root.empty() || root[0] != '/') return "";
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : root) {
    // Refusing control characters here also keeps NUL away from the strchr below, which would
    // match it as the end of its string.
    if (c == '&' || c < 32) return "";
    if (isalnum(c) || strchr("/-._~", c))
      encoded += static_cast<char>(c);
    else
      encoded += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  if (type.empty()) return "/rpc/drive_removed?path=" + encoded;
  return "/rpc/drive_added?path=" + encoded + "&mediatype=" + type;
}

int rmm_answer_status(const std::string &answer) {
  if (answer.compare(0, 5, "HTTP/") != 0) return 0;
  size_t blank = answer.find(' ');
  // Three digits must follow the blank: in "HTTP/1.0 200" the blank is at 8, so at least 12
  // characters are needed.
  if (blank == std::string::npos || blank + 4 > answer.size()) return 0;
  int status = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

rmm_kind rmm_classify(const std::string &sys, const std::string &source) {
  if (source.compare(0, 5, "/dev/") != 0) return RMM_NOT_REMOVABLE;
  // Links such as /dev/disk/by-uuid/... lead to the device node itself.
  std::string device = canonical(source);
  // If the source does not resolve to something under /dev/, its own last component is used as the
  // device name.
  std::string name = base_name(device.compare(0, 5, "/dev/") == 0 ? device : source);
  if (name.empty() || name == "." || name == "..") return RMM_NOT_REMOVABLE;
  std::string node = canonical(sys + "/class/block/" + name);
  if (node.empty()) return RMM_NOT_REMOVABLE;
  // A partition's folder lies inside the folder of its disk.
  std::string disk = node;
  struct stat info;
  // Only the disk's folder holds "removable", so for a partition the last component is cut off:
  // .../block/sdb/sdb1 becomes .../block/sdb.
  if (stat((node + "/partition").c_str(), &info) == 0) disk = node.substr(0, node.rfind('/'));
  std::string removable = rmm_read_file(disk + "/removable", 16);
  // Tested before the USB path, so a USB stick marked removable is flash and not a hard drive.
  if (!removable.empty() && removable[0] == '1') return RMM_FLASH;
  if (node.find("/usb") != std::string::npos) return RMM_HARDDRIVE;
  return RMM_NOT_REMOVABLE;
}

std::vector<rmm_drive> rmm_drives(const std::vector<rmm_mount> &mounts, const std::string &sys) {
  std::vector<rmm_drive> drives;
  for (const rmm_mount &mount : mounts) {
    rmm_kind kind = rmm_classify(sys, mount.source);
    if (kind == RMM_NOT_REMOVABLE || !is_dir(mount.target)) continue;
    bool seen = false;
    // When several removable mounts share a mount point, the first in the table decides the type.
    for (const rmm_drive &drive : drives) seen = seen || drive.root == mount.target;
    if (!seen) drives.push_back(rmm_drive{mount.target, kind == RMM_FLASH ? "flash" : "harddrive"});
  }
  return drives;
}

std::string rmm_read_file(const std::string &path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  ssize_t n;
  // A read may return more than is still wanted, so the last piece is cut to the limit. An error
  // midway ends the loop and keeps what was read so far.
  while (text.size() < limit && (n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(std::min<size_t>(static_cast<size_t>(n), limit - text.size())));
  close(fd);
  return text;
}

std::vector<int> rmm_listening_ports(pid_t pid) {
  std::set<unsigned long> inodes;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR *dir = opendir(fds.c_str())) {
    while (struct dirent *entry = readdir(dir)) {
      char link[64];
      ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      // readlink does not terminate its result; the byte held back from its size leaves room for
      // this.
      link[n] = '\0';
      unsigned long inode = 0;
      if (sscanf(link, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(dir);
  }
  std::set<int> ports;
  std::string table = rmm_read_file("/proc/net/tcp", k_table_limit);
  // Starting at the first line feed skips the heading line.
  for (size_t at = table.find('\n'); at != std::string::npos && at + 1 < table.size();) {
    size_t end = table.find('\n', at + 1);
    std::string line = table.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    // Moved on before the line is parsed, so that the continue below cannot meet the same line
    // again; npos ends the loop.
    at = end;
    unsigned int address = 0, port = 0, state = 0;
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line.c_str(), " %*d: %8x:%4x %*x:%*x %2x %*x:%*x %*x:%*x %*x %*u %*u %lu", &address, &port,
               &state, &inode) != 4)
      continue;
    // The kernel prints the address as the number whose memory form is
    // the address in network order, so it goes into s_addr unchanged.
    struct in_addr local;
    local.s_addr = address;
    bool reachable = local.s_addr == htonl(INADDR_LOOPBACK) || local.s_addr == htonl(INADDR_ANY);
    if (state == 0x0A && reachable && inodes.count(inode)) ports.insert(static_cast<int>(port));
  }
  // The set has already sorted the ports and dropped duplicates.
  return std::vector<int>(ports.begin(), ports.end());
}

std::string rmm_http_get(int port, const std::string &path, int timeout_ms) {
  // Non-blocking, so that connect returns at once and wait_for can bound each step.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return "";
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  bool connected = connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  if (!connected && errno == EINPROGRESS && wait_for(s, POLLOUT, timeout_ms)) {
    int error = 0;
    socklen_t size = sizeof error;
    // A socket also becomes writable when its connection attempt failed; only SO_ERROR tells the
    // two apart.
    connected = getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  if (connected) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size() && wait_for(s, POLLOUT, timeout_ms)) {
      // May take only part of the request, hence the running count. MSG_NOSIGNAL turns a closed
      // connection into an error instead of a SIGPIPE that would end the process.
      ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    // Skipped unless the whole request went out. The timeout starts anew for each piece, and the
    // limit is tested before reading, so the answer can exceed it by less than one buffer.
    while (sent == request.size() && answer.size() < k_answer_limit && wait_for(s, POLLIN, timeout_ms)) {
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    // A server that took the connection but said nothing still counts as
    // reached: the caller must not look for another one.
    if (answer.empty()) answer = " ";
  }
  close(s);
  return answer;
}

int rmm_find_server_port(pid_t parent) {
  for (int port : rmm_listening_ports(parent)) {
    std::string answer = rmm_http_get(port, "/rpc/drive_dump", 5000);
    size_t body = answer.find("\r\n\r\n");
    // The body must have room for the two-byte ending after the four bytes of the blank line: with
    // the blank line at 40, at least 46 bytes.
    if (rmm_answer_status(answer) == 200 && body != std::string::npos && answer.size() >= body + 6 &&
        answer.compare(answer.size() - 2, 2, "|\n") == 0)
      return port;
  }
  return 0;
}
