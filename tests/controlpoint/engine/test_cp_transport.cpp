// Transport URI and percent seek: what the renderer is told for a
// percentage (bytes or time by the setting, the features and what is
// known of the track), the res information it is told from, and the track
// metadata of the local renderers.

#include <string>

#include "cp_test_support.h"
#include "upnp_client_util.h"
#include "upnp_cp_transport.h"

namespace {

// Short names for the two feature bits keep the table rows below on one line. They are single
// masks, so a row joins them with | and the checks compare the whole mask: an extra or lost bit
// fails the test.
constexpr uint64_t B = UPNP_STREAM_FEATURE_BYTE_SEEK;
constexpr uint64_t T = UPNP_STREAM_FEATURE_TIME_SEEK;

// What is missing and what is planned are checked apart, since they can disagree: with both
// features set and size 0, something is reported missing and yet a time seek is planned.
TEST(CpTransport, SeekPlanByFeaturesAndWhatIsKnown) {
  const struct {
    int line;
    const char *map_seekpct;
    uint64_t features;
    int64_t duration_ms, size;
    int32_t percent;
    int32_t missing;
    int32_t mode;
    // Read by mode: a byte offset, a time in milliseconds, or 0 when there is no way to seek. For
    // 37 percent of 7384123 ms the product over 100 is 2732125.51, cut to 2732125.
    int64_t target;
  } cases[] = {
      {__LINE__, "auto", B | T, 600000, 1000000, 50, 0, UPNP_CP_SEEK_PCT_BYTES, 500000},
      {__LINE__, "time", B | T, 600000, 1000000, 50, 0, UPNP_CP_SEEK_PCT_TIME, 300000},
      {__LINE__, "bytes", B | T, 600000, 1000000, 50, 0, UPNP_CP_SEEK_PCT_BYTES, 500000},
      {__LINE__, "bytes", T, 600000, 1000000, 50, 1, UPNP_CP_SEEK_PCT_NONE, 0},
      {__LINE__, "time", B, 600000, 1000000, 50, 1, UPNP_CP_SEEK_PCT_NONE, 0},
      // Byte seeking without a size falls back on time.
      {__LINE__, "auto", B | T, 600000, 0, 50, 1, UPNP_CP_SEEK_PCT_TIME, 300000},
      {__LINE__, "auto", B, 600000, 0, 50, 1, UPNP_CP_SEEK_PCT_NONE, 0},
      {__LINE__, "auto", T, 0, 1000000, 50, 1, UPNP_CP_SEEK_PCT_NONE, 0},
      // Percent 0 needs neither size nor duration, but one of the ways.
      {__LINE__, "auto", B, 0, 0, 0, 0, UPNP_CP_SEEK_PCT_BYTES, 0},
      {__LINE__, "auto", T, 0, 0, 0, 0, UPNP_CP_SEEK_PCT_TIME, 0},
      {__LINE__, "auto", 0, 0, 0, 0, 1, UPNP_CP_SEEK_PCT_NONE, 0},
      {__LINE__, "auto", UPNP_STREAM_FEATURE_TRANSCODED, 600000, 1000000, 10, 1, UPNP_CP_SEEK_PCT_NONE, 0},
      // Above 100 counts as 100; integer division; no 64-bit overflow.
      {__LINE__, "auto", B, 0, 1000, 150, 0, UPNP_CP_SEEK_PCT_BYTES, 1000},
      {__LINE__, "auto", B, 0, 999, 33, 0, UPNP_CP_SEEK_PCT_BYTES, 329},
      {__LINE__, "auto", B, 0, 9000000000000000000LL, 99, 0, UPNP_CP_SEEK_PCT_BYTES, 8910000000000000000LL},
      {__LINE__, "auto", T, 7384123, 0, 37, 0, UPNP_CP_SEEK_PCT_TIME, 2732125},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The setting acts only through this mask, as neither call below receives it. With "bytes" and
    // a track that offers only T no usable way may remain, hence mode NONE.
    upnp_cp_seek_info info = {c.features & upnp_cp_seek_pct_mask(c.map_seekpct), c.duration_ms, c.size};
    // The percentage is capped here by the caller, while the plan below gets it raw and has to cap
    // it itself: 150 percent of 1000 bytes must give 1000, not 1500.
    EXPECT_EQ(upnp_cp_seek_pct_missing(&info, c.percent > 100 ? 100 : c.percent), c.missing);
    const upnp_cp_seek_plan plan = upnp_cp_seek_pct_plan(&info, c.percent);
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(plan.target, c.target);
  }
}

TEST(CpTransport, ResFillsWhatIsStillUnknown) {
  upnp_mem_init();
  upnp_xml_node *res = upnp_xml_parse(
      "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_OP=10\" duration=\"0:10:00.500\" size=\"123456\">x</res>");
  const struct {
    int line;
    // Values are in the order features, duration in milliseconds, size. A known duration or size
    // stays (5 and 7 in the last row), and T is added only where B is not already set; the
    // transcoded bit alone does not prevent it. The duration 0:10:00.500 becomes 600000 + 500 =
    // 600500.
    upnp_cp_seek_info before, after;
  } cases[] = {
      {__LINE__, {0, 0, 0}, {T, 600500, 123456}},
      {__LINE__, {B, 0, 0}, {B, 600500, 123456}},
      {__LINE__, {UPNP_STREAM_FEATURE_TRANSCODED, 5, 7}, {UPNP_STREAM_FEATURE_TRANSCODED | T, 5, 7}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // A copy, because the call fills the record in place and the row is const.
    upnp_cp_seek_info info = c.before;
    upnp_cp_seek_pct_res_info(res, &info);
    EXPECT_EQ(info.features, c.after.features);
    EXPECT_EQ(info.duration_ms, c.after.duration_ms);
    EXPECT_EQ(info.size, c.after.size);
  }
  upnp_xml_release(res);
  // One record goes through both calls, so neither a null element nor a negative size may leave a
  // trace in it.
  upnp_cp_seek_info info = {0, 0, 0};
  upnp_cp_seek_pct_res_info(nullptr, &info);
  upnp_xml_node *bare = upnp_xml_parse("<res size=\"-5\">x</res>");
  upnp_cp_seek_pct_res_info(bare, &info);
  EXPECT_EQ(info.features, 0u);
  EXPECT_EQ(info.size, 0);
  upnp_xml_release(bare);
}

TEST(CpTransport, LocalRendererTrackMetadata) {
  upnp_mem_init();
  char *escaped = upnp_xml_escape_cond(
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item id=\"1\"><dc:title>A &amp; B</dc:title>"
      "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://a/b?x=1&amp;y=2</res></item></DIDL-Lite>",
      false);
  // Exactly one level of escaping comes off: the ampersand in the title must still be an entity
  // afterwards. The result is a string of its own, released separately from the input.
  char *track = upnp_cp_local_track_metadata(escaped);
  // The renderer hands it on as the DIDL-Lite document control points read.
  EXPECT_STREQ(track, "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item id=\"1\"><dc:title>A "
                      "&amp; B</dc:title><res protocolInfo=\"http-get:*:audio/mpeg:*\">http://a/b?x=1&amp;y=2</res>"
                      "</item></DIDL-Lite>");
  upnp_free_impl(track);
  upnp_free_impl(escaped);
  // Empty text, text without markup, a root other than DIDL-Lite and a DIDL-Lite without an item
  // all give null, so there is nothing to release.
  for (const char *unusable : {"", "no markup", "&lt;item&gt;x&lt;/item&gt;", "&lt;DIDL-Lite/&gt;"})
    EXPECT_EQ(upnp_cp_local_track_metadata(unusable), nullptr) << unusable;
  EXPECT_EQ(upnp_cp_local_track_metadata(nullptr), nullptr);
}

}  // namespace
