#pragma once

// The RTSP server on 127.0.0.1 with a lookup over test files, a raw RTSP
// client, UDP receivers for RTP and RTCP, and media files made by sox and
// ffmpeg.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtsp_lookup_table.h"
#include "upnp_mem.h"
#include "upnp_rtp.h"
#include "upnp_rtsp.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace rtsp_test {

using Clock = std::chrono::steady_clock;

inline bool tool_present(const char *path) { return access(path, X_OK) == 0; }

inline bool have_media_tools() {
  return tool_present("/usr/bin/sox") && tool_present("/usr/bin/ffmpeg") && tool_present("/usr/bin/ffprobe");
}

// A PCM WAV of noise made by sox (8-bit samples unsigned, 16-bit signed).
inline bool make_wav(const std::string &path, int rate, int channels, int bits, double seconds) {
  return zm_test::run_command({"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b",
                               std::to_string(bits), "-e", bits == 8 ? "unsigned-integer" : "signed-integer", path,
                               "synth", std::to_string(seconds), "whitenoise", "vol", "0.5"});
}

// A constant bit rate MP3 with an ID3v2.3 tag and no Xing frame, made by
// ffmpeg.
inline bool make_mp3(const std::string &path, int rate, int kbits, double seconds) {
  return zm_test::run_command(
      {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=" + std::to_string(seconds) + ":sample_rate=" + std::to_string(rate), "-ac", "2",
       "-b:a", std::to_string(kbits) + "k", "-write_xing", "0", "-id3v2_version", "3", "-metadata",
       "title=Streaming test", path});
}

// An MP4 of MPEG-4 Part 2 video (320x240, 25 frames/s) and AAC LC audio
// (44.1 kHz stereo), made by ffmpeg.
inline bool make_mp4(const std::string &path, double seconds) {
  return zm_test::run_command({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100", "-ac", "2", "-t", std::to_string(seconds),
                               "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k", path});
}

// A 16-bit 44.1 kHz PCM WAV header with the given channel count, and
// frames of silence.
inline std::string wav_header_file(int channels, int frames) {
  auto le16 = [](std::string *out, uint32_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>(v >> 8 & 0xFF));
  };
  auto le32 = [&](std::string *out, uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
  };
  uint32_t data = static_cast<uint32_t>(frames * channels * 2);
  std::string out = "RIFF";
  le32(&out, 36 + data);
  out += "WAVEfmt ";
  le32(&out, 16);
  le16(&out, 1);
  le16(&out, static_cast<uint32_t>(channels));
  le32(&out, 44100);
  le32(&out, static_cast<uint32_t>(44100 * channels * 2));
  le16(&out, static_cast<uint32_t>(channels * 2));
  le16(&out, 16);
  out += "data";
  le32(&out, data);
  out.append(data, '\0');
  return out;
}

// Byte offset of the first audio frame behind an ID3v2 tag.
inline size_t id3_end(const std::string &file) {
  if (file.size() < 10 || file.compare(0, 3, "ID3") != 0) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(file.data());
  return 10 + ((p[6] & 0x7F) << 21 | (p[7] & 0x7F) << 14 | (p[8] & 0x7F) << 7 | (p[9] & 0x7F));
}

// ---- Object lookup over test files ----

inline std::mutex &files_lock() {
  static std::mutex lock;
  return lock;
}
inline std::map<std::string, std::string> &files() {
  static std::map<std::string, std::string> table;
  return table;
}

inline void lookup(char *id, char **path, int64_t *duration, char **mime, int32_t *wav_header_length) {
  if (wav_header_length) *wav_header_length = 44;
  if (char *slash = strchr(id, '/')) *slash = '\0';
  *path = nullptr;
  *duration = 0;
  if (mime) *mime = nullptr;
  std::lock_guard<std::mutex> guard(files_lock());
  auto found = files().find(id);
  if (found != files().end()) *path = upnp_strdup_impl(found->second.c_str());
}

