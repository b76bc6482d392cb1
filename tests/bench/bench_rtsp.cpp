// CPU time per playing RTP track and the largest lateness of a packet
// against its send time, over 10 s of 1 and of 10 tracks of a 16-bit
// stereo 44.1 kHz WAV (126 packets of 1400 bytes a second each).
//
// The RTSP server runs in a child process of its own, so that its CPU time
// (getrusage over the 10 s) is the server's alone; this process is the
// client: it sets the tracks up over RTSP on 127.0.0.1 and receives every
// packet. A packet's lateness is its arrival, measured from its track's
// first packet, less its media time (RTP timestamp / 44100), so it includes
// the loopback delivery. Run by hand: bench_rtsp [seconds].

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rtsp_lookup_table.h"
#include "upnp_mem.h"
#include "upnp_rtp.h"
#include "upnp_rtsp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set in main before any fork, so each server child inherits the path and lookup can read it
// there.
std::string g_wav;

// Any id that begins with 1 names the WAV, so "1" and "12" both match; any other id leaves *path
// null. The path is a fresh upnp_strdup_impl copy on each call. The mime and header length
// pointers may be null, duration and path may not.
void lookup(char *id, char **path, int64_t *duration, char **mime, int32_t *wav_header_length) {
  // A plain PCM WAV header: 12 bytes of RIFF, 24 of the fmt chunk and 8 of the data chunk's head
  // make 44.
  if (wav_header_length) *wav_header_length = 44;
  *duration = 0;
  if (mime) *mime = nullptr;
  *path = strncmp(id, "1", 1) == 0 ? upnp_strdup_impl(g_wav.c_str()) : nullptr;
}

// User plus system time of all threads in the calling process, so work done on the server's own
// threads counts. With 1 s user and 250,000 us system it returns 1.25.
double cpu_seconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The server process: reports its port, then its CPU seconds between the
// parent's "start" and "stop" bytes.
[[noreturn]] void serve(int to_parent, int from_parent) {
  upnp_mem_init();
  db_set_lookup_hooks(rtsp_lookup_table<lookup>());
  rtsp_server server;
  memset(&server, 0, sizeof server);
  strcpy(server.IP, "127.0.0.1");
  // A port the system gives; the server takes it (or the next free one).
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so the system picks a free one; getsockname reads it back, and the
  // probe is closed so that the server can bind the same number.
  bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
  getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
  close(probe);
  server.rtsp_port = ntohs(address.sin_port);
  if (RTP_create_server_socket(&server) <= 0) _exit(1);
  std::thread accept(RTP_accept, &server);
  // Read only after the socket exists, since the server may have taken a later port than the one
  // asked for.
  int32_t port = server.rtsp_port;
  if (write(to_parent, &port, sizeof port) != sizeof port) _exit(1);
  char byte;
  double start = 0;
  // Blocks until the parent writes a byte, whose value is not looked at. If the parent closes its
  // end instead, read returns 0, both waits fall through and the child still comes to its exit.
  if (read(from_parent, &byte, 1) == 1) start = cpu_seconds();
  double used = 0;
  if (read(from_parent, &byte, 1) == 1) used = cpu_seconds() - start;
  if (write(to_parent, &used, sizeof used) != sizeof used) _exit(1);
  // The descriptor is copied first because the field is cleared before the shutdown that still
  // needs it. The shutdown wakes a blocked accept, which by then can find the field at 0, and the
  // join waits for that thread.
  int socket = server.socket;
  __atomic_store_n(&server.socket, 0, __ATOMIC_RELEASE);
  shutdown(socket, SHUT_RDWR);
  accept.join();
  // exit would also flush the stdio buffers copied by the fork, so the one-track result could be
  // printed a second time by the ten-track child.
  _exit(0);
}

