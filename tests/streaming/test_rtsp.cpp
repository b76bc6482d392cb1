// The RTSP server on 127.0.0.1 driven over raw sockets: fixed answers,
// session descriptions, slots and sessions, and the RTP and RTCP traffic a
// UDP receiver sees.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtsp_test_support.h"

namespace {

using rtsp_test::be16;
using rtsp_test::be32;
using rtsp_test::Clock;
using rtsp_test::header_number;
using rtsp_test::RtspClient;
using rtsp_test::UdpSocket;

class RtspTest : public rtsp_test::RtspServerTest {
 protected:
  void SetUp() override {
    rtsp_test::RtspServerTest::SetUp();
    if (!rtsp_test::have_media_tools()) GTEST_SKIP() << "sox and ffmpeg (Debian packages sox, ffmpeg) make the media";
  }

  // A 16-bit stereo 44.1 kHz WAV registered as object id.
  std::string add_wav(const std::string &id, double seconds) {
    std::string path = dir_.file(id + ".wav");
    EXPECT_TRUE(rtsp_test::make_wav(path, 44100, 2, 16, seconds));
    add_object(id, path);
    return path;
  }

  // DESCRIBE and SETUP of object id towards the two sockets; the session.
  long set_up(RtspClient *client, const std::string &id, const UdpSocket &rtp, const UdpSocket &rtcp,
              std::string *setup_answer = nullptr) {
    std::string described = describe(client, id);
    EXPECT_EQ(described.compare(0, 15, "RTSP/2.0 200 OK"), 0) << described;
    std::string answer = setup(client, id, rtp.port, rtcp.port);
    EXPECT_EQ(answer.compare(0, 15, "RTSP/2.0 200 OK"), 0) << answer;
    if (setup_answer) *setup_answer = answer;
    return header_number(answer, "Session");
  }

  // How long a datagram that is to come may take on a loaded machine.
  static constexpr int k_wait_ms = 60000;