// ---- Sockets ----

inline int free_tcp_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(s);
  return port;
}

// A UDP socket on local address ip (port from the system).
// A UDP receiver. Its buffer holds far more than a test's stream, so that a
// reader the machine keeps waiting loses nothing, and each datagram carries
// the time the kernel took it in: how a stream was paced is read from those
// times, not from when the test got round to reading.
struct UdpSocket {
  explicit UdpSocket(const char *ip = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int size = 16 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &address.sin_addr);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~UdpSocket() { close(fd); }
  UdpSocket(const UdpSocket &) = delete;
  UdpSocket &operator=(const UdpSocket &) = delete;

  // One datagram within ms, or an empty vector; arrived then holds the
  // time the kernel received it.
  std::vector<uint8_t> receive(int ms) const {
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, ms) <= 0) return {};
    std::vector<uint8_t> data(65536);
    std::chrono::nanoseconds at{0};
    ssize_t n = read_datagram({data.data(), data.size()}, 0, &at);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // Without the kernel's time (user-mode emulation does not pass it on),
    // the time of reading, on the same clock.
    if (n > 0) arrived = at.count() != 0 ? at : now();
    return data;
  }

  // The time the kernel took in the datagram next in the queue, which stays
  // there; false when none is queued. Without the kernel's time it is zero,
  // earlier than any other.
  bool next_arrival(std::chrono::nanoseconds *at) const {
    char byte = 0;
    return read_datagram({&byte, 1}, MSG_PEEK | MSG_DONTWAIT, at) >= 0;
  }

  // Now, on the clock of the arrival times.
  static std::chrono::nanoseconds now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

  // One recvmsg into part with flags; at is the time the kernel took the
  // datagram in, or zero without it. The length, or -1.
  ssize_t read_datagram(iovec part, int flags, std::chrono::nanoseconds *at) const {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &message, flags);
    *at = std::chrono::nanoseconds(0);
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); n >= 0 && c; c = CMSG_NXTHDR(&message, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec t{};
        memcpy(&t, CMSG_DATA(c), sizeof t);
        *at = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
      }
    return n;
  }

  // Milliseconds between two arrival times.
  static long ms_between(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
  }

  void send_to(const std::vector<uint8_t> &data, int to_port) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(to_port));
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
  }

  int fd = -1;
  int port = 0;
  mutable std::chrono::nanoseconds arrived{0};
};