int udp_socket(int *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Asks for 4 MiB, over 20 s of one track at 176,400 bytes a second, so that packets wait while
  // the client is busy with other tracks. The system may grant less.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// One send, then one recv after at most 5 s; the answer is whatever that recv yields, up to 4095
// bytes. A timeout, an error or a closed connection all give an empty string, which fails the
// callers' searches.
std::string exchange(int fd, const std::string &request) {
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[4096];
  pollfd entry = {fd, POLLIN, 0};
  if (poll(&entry, 1, 5000) <= 0) return "";
  ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// A descriptor of -1 was never opened, and run skips it when closing. The fields first and
// first_timestamp mean nothing until started is true.
struct Track {
  int control = -1, rtp = -1, rtcp = -1;
  long session = 0;
  bool started = false;
  Clock::time_point first;
  uint32_t first_timestamp = 0;
  double max_lateness_ms = 0;
  long packets = 0;
};

// Leaves the control connection open for play and stores the session number play must send. On
// failure the descriptors opened so far stay in the track, and run closes them.
bool set_up(Track *track, int port) {
  track->control = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(track->control, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return false;
  int rtp_port = 0, rtcp_port = 0;
  track->rtp = udp_socket(&rtp_port);
  track->rtcp = udp_socket(&rtcp_port);
  std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/O1";
  if (exchange(track->control, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n").find(" 200 ") == std::string::npos)
    return false;
  std::string answer =
      exchange(track->control, "SETUP " + url +
                                   "/* RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;"
                                   "unicast;client_port=" +
                                   std::to_string(rtp_port) + "-" + std::to_string(rtcp_port) + "\r\n\r\n");
  size_t at = answer.find("Session: ");
  if (at == std::string::npos) return false;
  // The 9 skips "Session: ", and strtol stops at the first character that is no digit: "Session:
  // 123;timeout=60" gives 123.
  track->session = strtol(answer.c_str() + at + 9, nullptr, 10);
  return true;
}

bool play(Track *track, int port) {
  std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/O1/";
  return exchange(track->control,
                  "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + std::to_string(track->session) + "\r\n\r\n")
             .find(" 200 ") != std::string::npos;
}

// One run of tracks for seconds; false when it could not be made.
bool run(int tracks, int seconds) {
  int to_parent[2], from_parent[2];
  if (pipe(to_parent) != 0 || pipe(from_parent) != 0) return false;
  // The child never comes back from serve, so all code below the branch runs in the parent alone.
  pid_t child = fork();
  if (child == 0) {
    close(to_parent[0]);
    close(from_parent[1]);
    serve(to_parent[1], from_parent[0]);
  }
  // With the child's ends closed here, the read of the port returns 0 if the child dies early,
  // instead of blocking for ever.
  close(to_parent[1]);
  close(from_parent[0]);
  int32_t port = 0;
  bool ok = read(to_parent[0], &port, sizeof port) == sizeof port;
  std::vector<Track> list(static_cast<size_t>(tracks));
  // After the first failure ok stays false and the remaining tracks are left untouched. All tracks
  // are set up before the first one plays.
  for (Track &track : list) ok = ok && set_up(&track, port);
  for (Track &track : list) ok = ok && play(&track, port);
  if (ok) {
    char byte = 's';
    // Sent once every track plays, so the RTSP exchanges stay out of the CPU figure.
    ok = write(from_parent[1], &byte, 1) == 1;
    std::vector<pollfd> entries;
    for (const Track &track : list) entries.push_back({track.rtp, POLLIN, 0});
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    uint8_t packet[2048];
    while (Clock::now() < until) {
      // The 100 ms limit makes the loop look at the deadline again even when no packet comes.
      if (poll(entries.data(), entries.size(), 100) <= 0) continue;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!(entries[i].revents & POLLIN)) continue;
        Track &track = list[i];
        ssize_t n;
        // Drains the socket until nothing is waiting. 12 bytes is the fixed RTP header; a shorter
        // datagram ends this drain too.
        while ((n = recv(track.rtp, packet, sizeof packet, MSG_DONTWAIT)) >= 12) {
          auto now = Clock::now();
          // The RTP timestamp is in bytes 4 to 7, most significant byte first.
          uint32_t timestamp = static_cast<uint32_t>(packet[4]) << 24 | static_cast<uint32_t>(packet[5]) << 16 |
                               static_cast<uint32_t>(packet[6]) << 8 | packet[7];
          if (!track.started) {
            track.started = true;
            track.first = now;
            track.first_timestamp = timestamp;
          }
          // The subtraction is done in 32 bits, so it survives a wrap of the timestamp: from
          // 0xFFFFFF00 to 0x00000100 is 512 ticks, or 11.6 ms.
          double media_ms = static_cast<double>(timestamp - track.first_timestamp) * 1000.0 / 44100.0;
          double arrival_ms = std::chrono::duration<double, std::milli>(now - track.first).count();
          // A 1400-byte packet holds 350 stereo frames, 7.94 ms of sound. If the second packet
          // comes 10 ms after the first, it is 2.06 ms late. Early packets leave the maximum
          // alone, as it starts at 0.
          if (arrival_ms - media_ms > track.max_lateness_ms) track.max_lateness_ms = arrival_ms - media_ms;
          ++track.packets;
        }
      }
    }
    byte = 'e';
    ok = write(from_parent[1], &byte, 1) == 1;
  }
  double cpu = 0;
  if (ok) ok = read(to_parent[0], &cpu, sizeof cpu) == sizeof cpu;
  for (Track &track : list) {
    if (track.control >= 0) close(track.control);
    if (track.rtp >= 0) close(track.rtp);
    if (track.rtcp >= 0) close(track.rtcp);
  }
  close(to_parent[0]);
  // Must come before waitpid: after a failed set-up the child still waits for its start byte, and
  // only this end of file lets it go on and exit.
  close(from_parent[1]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!ok) return false;
  double lateness = 0;
  long packets = 0;
  for (const Track &track : list) {
    if (track.max_lateness_ms > lateness) lateness = track.max_lateness_ms;
    packets += track.packets;
  }
  // For 0.5 s of CPU over 10 tracks and 10 s this prints 50 ms per track and 0.500% of a core.
  printf(
      "%2d track(s), %d s: server CPU %.1f ms per track (%.3f%% of one core), largest lateness %.2f ms, "
      "%ld packets received\n",
      tracks, seconds, cpu * 1000.0 / tracks, cpu * 100.0 / tracks / seconds, lateness, packets);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 10;
  // Text that is no number becomes 0 in atoi and so falls back to 10 as well.
  if (seconds < 1 || seconds > 600) seconds = 10;
  upnp_mem_init();
  if (access("/usr/bin/sox", X_OK) != 0) {
    fprintf(stderr, "bench_rtsp: sox (Debian package sox) makes the WAV file\n");
    return 1;
  }
  g_wav = std::string(ZM_BENCH_SCRATCH) + "/bench_rtsp.wav";
  // The 5 s beyond the measured time keep the tracks from running out of sound, since they start
  // playing before the window opens.
  std::string command = "/usr/bin/sox -n -r 44100 -c 2 -b 16 '" + g_wav + "' synth " + std::to_string(seconds + 5) +
                        " whitenoise vol 0.5 >/dev/null 2>&1";
  if (system(command.c_str()) != 0) {
    fprintf(stderr, "bench_rtsp: sox failed\n");
    return 1;
  }
  // Inherited by the forked servers, so a write to a pipe or socket whose other end is gone
  // returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  bool ok = run(1, seconds) && run(10, seconds);
  unlink(g_wav.c_str());
  return ok ? 0 : 1;
}