  // Drops what had arrived, then true when another datagram comes.
  static bool still_flowing(const UdpSocket &socket) {
    drain(socket);
    return !socket.receive(k_wait_ms).empty();
  }
  // Drops what had arrived when it began. What comes later stays: a reader
  // slower than the stream it drops (a loaded machine, the sanitizers) would
  // otherwise drop the stream to its end.
  static void drain(const UdpSocket &socket) {
    const std::chrono::nanoseconds began = UdpSocket::now();
    std::chrono::nanoseconds at{0};
    for (int i = 0; i < 100000 && socket.next_arrival(&at) && at < began; ++i) socket.receive(0);
  }
  // When the sender made a sender report, by the NTP time it carries: ms
  // after from, on the clock of UdpSocket::now. The tests take from at the
  // PLAY, which comes before the sender's first packet: a packet's time is
  // the kernel's arrival time (under user-mode emulation the time of
  // reading), a report's the NTP time it was made at. A sender or reader
  // held up only makes them later.
  static long report_made(const std::vector<uint8_t> &report, std::chrono::nanoseconds from) {
    const std::chrono::nanoseconds wall = std::chrono::seconds(be32(&report[8]) - 2208988800u) +
                                          std::chrono::nanoseconds((uint64_t{be32(&report[12])} * 1000000000u) >> 32);
    return UdpSocket::ms_between(from, wall);
  }
  // The datagrams that arrive within ms.
  static int arriving(const UdpSocket &socket, int ms) {
    int count = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (int i = 0; i < 100000 && Clock::now() < end; ++i) {
      const int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (!socket.receive(left > 0 ? left : 0).empty()) ++count;
    }
    return count;
  }
};

TEST_F(RtspTest, FixedAnswersAndErrors) {
  add_wav("1", 0.2);
  std::string four = dir_.file("four.wav");
  zm_test::write_file(four, rtsp_test::wav_header_file(4, 4410));
  add_object("4", four);
  std::string mp4 = dir_.file("clip.mp4");
  zm_test::write_file(mp4, std::string(1000, 'x'));
  add_object("5", mp4);
  std::string jpg = dir_.file("photo.jpg");
  zm_test::write_file(jpg, std::string(1000, 'x'));
  add_object("6", jpg);
  add_object("7", dir_.file("nodot"));

  const std::string base = "rtsp://127.0.0.1:" + std::to_string(port());
  const std::string options = "RTSP/2.0 200 OK\r\nCSeq: 7\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n";
  struct Case {
    int line;
    std::string request;
    std::string answer;
  } cases[] = {
      {__LINE__, "OPTIONS " + base + "/ RTSP/1.0\r\nCSeq: 7\r\nUser-Agent: test\r\n\r\n", options},
      {__LINE__, "OPTIONS * RTSP/1.0\r\ncseq:7\r\n\r\n", options},
      {__LINE__, "OPTIONS * RTSP/1.0\r\n\r\n",
       "RTSP/2.0 200 OK\r\nCSeq: 0\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
      {__LINE__, "OPTIONS * RTSP/1.0\r\nCSeq: 99999999999999\r\n\r\n",
       "RTSP/2.0 200 OK\r\nCSeq: 2147483647\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n"},
      {__LINE__, "GET_PARAMETER " + base + "/O1 RTSP/1.0\r\nCSeq: 3\r\n\r\n", "RTSP/2.0 501 NOT IMPLEMENTED\r\n\r\n"},
      {__LINE__, "ANNOUNCE " + base + "/O1 RTSP/1.0\r\nCSeq: 3\r\n\r\n", "RTSP/2.0 501 NOT IMPLEMENTED\r\n\r\n"},
      {__LINE__, "DESCRIBE " + base + "/O404 RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/2.0 404 NOT FOUND\r\nCSeq: 4\r\n\r\n"},
      {__LINE__, "DESCRIBE " + base + "/item1 RTSP/1.0\r\nCSeq: 4\r\n\r\n",
       "RTSP/2.0 404 NOT FOUND\r\nCSeq: 4\r\n\r\n"},
      {__LINE__, "DESCRIBE " + base + "/O7 RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/2.0 404 NOT FOUND\r\nCSeq: 4\r\n\r\n"},
      // Four channels of 16-bit 44.1 kHz, an MP4 that is no MP4, and a
      // picture: not streamed.
      {__LINE__, "DESCRIBE " + base + "/O4 RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/2.0 501 NOT IMPLEMENTED\r\n\r\n"},
      {__LINE__, "DESCRIBE " + base + "/O5 RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/2.0 501 NOT IMPLEMENTED\r\n\r\n"},
      {__LINE__, "DESCRIBE " + base + "/O6 RTSP/1.0\r\nCSeq: 4\r\n\r\n", "RTSP/2.0 501 NOT IMPLEMENTED\r\n\r\n"},
      // SETUP before DESCRIBE has no reader: nothing is set up.
      {__LINE__,
       "SETUP " + base + "/O1/* RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
       "RTSP/2.0 404 NOT FOUND\r\nCSeq: 5\r\n\r\n"},
      // A connection without tracks has no session to play, pause or end.
      {__LINE__, "PLAY " + base + "/O1/ RTSP/1.0\r\nCSeq: 6\r\nSession: 5\r\n\r\n",
       "RTSP/2.0 454 SESSION NOT FOUND\r\nCSeq: 6\r\n\r\n"},
      {__LINE__, "PAUSE " + base + "/O1/ RTSP/1.0\r\nCSeq: 6\r\nSession: 5\r\n\r\n",
       "RTSP/2.0 454 SESSION NOT FOUND\r\nCSeq: 6\r\n\r\n"},
      {__LINE__, "TEARDOWN " + base + "/O1/ RTSP/1.0\r\nCSeq: 6\r\nSession: 5\r\n\r\n",
       "RTSP/2.0 454 SESSION NOT FOUND\r\nCSeq: 6\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    RtspClient client(port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request(c.request), c.answer);
    EXPECT_EQ(RTP_slots_in_use(), 0);
  }
}

TEST_F(RtspTest, DescribeAnswersWithTheSessionDescription) {
  add_wav("1", 0.2);
  std::string low = dir_.file("low.wav");
  ASSERT_TRUE(rtsp_test::make_wav(low, 22050, 1, 8, 0.2));
  add_object("2", low);
  std::string mp3 = dir_.file("song.mp3");
  ASSERT_TRUE(rtsp_test::make_mp3(mp3, 44100, 128, 1));
  add_object("3", mp3);
  struct Case {
    int line;
    std::string id;
    std::string media;
  } cases[] = {
      {__LINE__, "1", "b=AS:1378\r\nm=audio 0 RTP/AVP 10\r\na=control:*\r\na=rtpmap:10 L16/44100/2\r\n"},
      {__LINE__, "2", "b=AS:172\r\nm=audio 0 RTP/AVP 96\r\na=control:*\r\na=rtpmap:96 L8/22050/1\r\n"},
      {__LINE__, "3", "b=AS:128\r\nm=audio 0 RTP/AVP 14\r\na=control:*\r\n"},
  };
  std::vector<long> sessions;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    RtspClient client(port());
    std::string answer = describe(&client, c.id, 12);
    size_t origin = answer.find("o=ZavrelMediaServer ");
    ASSERT_NE(origin, std::string::npos) << answer;
    char *end = nullptr;
    long session = strtol(answer.c_str() + origin + 20, &end, 10);
    long version = strtol(end, nullptr, 10);
    EXPECT_GT(session, 0);
    sessions.push_back(session);
    std::string body = "v=0\r\no=ZavrelMediaServer " + std::to_string(session) + " " + std::to_string(version) +
                       " IN IP4 127.0.0.1\r\ns=\\" + url(c.id) +
                       "\r\nu=http:///\r\ne=admin@\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n" + c.media;
    EXPECT_EQ(answer, "RTSP/2.0 200 OK\r\nCSeq: 12\r\nContent-Base: " + url(c.id) +
                          "/\r\nContent-type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
  }
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(std::unique(sessions.begin(), sessions.end()), sessions.end());
}

TEST_F(RtspTest, TenSlotsAtMost) {
  add_wav("1", 0.5);
  UdpSocket rtp, rtcp;
  std::vector<std::unique_ptr<RtspClient>> clients;
  std::vector<long> sessions;
  for (int i = 0; i < RTP_SLOT_COUNT + 1; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(std::make_unique<RtspClient>(port()));
    ASSERT_EQ(describe(clients.back().get(), "1").compare(0, 15, "RTSP/2.0 200 OK"), 0);
    std::string answer = setup(clients.back().get(), "1", rtp.port, rtcp.port, 20 + i);
    if (i < RTP_SLOT_COUNT) {
      long session = header_number(answer, "Session");
      EXPECT_EQ(answer, "RTSP/2.0 200 OK\r\nCSeq: " + std::to_string(20 + i) +
                            "\r\nSession: " + std::to_string(session) +
                            "\r\nTransport: RTP/AVP;unicast;source=127.0.0.1;client_port=" + std::to_string(rtp.port) +
                            "-" + std::to_string(rtp.port + 1) + ";server_port=" + std::to_string(9020 + 2 * i) + "-" +
                            std::to_string(9021 + 2 * i) + "\r\n\r\n");
      sessions.push_back(session);
    } else {
      EXPECT_EQ(answer, "RTSP/2.0 404 NOT FOUND\r\nCSeq: 30\r\n\r\n");
    }
  }
  EXPECT_EQ(RTP_slots_in_use(), RTP_SLOT_COUNT);
  for (int i = 0; i < RTP_SLOT_COUNT; ++i)
    EXPECT_EQ(
        method(clients[static_cast<size_t>(i)].get(), "TEARDOWN", "1", sessions[static_cast<size_t>(i)], 40),
        "RTSP/2.0 200 OK\r\nCSeq: 40\r\nSession: " + std::to_string(sessions[static_cast<size_t>(i)]) + "\r\n\r\n");
  EXPECT_EQ(RTP_slots_in_use(), 0);
}

// A player that sets up and then goes away (or sets up a video track of a
// file that has none) must not keep the slot from the players after it.
TEST_F(RtspTest, SlotsOfClosedConnectionsAreFreed) {
  add_wav("1", 0.5);
  UdpSocket rtp, rtcp;
  {
    // Track 1 alone of a one-track file: PLAY finds no track 0, so the slot
    // could never play.
    RtspClient one_track(port());
    ASSERT_EQ(describe(&one_track, "1").compare(0, 15, "RTSP/2.0 200 OK"), 0);
    std::string answer = setup(&one_track, "1", rtp.port, rtcp.port, 2, "/trackID=1");
    ASSERT_EQ(answer.compare(0, 15, "RTSP/2.0 200 OK"), 0) << answer;
    EXPECT_EQ(method(&one_track, "PLAY", "1", header_number(answer, "Session"), 3),
              "RTSP/2.0 454 SESSION NOT FOUND\r\nCSeq: 3\r\n\r\n");
  }
  for (int i = 0; i < RTP_SLOT_COUNT; ++i) {
    SCOPED_TRACE(i);
    RtspClient client(port());
    set_up(&client, "1", rtp, rtcp);
  }
  for (int i = 0; i < 500 * zm_test::k_load_slack && RTP_slots_in_use() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(RTP_slots_in_use(), 0);
  RtspClient player(port());
  long session = set_up(&player, "1", rtp, rtcp);
  EXPECT_EQ(method(&player, "PLAY", "1", session, 3).compare(0, 15, "RTSP/2.0 200 OK"), 0);
  EXPECT_FALSE(rtp.receive(k_wait_ms).empty());
  EXPECT_EQ(method(&player, "TEARDOWN", "1", session, 4).compare(0, 15, "RTSP/2.0 200 OK"), 0);
}

// Connections that never say anything take no more than the bounded
// number of threads, and the newest one is still served.
TEST_F(RtspTest, IdleConnectionsDoNotKeepOutAPlayer) {
  add_wav("1", 0.2);
  std::vector<std::unique_ptr<RtspClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RtspClient>(port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  RtspClient player(port());
  EXPECT_EQ(describe(&player, "1").compare(0, 15, "RTSP/2.0 200 OK"), 0);
  EXPECT_LE(RTP_connection_count(), RTSP_MAX_CONNECTIONS + 1);
}

// A request is read to its end across segments, and a segment holding two
// requests gets two answers.
TEST_F(RtspTest, RequestsSplitAndJoined) {
  add_wav("1", 0.2);
  RtspClient client(port());
  const std::string describe_text = "DESCRIBE " + url("1") + " RTSP/1.0\r\nCSeq: 5\r\nAccept: application/sdp\r\n\r\n";
  const size_t cuts[] = {0, 12, 40, describe_text.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(client.send_text(describe_text.substr(cuts[i], cuts[i + 1] - cuts[i])));
    // Half a request is not answered.
    if (i + 2 < std::size(cuts)) {
      EXPECT_EQ(client.receive(150), "") << i;
    }
  }
  std::string answer = client.receive(k_wait_ms, "Content-Length");
  EXPECT_EQ(answer.compare(0, 26, "RTSP/2.0 200 OK\r\nCSeq: 5\r\n"), 0) << answer;
  EXPECT_NE(answer.find("m=audio"), std::string::npos) << answer;

  ASSERT_TRUE(client.send_text("OPTIONS " + url("1") + " RTSP/1.0\r\nCSeq: 6\r\n\r\nOPTIONS " + url("1") +
                               " RTSP/1.0\r\nCSeq: 7\r\n\r\n"));
  std::string both = client.receive(k_wait_ms, "CSeq: 7");
  const std::string options = "\r\nPublic: DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n\r\n";
  EXPECT_EQ(both, "RTSP/2.0 200 OK\r\nCSeq: 6" + options + "RTSP/2.0 200 OK\r\nCSeq: 7" + options);
}

TEST(RtspRequestLength, HeadAndAnnouncedBody) {
  const std::string too_long_head = "OPTIONS * RTSP/1.0\r\nX: " + std::string(1100, 'x') + "\r\n\r\n";
  const struct {
    int line;
    std::string data;
    int32_t length;
  } cases[] = {
      {__LINE__, "", 0},
      {__LINE__, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", 0},
      {__LINE__, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r", 0},
      {__LINE__, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 31},
      {__LINE__, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS", 31},
      {__LINE__, "OPTIONS * RTSP/1.0\nCSeq: 1\n\n", 28},
      {__LINE__, "SET_PARAMETER * RTSP/1.0\r\ncontent-length: 4\r\n\r\nab", 0},
      {__LINE__, "SET_PARAMETER * RTSP/1.0\r\ncontent-length: 4\r\n\r\nabcdNEXT", 51},
      // A name inside another header's value is not the body length.
      {__LINE__, "PLAY * RTSP/1.0\r\nX: Content-Length: 9\r\n\r\n", 41},
      {__LINE__, "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 99999999999\r\n\r\n", -1},
      {__LINE__, std::string(1023, 'x'), -1},
      {__LINE__, std::string(1022, 'x'), 0},
      {__LINE__, too_long_head, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(rtsp_request_length(c.data.data(), static_cast<int32_t>(c.data.size())), c.length) << "line " << c.line;
}

TEST_F(RtspTest, SessionsBelongToTheClientThatSetThemUp) {
  // The owner's track must still play at the end, however slowly the
  // machine gets through the cases: ten minutes of 8 kHz mono (9.6 MB) are
  // more than any run takes.
  const std::string path = dir_.file("1.wav");
  ASSERT_TRUE(rtsp_test::make_wav(path, 8000, 1, 16, 600));
  add_object("1", path);
  UdpSocket rtp, rtcp;
  RtspClient owner(port());
  long session = set_up(&owner, "1", rtp, rtcp);
  ASSERT_GT(session, 0);
  ASSERT_EQ(method(&owner, "PLAY", "1", session, 3).compare(0, 15, "RTSP/2.0 200 OK"), 0);
  ASSERT_TRUE(still_flowing(rtp));

  // Another local address with a track of its own, naming the owner's
  // session; and the owner naming a wrong one.
  UdpSocket other_rtp("127.0.0.2"), other_rtcp("127.0.0.2");
  RtspClient other(port(), "127.0.0.2");
  RtspClient no_tracks(port());
  ASSERT_TRUE(other.connected());
  long other_session = set_up(&other, "1", other_rtp, other_rtcp);
  ASSERT_GT(other_session, 0);
  struct Case {
    int line;
    RtspClient *client;
    const char *method;
    long session;
  } cases[] = {
      {__LINE__, &other, "PLAY", session},
      {__LINE__, &other, "PAUSE", session},
      {__LINE__, &other, "TEARDOWN", session},
      {__LINE__, &owner, "PLAY", session + 1},
      {__LINE__, &owner, "PAUSE", session + 1},
      {__LINE__, &owner, "TEARDOWN", session + 1},
      // The owner's address, but a connection that set up nothing.
      {__LINE__, &no_tracks, "TEARDOWN", session},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(method(c.client, c.method, "1", c.session, 9), "RTSP/2.0 454 SESSION NOT FOUND\r\nCSeq: 9\r\n\r\n");
    EXPECT_TRUE(still_flowing(rtp));
  }
  EXPECT_EQ(RTP_slots_in_use(), 2);
  EXPECT_EQ(method(&other, "TEARDOWN", "1", other_session, 10),
            "RTSP/2.0 200 OK\r\nCSeq: 10\r\nSession: " + std::to_string(other_session) + "\r\n\r\n");
  EXPECT_TRUE(still_flowing(rtp));
  // The owner's track is left playing: the server's stop ends it.
}

TEST_F(RtspTest, PacketsSenderReportAndByeOfATrack) {
  const std::string path = add_wav("1", 3.2);
  const std::string file = zm_test::read_file(path);
  const std::string data = file.substr(44);
  UdpSocket rtp, rtcp;
  RtspClient client(port());
  long session = set_up(&client, "1", rtp, rtcp);
  const std::chrono::nanoseconds asked = UdpSocket::now();
  ASSERT_EQ(method(&client, "PLAY", "1", session, 3),
            "RTSP/2.0 200 OK\r\nCSeq: 3\r\nSession: " + std::to_string(session) + "\r\n\r\n");

  std::vector<std::vector<uint8_t>> packets;
  std::vector<long> reports;
  std::vector<uint8_t> bye;
  std::chrono::nanoseconds last{0};
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (bye.empty() && Clock::now() < until) {
    pollfd entries[2] = {{rtp.fd, POLLIN, 0}, {rtcp.fd, POLLIN, 0}};
    if (poll(entries, 2, 100) <= 0) continue;
    if (entries[0].revents & POLLIN) {
      packets.push_back(rtp.receive(0));
      last = rtp.arrived;
    }
    if (entries[1].revents & POLLIN) {
      std::vector<uint8_t> datagram = rtcp.receive(0);
      // The packet a report follows went out before it; the next one may
      // have followed it by the time the report is read.
      for (std::vector<uint8_t> more = rtp.receive(0); !more.empty(); more = rtp.receive(0)) {
        packets.push_back(more);
        last = rtp.arrived;
      }
      if (datagram.size() == 28) {
        EXPECT_EQ(datagram[0], 0x80);
        EXPECT_EQ(datagram[1], 200);
        EXPECT_EQ(be16(&datagram[2]), 6);
        EXPECT_EQ(be32(&datagram[4]), static_cast<uint32_t>(session));
        const uint32_t sent = be32(&datagram[20]);
        // More packets may follow the report before it is read; the report
        // counts up to the packet that carries its timestamp.
        ASSERT_GE(sent, 1u);
        ASSERT_LE(sent, packets.size());
        ASSERT_GE(packets[sent - 1].size(), 12u);
        EXPECT_EQ(be32(&packets[sent - 1][4]), be32(&datagram[16]));
        EXPECT_EQ(be32(&datagram[24]), sent * 1400);
        EXPECT_EQ(be32(&datagram[16]), (sent - 1) * 350);
        reports.push_back(report_made(datagram, asked));
      } else {
        bye = datagram;
        // Every packet went out before the BYE.
        while (!rtp.receive(50).empty()) packets.emplace_back(1, 0);
      }
    }
  }
  ASSERT_EQ(bye, (std::vector<uint8_t>{0x81, 203, 0, 1, static_cast<uint8_t>(session >> 24),
                                       static_cast<uint8_t>(session >> 16), static_cast<uint8_t>(session >> 8),
                                       static_cast<uint8_t>(session)}));
  EXPECT_EQ(packets.size(), (data.size() + 1399) / 1400);
  // Paced in real time: the last packet starts 3.2 s of audio less one
  // packet after the first.
  const long span = UdpSocket::ms_between(asked, last);
  EXPECT_GE(span, 3100);
  // One report per 3 s of an audio track, none in the first interval: a
  // sender held up by the machine stretches the stream and may fit in one
  // more, never one too early. The n-th is made n intervals after the PLAY
  // at the earliest.
  ASSERT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), static_cast<size_t>((span + 50) / 3000));
  for (size_t n = 1; n <= reports.size(); ++n) EXPECT_GE(reports[n - 1], static_cast<long>(n) * 2990) << n;

  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t> &packet = packets[i];
    ASSERT_EQ(packet.size(), 12u + 1400u);
    EXPECT_EQ(packet[0], 0x80);
    EXPECT_EQ(packet[1], i == 0 ? 10 : 0x80 | 10);
    EXPECT_EQ(be16(&packet[2]), i);
    EXPECT_EQ(be32(&packet[4]), i * 350);
    EXPECT_EQ(be32(&packet[8]), static_cast<uint32_t>(session));
    std::string payload(packet.begin() + 12, packet.end());
    for (size_t b = 0; b + 1 < payload.size(); b += 2) std::swap(payload[b], payload[b + 1]);
    EXPECT_EQ(payload, data.substr(i * 1400, 1400));
  }
  // The track ended by itself and freed its slot.
  for (int i = 0; i < 200 * zm_test::k_load_slack && RTP_slots_in_use() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(RTP_slots_in_use(), 0);
  EXPECT_EQ(method(&client, "TEARDOWN", "1", session, 4), "RTSP/2.0 454 SESSION NOT FOUND\r\nCSeq: 4\r\n\r\n");
}

// "/trackID=1" makes the video track of a session (reports every 1.5 s),
// "/trackID=2" its audio track with the payload type above the video's.
TEST_F(RtspTest, TrackIdsOfTheSetupUri) {
  add_wav("1", 3.4);
  struct Case {
    int line;
    const char *suffix;
    int payload_type;
    size_t reports;  // sender reports over the whole file; 0: not watched
  } cases[] = {
      {__LINE__, "/trackID=1", 10, 2},
      {__LINE__, "/trackID=2", 11, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    UdpSocket rtp, rtcp;
    RtspClient client(port());
    ASSERT_EQ(describe(&client, "1").compare(0, 15, "RTSP/2.0 200 OK"), 0);
    std::string answer = setup(&client, "1", rtp.port, rtcp.port, 2, c.suffix);
    long session = header_number(answer, "Session");
    ASSERT_GT(session, 0) << answer;
    // PLAY looks for track numbers 0 to tracks - 1 of the connection; a
    // lone video track is not among them.
    std::chrono::nanoseconds asked = UdpSocket::now();
    std::string played = method(&client, "PLAY", "1", session, 3);
    if (c.payload_type == 10) {
      EXPECT_EQ(played, "RTSP/2.0 454 SESSION NOT FOUND\r\nCSeq: 3\r\n\r\n");
      // With an audio track beside it, both start.
      UdpSocket audio_rtp, audio_rtcp;
      ASSERT_EQ(
          client
              .request("SETUP " + url("1") + "/trackID=2 RTSP/1.0\r\nCSeq: 4\r\nSession: " + std::to_string(session) +
                       "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(audio_rtp.port) + "-" +
                       std::to_string(audio_rtcp.port) + "\r\n\r\n")
              .compare(0, 15, "RTSP/2.0 200 OK"),
          0);
      asked = UdpSocket::now();
      played = method(&client, "PLAY", "1", session, 5);
    }
    ASSERT_EQ(played.compare(0, 15, "RTSP/2.0 200 OK"), 0) << played;
    std::vector<uint8_t> first = rtp.receive(k_wait_ms);
    ASSERT_GT(first.size(), 12u);
    EXPECT_EQ(first[1] & 0x7F, c.payload_type);
    // The track's BYE ends the reports.
    if (c.reports > 0) {
      std::vector<long> made;
      for (int i = 0; i < 1000; ++i) {
        const std::vector<uint8_t> datagram = rtcp.receive(k_wait_ms);
        if (datagram.size() == 28) made.push_back(report_made(datagram, asked));
        if (datagram.size() == 8 || datagram.empty()) break;
      }
      // The video track's reports every 1.5 s: as many as fit into the
      // stream as the sender paced it (a held-up sender may fit in one
      // fewer or more). The n-th is made n full intervals after the PLAY
      // was asked at the earliest.
      long span = 0;
      for (int i = 0; i < 100000 && !rtp.receive(0).empty(); ++i) span = UdpSocket::ms_between(asked, rtp.arrived);
      ASSERT_GE(made.size(), c.reports - 1);
      EXPECT_LE(made.size(), std::max<size_t>(c.reports, static_cast<size_t>((span + 50) / 1500)));
      for (size_t n = 1; n <= made.size(); ++n) EXPECT_GE(made[n - 1], static_cast<long>(n) * 1490) << n;
    }
    method(&client, "TEARDOWN", "1", session, 9);
  }
}

// An MP4 made by ffmpeg: the session description of its two tracks, then
// SETUP of "/trackID=1" (the video track, 1, payload type 96) and
// "/trackID=2" (the audio track, 0, payload type 97) in one session, PLAY
// of both. An MP4 without an audio track is not streamed.
TEST_F(RtspTest, Mp4SessionOfVideoAndAudioTracks) {
  const std::string path = dir_.file("clip.mp4");
  ASSERT_TRUE(rtsp_test::make_mp4(path, 1));
  add_object("1", path);
  const std::string silent = dir_.file("silent.mp4");
  ASSERT_TRUE(zm_test::run_command({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", path, "-an", "-c", "copy", silent}));
  add_object("2", silent);

  RtspClient client(port());
  const std::string described = describe(&client, "1", 3);
  ASSERT_EQ(described.compare(0, 15, "RTSP/2.0 200 OK"), 0) << described;
  // The lines that do not depend on the encoder's choices, in order.
  const char *lines[] = {
      "\r\nt=0 0\r\nb=AS:",
      "\r\na=control:*\r\na=isma-compliance:1,1.0,1\r\na=range:npt=0-1.0",
      "\r\nm=video 0 RTP/AVP 96\r\nb=AS:",
      "\r\na=rtpmap:96 MP4V-ES/90000\r\na=control:trackID=1\r\na=cliprect:0,0,240,320\r\n"
      "a=framesize:96 320-240\r\na=fmtp:96 profile-level-id=1;config=000001b0",
      "\r\na=mpeg4-esid:201\r\nm=audio 0 RTP/AVP 97\r\nb=AS:128\r\na=rtpmap:97 mpeg4-generic/44100/2\r\n"
      "a=control:trackID=2\r\na=fmtp:97 profile-level-id=15;mode=AAC-hbr;sizelength=13;indexlength=3;"
      "indexdeltalength=3;config=1210\r\na=mpeg4-esid:101\r\n",
  };
  size_t at = 0;
  for (const char *line : lines) {
    size_t found = described.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << described;
    at = found + strlen(line);
  }
  EXPECT_EQ(at, described.size());
  // The range in seconds with three digits of milliseconds.
  const size_t range = described.find("a=range:npt=0-");
  const size_t range_end = described.find("\r\n", range);
  const std::string seconds = described.substr(range + 14, range_end - range - 14);
  EXPECT_EQ(seconds.size(), 5u) << seconds;
  EXPECT_EQ(seconds[1], '.') << seconds;

  UdpSocket video_rtp, video_rtcp, audio_rtp, audio_rtcp;
  const std::string video_setup = setup(&client, "1", video_rtp.port, video_rtcp.port, 4, "/trackID=1");
  const long session = header_number(video_setup, "Session");
  ASSERT_GT(session, 0) << video_setup;
  const std::string audio_setup =
      client.request("SETUP " + url("1") + "/trackID=2 RTSP/1.0\r\nCSeq: 5\r\nSession: " + std::to_string(session) +
                     "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(audio_rtp.port) + "-" +
                     std::to_string(audio_rtcp.port) + "\r\n\r\n");
  EXPECT_EQ(header_number(audio_setup, "Session"), session) << audio_setup;
  struct Track {
    int32_t track, payload_type;
  };
  std::vector<Track> tracks;
  RTP_slot_visit(
      static_cast<int32_t>(session), -1, "127.0.0.1",
      [](int, RTPthreadInfo *info, void *context) {
        static_cast<std::vector<Track> *>(context)->push_back({info->track, info->payload_type});
      },
      &tracks);
  ASSERT_EQ(tracks.size(), 2u);
  std::sort(tracks.begin(), tracks.end(), [](const Track &a, const Track &b) { return a.track < b.track; });
  EXPECT_EQ(tracks[0].track, 0);
  EXPECT_EQ(tracks[0].payload_type, 97);
  EXPECT_EQ(tracks[1].track, 1);
  EXPECT_EQ(tracks[1].payload_type, 96);

  ASSERT_EQ(method(&client, "PLAY", "1", session, 6).compare(0, 15, "RTSP/2.0 200 OK"), 0);
  // The first video packet starts with a start code of the frame (its GOV
  // or VOP header); the first audio packet with the AU header section of
  // one whole frame.
  const std::vector<uint8_t> picture = video_rtp.receive(k_wait_ms);
  ASSERT_GT(picture.size(), 16u);
  EXPECT_EQ(picture[1] & 0x7F, 96);
  EXPECT_EQ(be32(picture.data() + 8), static_cast<uint32_t>(session));
  EXPECT_EQ(be32(picture.data() + 12) >> 8, 1u);
  const std::vector<uint8_t> sound = audio_rtp.receive(k_wait_ms);
  ASSERT_GT(sound.size(), 16u);
  EXPECT_EQ(sound[1], 0x80 | 97);
  EXPECT_EQ(be16(sound.data() + 12), 16);
  EXPECT_EQ(be16(sound.data() + 14), (sound.size() - 16) * 8);
  EXPECT_EQ(method(&client, "TEARDOWN", "1", session, 7),
            "RTSP/2.0 200 OK\r\nCSeq: 7\r\nSession: " + std::to_string(session) + "\r\n\r\n");

  RtspClient other(port());
  EXPECT_EQ(describe(&other, "2", 8), "RTSP/2.0 501 NOT IMPLEMENTED\r\n\r\n");
}

TEST_F(RtspTest, EightBitSamplesGoOutAsL8Unchanged) {
  const std::string path = dir_.file("low.wav");
  ASSERT_TRUE(rtsp_test::make_wav(path, 22050, 1, 8, 0.5));
  add_object("1", path);
  const std::string data = zm_test::read_file(path).substr(44, 11025);
  UdpSocket rtp, rtcp;
  RtspClient client(port());
  long session = set_up(&client, "1", rtp, rtcp);
  ASSERT_EQ(method(&client, "PLAY", "1", session, 3).compare(0, 15, "RTSP/2.0 200 OK"), 0);
  std::string received;
  for (uint32_t i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> packet = rtp.receive(k_wait_ms);
    ASSERT_EQ(packet.size(), 12u + 441u);
    EXPECT_EQ(packet[1] & 0x7F, 96);
    EXPECT_EQ(be16(&packet[2]), i);
    EXPECT_EQ(be32(&packet[4]), i * 441);
    received.append(packet.begin() + 12, packet.end());
  }
  EXPECT_TRUE(received == data);
}

// "BufSize:" sets the payload size within what one datagram can carry;
// other values are ignored and the reader's size stays.
TEST_F(RtspTest, BufSizeIsBounded) {
  add_wav("1", 2);
  struct Case {
    int line;
    const char *value;
    size_t payload;
  } cases[] = {
      {__LINE__, "700", 700}, {__LINE__, "701", 700},         {__LINE__, "65491", 65488}, {__LINE__, "65492", 1400},
      {__LINE__, "0", 1400},  {__LINE__, "4294967296", 1400}, {__LINE__, "-5", 1400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    UdpSocket rtp, rtcp;
    RtspClient client(port());
    ASSERT_EQ(describe(&client, "1").compare(0, 15, "RTSP/2.0 200 OK"), 0);
    std::string answer = client.request("SETUP " + url("1") + "/* RTSP/1.0\r\nCSeq: 2\r\nBufSize: " + c.value +
                                        "\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.port) + "-" +
                                        std::to_string(rtcp.port) + "\r\n\r\n");
    long session = header_number(answer, "Session");
    ASSERT_GT(session, 0) << answer;
    ASSERT_EQ(method(&client, "PLAY", "1", session, 3).compare(0, 15, "RTSP/2.0 200 OK"), 0);
    EXPECT_EQ(rtp.receive(k_wait_ms).size(), 12 + c.payload);
    EXPECT_EQ(method(&client, "TEARDOWN", "1", session, 4).compare(0, 15, "RTSP/2.0 200 OK"), 0);
  }
}

TEST_F(RtspTest, ReceiverReportsWithLossesRewind) {
  const std::string path = add_wav("1", 20);
  const std::string data = zm_test::read_file(path).substr(44);
  UdpSocket rtp, rtcp, stranger("127.0.0.2");
  RtspClient client(port());
  std::string answer;
  long session = set_up(&client, "1", rtp, rtcp, &answer);
  const int server_rtcp = rtsp_test::server_rtp_port(answer) + 1;
  ASSERT_EQ(method(&client, "PLAY", "1", session, 3).compare(0, 15, "RTSP/2.0 200 OK"), 0);

  auto next_sequence = [&]() -> int {
    std::vector<uint8_t> packet = rtp.receive(k_wait_ms);
    return packet.size() > 12 ? be16(&packet[2]) : -1;
  };
  int sequence = -1;
  for (int i = 0; i < 500 && sequence < 100; ++i) sequence = next_sequence();
  ASSERT_GE(sequence, 100);

  // No loss, a report from another address, or one cut short: the stream
  // goes on.
  struct Case {
    int line;
    const UdpSocket *from;
    uint16_t lost;
    size_t size;
  } unchanged[] = {{__LINE__, &rtcp, 0, 32}, {__LINE__, &stranger, 5, 32}, {__LINE__, &rtcp, 5, 31}};
  for (const Case &c : unchanged) {
    SCOPED_TRACE(c.line);
    std::vector<uint8_t> report = rtsp_test::receiver_report(1, c.lost, 80);
    report.resize(c.size);
    c.from->send_to(report, server_rtcp);
    for (int i = 0; i < 40; ++i) {
      int next = next_sequence();
      ASSERT_EQ(next, sequence + 1);
      sequence = next;
    }
  }

  rtcp.send_to(rtsp_test::receiver_report(1, 3, 80), server_rtcp);
  std::vector<uint8_t> packet;
  for (int i = 0; i < 200; ++i) {
    packet = rtp.receive(k_wait_ms);
    ASSERT_GT(packet.size(), 12u);
    if (be16(&packet[2]) <= sequence) break;
    sequence = be16(&packet[2]);
  }
  ASSERT_EQ(be16(&packet[2]), 80);
  EXPECT_EQ(be32(&packet[4]), 80u * 350u);
  std::string payload(packet.begin() + 12, packet.end());
  for (size_t b = 0; b + 1 < payload.size(); b += 2) std::swap(payload[b], payload[b + 1]);
  EXPECT_EQ(payload, data.substr(80 * 1400, 1400));
  EXPECT_EQ(next_sequence(), 81);
  EXPECT_EQ(method(&client, "TEARDOWN", "1", session, 4),
            "RTSP/2.0 200 OK\r\nCSeq: 4\r\nSession: " + std::to_string(session) + "\r\n\r\n");
}

TEST_F(RtspTest, PauseHoldsEveryTrackOfTheSession) {
  add_wav("1", 20);
  UdpSocket rtp0, rtcp0, rtp1, rtcp1;
  RtspClient client(port());
  long session = set_up(&client, "1", rtp0, rtcp0);
  // The second track of the session: track number 1.
  std::string answer =
      client.request("SETUP " + url("1") + "/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nSession: " + std::to_string(session) +
                     "\r\nBufSize: 700\r\nTransport: RTP/AVP;unicast;"
                     "client_port=" +
                     std::to_string(rtp1.port) + "-" + std::to_string(rtcp1.port) + "\r\n\r\n");
  ASSERT_EQ(header_number(answer, "Session"), session) << answer;
  EXPECT_EQ(method(&client, "PLAY", "1", session, 4),
            "RTSP/2.0 200 OK\r\nCSeq: 4\r\nSession: " + std::to_string(session) + "\r\n\r\n");
  ASSERT_TRUE(still_flowing(rtp0));
  ASSERT_TRUE(still_flowing(rtp1));
  // The size the client asked for.
  EXPECT_EQ(rtp1.receive(k_wait_ms).size(), 12u + 700u);

  EXPECT_EQ(method(&client, "PAUSE", "1", session, 5),
            "RTSP/2.0 200 OK\r\nCSeq: 5\r\nSession: " + std::to_string(session) + "\r\n\r\n");
  // What was sent before the pause has arrived with the answer; a sender
  // that was already on its way may still put out the packet that was due,
  // and nothing after it.
  drain(rtp0);
  drain(rtp1);
  EXPECT_LE(arriving(rtp0, 500), 1);
  EXPECT_LE(arriving(rtp1, 500), 1);

  // PLAY resumes; the packets whose time has passed go out.
  EXPECT_EQ(
      client.request("PLAY " + url("1") + "/ RTSP/1.0\r\nCSeq: 6\r\nSession: " + std::to_string(session) +
                     "\r\nSpeed: 1\r\nRange: 12.5-\r\n\r\n"),
      "RTSP/2.0 200 OK\r\nCSeq: 6\r\nSession: " + std::to_string(session) + "\r\nSpeed: 1.0\r\nRange: 12.000-\r\n\r\n");
  // 40 packets are 315 ms of audio.
  int received = 0;
  while (received < 40 && !rtp0.receive(k_wait_ms).empty()) ++received;
  EXPECT_EQ(received, 40);
  EXPECT_TRUE(still_flowing(rtp1));

  // A paused session is torn down too; each track says BYE.
  EXPECT_EQ(method(&client, "PAUSE", "1", session, 7).compare(0, 15, "RTSP/2.0 200 OK"), 0);
  EXPECT_EQ(method(&client, "TEARDOWN", "1", session, 8),
            "RTSP/2.0 200 OK\r\nCSeq: 8\r\nSession: " + std::to_string(session) + "\r\n\r\n");
  EXPECT_EQ(RTP_slots_in_use(), 0);
  // The sender reports that queued before the BYE are passed over: how
  // many there are depends on how long the steps above took.
  for (const UdpSocket *socket : {&rtcp0, &rtcp1}) {
    std::vector<uint8_t> datagram = socket->receive(k_wait_ms);
    for (int i = 0; i < 1000 && !datagram.empty() && datagram.size() != 8; ++i) datagram = socket->receive(k_wait_ms);
    ASSERT_EQ(datagram.size(), 8u);
    EXPECT_EQ(datagram[1], 203);
  }
}

}  // namespace
