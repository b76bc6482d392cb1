#pragma once

#include <cstdint>

#include "upnp_rtp.h"

// The RTSP server for the players that stream over RTSP/RTP: a listening
// socket per served interface, a thread per accepted connection (at most
// RTSP_MAX_CONNECTIONS), and the
// methods OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE and TEARDOWN over the track
// slots of the RTP engine. The media server starts it through the device
// stack's RTSP hooks (RTP_create_server_socket, RTP_accept) once a client
// of the RTP-streaming model has been seen.
//
// A session belongs to the address of the RTSP client that set it up:
// PLAY, PAUSE and TEARDOWN from any other address find no session. The
// file of an object id comes from the delivery's catalogue lookup
// (http_delivery_lookup_file), where tests install their own.
//
// A request is read to its end across reads (its head and the body its
// "Content-Length:" announces); bytes after it are the next request. When a
// connection ends, the slots it set up that are not playing are freed: no
// other connection can play them. Playing tracks run on to their end.

// Port tried first when the setting is 0, and where the search starts
// again when the set port and the ports after it cannot be used.
constexpr int32_t RTSP_DEFAULT_PORT = 9010;
constexpr int32_t RTSP_REQUEST_SIZE = 1024;
constexpr int32_t RTSP_RESPONSE_SIZE = 4096;
// Payload size of a connection before DESCRIBE names one.
constexpr int32_t RTSP_DEFAULT_BUFFER_SIZE = 1024;
// Room of the session description body and of its media lines.
constexpr int32_t RTSP_SDP_SIZE = 2048;
constexpr int32_t RTSP_URI_SIZE = 256;
// Connection threads at most. A connection beyond them takes the place of
// the connection that has set up no track and has been quiet longest; when
// every connection holds a track, it is closed at once.
constexpr int32_t RTSP_MAX_CONNECTIONS = 32;

// One accepted connection: made zeroed by the accept loop, owned and freed
// by its connection thread.
struct rtsp_connection {
  const rtsp_server *server;  // the listening record (stays the device stack's)
  char server_IP[HTTP_IP_SIZE];
  char peer_IP[HTTP_IP_SIZE];
  int32_t socket;
  char request[RTSP_REQUEST_SIZE];
  int32_t received;
  char response[RTSP_RESPONSE_SIZE];
  int32_t cseq;
  int32_t bandwidth;
  int32_t client_RTP_port;
  int32_t client_RTCP_port;
  int32_t speed_given;
  int32_t session;
  int32_t generated_session;
  int32_t SDP_version;
  int32_t range_given;
  int32_t range;
  int32_t speed;
  int32_t buffer_size;
  const rtp_reader *reader;
  int32_t payload_type;
  int32_t RTP_header_length;
  int32_t tracks;
  // Bytes received after the current request (the start of the next one).
  char pending[RTSP_REQUEST_SIZE];
  int32_t pending_length;
  // Slots this connection set up, with their sessions: those not playing
  // when the connection ends are freed, as no other connection can play
  // them.
  int32_t slots[RTP_SLOT_COUNT];
  int32_t slot_sessions[RTP_SLOT_COUNT];
  int32_t slot_count;
  // Time of the last request (getSystemTime) and whether tracks were set
  // up after it, both under the connection table's lock.
  uint64_t last_request;
  int32_t holds_tracks;
};

// ---- Lifecycle ----

// Makes the listening socket on the record's address, starting at its
// rtsp_port (0: 9010) and trying the next ports; stores the bound port in
// rtsp_port and the socket in the record. Returns the socket, or -1 (the
// record's socket is then 0; when no port was free the process halts as
// on every critical error).
int RTP_create_server_socket(rtsp_server *server) noexcept;

// Thread entry of the accept loop (argument: the record, which stays the
// caller's). Ends within a second of the record's socket becoming 0, and
// then stops and frees every track slot of this server.
void *RTP_accept(void *server);

// Thread entry of one connection (argument: an rtsp_connection it frees).
void *RTP_send_receive(void *connection);

// Number of connection threads running.
int32_t RTP_connection_count() noexcept;

// The length of the first whole request in data: its head up to the blank
// line and the body that its "Content-Length:" announces. 0 while more
// bytes are needed; -1 when the request cannot fit in RTSP_REQUEST_SIZE - 1
// bytes.
int32_t rtsp_request_length(const char *data, int32_t length) noexcept;

// ---- Requests (each sends its answer on the connection's socket) ----

// Reads the header values of the current request into the connection.
void rtsp_parse_header(rtsp_connection *connection) noexcept;

// Serves the current request: parses it and calls the method's handler.
void rtsp_handle_request(rtsp_connection *connection) noexcept;

void rtsp_options(rtsp_connection *connection) noexcept;
void rtsp_describe(rtsp_connection *connection) noexcept;
void rtsp_setup(rtsp_connection *connection) noexcept;
void rtsp_play(rtsp_connection *connection) noexcept;
void rtsp_pause(rtsp_connection *connection) noexcept;
void rtsp_teardown(rtsp_connection *connection) noexcept;
void RTP_file_not_found(rtsp_connection *connection) noexcept;
void RTP_session_not_found(rtsp_connection *connection) noexcept;
void rtsp_not_implemented(rtsp_connection *connection) noexcept;

// A new session id from the system's random source: positive and never 0.
int32_t rtsp_new_session_id() noexcept;
