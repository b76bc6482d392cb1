// The published renderer's eventing: LastChange entry texts, the queues,
// subscriptions and NOTIFY delivery.

#include <gtest/gtest.h>

#include <string>

#include "upnp_renderer_eventing.h"
#include "upnp_string.h"
#include "zm_test_mem.h"

namespace {

namespace ev = upnp_renderer;

class RendererLastChangeEntry : public zm_test::MemCheckedTest {};

// Takes ownership: the text is freed here, so the caller's pointer is dead afterwards. A null text
// reads as "<null>" and an empty one as "", which lets a test tell a failed call from one that
// added nothing.
std::string take_string(upnp_string *text) {
  if (!text) return "<null>";
  std::string s = text->data ? text->data : "";
  upnp_string_free(text);
  return s;
}

TEST_F(RendererLastChangeEntry, EntriesAndAttributes) {
  struct Case {
    int line;
    const char *name;
    const char *value;
    int escape;
    int close;
    const char *expected;
  };
  const Case cases[] = {
      {__LINE__, "Volume", "40", 0, 1, "&lt;Volume val=&quot;40&quot;/&gt;"},
      {__LINE__, "InstanceID", "0", 0, 0, "&lt;InstanceID val=&quot;0&quot;"},
      {__LINE__, "CurrentTrackMetaData", "", 1, 1, "&lt;CurrentTrackMetaData val=&quot;&quot;/&gt;"},
      {__LINE__, "CurrentTrackMetaData", nullptr, 1, 1, "&lt;CurrentTrackMetaData val=&quot;&quot;/&gt;"},
      // A value inside the escaped LastChange text is escaped twice.
      {__LINE__, "AVTransportURI", "http://h/a?b=1&c=<2>", 1, 1,
       "&lt;AVTransportURI val=&quot;http://h/a?b=1&amp;amp;c=&amp;lt;2&amp;gt;&quot;/&gt;"},
      {__LINE__, "TransportStatus", "a&b", 0, 1, "&lt;TransportStatus val=&quot;a&b&quot;/&gt;"},
      {__LINE__, "", "x", 0, 1, ""},
      {__LINE__, nullptr, "x", 0, 1, ""},
  };
  for (const Case &c : cases) {
    upnp_string *text = upnp_string_create("", 64);
    ASSERT_NE(text, nullptr);
    // The text made above is handed over and only the returned pointer is freed, since the call
    // may answer with another one. With an empty or null name the text comes back still empty.
    EXPECT_EQ(take_string(ev::upnp_eventing_create_lastchange_entry(text, c.name, c.value, c.escape, c.close)),
              c.expected)
        << "line " << c.line;
  }

  // A second attribute closes the entry; an empty attribute name adds nothing.
  upnp_string *text = ev::upnp_eventing_create_lastchange_int_entry(nullptr, "VolumeDB", -12, 0);
  // The last argument is 0 until the final attribute, which keeps the entry open. The 1 given with
  // "channel" appends the closing "/&gt;".
  text = ev::upnp_eventing_add_to_lastchange_entry(text, "", "x", 0, 0);
  text = ev::upnp_eventing_add_to_lastchange_entry(text, "channel", "Master", 0, 1);
  EXPECT_EQ(take_string(text), "&lt;VolumeDB val=&quot;-12&quot; channel=&quot;Master&quot;/&gt;");
  // 4294967295 is the largest 32-bit unsigned value; formatted as a signed number it would come
  // out as -1.
  EXPECT_EQ(take_string(ev::upnp_eventing_create_lastchange_uint_entry(nullptr, "Mute", 4294967295u, 1)),
            "&lt;Mute val=&quot;4294967295&quot;/&gt;");
  EXPECT_EQ(take_string(ev::upnp_eventing_create_lastchange_notimpl_entry(nullptr, "RecordMediumWriteStatus", 1)),
            "&lt;RecordMediumWriteStatus val=&quot;NOT_IMPLEMENTED&quot;/&gt;");
}

TEST_F(RendererLastChangeEntry, OutOfMemoryGivesNoCutEntry) {
  // Whatever allocation fails, the result is the whole entry or nothing.
  const std::string whole = "x&lt;AVTransportURI val=&quot;a&amp;amp;b&quot;/&gt;";
  for (int32_t n = 0; n < 12; ++n) {
    upnp_string *text = upnp_string_create("x", 2);
    ASSERT_NE(text, nullptr);
    // Each round lets a later allocation fail. The limit goes back to -1 before the result is
    // read, so the test's own work is not hit.
    upnp_mem_fail_after(n);
    text = ev::upnp_eventing_create_lastchange_entry(text, "AVTransportURI", "a&b", 1, 1);
    upnp_mem_fail_after(-1);
    const std::string got = take_string(text);
    // A bare "x" fails too: text that was there before the entry must not come back without it.
    EXPECT_TRUE(got == whole || got == "<null>") << "after " << n << ": " << got;
  }
}

}  // namespace