// A raw RTSP connection from a local address.
class RtspClient {
 public:
  RtspClient(int port, const char *from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  ~RtspClient() { close(fd_); }
  RtspClient(const RtspClient &) = delete;
  RtspClient &operator=(const RtspClient &) = delete;

  bool connected() const { return connected_; }

  bool send_text(const std::string &text) {
    return send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // What arrives within ms, up to the end of the answer that contains
  // until (all of it when until is empty).
  std::string receive(int ms, const std::string &until = "") {
    std::string answer;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (!until.empty()) {
        size_t at = answer.find(until);
        if (at != std::string::npos && answer.find("\r\n\r\n", at) != std::string::npos) break;
      }
      pollfd entry = {fd_, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
  }

  // Sends one request and returns the answer (head and announced body),
  // or what arrived within a minute (a loaded machine answers late).
  std::string request(const std::string &text) {
    if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
    std::string answer;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
      size_t head = answer.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t body = 0;
        size_t at = answer.find("Content-Length: ");
        if (at != std::string::npos && at < head) body = strtoul(answer.c_str() + at + 16, nullptr, 10);
        if (answer.size() >= head + 4 + body) break;
      }
      pollfd entry = {fd_, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The value of a header line of an answer ("Session" gives the number).
inline long header_number(const std::string &answer, const std::string &name) {
  size_t at = answer.find(name + ": ");
  return at == std::string::npos ? -1 : strtol(answer.c_str() + at + name.size() + 2, nullptr, 10);
}

inline int server_rtp_port(const std::string &setup_answer) {
  size_t at = setup_answer.find("server_port=");
  return at == std::string::npos ? 0 : atoi(setup_answer.c_str() + at + 12);
}

inline uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A receiver report of 32 bytes with the given cumulative loss and highest
// sequence number.
inline std::vector<uint8_t> receiver_report(uint32_t ssrc, uint16_t lost, uint16_t highest) {
  std::vector<uint8_t> report(32, 0);
  report[0] = 0x81;
  report[1] = 201;
  report[3] = 7;
  report[4] = 0x12;
  report[8] = static_cast<uint8_t>(ssrc >> 24);
  report[9] = static_cast<uint8_t>(ssrc >> 16);
  report[10] = static_cast<uint8_t>(ssrc >> 8);
  report[11] = static_cast<uint8_t>(ssrc);
  report[14] = static_cast<uint8_t>(lost >> 8);
  report[15] = static_cast<uint8_t>(lost);
  report[18] = static_cast<uint8_t>(highest >> 8);
  report[19] = static_cast<uint8_t>(highest);
  return report;
}

// The RTSP server on 127.0.0.1 with its accept thread, and a scratch folder
// for the media. The server's RTP ports are fixed (9020 and up), so the
// test runs in a network namespace of its own where it can: two test runs
// on one machine then never meet. Without the rights for one it runs on
// the machine's loopback, where CTest's resource lock keeps one run's
// tests apart but not two runs.
class RtspServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = zm_test::enter_own_netns();
    if (!why.empty()) fprintf(stderr, "RTSP test on the machine's loopback: %s\n", why.c_str());
    upnp_mem_init();
    db_set_lookup_hooks(rtsp_lookup_table<lookup>());
    memset(&server_, 0, sizeof server_);
    strcpy(server_.IP, "127.0.0.1");
    server_.rtsp_port = free_tcp_port();
    ASSERT_GT(RTP_create_server_socket(&server_), 0);
    accept_ = std::thread(RTP_accept, &server_);
  }

  void TearDown() override {
    int socket = server_.socket;
    __atomic_store_n(&server_.socket, 0, __ATOMIC_RELEASE);
    shutdown(socket, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    close(socket);
    for (int i = 0; i < 500 && RTP_connection_count() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RTP_connection_count(), 0);
    EXPECT_EQ(RTP_slots_in_use(), 0);
    db_set_lookup_hooks(nullptr);
    std::lock_guard<std::mutex> guard(files_lock());
    files().clear();
  }

  // Registers a file under object id "O<id>".
  void add_object(const std::string &id, const std::string &path) {
    std::lock_guard<std::mutex> guard(files_lock());
    files()[id] = path;
  }

  std::string url(const std::string &id) const {
    return "rtsp://127.0.0.1:" + std::to_string(server_.rtsp_port) + "/O" + id;
  }

  std::string describe(RtspClient *client, const std::string &id, int cseq = 1) {
    return client->request("DESCRIBE " + url(id) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                           "\r\nAccept: application/sdp\r\n\r\n");
  }

  std::string setup(RtspClient *client, const std::string &id, int rtp_port, int rtcp_port, int cseq = 2,
                    const std::string &suffix = "/*") {
    return client->request("SETUP " + url(id) + suffix + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                           "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(rtp_port) + "-" +
                           std::to_string(rtcp_port) + "\r\n\r\n");
  }

  std::string method(RtspClient *client, const std::string &name, const std::string &id, long session, int cseq) {
    return client->request(name + " " + url(id) + "/ RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                           "\r\nSession: " + std::to_string(session) + "\r\n\r\n");
  }

  int port() const { return server_.rtsp_port; }

  zm_test::ScratchDir dir_{ZM_BINARY_DIR};
  rtsp_server server_;
  std::thread accept_;
};

}  // namespace rtsp_test
