// Feeds outside bytes to the RTSP request handling as a client would send
// them: the input holds up to eight requests separated by NUL bytes, served
// one after the other on one connection (header values, request URI, the
// methods and their slot and session rules). Objects "O1" and "O2" are a
// small WAV and MP3 file, so DESCRIBE, SETUP and PLAY reach the readers and
// the track engine; every track is stopped after the input.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtsp_lookup_table.h"
#include "upnp_mem.h"
#include "upnp_rtp.h"
#include "upnp_rtsp.h"

namespace {

std::string g_wav, g_mp3;

void write_bytes(const std::string &path, const std::string &data) {
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) return;
  fwrite(data.data(), 1, data.size(), file);
  fclose(file);
}

std::string le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  return out;
}

void lookup(char *id, char **path, int64_t *duration, char **mime, int32_t *wav_header_length) {
  if (wav_header_length) *wav_header_length = 44;
  if (char *slash = strchr(id, '/')) *slash = '\0';
  *duration = 0;
  if (mime) *mime = nullptr;
  *path = nullptr;
  if (strcmp(id, "1") == 0) *path = upnp_strdup_impl(g_wav.c_str());
  if (strcmp(id, "2") == 0) *path = upnp_strdup_impl(g_mp3.c_str());
}

bool set_up() {
  upnp_mem_init();
  char dir[] = "/tmp/fuzz_rtsp.XXXXXX";
  if (!mkdtemp(dir)) return false;
  g_wav = std::string(dir) + "/a.wav";
  g_mp3 = std::string(dir) + "/b.mp3";
  const uint32_t data = 8820;
  write_bytes(g_wav, "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
                         le(176400, 4) + le(4, 2) + le(16, 2) + "data" + le(data, 4) + std::string(data, '\x11'));
  std::string frames;
  for (int i = 0; i < 20; ++i) frames += std::string("\xFF\xFB\x90\x00", 4) + std::string(413, '\0');
  write_bytes(g_mp3, frames);
  db_set_lookup_hooks(rtsp_lookup_table<lookup>());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = set_up();
  if (!ready || size > 8192) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  rtsp_server server;
  memset(&server, 0, sizeof server);
  strcpy(server.IP, "127.0.0.1");
  server.rtsp_port = 9010;
  server.socket = -1;
  auto *connection = static_cast<rtsp_connection *>(upnp_calloc_impl(1, sizeof(rtsp_connection)));
  connection->server = &server;
  strcpy(connection->server_IP, "127.0.0.1");
  strcpy(connection->peer_IP, "127.0.0.1");
  connection->socket = pair[0];
  connection->speed = 4;
  connection->buffer_size = RTSP_DEFAULT_BUFFER_SIZE;
  connection->RTP_header_length = 12;

  size_t at = 0;
  for (int request = 0; request < 8 && at < size; ++request) {
    const uint8_t *end = static_cast<const uint8_t *>(memchr(data + at, 0, size - at));
    size_t length = (end ? static_cast<size_t>(end - data) : size) - at;
    memset(connection->request, 0, sizeof connection->request);
    size_t copy = length < sizeof connection->request - 1 ? length : sizeof connection->request - 1;
    memcpy(connection->request, data + at, copy);
    connection->received = static_cast<int32_t>(copy);
    rtsp_handle_request(connection);
    char sink[8192];
    while (recv(pair[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    at += length + 1;
  }
  for (int slot = 0; slot < RTP_SLOT_COUNT; ++slot) RTP_slot_stop(slot, 0, nullptr);
  upnp_free_impl(connection);
  close(pair[0]);
  close(pair[1]);
  return 0;
}
