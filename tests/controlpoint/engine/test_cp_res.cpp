// Resource selection: the ranking of one res against a sink list (profile,
// MIME type, link protection, L16 rate and channels, screen size), the
// slots it fills, the choice among the res elements of an item, and the
// small helpers beside them.

#include <string>
#include <vector>

#include "cp_test_support.h"
#include "upnp_client_util.h"
#include "upnp_cp_res.h"
#include "upnp_ldmr_hooks.h"

namespace {

// Two kinds of entry: those with a profile, which a resource can match by name, and those ending
// in an asterisk, which take the MIME type with any profile. The commas inside the literals
// matter, because the pieces are joined into one list.
const char k_sink[] =
    "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG,http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN,"
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL,http-get:*:audio/mpeg:*,http-get:*:image/png:*";

// One resource against one sink list, with the return value and the single slot that may be
// filled. In the table an accepted value of 0 goes with the slot "none".
struct MatchCase {
  int line;
  const char *sink;
  const char *protocol_info;
  // Looked for as text in the protocolInfo, with the colon that comes before the MIME type. Null
  // means any media type will do.
  const char *wanted;
  uint32_t screen_width, screen_height;
  const char *resolution;  // null: no attribute
  int32_t accepted;
  const char *slot;  // best, ok, transcoded, thumbnail, wrong, none
};

// A listed profile gives best, a mere MIME match OK. On the 800x480 screen a video must fit in
// both directions: 720x576 is refused for its height alone. Pictures are moved and not refused:
// JPEG_LRG at 1920x1080 drops from best to OK, while JPEG_SM rises to best when one side equals
// the screen's, as in 800x450 or 400x480, and at 640x400 counts as a thumbnail. For link
// protection a listed profile doesn't help when the DTCP type itself is missing from the sink.
const MatchCase k_match_cases[] = {
    {__LINE__, k_sink, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01", ":video/", 0, 0, nullptr, 1,
     "best"},
    {__LINE__, k_sink, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", ":audio/", 0, 0, nullptr, 1, "ok"},
    {__LINE__, k_sink, "http-get:*:audio/x-ms-wma:*", ":audio/", 0, 0, nullptr, 0, "none"},
    {__LINE__, k_sink, "rtsp-rtp-udp:*:audio/mpeg:*", ":audio/", 0, 0, nullptr, 0, "none"},
    {__LINE__, k_sink, nullptr, ":audio/", 0, 0, nullptr, 0, "none"},
    {__LINE__, nullptr, "http-get:*:audio/mpeg:*", ":audio/", 0, 0, nullptr, 0, "none"},
    // The screen rules of a 800x480 renderer.
    {__LINE__, k_sink, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL", ":video/", 800, 480, "1920x1080", 0, "none"},
    {__LINE__, k_sink, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL", ":video/", 800, 480, "720x576", 0, "none"},
    {__LINE__, k_sink, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL", ":video/", 800, 480, "640x480", 1, "best"},
    {__LINE__, k_sink, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", ":image/", 800, 480, "1920x1080", 1, "ok"},
    {__LINE__, "http-get:*:image/jpeg:*", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM", ":image/", 800, 480, "800x450",
     1, "best"},
    {__LINE__, "http-get:*:image/jpeg:*", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM", ":image/", 800, 480, "400x480",
     1, "best"},
    {__LINE__, "http-get:*:image/jpeg:*", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM", ":image/", 800, 480, "640x400",
     1, "thumbnail"},
    {__LINE__, "http-get:*:image/jpeg:*", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", ":image/", 800, 480,
     "640x400", 1, "ok"},
    // A resolution that cannot be read, and a 0x0 screen, skip the rules.
    {__LINE__, k_sink, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL", ":video/", 800, 480, "big", 1, "best"},
    {__LINE__, k_sink, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL", ":video/", 0, 0, "1920x1080", 1, "best"},
    // Kinds: thumbnails, transcoded, wrong media type.
    {__LINE__, k_sink, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN", ":image/", 0, 0, "160x120", 1, "thumbnail"},
    {__LINE__, k_sink, "http-get:*:image/png:DLNA.ORG_PN=PNG_TN", ":image/", 0, 0, "160x120", 1, "thumbnail"},
    {__LINE__, k_sink, "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_CI=1", ":video/", 0, 0, nullptr, 1,
     "transcoded"},
    {__LINE__, k_sink, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", ":audio/", 0, 0, nullptr, 1, "wrong"},
    {__LINE__, k_sink, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", nullptr, 0, 0, nullptr, 1, "best"},
    // Link-protected content: the DTCP type must be listed, then the
    // profile or the content format decides.
    {__LINE__, "http-get:*:application/x-dtcp1:DLNA.ORG_PN=DTCP_MPEG_PS_PAL",
     "http-get:*:application/x-dtcp1;DTCP1HOST=10.0.0.1;DTCP1PORT=8000;CONTENTFORMAT=\"video/mpeg\":"
     "DLNA.ORG_PN=DTCP_MPEG_PS_PAL;DLNA.ORG_OP=01",
     nullptr, 0, 0, nullptr, 1, "best"},
    {__LINE__, "http-get:*:application/x-dtcp1:*,http-get:*:video/mpeg:*",
     "http-get:*:application/x-dtcp1;DTCP1HOST=10.0.0.1;CONTENTFORMAT=\"video/mpeg\":DLNA.ORG_PN=DTCP_MPEG_PS_PAL",
     nullptr, 0, 0, nullptr, 1, "ok"},
    // Its protocolInfo names no ":video/": of the wrong type for a video.
    {__LINE__, "http-get:*:application/x-dtcp1:*,http-get:*:video/mpeg:*",
     "http-get:*:application/x-dtcp1;CONTENTFORMAT=\"video/mpeg\":DLNA.ORG_PN=DTCP_MPEG_PS_PAL", ":video/", 0, 0,
     nullptr, 1, "wrong"},
    {__LINE__, "http-get:*:video/mpeg:DLNA.ORG_PN=DTCP_MPEG_PS_PAL",
     "http-get:*:application/x-dtcp1;CONTENTFORMAT=\"video/mpeg\":DLNA.ORG_PN=DTCP_MPEG_PS_PAL", ":video/", 0, 0,
     nullptr, 0, "none"},
    {__LINE__, "http-get:*:application/x-dtcp1:*", "http-get:*:application/x-dtcp1;CONTENTFORMAT=\"\":*", ":video/", 0,
     0, nullptr, 0, "none"},
    // L16 through getMatch.
    {__LINE__, "http-get:*:audio/L16;rate=44100;channels=2:*", "http-get:*:audio/L16;rate=44100;channels=2:*",
     ":audio/", 0, 0, nullptr, 1, "best"},
    {__LINE__, "http-get:*:audio/L16;rate=48000;channels=2:*", "http-get:*:audio/L16;rate=44100;channels=2:*",
     ":audio/", 0, 0, nullptr, 0, "none"},
};

// Names the slot that holds res. A slot holding some other node counts as filled but gives "none",
// so a wrong pointer fails the comparison as well.
std::string slot_of(upnp_xml_node *res, upnp_xml_node *best, upnp_xml_node *ok, upnp_xml_node *transcoded,
                    upnp_xml_node *thumbnail, upnp_xml_node *wrong) {
  std::string slot = "none";
  int filled = 0;
  const std::pair<upnp_xml_node *, const char *> slots[] = {
      {best, "best"}, {ok, "ok"}, {transcoded, "transcoded"}, {thumbnail, "thumbnail"}, {wrong, "wrong"}};
  for (const auto &s : slots)
    if (s.first) {
      ++filled;
      if (s.first == res) slot = s.second;
    }
  // One resource may go into one slot only; a second filled slot hides the name so that the test
  // fails.
  return filled > 1 ? "several" : slot;
}

// Gives each row a new node and empty slots, so what is found afterwards comes from this one call.
TEST(CpRes, GetMatchRanksOneResource) {
  upnp_mem_init();
  for (const MatchCase &c : k_match_cases) {
    // Adds the line of the table row to a failure message, since all rows share the checks below.
    SCOPED_TRACE(c.line);
    upnp_xml_node *res = upnp_xml_new_node("res", "http://192.168.1.5/x");
    // Without the attribute the screen rules have nothing to compare, which is different from a
    // text that can't be read.
    if (c.resolution) res->attributes = upnp_xml_new_attribute("resolution", c.resolution);
    upnp_xml_node *best = nullptr, *ok = nullptr, *transcoded = nullptr, *thumbnail = nullptr, *wrong = nullptr;
    uint64_t area = 0;
    // The struct holds the addresses of the locals above, so getMatch writes its choice straight
    // into them.
    const upnp_cp_match_slots slots = {&best, &ok, &transcoded, &thumbnail, &area, &wrong};
    // The protocolInfo is an argument of its own and the node has no such attribute; the node
    // gives the resolution and is what lands in the slot.
    EXPECT_EQ(getMatch(7, c.sink, c.protocol_info, c.wanted, c.screen_width, c.screen_height, res, &slots),
              c.accepted);
    EXPECT_EQ(slot_of(res, best, ok, transcoded, thumbnail, wrong), c.slot);
    // Comes after slot_of, which compares the node's address with the slots.
    upnp_xml_release(res);
  }
}

// applies tells whether the L16 rules cover the resource at all; best and ok mean something only
// when it is 1.
struct L16Case {
  int line;
  const char *sink;
  const char *protocol_info;
  int32_t applies, best, ok;
};

// An entry without a rate takes 44100 with 2 channels as best and 22050 with 1 channel as OK. If
// the entry names a rate, another rate gives neither. A resource without a rate, or with rate 0,
// is L16 but matches nothing, and the same goes for a null sink list. The last row shows that an
// entry may end without its fourth field.
const L16Case k_l16_cases[] = {
    {__LINE__, "http-get:*:audio/L16;rate=44100;channels=2:*", "http-get:*:audio/L16;rate=44100;channels=2:*", 1, 1,
     0},
    {__LINE__, "http-get:*:audio/L16;rate=48000;channels=2:*", "http-get:*:audio/L16;rate=44100;channels=2:*", 1, 0,
     0},
    {__LINE__, "http-get:*:audio/L16:*", "http-get:*:audio/L16;rate=44100;channels=2:*", 1, 1, 0},
    {__LINE__, "http-get:*:audio/L16:*", "http-get:*:audio/L16;rate=22050;channels=1:*", 1, 0, 1},
    // Channels default to 1 on the resource and count against 2.
    {__LINE__, "http-get:*:audio/L16;rate=44100;channels=2:*", "http-get:*:audio/L16;rate=44100:*", 1, 0, 0},
    {__LINE__, "http-get:*:audio/L16;rate=44100:*", "http-get:*:audio/L16;rate=44100:*", 1, 0, 1},
    // A rate in a later entry does not belong to an earlier one.
    {__LINE__, "http-get:*:audio/L16:*,http-get:*:audio/mpeg:rate=48000", "http-get:*:audio/L16;rate=44100;channels=2:*",
     1, 1, 0},
    {__LINE__, "http-get:*:audio/L16;rate=48000:*,http-get:*:audio/L16;rate=44100;channels=2:*",
     "http-get:*:audio/L16;rate=44100;channels=2:*", 1, 1, 0},
    // A listed rate that differs from the resource's.
    {__LINE__, "http-get:*:audio/L16;rate=44100;channels=0:*", "http-get:*:audio/L16;rate=22050;channels=2:*", 1, 0,
     0},
    {__LINE__, "http-get:*:audio/L16:*", "http-get:*:audio/L16:*", 1, 0, 0},
    {__LINE__, "http-get:*:audio/L16:*", "http-get:*:audio/L16;rate=0:*", 1, 0, 0},
    {__LINE__, "http-get:*:audio/L16:*", "http-get:*:audio/mpeg:*", 0, 0, 0},
    {__LINE__, nullptr, "http-get:*:audio/L16;rate=44100;channels=2:*", 1, 0, 0},
    {__LINE__, "http-get:*:audio/L16;rate=44100;channels=2", "http-get:*:audio/L16;rate=44100;channels=2:*", 1, 1, 0},
};

TEST(CpRes, L16RulesReadRateAndChannelsPerSinkEntry) {
  for (const L16Case &c : k_l16_cases) {
    SCOPED_TRACE(c.line);
    // Starting at -1 shows that both outputs are written, even when both answers are 0.
    int32_t best = -1, ok = -1;
    EXPECT_EQ(getL16Match(c.sink, c.protocol_info, &best, &ok), c.applies);
    // When the rules don't apply, nothing is claimed about the outputs, so they are not checked.
    if (c.applies) {
      EXPECT_EQ(best, c.best);
      EXPECT_EQ(ok, c.ok);
    }
  }
}

// The field is the part of the text from the key up to the stop character, and the sink is
// searched for it. In the first row that is "DLNA.ORG_PN=AVC_TS", which the sink holds; in the
// second the sink has only "DLNA.ORG_PN=AVC". An empty field counts as not found, although an
// empty string occurs in any text.
TEST(CpRes, FieldMatchStopsAtItsCharacter) {
  struct Case {
    int line;
    const char *sink, *text, *key;
    // With 1 the key is part of what is searched for, with 0 only the value after it. The latter
    // is needed for CONTENTFORMAT, whose key doesn't appear in sink lists.
    int32_t keep;
    char stop;
    int32_t found;
  } cases[] = {
      {__LINE__, "x:DLNA.ORG_PN=AVC_TS,y", ";DLNA.ORG_PN=AVC_TS;DLNA.ORG_OP=01", "DLNA.ORG_PN=", 1, ';', 1},
      {__LINE__, "x:DLNA.ORG_PN=AVC,y", ";DLNA.ORG_PN=AVC_TS;DLNA.ORG_OP=01", "DLNA.ORG_PN=", 1, ';', 0},
      {__LINE__, "video/mpeg", "CONTENTFORMAT=\"video/mpeg\":x", "CONTENTFORMAT=\"", 0, '"', 1},
      {__LINE__, "video/mpeg", "CONTENTFORMAT=\"video/mp4\":x", "CONTENTFORMAT=\"", 0, '"', 0},
      // No stop character: the field runs to the end.
      {__LINE__, "a:PN=X", "PN=X", "PN=", 1, ';', 1},
      {__LINE__, "anything", "PN=;x", "PN=", 0, ';', 0},
      {__LINE__, "anything", "no key here", "PN=", 0, ';', 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(getFieldMatch(c.sink, c.text, c.key, c.keep, c.stop), c.found);
  }
}

// The slots over several resources: of best ones the later replaces the
// earlier, of OK, transcoded and wrong-type ones the first stays.
TEST(CpRes, SlotsKeepTheLaterBestAndTheEarlierOthers) {
  upnp_mem_init();
  // The MP3 entry serves two ranks: its profile gives best, and a resource without a profile still
  // matches its MIME type and is OK.
  const char *sink = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,http-get:*:image/jpeg:*";
  // Four pairs in the order best, OK, transcoded and wrong type. Equal neighbours show which of
  // two keeps the slot.
  const char *const infos[] = {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3", "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3",
                               "http-get:*:audio/mpeg:*", "http-get:*:audio/mpeg:*",
                               "http-get:*:audio/mpeg:DLNA.ORG_PN=X;DLNA.ORG_CI=1",
                               "http-get:*:audio/mpeg:DLNA.ORG_PN=X;DLNA.ORG_CI=1", "http-get:*:image/jpeg:*",
                               "http-get:*:image/jpeg:*"};
  // The slots point at these nodes, so all of them stay alive until the comparisons after the
  // loop.
  std::vector<upnp_xml_node *> nodes;
  upnp_xml_node *best = nullptr, *ok = nullptr, *transcoded = nullptr, *thumbnail = nullptr, *wrong = nullptr;
  uint64_t area = 0;
  const upnp_cp_match_slots slots = {&best, &ok, &transcoded, &thumbnail, &area, &wrong};
  for (const char *info : infos) {
    nodes.push_back(upnp_xml_new_node("res", "http://a/b"));
    // The result is 1 even if the slot was already taken: it says that the resource is acceptable,
    // not that it was stored.
    EXPECT_EQ(getMatch(9, sink, info, ":audio/", 0, 0, nodes.back(), &slots), 1) << info;
  }
  // Index 1 is the second of its pair, while the other slots hold the first of theirs, at 2, 4 and
  // 6.
  EXPECT_EQ(best, nodes[1]);
  EXPECT_EQ(ok, nodes[2]);
  EXPECT_EQ(transcoded, nodes[4]);
  EXPECT_EQ(wrong, nodes[6]);
  // None of the pictures has a thumbnail profile, so this slot must stay empty.
  EXPECT_EQ(thumbnail, nullptr);
  for (upnp_xml_node *node : nodes) upnp_xml_release(node);
}

TEST(CpRes, ThumbnailSlotKeepsTheLargestAndTheEarlierOfEquals) {
  upnp_mem_init();
  const char *info = "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN";
  // The areas are 19200, 19200, 76800, 4800, 76800 and 0. The second and the fifth only equal the
  // largest so far, and a side of 0 makes the last one lose despite its height.
  const char *sizes[] = {"160x120", "120x160", "320x240", "80x60", "240x320", "0x480"};
  std::vector<upnp_xml_node *> nodes;
  upnp_xml_node *thumbnail = nullptr;
  uint64_t area = 0;
  // Slots the caller doesn't want may be null. The area belongs to the thumbnail slot and carries
  // the size of its holder from one call to the next.
  const upnp_cp_match_slots slots = {nullptr, nullptr, nullptr, &thumbnail, &area, nullptr};
  // The index of the node expected in the slot after each step, not only at the end.
  const int expected[] = {0, 0, 2, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    upnp_xml_node *res = upnp_xml_new_node("res", "http://a/b");
    res->attributes = upnp_xml_new_attribute("resolution", sizes[i]);
    nodes.push_back(res);
    EXPECT_EQ(getMatch(3, "http-get:*:image/jpeg:*", info, ":image/", 0, 0, res, &slots), 1);
    EXPECT_EQ(thumbnail, nodes[static_cast<size_t>(expected[i])]) << sizes[i];
  }
  // The area must be that of the node in the slot, 76800, and not of the last node seen.
  EXPECT_EQ(area, 320u * 240u);
  // Without an area the first thumbnail stays.
  upnp_xml_node *plain = nullptr;
  // With no place to keep the area, sizes can't be compared across calls, so the 320x240 node
  // doesn't replace the first.
  const upnp_cp_match_slots no_area = {nullptr, nullptr, nullptr, &plain, nullptr, nullptr};
  for (upnp_xml_node *res : nodes) getMatch(3, "http-get:*:image/jpeg:*", info, ":image/", 0, 0, res, &no_area);
  EXPECT_EQ(plain, nodes[0]);
  for (upnp_xml_node *res : nodes) upnp_xml_release(res);
}

// Puts renderers with a screen size into the tables. The functions tested here look the size up by
// index, where getMatch takes it as arguments.
class CpBestRes : public cp_test::TablesTest {
 protected:
  void put_renderer(int32_t index, const std::string &model, uint16_t width, uint16_t height) {
    // The index goes into the identifier, so renderers in different slots are different devices.
    cp_test::put_device(UPNP_CP_RENDERER, index, "uuid:r" + std::to_string(index),
                        cp_test::description("MediaRenderer", "uuid:r" + std::to_string(index), "r",
                                             "<modelName>" + model + "</modelName>"));
    ASSERT_TRUE(upnp_cp_lock_section());
    // The size is written straight into the table, under the lock; 0 by 0 switches the screen
    // rules off.
    g_cp_renderers[index].screen_width = width;
    g_cp_renderers[index].screen_height = height;
    upnp_cp_unlock_section();
  }
};

// Builds the XML of an item. The first string of each pair is put into the res tag unchanged, so
// it must be a complete attribute text with its own quotes, or empty; the second is the URL.
std::string item(const std::string &cls, const std::vector<std::pair<std::string, std::string>> &res) {
  std::string text = "<item id=\"1\"><dc:title>t</dc:title><upnp:class>" + cls + "</upnp:class>";
  for (const auto &r : res) text += "<res " + r.first + ">" + r.second + "</res>";
  return text + "</item>";
}

// One item and the choice expected. The result is 0 when a resource was found and 9 when none will
// do.
struct BestCase {
  int line;
  const char *sink;
  std::string item;
  // With 0 the call gets no place for the resource and only says whether there is one.
  int32_t with_res;
  int32_t result;
  const char *chosen;  // the URL of the chosen res, "" for none
};

// Each res of the item is ranked with the rules tested above, and then the slots are tried in
// order: best, OK, transcoded and wrong type last.
TEST_F(CpBestRes, ChoosesAmongTheResourcesOfAnItem) {
  // A screen of 0 by 0, so that sizes play no part in the choice.
  put_renderer(2, "plain", 0, 0);
  const char *mp3 = "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\"";
  const char *mp3_ok = "protocolInfo=\"http-get:*:audio/mpeg:*\"";
  const char *wma = "protocolInfo=\"http-get:*:audio/x-ms-wma:*\"";
  const char *jpeg = "protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\"";
  // Matches the L16 entry and is marked as converted, so it lands in the transcoded slot. With
  // sink_ok, which has no L16 entry, it is refused.
  const char *lpcm = "protocolInfo=\"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=1\"";
  // This list has the MP3 profile where sink_ok has an asterisk, so the same mp3 text is best here
  // and only OK there.
  const char *sink_best = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,http-get:*:image/jpeg:*,http-get:*:audio/L16:*";
  const char *sink_ok = "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*";
  // With two best resources the first wins here, although getMatch by itself would let the later
  // one take the slot, because the scan stops early. In the third row the scan goes past an OK
  // resource and finds a best one behind it. A res with an empty URL doesn't count, even if its
  // type matches.
  const BestCase cases[] = {
      // The scan ends at the first best; of two OK the earlier.
      {__LINE__, sink_best, item("object.item.audioItem", {{mp3, "http://a/1"}, {mp3, "http://a/2"}}), 1, 0,
       "http://a/1"},
      {__LINE__, sink_ok, item("object.item.audioItem", {{mp3_ok, "http://a/1"}, {mp3_ok, "http://a/2"}}), 1, 0,
       "http://a/1"},
      {__LINE__, sink_best, item("object.item.audioItem", {{mp3_ok, "http://a/1"}, {mp3, "http://a/2"}}), 1, 0,
       "http://a/2"},
      // A transcoded resource comes after an OK one and before nothing.
      {__LINE__, sink_best, item("object.item.audioItem", {{lpcm, "http://a/t"}, {mp3_ok, "http://a/ok"}}), 1, 0,
       "http://a/ok"},
      {__LINE__, sink_best, item("object.item.audioItem", {{lpcm, "http://a/t"}, {wma, "http://a/w"}}), 1, 0,
       "http://a/t"},
      {__LINE__, sink_ok, item("object.item.audioItem", {{lpcm, "http://a/t"}, {wma, "http://a/w"}}), 1, 9, ""},
      // Wrong type only as the last resort.
      {__LINE__, sink_ok, item("object.item.audioItem", {{jpeg, "http://a/cover"}}), 1, 0, "http://a/cover"},
      {__LINE__, sink_ok, item("object.item.audioItem", {{jpeg, "http://a/cover"}, {mp3_ok, "http://a/song"}}), 1, 0,
       "http://a/song"},
      {__LINE__, sink_ok, item("object.item.audioItem", {{jpeg, "http://a/cover"}}), 0, 0, ""},
      // Nothing acceptable, nothing with a URL, nothing at all.
      {__LINE__, sink_ok, item("object.item.audioItem", {{wma, "http://a/w"}}), 1, 9, ""},
      {__LINE__, sink_ok, item("object.item.audioItem", {{wma, "http://a/w"}}), 0, 9, ""},
      {__LINE__, sink_ok, item("object.item.audioItem", {{mp3_ok, ""}}), 1, 9, ""},
      {__LINE__, sink_ok, item("object.item.audioItem", {}), 1, 9, ""},
      // A res without protocolInfo is passed over.
      {__LINE__, sink_ok, item("object.item.audioItem", {{"", "http://a/none"}, {mp3_ok, "http://a/ok"}}), 1, 0,
       "http://a/ok"},
  };
  for (const BestCase &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_xml_node *tree = upnp_xml_parse(c.item.c_str());
    ASSERT_NE(tree, nullptr);
    // A pointer that can't be used: the call has to overwrite it in the rows without a result too,
    // or the read below would crash.
    upnp_xml_node *res = reinterpret_cast<upnp_xml_node *>(1);
    EXPECT_EQ(upnp_cp_get_best_res(2, c.sink, tree, c.with_res ? &res : nullptr), c.result);
    if (c.with_res) {
      // Read while the tree is still there. The chosen res is not released here, because it is a
      // node of the item.
      EXPECT_EQ(std::string(res && res->value ? res->value : ""), c.chosen);
    }
    upnp_xml_release(tree);
  }
  upnp_xml_node *res = nullptr;
  // Without an item or a sink list the result is 2. The second call has an item, so the missing
  // list is enough.
  EXPECT_EQ(upnp_cp_get_best_res(2, nullptr, nullptr, &res), 2);
  upnp_xml_node *tree = upnp_xml_parse(item("x", {}).c_str());
  EXPECT_EQ(upnp_cp_get_best_res(2, nullptr, tree, &res), 2);
  upnp_xml_release(tree);
}

// With the renderer's own sink list the best res is chosen and handed back
// as a copy that outlives the item.
TEST_F(CpBestRes, RenderersOwnSinkListChoosesACopy) {
  // Stores the sink list directly in the table, so the lookup finds it there and no device has to
  // answer.
  put_renderer(3, "box", 0, 0);
  ASSERT_TRUE(upnp_cp_lock_section());
  // Duplicated on the heap, because the table entry holds the string as its own.
  g_cp_renderers[3].device.protocol_info = upnp_strdup_impl("http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
  upnp_cp_unlock_section();
  const char *mp3 = "protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\"";
  const char *wma = "protocolInfo=\"http-get:*:audio/x-ms-wma:*\"";
  const struct {
    int line;
    int32_t renderer;
    std::string item;
    int32_t result;
    const char *chosen;  // "" for none
  } cases[] = {
      {__LINE__, 3, item("object.item.audioItem", {{wma, "http://a/w"}, {mp3, "http://a/m"}}), 0, "http://a/m"},
      {__LINE__, 3, item("object.item.audioItem", {{wma, "http://a/w"}}), 9, ""},
      {__LINE__, 6, item("object.item.audioItem", {{mp3, "http://a/m"}}), 1, ""},  // no renderer in slot 6
  };
  // The choice is the same as before, but the sink list comes from the renderer and the result
  // belongs to the caller.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_xml_node *tree = upnp_xml_parse(c.item.c_str());
    ASSERT_NE(tree, nullptr);
    // It must be reset even when the renderer doesn't exist, since the release below takes
    // whatever is in it.
    upnp_xml_node *res = reinterpret_cast<upnp_xml_node *>(1);
    EXPECT_EQ(upnp_cp_get_best_res_for_object(c.renderer, tree, &res), c.result);
    // Released before the result is read: a pointer into the tree would now be dangling.
    upnp_xml_release(tree);
    EXPECT_EQ(std::string(res && res->value ? res->value : ""), c.chosen);
    if (res) {
      // The copy must carry the attributes as well, since the protocolInfo is needed after the
      // choice.
      EXPECT_NE(upnp_xml_find_attribute_value(res, "protocolInfo"), nullptr);
    }
    // In the rows without a choice this passes null, which the release accepts.
    upnp_xml_release(res);
  }
  upnp_xml_node *tree = upnp_xml_parse(item("object.item.audioItem", {{mp3, "http://a/m"}}).c_str());
  // The caller may leave the output out and just ask whether a resource exists.
  EXPECT_EQ(upnp_cp_get_best_res_for_object(3, tree, nullptr), 0);
  upnp_xml_release(tree);
  upnp_xml_node *res = reinterpret_cast<upnp_xml_node *>(1);
  EXPECT_EQ(upnp_cp_get_best_res_for_object(3, nullptr, &res), 2);
  // A missing item is an argument error, and even that path clears the output.
  EXPECT_EQ(res, nullptr);
}

// Takes the screen rules through the renderer's table entry, where the earlier table gave the
// sizes directly.
TEST_F(CpBestRes, ScreenOfTheRendererDemotesAndRefuses) {
  put_renderer(4, "panel", 800, 480);
  const std::string sink = "http-get:*:image/jpeg:*,http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL";
  const std::string video =
      item("object.item.videoItem",
           {{"protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL\" resolution=\"1920x1080\"", "http://a/hd"}});
  upnp_xml_node *tree = upnp_xml_parse(video.c_str());
  upnp_xml_node *res = nullptr;
  // 1920x1080 exceeds 800x480 and it is the only res, so nothing is left to choose.
  EXPECT_EQ(upnp_cp_get_best_res(4, sink.c_str(), tree, &res), 9);
  upnp_xml_release(tree);
  // The same video for a renderer without a screen size.
  put_renderer(5, "box", 0, 0);
  tree = upnp_xml_parse(video.c_str());
  // Same item and same sink list, so only the screen size in the table can explain the other
  // result.
  EXPECT_EQ(upnp_cp_get_best_res(5, sink.c_str(), tree, &res), 0);
  // The conditional turns a missing res into an empty string, which fails the comparison and
  // doesn't crash.
  EXPECT_STREQ(res ? res->value : "", "http://a/hd");
  upnp_xml_release(tree);
  // A picture that matches the screen width wins over a larger one.
  const std::string picture = item(
      "object.item.imageItem",
      {{"protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG\" resolution=\"1920x1080\"", "http://a/big"},
       {"protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM\" resolution=\"800x450\"", "http://a/fit"},
       {"protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN\" resolution=\"160x90\"", "http://a/tn"}});
  tree = upnp_xml_parse(picture.c_str());
  // The large picture is OK at most, the middle one equals the width of 800 and becomes best, and
  // the small one is a thumbnail.
  EXPECT_EQ(upnp_cp_get_best_res(4, sink.c_str(), tree, &res), 0);
  EXPECT_STREQ(res ? res->value : "", "http://a/fit");
  upnp_xml_release(tree);
}

// The host is cut out of the base URL, without the scheme, the port and the path.
TEST_F(CpBestRes, DeviceAddressFromItsBase) {
  cp_test::put_device(UPNP_CP_SERVER, 3, "uuid:s3", cp_test::description("MediaServer", "uuid:s3", "s", ""),
                      UPNP_CP_STATE_VALID, "http://10.1.2.3:9000/");
  char *ip = upnp_cp_get_device_ip(3, UPNP_CP_SERVER);
  EXPECT_STREQ(ip ? ip : "<none>", "10.1.2.3");
  // The address is a new string that the caller has to free.
  upnp_free_impl(ip);
  // An empty slot gives null, which is not the same as an empty address.
  EXPECT_EQ(upnp_cp_get_device_ip(4, UPNP_CP_SERVER), nullptr);
}

// Text without two numbers around an x gives 2. A sign is read as part of the number, so the scan
// can succeed with a negative width, and callers have to check the range themselves.
TEST(CpRes, ResolutionTexts) {
  const struct {
    int line;
    const char *text;
    int32_t result, width, height;
  } cases[] = {
      {__LINE__, "640x480", 0, 640, 480}, {__LINE__, "1920x1080", 0, 1920, 1080}, {__LINE__, "0x0", 0, 0, 0},
      {__LINE__, "640x", 2, 0, 0},        {__LINE__, "x480", 2, 0, 0},            {__LINE__, "", 2, 0, 0},
      {__LINE__, nullptr, 2, 0, 0},       {__LINE__, "640*480", 2, 0, 0},         {__LINE__, "wide", 2, 0, 0},
      {__LINE__, "-1x5", 0, -1, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // Starting at 7 shows that a failed scan writes 0 to both, even for "640x", where the width
    // could be read.
    int32_t width = 7, height = 7;
    EXPECT_EQ(upnp_cp_scan_resolution(c.text, &width, &height), c.result);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

// Bit 1 comes from the second digit of DLNA.ORG_OP or from byte ranges in an HTTP head, bit 2 from
// the first digit and bit 4 from DLNA.ORG_CI=1. So OP=11 with CI=1 gives 1 + 2 + 4 = 7. A lone
// digit counts as the first and gives 2. Names are matched without regard to case.
TEST(CpStreamFeatures, BitsFromHeadsAndProtocolInfo) {
  const struct {
    int line;
    const char *text;
    uint64_t bits;
  } cases[] = {
      {__LINE__, "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n\r\n", 1},
      {__LINE__, "HTTP/1.1 200 OK\r\naccept-ranges: BYTES\r\n\r\n", 1},
      {__LINE__, "HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\n\r\n", 0},
      {__LINE__, "http-get:*:video/mpeg:DLNA.ORG_OP=01", 1},
      {__LINE__, "http-get:*:video/mpeg:DLNA.ORG_OP=10", 2},
      {__LINE__, "http-get:*:video/mpeg:DLNA.ORG_OP=11;DLNA.ORG_CI=1", 7},
      {__LINE__, "http-get:*:video/mpeg:DLNA.ORG_OP=00;DLNA.ORG_CI=0", 0},
      {__LINE__, "contentFeatures.dlna.org: dlna.org_op=1", 2},
      {__LINE__, "DLNA.ORG_OP=", 0},
      {__LINE__, "DLNA.ORG_OP=x1", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    uint64_t features = 0;
    upnp_renderer_add_stream_features(&features, c.text);
    EXPECT_EQ(features, c.bits);
  }
  // The function adds to what is there, so the 8 must survive. A null text adds nothing, and a
  // null target is ignored.
  uint64_t features = 8;
  upnp_renderer_add_stream_features(&features, nullptr);
  upnp_renderer_add_stream_features(nullptr, "DLNA.ORG_OP=11");
  EXPECT_EQ(features, 8u);
}

// The local renderers answer 13 until their hooks are installed.
int32_t g_hook_calls = 0;
// Writes into a buffer of the caller and allocates nothing; the forwarding function makes the
// string that its own caller frees.
int32_t fake_protocol_info(int32_t, char *buffer, int32_t size) {
  ++g_hook_calls;
  snprintf(buffer, static_cast<size_t>(size), "http-get:*:audio/mpeg:*");
  return 0;
}
// The two results differ by index, so the test can see that the index reaches the hook unchanged.
int32_t fake_play(int32_t index) { return index == UPNP_LDMR_AV_INDEX ? 0 : 5; }

TEST(CpLdmrHooks, StandInAnswers13AndTheTableForwards) {
  upnp_mem_init();
  // The hook table is global, so the test first puts it into a known state.
  upnp_ldmr_set_hooks(nullptr);
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(upnp_ldmr_get_protocol_info(4096, &text), 13);
  EXPECT_EQ(text, nullptr);
  // The argument check comes before the question whether a hook is installed, hence 2 and not 13.
  EXPECT_EQ(upnp_ldmr_get_protocol_info(4096, nullptr), 2);
  int32_t state = 42;
  // Without a hook the outputs stay as they were, unlike the protocolInfo text above, which is set
  // to null.
  EXPECT_EQ(upnp_ldmr_get_state(4096, &state, nullptr, nullptr, nullptr, nullptr), 13);
  EXPECT_EQ(state, 42);
  EXPECT_EQ(upnp_ldmr_play(4096), 13);
  EXPECT_EQ(upnp_ldmr_stop(4097), 13);
  EXPECT_EQ(upnp_ldmr_set_playinfo(4096, "http://a/b", nullptr), 13);
  EXPECT_EQ(upnp_ldmr_set_next_playinfo(4096, "http://a/b", nullptr), 13);
  EXPECT_TRUE(zr_is_ldmr(4096));
  EXPECT_TRUE(zr_is_ldmr(4097));
  // The local renderers are 4096 and 4097; the numbers next to them and the ordinary table indexes
  // are not.
  EXPECT_FALSE(zr_is_ldmr(4098));
  EXPECT_FALSE(zr_is_ldmr(0));

  // Zeroed first, so the hooks that are not set below are null and count as not installed.
  upnp_ldmr_hooks hooks = {};
  hooks.get_protocol_info = fake_protocol_info;
  hooks.play = fake_play;
  upnp_ldmr_set_hooks(&hooks);
  hooks.play = nullptr;  // the installed table is a copy
  EXPECT_EQ(upnp_ldmr_get_protocol_info(4097, &text), 0);
  EXPECT_STREQ(text, "http-get:*:audio/mpeg:*");
  upnp_free_impl(text);
  // The hook is installed, but 12 is no local renderer, so the call must not reach it.
  EXPECT_EQ(upnp_ldmr_get_protocol_info(12, &text), 13);
  EXPECT_EQ(upnp_ldmr_play(4096), 0);
  // The hook's own code is passed on unchanged.
  EXPECT_EQ(upnp_ldmr_play(4097), 5);
  // Each entry is checked by itself: a table without a stop hook answers 13 for stop while play
  // works.
  EXPECT_EQ(upnp_ldmr_stop(4096), 13);
  // Takes the fakes out again, so that tests running later in this process don't call them.
  upnp_ldmr_set_hooks(nullptr);
  EXPECT_EQ(upnp_ldmr_play(4096), 13);
}

}  // namespace
