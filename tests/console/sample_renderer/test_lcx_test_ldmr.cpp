// The sample local renderer: its hooks reached through the library's
// forwarders, what it reports as events and sends to the console's client,
// its built-in icons, and those icons served by the published renderer.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "lcx_renderer_wrapper.h"
#include "lcx_test_ldmr.h"
#include "np_message.h"
#include "upnp_cp_identity.h"
#include "upnp_ini_file.h"
#include "upnp_client_util.h"
#include "upnp_cp_ini_file.h"
#include "upnp_mem.h"
#include "upnp_server.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"
#include "zr_ldmr.h"

namespace {

// What the renderer told the library and the console's client.
struct Heard {
  // Both containers below are touched only with this lock held, since the hooks may write while a
  // test is reading.
  std::mutex lock;
  std::vector<std::string> events;  // "service id fragment"
  std::string written;              // frames written to the client

  // Swapping empties the store, so a call returns only what arrived since the previous take. Tests
  // also call it just to discard what a setup step reported.
  std::vector<std::string> take_events() {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
  // Frames lie end to end with no separator, so comparing the result with one frame also shows
  // that nothing else was sent.
  std::string take_written() {
    std::lock_guard<std::mutex> guard(lock);
    std::string out;
    out.swap(written);
    return out;
  }
};

// The record is built on first use and outlives each fixture, so SetUp has to empty it before a
// test counts anything.
Heard &heard() {
  static Heard h;
  return h;
}

// Stores one event as a line such as "4 133 ..." that tests match by prefix or in full. The second
// argument is dropped, and a null fragment is kept as empty text, because building a string from
// null is undefined.
int32_t listener(int32_t service, int32_t, int32_t id, const char *fragment) {
  std::lock_guard<std::mutex> guard(heard().lock);
  heard().events.push_back(std::to_string(service) + " " + std::to_string(id) + " " + (fragment ? fragment : ""));
  return 0;
}

// Answers that a client is there, so that frames reach client_write instead of depending on a real
// connection.
int client_connected() noexcept { return 1; }
// The text is appended by its length, so no terminator is needed. Returning 0 reports the write as
// done.
int client_write(const char *text, size_t length) noexcept {
  std::lock_guard<std::mutex> guard(heard().lock);
  heard().written.append(text, length);
  return 0;
}

class SampleRenderer : public ::testing::Test {
 protected:
  // The writer and the listener go in before the renderer is initialised, so whatever
  // initialisation reports lands in the record and can be dropped. The name holds an ampersand and
  // angle brackets on purpose: FixedAnswers checks that they come out escaped.
  void SetUp() override {
    upnp_mem_init();
    const np_writer_hooks writer = {client_connected, client_write};
    np_writer_install(&writer);
    zr_ldmr_register_event_listener(listener);
    ASSERT_EQ(lcx_ldmr_init("Kitchen & <Co>"), 0);
    // Drops the reports of initialisation and anything an earlier test left behind, so that the
    // first take in a test sees only its own actions.
    heard().take_events();
    heard().take_written();
  }
  // The renderer is shut down while its hooks, the listener and the writer are still in place, so
  // it can still report through them. Only then are they removed, which leaves nothing installed
  // for the tests without this fixture.
  void TearDown() override {
    zr_ldmr_shutdown();
    zr_ldmr_clear_hooks();
    zr_ldmr_register_event_listener(nullptr);
    np_writer_install(nullptr);
  }
};

// Calls a getter with a buffer of exactly size bytes and hands back its text, with the result code
// in rc. The buffer starts full of 'x' with no terminator, so the getter has to write one within
// size, even when it reports the text as cut.
std::string text_of(int32_t (*read)(char *, int32_t), int32_t size, int32_t *rc) {
  std::vector<char> buffer(static_cast<size_t>(size), 'x');
  *rc = read(buffer.data(), size);
  return std::string(buffer.data());
}

TEST_F(SampleRenderer, FixedAnswers) {
  int32_t rc = -1;
  const std::string sinks = text_of(zr_ldmr_get_protocol_info, 4096, &rc);
  EXPECT_EQ(rc, 0);
  std::vector<std::string> entries;
  // Splits at commas. The bound is inclusive, so a trailing comma would yield one more, empty,
  // entry and upset the count below: "a," gives "a" and "".
  for (size_t at = 0; at <= sinks.size();) {
    size_t end = sinks.find(',', at);
    // The last entry has no comma after it. Ending it at the string's size puts the next start one
    // past the size, which stops the loop.
    if (end == std::string::npos) end = sinks.size();
    entries.push_back(sinks.substr(at, end - at));
    at = end + 1;
  }
  // This must stop the test on failure, because the picks below index the vector without a bounds
  // check, up to 37.
  ASSERT_EQ(entries.size(), static_cast<size_t>(LCX_LDMR_PROTOCOL_COUNT));
  // Spot checks of content and order: an entry that moved fails just as one that changed does.
  const struct {
    size_t index;
    const char *entry;
  } picks[] = {
      {0, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3"},
      {3, "http-get:*:audio/x-ms-wma:DLNA.ORG_PN=WMAPRO"},
      {4, "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM"},
      {7, "http-get:*:audio/L16;rate=48000;channels=1:DLNA.ORG_PN=LPCM"},
      {17, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA_ISO"},
      {25, "http-get:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_PRO"},
      {26, "http-get:*:audio/wav;rate=44100;channels=2:DLNA.ORG_PN=LPCM"},
      {30, "http-get:*:audio/x-wav;rate=44100;channels=2:DLNA.ORG_PN=LPCM"},
      {37, "http-get:*:image/png:DLNA.ORG_PN=PNG_LRG"},
  };
  for (const auto &pick : picks) EXPECT_EQ(entries[pick.index], pick.entry) << pick.index;
  // 64 bytes cannot hold the whole list. Only the code matters here, so the returned text is
  // dropped.
  text_of(zr_ldmr_get_protocol_info, 64, &rc);
  EXPECT_EQ(rc, 10) << "cut";

  // The name from the environment is element text in the description.
  EXPECT_EQ(text_of(zr_ldmr_get_device_info, 1024, &rc),
            "<friendlyName>Kitchen &amp; &lt;Co&gt;</friendlyName><manufacturer>Halvenstone</manufacturer>"
            "<modelName>ZavrelMedia LCX renderer</modelName><modelNumber>1.1</modelNumber>"
            "<modelDescription>ZavrelMedia LCX renderer</modelDescription>");
  EXPECT_EQ(rc, 0);

  // Idle: no media, nothing to pause, seek, skip or queue next.
  uint32_t state = 99;
  // State and values start at numbers the renderer must not answer, so an output left unwritten
  // fails the checks below.
  int64_t values[4] = {-1, -1, -1, -1};
  EXPECT_EQ(zr_ldmr_get_state(&state, &values[0], &values[1], &values[2], &values[3]), 0);
  EXPECT_EQ(state, 6u);
  for (int64_t v : values) EXPECT_EQ(v, 0);
  // Each output is optional; other tests pass null for whatever they do not ask about.
  EXPECT_EQ(zr_ldmr_get_state(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zr_ldmr_pause(0), 701);
  // The captured text may still sit in the stdio buffer, so it is flushed before the capture is
  // read back.
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\n LOCAL DMR PAUSED \n"), std::string::npos);
  EXPECT_EQ(zr_ldmr_pause(1), 701);
  EXPECT_EQ(zr_ldmr_play(), 701) << "nothing to play";
  // Stop without media succeeds, whereas pause and play answer 701 in the same state.
  EXPECT_EQ(zr_ldmr_stop(), 0);
  EXPECT_EQ(heard().take_written(), "") << "nothing stopped, nothing said";
  // It seeks by nothing, so it offers no seek hook at all.
  EXPECT_EQ(zr_ldmr_seek_bytes(100), 13);
  EXPECT_EQ(zr_ldmr_seek_time(1000), 13);
  EXPECT_EQ(zr_ldmr_skip_to_next(), 13);
  EXPECT_EQ(zr_ldmr_skip_to_prev(), 13);
  EXPECT_EQ(zr_ldmr_set_next_playinfo("http://h/a.mp3", nullptr), 13);
  // Arguments are checked before the hook is looked up: a null URL gives 2, while a valid one
  // gives 13 because no hook is set. The two get_next_playinfo calls below show the same order.
  EXPECT_EQ(zr_ldmr_set_next_playinfo(nullptr, nullptr), 2);
  char buffer[64];
  EXPECT_EQ(zr_ldmr_get_next_playinfo(buffer, sizeof buffer, nullptr, 0), 13);
  EXPECT_EQ(zr_ldmr_get_next_playinfo(nullptr, 0, nullptr, 0), 2);
  EXPECT_EQ(zr_ldmr_ioctl("anything", sizeof buffer, buffer), 13) << "the ioctl slot stays empty";

  struct {
    // The row's own source line, printed on failure to tell which row it was. The other tables
    // here use it the same way.
    int line;
    const char *name;
    int32_t index;
    // The code expected from reading. Writing is checked apart: it is refused with 9 for any name,
    // the readable one included, and with 2 for a null name.
    int32_t rc;
    const char *text;
  } properties[] = {
      {__LINE__, "DmrPropStatus", 0, 0, "OK"},
      {__LINE__, "DmrPropStatus", 1, 9, nullptr},
      {__LINE__, "DmrPropOther", 0, 9, nullptr},
      {__LINE__, nullptr, 0, 2, nullptr},
  };
  for (const auto &p : properties) {
    // Resets the buffer for each row, so an expected text must have been written by this very
    // call.
    strcpy(buffer, "old");
    EXPECT_EQ(zr_ldmr_get_property(p.name, p.index, buffer, sizeof buffer), p.rc) << p.line;
    if (p.text) {
      EXPECT_STREQ(buffer, p.text) << p.line;
    }
    EXPECT_EQ(zr_ldmr_set_property(p.name, p.index, "x"), p.name ? 9 : 2) << p.line;
  }
  uint32_t caps = 0;
  EXPECT_EQ(zr_ldmr_get_seek_capabilities(&caps), 0);
  EXPECT_EQ(caps, 0u);
  // Neither the queries nor the refused calls above may produce an event.
  EXPECT_TRUE(heard().take_events().empty());
}

TEST_F(SampleRenderer, VolumeAndMute) {
  int32_t percent = -1;
  int32_t db = -1;
  ASSERT_EQ(zr_ldmr_get_volume_percent(&percent), 0);
  ASSERT_EQ(zr_ldmr_get_volume_db(&db), 0);
  // The range runs from -15360 to 0, so its middle is -7680, that is 50 percent and -30 dB.
  EXPECT_EQ(percent, 50) << "half the raw range, rounded";
  EXPECT_EQ(db, -30 * 256) << "in 1/256 dB";
  int32_t low = -1;
  int32_t high = -1;
  EXPECT_EQ(zr_ldmr_get_volume_db_range(&low, &high), 0);
  EXPECT_EQ(low, -60 * 256);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(zr_ldmr_get_volume_db_range(&low, nullptr), 2);
  EXPECT_EQ(zr_ldmr_get_volume_percent(nullptr), 2);
  EXPECT_EQ(zr_ldmr_get_volume_db(nullptr), 2);
  EXPECT_EQ(zr_ldmr_get_mute(nullptr), 2);

  // Every percent reads back as it was set; dB values in range as well.
  struct {
    int line;
    bool by_percent;
    int32_t value;
    int32_t percent;
    // The scale is linear, 153.6 units to a percent, rounded to the nearest: 37 percent is -15360
    // + 37 * 153.6 = -9676.8, kept as -9677. Backwards, -2560 is 12800 / 15360 = 83.3 percent,
    // read as 83, and -1 reads as 100. Values outside the range are clamped first: 150 percent
    // gives 0 and -20000 gives -15360.
    int32_t db;
  } cases[] = {
      {__LINE__, true, 30, 30, -10752},
      {__LINE__, true, 37, 37, -9677},
      {__LINE__, true, 25, 25, -11520},
      {__LINE__, true, 150, 100, 0},
      {__LINE__, true, 0, 0, -15360},
      {__LINE__, false, -7680, 50, -7680},
      {__LINE__, false, -2560, 83, -2560},
      {__LINE__, false, -1, 100, -1},
      {__LINE__, false, -20000, 0, -15360},
      {__LINE__, false, 100, 100, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.by_percent ? zr_ldmr_set_volume_percent(static_cast<uint32_t>(c.value)) : zr_ldmr_set_volume_db(c.value),
              0)
        << c.line;
    zr_ldmr_get_volume_db(&db);
    zr_ldmr_get_volume_percent(&percent);
    EXPECT_EQ(db, c.db) << c.line;
    EXPECT_EQ(percent, c.percent) << c.line;
    // Whichever unit was set, one event carries both. Its markup is already escaped, hence the
    // entities in the expected text.
    const std::vector<std::string> events = heard().take_events();
    ASSERT_EQ(events.size(), 1u) << c.line;
    EXPECT_EQ(events[0], "8 2 &lt;Volume val=&quot;" + std::to_string(c.percent) +
                             "&quot; channel=&quot;Master&quot;/&gt;&lt;VolumeDB val=&quot;" + std::to_string(c.db) +
                             "&quot; channel=&quot;Master&quot;/&gt;")
        << c.line;
  }
  // Rounding to a whole unit moves a value by half a unit at most, far less than the 153.6 units
  // of one percent, so the way back must land on the same percent.
  for (uint32_t set = 0; set <= 100; ++set) {
    zr_ldmr_set_volume_percent(set);
    zr_ldmr_get_volume_percent(&percent);
    EXPECT_EQ(percent, static_cast<int32_t>(set));
  }
  // Clears the events of the sweep, which would otherwise be counted with the first mute setting.
  heard().take_events();

  // Mute is reported when it changes only.
  int32_t mute = -1;
  const int32_t settings[] = {1, 1, 0};
  // The renderer starts unmuted, so the first 1 is a change, the second 1 is none, and 0 is a
  // change again.
  const size_t reports[] = {1, 0, 1};
  for (size_t i = 0; i < std::size(settings); ++i) {
    EXPECT_EQ(zr_ldmr_set_mute(settings[i]), 0);
    EXPECT_EQ(zr_ldmr_get_mute(&mute), 0);
    EXPECT_EQ(mute, settings[i]);
    EXPECT_EQ(heard().take_events().size(), reports[i]) << i;
  }
}

TEST_F(SampleRenderer, Icons) {
  uint32_t count = 0;
  ASSERT_EQ(zr_ldmr_get_icon_count(&count), 0);
  // Stops the test on another count, since the loop uses it to index the four expected rows.
  ASSERT_EQ(count, 4u);
  const struct {
    const char *mime;
    int32_t edge;
    int32_t size;
  } expected[] = {{"image/jpeg", 48, 3014}, {"image/jpeg", 120, 9449}, {"image/png", 48, 2149}, {"image/png", 120, 5709}};
  for (uint32_t i = 0; i < count; ++i) {
    int32_t width = 0;
    int32_t height = 0;
    char mime[64] = "";
    // Filled beforehand, so the empty URL expected below must have been written by the call.
    char url[64] = "old";
    ASSERT_EQ(zr_ldmr_get_icon_info(i, &width, &height, sizeof mime, mime, sizeof url, url), 0) << i;
    EXPECT_STREQ(mime, expected[i].mime) << i;
    EXPECT_EQ(width, expected[i].edge) << i;
    EXPECT_EQ(height, expected[i].edge) << i;
    EXPECT_STREQ(url, "") << "served from the data";
    // Has to hold before going on: the size is used below to reach the last bytes of the image.
    ASSERT_EQ(ldmrIcons[i].size, expected[i].size) << i;
    EXPECT_EQ(ldmrIcons[i].depth, 24);

    // The image itself says what the table says.
    const uint8_t *data = ldmrIcons[i].data;
    const size_t size = static_cast<size_t>(ldmrIcons[i].size);
    int32_t data_width = 0;
    int32_t data_height = 0;
    if (std::string(expected[i].mime) == "image/png") {
      // The eight signature bytes, then the length 13 and the type of the header chunk. The text
      // contains zero bytes, so it is compared by length and not as a string.
      ASSERT_EQ(memcmp(data, "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16), 0) << i;
      // PNG stores width and height as four bytes each, highest first: 00 00 00 30 is 48.
      data_width = data[16] << 24 | data[17] << 16 | data[18] << 8 | data[19];
      data_height = data[20] << 24 | data[21] << 16 | data[22] << 8 | data[23];
      // Byte 25 is the colour type. Type 2 is RGB without alpha, which at 8 bits a channel makes
      // the 24 bits the table gives.
      EXPECT_EQ(data[25], 2) << "truecolour";
      // The closing chunk is twelve bytes: length, type and checksum of four each. Its type
      // therefore starts eight bytes before the end.
      EXPECT_EQ(memcmp(data + size - 8, "IEND", 4), 0) << i;
    } else {
      // A JPEG opens with the start marker ff d8 and closes with the end marker ff d9.
      ASSERT_TRUE(data[0] == 0xff && data[1] == 0xd8) << i;
      EXPECT_TRUE(data[size - 2] == 0xff && data[size - 1] == 0xd9) << i;
      // The segments up to the frame header carry their lengths.
      for (size_t at = 2; at + 9 < size && data[at] == 0xff;) {
        // c0 is a baseline frame header and c2 a progressive one. After marker and length comes
        // one byte of precision, then the height, and only then the width.
        if (data[at + 1] == 0xc0 || data[at + 1] == 0xc2) {
          data_height = data[at + 5] << 8 | data[at + 6];
          data_width = data[at + 7] << 8 | data[at + 8];
          EXPECT_EQ(data[at + 9], 3) << "three components";
          break;
        }
        // A segment's length counts its own two bytes but not the marker's two, hence the extra 2.
        // A segment at 2 with length 16 is followed by one at 20.
        at += 2 + static_cast<size_t>(data[at + 2] << 8 | data[at + 3]);
      }
    }
    // If no frame header was found, both sizes are still 0 and fail here.
    EXPECT_EQ(data_width, expected[i].edge) << i;
    EXPECT_EQ(data_height, expected[i].edge) << i;
  }
  int32_t width = 0;
  int32_t height = 0;
  // Index 4 is one past the last icon and gives 1. Neither text buffer is supplied.
  EXPECT_EQ(zr_ldmr_get_icon_info(4, &width, &height, 0, nullptr, 0, nullptr), 1);

  struct {
    int line;
    uint32_t index;
    uint32_t offset;
    uint32_t buffer_size;  // 0: no buffer
    int32_t rc;
    // What length holds afterwards. It is the smaller of the buffer and the bytes left: icon 2
    // from offset 2000 leaves 2149 - 2000 = 149, while icon 1 with its 9449 bytes fills all 4096.
    // Without a buffer it is simply the bytes left, 5709 - 5700 = 9. An offset at the end gives
    // code 2 and length 0, but an unknown index leaves the preset 77 untouched.
    uint32_t length;
  } reads[] = {
      {__LINE__, 1, 0, 4096, 0, 4096},
      {__LINE__, 2, 0, 4096, 0, 2149},
      {__LINE__, 2, 2000, 4096, 0, 149},
      {__LINE__, 2, 2149, 4096, 2, 0},
      {__LINE__, 0, 0, 0, 0, 3014},  // the size a caller allocates
      {__LINE__, 3, 5700, 0, 0, 9},
      {__LINE__, 3, 5709, 0, 2, 0},
      {__LINE__, 4, 0, 4096, 1, 77},
  };
  for (const auto &r : reads) {
    std::vector<uint8_t> buffer(r.buffer_size);
    uint32_t length = 77;
    EXPECT_EQ(zr_ldmr_get_icon(r.index, r.offset, r.buffer_size ? buffer.data() : nullptr, r.buffer_size, &length),
              r.rc)
        << r.line;
    EXPECT_EQ(length, r.length) << r.line;
    // Size queries copy nothing, so bytes are compared only where a buffer was passed. The
    // comparison starts at the requested offset of the icon.
    if (r.rc == 0 && r.buffer_size) {
      EXPECT_EQ(memcmp(buffer.data(), ldmrIcons[r.index].data + r.offset, length), 0) << r.line;
    }
  }
}

TEST_F(SampleRenderer, PlayInfoAndTheClientsFrames) {
  // A template: TITLE and CLASS are replaced for each row below, while the word URL stays, since
  // the address played is passed separately.
  const std::string didl =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
      "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>TITLE</dc:title><upnp:class>CLASS</upnp:class>"
      "<res duration=\"0:03:25.500\" protocolInfo=\"http-get:*:audio/mpeg:*\">URL</res></item></DIDL-Lite>";
  // Works on a copy, so the template stays whole. Only the first match of each word is replaced
  // and the title goes in first, so a title must not contain CLASS. The title must also be escaped
  // already, as in "Song &amp; dance".
  auto metadata = [&](const std::string &title, const std::string &kind) {
    std::string text = didl;
    text.replace(text.find("TITLE"), 5, title);
    text.replace(text.find("CLASS"), 5, kind);
    return text;
  };
  struct {
    int line;
    std::string url;
    std::string metadata;  // "" for none: the one before stays
    // The frame carries four items: the word play, a kind, the title and the URL. The kind follows
    // the class: videoItem gives video, audioItem music, imageItem image, and anything else none.
    // The title is sent unescaped. In the last row a bar in the title turns into a slash, and
    // repeats of ^ or $ turn into underscores after the first, so "$$$" becomes "$__". In the URL
    // such characters are percent-encoded, with the first $ of a run kept.
    std::string frame;
  } plays[] = {
      // Nothing known of the track yet.
      {__LINE__, "http://10.0.0.2/y", "", "^^^main dmr event 4 play|none||http://10.0.0.2/y$$$"},
      {__LINE__, "http://10.0.0.2/v.mpg", metadata("Clip", "object.item.videoItem.movie"),
       "^^^main dmr event 4 play|video|Clip|http://10.0.0.2/v.mpg$$$"},
      {__LINE__, "http://10.0.0.2/a.mp3", metadata("Song &amp; dance", "object.item.audioItem.musicTrack"),
       "^^^main dmr event 4 play|music|Song & dance|http://10.0.0.2/a.mp3$$$"},
      {__LINE__, "http://10.0.0.2/p.jpg", metadata("Beach", "object.item.imageItem.photo"),
       "^^^main dmr event 4 play|image|Beach|http://10.0.0.2/p.jpg$$$"},
      {__LINE__, "http://10.0.0.2/x", metadata("Text", "object.item.textItem"),
       "^^^main dmr event 4 play|none|Text|http://10.0.0.2/x$$$"},
      // Network texts cannot add items or frames of their own.
      {__LINE__, "http://10.0.0.2/a|b^^^c$$$d", metadata("A|B$$$^^^main dmr event 1 stop$$$", "object.item.audioItem"),
       "^^^main dmr event 4 play|music|A/B$__^__main dmr event 1 stop$__|http://10.0.0.2/a%7Cb%5E%5E%5Ec$%24%24d$$$"},
  };
  // Reads the state alone. It starts from 99, so a call that wrote nothing cannot pass for a valid
  // state.
  auto state_now = [] {
    uint32_t state = 99;
    zr_ldmr_get_state(&state, nullptr, nullptr, nullptr, nullptr);
    return state;
  };
  for (const auto &p : plays) {
    ASSERT_EQ(zr_ldmr_set_playinfo(p.url.c_str(), p.metadata.empty() ? nullptr : p.metadata.c_str()), 0) << p.line;
    std::vector<std::string> events = heard().take_events();
    ASSERT_FALSE(events.empty()) << p.line;
    // A search from position 0 only is a test for a prefix. The first report must be service 4, id
    // 131; its text and any later events are not compared.
    EXPECT_EQ(events[0].rfind("4 131 ", 0), 0u) << p.line << events[0];
    EXPECT_EQ(state_now(), 0u) << p.line << " loaded: STOPPED";
    EXPECT_EQ(zr_ldmr_play(), 0) << p.line;
    const std::string written = heard().take_written();
    EXPECT_EQ(written, p.frame) << p.line;
    // Cuts off the three-character marks at both ends, as the parser takes the bare message.
    np_message *parsed = np_message_new_with_string(written.substr(3, written.size() - 6).c_str());
    ASSERT_NE(parsed, nullptr) << p.line;
    // Four items in every row, the one with an empty title and the one with bars in its texts
    // included. This shows that no text can shift the fields.
    EXPECT_EQ(parsed->count, 4) << p.line;
    np_message_free(parsed);
    EXPECT_EQ(state_now(), 1u) << p.line << " PLAYING";
    events = heard().take_events();
    ASSERT_EQ(events.size(), 1u) << p.line;
    EXPECT_EQ(events[0], "4 133 &lt;TransportState val=&quot;PLAYING&quot;/&gt;") << p.line;
    // Play on a playing renderer plays on: nothing said twice.
    EXPECT_EQ(zr_ldmr_play(), 0) << p.line;
    EXPECT_EQ(heard().take_written(), "") << p.line;
    EXPECT_TRUE(heard().take_events().empty()) << p.line;
    // Leaves the renderer stopped for the next row. Still playing, it would send a stop frame when
    // the next URL is loaded.
    EXPECT_EQ(zr_ldmr_stop(), 0) << p.line;
    EXPECT_EQ(heard().take_written(), "^^^main dmr event 1 stop$$$") << p.line;
    events = heard().take_events();
    ASSERT_EQ(events.size(), 1u) << p.line;
    EXPECT_EQ(events[0], "4 133 &lt;TransportState val=&quot;STOPPED&quot;/&gt;") << p.line;
  }

  // The stored texts come back one at a time, as the published renderer
  // asks for them, or both.
  char url[256] = "";
  char data[2048] = "";
  EXPECT_EQ(zr_ldmr_get_playinfo(nullptr, 0, data, sizeof data), 0);
  // The stored metadata keeps its bar: only the frame for the client is altered, not what the
  // getter returns.
  EXPECT_NE(std::string(data).find("<dc:title>A|B"), std::string::npos);
  EXPECT_EQ(zr_ldmr_get_playinfo(url, sizeof url, nullptr, 0), 0);
  EXPECT_STREQ(url, plays[std::size(plays) - 1].url.c_str());
  // Eight bytes are too few for the URL, and the result is 10 although the metadata buffer is
  // large enough. With no destination at all, as below, it is 2.
  EXPECT_EQ(zr_ldmr_get_playinfo(url, 8, data, sizeof data), 10);
  EXPECT_EQ(zr_ldmr_get_playinfo(nullptr, 0, nullptr, 0), 2);
  // A URL alone keeps the metadata.
  EXPECT_EQ(zr_ldmr_set_playinfo("http://10.0.0.2/b.mp3", nullptr), 0);
  EXPECT_EQ(zr_ldmr_get_playinfo(url, sizeof url, data, sizeof data), 0);
  EXPECT_STREQ(url, "http://10.0.0.2/b.mp3");
  EXPECT_NE(std::string(data).find("<dc:title>A|B"), std::string::npos);
  heard().take_events();

  // A stopped renderer has nothing to stop: nothing is said.
  EXPECT_EQ(zr_ldmr_stop(), 0);
  EXPECT_EQ(heard().take_written(), "");
  EXPECT_TRUE(heard().take_events().empty());
  // Loaded but never played, the track counts as stopped, so pause is refused with 701.
  EXPECT_EQ(state_now(), 0u);
  EXPECT_EQ(zr_ldmr_pause(0), 701);
  // A new URL while playing stops the track for the client and loads the
  // new one; an empty URL takes the media out.
  ASSERT_EQ(zr_ldmr_play(), 0);
  heard().take_written();
  heard().take_events();
  ASSERT_EQ(zr_ldmr_set_playinfo("http://10.0.0.2/c.mp3", nullptr), 0);
  EXPECT_EQ(heard().take_written(), "^^^main dmr event 1 stop$$$");
  EXPECT_EQ(state_now(), 0u);
  // An empty URL differs from a null one: empty removes the media and brings back state 6, while
  // null leaves the URL alone and sets only the metadata.
  ASSERT_EQ(zr_ldmr_set_playinfo("", nullptr), 0);
  EXPECT_EQ(state_now(), 6u);
  EXPECT_EQ(zr_ldmr_play(), 701);
  // Loads a URL again, so that the shutdown below has something to drop.
  ASSERT_EQ(zr_ldmr_set_playinfo("http://10.0.0.2/b.mp3", nullptr), 0);

  // The library shutting the renderer down drops the texts.
  zr_ldmr_shutdown();
  // Enabled again first, so that the getter answers 0 and the empty texts come from the renderer.
  // Both buffers still hold the earlier texts, so they must have been overwritten.
  ASSERT_EQ(zr_ldmr_enable(1), 0);
  EXPECT_EQ(zr_ldmr_get_playinfo(url, sizeof url, data, sizeof data), 0);
  EXPECT_STREQ(url, "");
  EXPECT_STREQ(data, "");
}

// The metadata of one audio track lasting duration.
std::string track(const std::string &duration) {
  return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
         "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>T</dc:title>"
         "<upnp:class>object.item.audioItem.musicTrack</upnp:class><res duration=\"" +
         duration + "\" protocolInfo=\"http-get:*:audio/mpeg:*\">http://10.0.0.2/t.mp3</res></item></DIDL-Lite>";
}

// The transport state names reported, in order.
std::vector<std::string> reported_states(const std::vector<std::string> &events) {
  std::vector<std::string> states;
  // Other events, such as volume or 4 131, do not begin with this and are skipped. The name runs
  // from here to the next escaped quote, which gives PLAYING, for example.
  const std::string head = "4 133 &lt;TransportState val=&quot;";
  for (const std::string &event : events)
    if (event.compare(0, head.size(), head) == 0)
      states.push_back(event.substr(head.size(), event.find("&quot;", head.size()) - head.size()));
  return states;
}

// The AVTransport state machine without a stream: every change once, to
// the library and (where the client renders) to the client.
TEST_F(SampleRenderer, TransportStates) {
  // An hour is long enough that the clock cannot end the track while the steps run.
  const std::string hour = track("1:00:00");
  struct {
    int line;
    // The steps build on each other, each starting in the state the one before left, so their
    // order matters. The first one refers to hour, which must outlive the table.
    std::function<int32_t()> action;
    int32_t rc;
    // The rows pair the numbers with the reported names: 0 is STOPPED, 1 PLAYING and 3
    // PAUSED_PLAYBACK. pause(0) pauses and pause(1) resumes. Asking for the state already held
    // succeeds without a frame or a report, but pausing a stopped renderer is refused with 701.
    uint32_t state;
    std::string frame;     // prefix of what the client hears; "" for nothing
    const char *reported;  // the state reported, null for none
  } steps[] = {
      {__LINE__, [&] { return zr_ldmr_set_playinfo("http://10.0.0.2/t.mp3", hour.c_str()); }, 0, 0, "", "STOPPED"},
      {__LINE__, [] { return zr_ldmr_pause(0); }, 701, 0, "", nullptr},
      {__LINE__, [] { return zr_ldmr_play(); }, 0, 1, "^^^main dmr event 4 play|music|T|http://10.0.0.2/t.mp3$$$",
       "PLAYING"},
      {__LINE__, [] { return zr_ldmr_pause(0); }, 0, 3, "^^^main dmr event 1 pause$$$", "PAUSED_PLAYBACK"},
      {__LINE__, [] { return zr_ldmr_pause(0); }, 0, 3, "", nullptr},
      {__LINE__, [] { return zr_ldmr_play(); }, 0, 1, "^^^main dmr event 1 resume$$$", "PLAYING"},
      {__LINE__, [] { return zr_ldmr_pause(1); }, 0, 1, "", nullptr},
      {__LINE__, [] { return zr_ldmr_pause(0); }, 0, 3, "^^^main dmr event 1 pause$$$", "PAUSED_PLAYBACK"},
      {__LINE__, [] { return zr_ldmr_pause(1); }, 0, 1, "^^^main dmr event 1 resume$$$", "PLAYING"},
      {__LINE__, [] { return zr_ldmr_set_volume_percent(20); }, 0, 1, "", nullptr},
      {__LINE__, [] { return zr_ldmr_stop(); }, 0, 0, "^^^main dmr event 1 stop$$$", "STOPPED"},
      {__LINE__, [] { return zr_ldmr_stop(); }, 0, 0, "", nullptr},
  };
  for (const auto &step : steps) {
    EXPECT_EQ(step.action(), step.rc) << step.line;
    uint32_t state = 99;
    zr_ldmr_get_state(&state, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(state, step.state) << step.line;
    const std::string written = heard().take_written();
    // An empty prefix would match any text, so silence needs a comparison of its own.
    if (step.frame.empty()) {
      EXPECT_EQ(written, "") << step.line;
    } else {
      EXPECT_EQ(written.compare(0, step.frame.size(), step.frame), 0) << step.line << ": " << written;
    }
    const std::vector<std::string> states = reported_states(heard().take_events());
    // Compares the whole list and not just its last name, so a change reported twice fails as
    // well.
    EXPECT_EQ(states, step.reported ? std::vector<std::string>{step.reported} : std::vector<std::string>{})
        << step.line;
  }
}

// The hook is a plain function and can carry no object, so what it hears is kept in globals under
// their own lock.
std::mutex g_queue_lock;
std::vector<int32_t> g_queue_states;

// Records states of the local renderer only; a report for another device index is accepted and
// ignored.
int32_t queue_heard(int32_t index, int32_t state) {
  std::lock_guard<std::mutex> guard(g_queue_lock);
  if (index == static_cast<int32_t>(ZR_LDMR_DEVICE_INDEX)) g_queue_states.push_back(state);
  return 0;
}

// The queue that plays on the renderer hears its state changes, and only
// those: every event carries the state, and a volume change of a stopped
// renderer read as a state would end the track.
TEST_F(SampleRenderer, OnlyStateChangesReachTheQueue) {
  zr_ldmr_api_hooks hooks = {};
  hooks.queue_updated = queue_heard;
  zr_ldmr_set_api_hooks(&hooks);
  // The list outlives the test, so a repeated run would otherwise start with old states.
  g_queue_states.clear();
  const struct {
    int line;
    std::function<int32_t()> action;
    // Everything heard since the start, not just this step's share: the list grows only at load,
    // play and stop. New metadata alone, set with a null URL, adds nothing.
    std::vector<int32_t> states;
  } steps[] = {
      {__LINE__, [] { return zr_ldmr_set_playinfo("http://10.0.0.2/t.mp3", "<DIDL-Lite/>"); }, {0}},
      {__LINE__, [] { return zr_ldmr_set_volume_percent(25); }, {0}},
      {__LINE__, [] { return zr_ldmr_set_mute(1); }, {0}},
      {__LINE__, [] { return zr_ldmr_play(); }, {0, 1}},
      {__LINE__, [] { return zr_ldmr_set_volume_db(-256); }, {0, 1}},
      {__LINE__, [] { return zr_ldmr_set_playinfo(nullptr, "<DIDL-Lite><item/></DIDL-Lite>"); }, {0, 1}},
      {__LINE__, [] { return zr_ldmr_stop(); }, {0, 1, 0}},
      {__LINE__, [] { return zr_ldmr_set_volume_percent(60); }, {0, 1, 0}},
  };
  for (const auto &step : steps) {
    EXPECT_EQ(step.action(), 0) << step.line;
    // Taken only after the action has returned. The action can run queue_heard, which takes the
    // same lock, and holding it across the call would block.
    std::lock_guard<std::mutex> guard(g_queue_lock);
    EXPECT_EQ(g_queue_states, step.states) << step.line;
  }
  // Taken out again, so that later tests do not call into this one's recorder.
  zr_ldmr_set_api_hooks(nullptr);
}

// A queue answers the end of a track at once with the next one, from
// inside the report of the end. The listener (the published renderer's
// LastChange, which keeps the last state it hears) hears the end before
// the start it caused.
std::atomic<bool> g_next_armed{false};

// Acts on state 0 of the local renderer, and once only. The exchange comes last in the condition,
// so other devices and other states do not use up the arming, and a later end does not start the
// track again.
int32_t play_next_at_the_end(int32_t index, int32_t state) {
  if (index != static_cast<int32_t>(ZR_LDMR_DEVICE_INDEX) || state != 0 || !g_next_armed.exchange(false)) return 0;
  // Calls back into the renderer from inside its own report, so the renderer must not hold a lock
  // here that these calls need.
  zr_ldmr_set_playinfo("http://10.0.0.2/next.mp3", "<DIDL-Lite/>");
  return zr_ldmr_play();
}

TEST_F(SampleRenderer, TheNextTrackIsHeardAfterTheEndItAnswers) {
  zr_ldmr_api_hooks hooks = {};
  hooks.queue_updated = play_next_at_the_end;
  zr_ldmr_set_api_hooks(&hooks);
  ASSERT_EQ(zr_ldmr_set_playinfo("http://10.0.0.2/t.mp3", "<DIDL-Lite/>"), 0);
  ASSERT_EQ(zr_ldmr_play(), 0);
  heard().take_events();
  // Armed only after the track plays, because loading it reports state 0 too and would set off the
  // hook too early.
  g_next_armed = true;
  // One call covers both changes: the hook has loaded and started the next track by the time stop
  // returns, which is why state 1 is expected afterwards.
  ASSERT_EQ(zr_ldmr_stop(), 0);
  EXPECT_EQ(reported_states(heard().take_events()), (std::vector<std::string>{"STOPPED", "PLAYING"}));
  uint32_t state = 99;
  zr_ldmr_get_state(&state, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(state, 1u);
  zr_ldmr_set_api_hooks(nullptr);
}

// The track's clock: it stands while paused, starts again after a stop,
// and a track whose duration passes ends as at the end of its stream.
TEST_F(SampleRenderer, TheClockEndsATrack) {
  const std::string hour = track("1:00:00");
  ASSERT_EQ(zr_ldmr_set_playinfo("http://10.0.0.2/t.mp3", hour.c_str()), 0);
  // The second output of zr_ldmr_get_state is the position and the fourth the duration, in
  // milliseconds: one hour is 3600000.
  int64_t first = -1;
  int64_t second = -1;
  int64_t duration = -1;
  // The track's duration is known from its metadata before it plays (the
  // media's duration) and stays known after a stop.
  ASSERT_EQ(zr_ldmr_get_state(nullptr, nullptr, nullptr, &duration, nullptr), 0);
  EXPECT_EQ(duration, 3600000);
  ASSERT_EQ(zr_ldmr_play(), 0);
  ASSERT_EQ(zr_ldmr_pause(0), 0);
  duration = -1;
  ASSERT_EQ(zr_ldmr_get_state(nullptr, &first, nullptr, &duration, nullptr), 0);
  EXPECT_EQ(duration, 3600000);
  // Some time may or may not have passed between play and pause, so only the sign is certain. The
  // second reading has to equal the first exactly.
  EXPECT_GE(first, 0);
  ASSERT_EQ(zr_ldmr_get_state(nullptr, &second, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(second, first) << "the clock stands while paused";
  ASSERT_EQ(zr_ldmr_stop(), 0);
  duration = -1;
  // After a stop the position is back at 0, while the duration remains.
  ASSERT_EQ(zr_ldmr_get_state(nullptr, &first, nullptr, &duration, nullptr), 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(duration, 3600000);
  heard().take_events();
  heard().take_written();

  // 200 ms, short enough to wait for. Nothing below calls stop, so the clock alone has to end the
  // track.
  const std::string short_track = track("0:00:00.200");
  ASSERT_EQ(zr_ldmr_set_playinfo("http://10.0.0.2/s.mp3", short_track.c_str()), 0);
  ASSERT_EQ(zr_ldmr_play(), 0);
  uint32_t state = 1;
  EXPECT_TRUE(zm_test::wait_until(
      [&] {
        zr_ldmr_get_state(&state, nullptr, nullptr, nullptr, nullptr);
        return state == 0;
      },
      30));
  EXPECT_EQ(state, 0u);
  // Each take empties the store, and the play and stop frames may arrive in different takes, so
  // the pieces are joined before searching.
  std::string written;
  EXPECT_TRUE(zm_test::wait_until(
      [&] {
        written += heard().take_written();
        return written.find("^^^main dmr event 1 stop$$$") != std::string::npos;
      },
      30));
  EXPECT_EQ(written.rfind("^^^main dmr event 4 play|music|T|http://10.0.0.2/s.mp3$$$", 0), 0u) << written;
  std::vector<std::string> states;
  // Reports may arrive after the state has changed, so they are gathered until there are two. The
  // result of the wait is not checked, because too few states fail the comparison below.
  zm_test::wait_until(
      [&] {
        const std::vector<std::string> more = reported_states(heard().take_events());
        states.insert(states.end(), more.begin(), more.end());
        return states.size() >= 2;
      },
      30);
  // Loading over a stopped track reports no state, so the list starts with PLAYING.
  EXPECT_EQ(states, (std::vector<std::string>{"PLAYING", "STOPPED"}));
}

TEST(SampleRendererDuration, FirstDurationAttribute) {
  struct {
    int line;
    const char *metadata;
    // The first row is 180000 + 25000 + 500 = 205500 ms. Single quotes and escaped markup are read
    // too, the first of two durations wins, and xduration does not count as the attribute. A
    // missing attribute, an empty text and null all give 0.
    int64_t ms;
  } cases[] = {
      {__LINE__, "<res duration=\"0:03:25.500\">u</res>", 3 * 60000 + 25 * 1000 + 500},
      {__LINE__, "<res size=\"1\" duration='1:00:00'>u</res>", 3600000},
      {__LINE__, "&lt;res duration=&quot;0:00:02.250&quot;&gt;", 2250},
      {__LINE__, "<res duration=\"0:00:01\"/><res duration=\"0:00:09\"/>", 1000},
      {__LINE__, "<res xduration=\"0:00:05\" duration=\"0:00:07\"/>", 7000},
      {__LINE__, "<res protocolInfo=\"http-get:*:audio/mpeg:*\">u</res>", 0},
      {__LINE__, "", 0},
      {__LINE__, nullptr, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(lcx_ldmr_metadata_duration(c.metadata), c.ms) << c.line;
}

// Serves only as an address to recognise; no signal is raised in this test.
void ignore_signal(int) {}

TEST(SampleRendererSignals, AlarmInterruptsOthersRestart) {
  struct {
    int signal;
    bool restart;
  } cases[] = {{SIGALRM, false}, {SIGUSR2, true}};
  for (const auto &c : cases) {
    // The disposition found at the start, needed to check the returned handler and to put it back
    // at the end.
    struct sigaction before = {};
    sigaction(c.signal, nullptr, &before);
    EXPECT_EQ(install_signal_handler(c.signal, ignore_signal), before.sa_handler) << c.signal;
    struct sigaction now = {};
    sigaction(c.signal, nullptr, &now);
    EXPECT_EQ(now.sa_handler, ignore_signal) << c.signal;
    // With SA_RESTART an interrupted blocking call is resumed where the system allows it. Without
    // it the call fails with EINTR, which lets an alarm break off a wait.
    EXPECT_EQ((now.sa_flags & SA_RESTART) != 0, c.restart) << c.signal;
    // Puts the earlier handler back, and the return value shows that the test's handler was the
    // one installed.
    EXPECT_EQ(install_signal_handler(c.signal, before.sa_handler), ignore_signal) << c.signal;
  }
  // SIGKILL cannot be caught, so the system refuses the handler and SIG_ERR comes back.
  EXPECT_EQ(install_signal_handler(SIGKILL, ignore_signal), SIG_ERR);
}

// The published renderer built from these hooks, on the loopback interface
// of a namespace of the test's own: its description lists the four icons
// and each is served with its exact bytes.
TEST(SampleRendererPublished, ServesEveryIconByteForByte) {
  // The body gives its findings back as text, collected by Checks, and only that text and the
  // skipped flag are judged outside.
  auto outcome = zm_test::run_in_netns(
      []() -> std::string {
        zm_test::Checks checks;
        upnp_mem_init();
        upnp_ini_file_init();
        upnp_ini_file_dmc_init();
        upnp_cp_install_identities();
        // The hooks have to be in place before the wrapper publishes the renderer, as the
        // description and icons requested below come from them.
        checks.expect(lcx_ldmr_init("Sample") == 0, __LINE__, "renderer installed");
        checks.expect(lcx_renderer_wrapper_init() == 0, __LINE__, "renderer published");
        int port = 0;
        // Looks through the first five interface slots for the loopback address. The port stays 0
        // if none has it, which the next check reports.
        for (int i = 0; i < 5 && !port; ++i) {
          const HTTP_server *server = upnp_server_get_interface(i);
          if (server && std::string(server->IP) == "127.0.0.1") port = server->http_port;
        }
        checks.expect(port > 0, __LINE__, "served on the loopback interface");
        // Opens a new connection for each request and asks the server to close it after the
        // answer.
        auto get = [port](const std::string &path) {
          zm_test::HttpClient client(port);
          return client.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        };
        const zm_test::HttpResponse description = get("/KVRDeviceDescription.xml");
        checks.expect(description.status == 200, __LINE__, "description");
        // Without a port the icons are skipped, since the failure is already recorded.
        for (int i = 0; port && i < LCX_LDMR_ICON_COUNT; ++i) {
          const lcx_ldmr_icon &icon = ldmrIcons[i];
          const std::string path = "/KVRDeviceDescription/Icon/" + std::to_string(i);
          // The exact text of the description, line ends and leading spaces included, with height
          // before width. A change in its layout fails here too.
          const std::string entry = std::string("<mimetype>") + icon.mime_type + "</mimetype>\r\n <height>" +
                                    std::to_string(icon.height) + "</height>\r\n <width>" +
                                    std::to_string(icon.width) + "</width>\r\n <depth>24</depth>\r\n <url>" + path +
                                    "</url>";
          checks.expect(description.body.find(entry) != std::string::npos, __LINE__, "listed: " + entry);
          const zm_test::HttpResponse answer = get(path);
          checks.expect(answer.status == 200 && answer.header("Content-Type") == icon.mime_type, __LINE__,
                        path + ": " + answer.head);
          // The expected body is built with an explicit size, because image data contains zero
          // bytes that would end a plain string.
          checks.expect(answer.body == std::string(reinterpret_cast<const char *>(icon.data),
                                                   static_cast<size_t>(icon.size)),
                        __LINE__, path + " bytes (" + std::to_string(answer.body.size()) + ")");
        }
        // Undone in reverse: the published device goes first, while the renderer and the hooks
        // behind it still exist.
        lcx_renderer_wrapper_release();
        zr_ldmr_shutdown();
        zr_ldmr_clear_hooks();
        return checks.result();
      },
      90);
  // A skipped run says nothing about the renderer, so the test is marked skipped with the reason
  // given.
  if (outcome.skipped) GTEST_SKIP() << outcome.message;
  EXPECT_EQ(outcome.message, "");
}

}  // namespace
