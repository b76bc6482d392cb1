// The server, device and session XML commands run through the command
// frame in an API session, with devices put straight into the engine's
// tables and a stub server on loopback: what each command reads, which
// index it falls back to, what it sends and what its answer carries.

#include <string>
#include <vector>

#include "cp_soap_stub.h"
#include "cp_test_support.h"
#include "upnp_cp_description.h"
#include "upnp_cp_soap.h"
#include "upnp_error.h"
#include "upnp_run_state.h"
#include "zr_lcx_session.h"
#include "zr_lcx_xml.h"

namespace {

using cp_test::description;
using cp_test::element;
using cp_test::put_device;
using cp_test::set_text;
using cp_test::soap_answer;
using cp_test::soap_fault;
using cp_test::SoapStub;
using cp_test::xml_escape;
using cp_test::xml_unescape;

// Each canned answer in these tests is built with this service type, so stub replies name the
// content directory service whichever action they stand for.
const std::string k_cds = UPNP_CP_SERVICE_TYPE_CDS;

// A Browse answer whose Result holds the DIDL-Lite objects, escaped once.
std::string browse_answer(const std::string &objects, int returned = 1) {
  // The objects are XML inside the text of Result, so they are escaped as a whole: an id written
  // as p&amp;1 goes out as p&amp;amp;1 and is p&amp;1 again after one unescape. The returned count
  // fills both NumberReturned and TotalMatches, so the answer claims to be the complete listing;
  // it is not derived from the objects, and a caller passing several must give the number itself.
  return soap_answer("Browse", k_cds,
                     "<Result>" + xml_escape("<DIDL-Lite xmlns:dc=\"d\" xmlns:upnp=\"u\">" + objects + "</DIDL-Lite>") +
                         "</Result><NumberReturned>" + std::to_string(returned) + "</NumberReturned><TotalMatches>" +
                         std::to_string(returned) + "</TotalMatches><UpdateID>7</UpdateID>");
}

// Fixture with a deliberately gappy table: servers at index 0 and 2, a renderer at index 1. Server
// index 1 is therefore inside the range yet empty, which the "No such device" cases rely on.
// Server 0 alone has the stub as its base URL, so commands that are to reach a server must resolve
// to index 0.
class LcxCommands : public cp_test::TablesTest {
 protected:
  // Runs before each test, so current devices, stored session info and queued events are set up
  // afresh. The order matters: the base fixture prepares the tables, the running flag goes up
  // before the session list is created, and devices are put in last. A failed ASSERT here makes
  // GoogleTest skip the test body, but TearDown still runs.
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    upnp_client_register_errors();
    // The session list's locks are taken only while the control point runs.
    g_server_running.store(1);
    zr_lcx_session_init();
    session_ = zr_lcx_get_api_session();
    ASSERT_NE(session_, nullptr);
    // The icon URL is relative to the device, so the GetServerIcons case can show that the answer
    // carries it joined to the stub's base URL.
    const std::string icons =
        "<iconList><icon><mimetype>image/png</mimetype><width>48</width><height>48</height><depth>24</depth>"
        "<url>/icon.png</url></icon></iconList>";
    // The name and manufacturer are written as XML source: the friendly name is "Tom & Jerry" once
    // decoded. This makes the number of escapes in an answer visible, since GetServerList gives
    // &amp;amp; and GetServerInfo gives &amp;.
    put_device(UPNP_CP_SERVER, 0, "uuid:s0",
               description("MediaServer", "uuid:s0", "Tom &amp; Jerry",
                           "<manufacturer>Acme &lt;1&gt;</manufacturer>" + icons +
                               "<qh:X_PLAYLISTCAP>true</qh:X_PLAYLISTCAP>"),
               UPNP_CP_STATE_VALID, stub_.base().c_str());
    // This server has neither icons nor a playlist capability, which gives the "Device has no
    // icons" case its subject. Its address differs from server 0's so that the IP elements in a
    // list tell the two apart; the port is not part of them.
    put_device(UPNP_CP_SERVER, 2, "uuid:s2", description("MediaServer", "uuid:s2", "Second", ""), UPNP_CP_STATE_VALID,
               "http://127.0.0.2:9000");
    // The capability "maybe" is no boolean on purpose: an answer that repeats it must have copied
    // the text and not computed a flag.
    put_device(UPNP_CP_RENDERER, 1, "uuid:r1",
               description("MediaRenderer", "uuid:r1", "Player", "<qh:X_PLAYLISTCAP>maybe</qh:X_PLAYLISTCAP>"),
               UPNP_CP_STATE_VALID, "http://127.0.0.3:49152");
    // The tables belong to the engine and are shared, so the fields are changed between lock and
    // unlock. No ASSERT stands between the two, because a fatal failure returns from SetUp and
    // would leave the section locked.
    ASSERT_TRUE(upnp_cp_lock_section());
    set_text(&g_cp_servers[0].cds.control_url, "/cds");
    set_text(&g_cp_servers[0].device.cm_control_url, "/cm");
    // The protocol info is what the ProvidesType and SupportsType filters are matched against.
    // Server 0 offers audio and server 2 video, so each type picks one server and asking for both
    // picks none.
    set_text(&g_cp_servers[0].device.protocol_info, "http-get:*:audio/mpeg:*");
    set_text(&g_cp_servers[2].device.protocol_info, "http-get:*:video/mp4:*");
    set_text(&g_cp_renderers[1].device.protocol_info, "http-get:*:audio/mpeg:*");
    // Flag and description agree for server 0, so its answer "true" fits either source. The
    // renderer gets no such flag here and is told apart by its "maybe".
    g_cp_servers[0].playlist = 1;
    upnp_cp_unlock_section();
  }
  // Undoes SetUp in reverse: the sessions are torn down while the running flag is still 1, because
  // their locks are taken only in that state. Clearing the flag first would let the teardown run
  // without them.
  void TearDown() override {
    zr_lcx_session_exit();
    g_server_running.store(0);
    cp_test::TablesTest::TearDown();
  }
  // Runs one command document (its first element, or the children of a
  // root named "doc") in the API session.
  std::string run(const std::string &text) {
    upnp_xml_node *document = upnp_xml_parse(text.c_str());
    // A root named "doc" is a mere wrapper, so its first child starts the command list. For other
    // roots the root itself is the command, and a text that does not parse hands on a null
    // pointer.
    const upnp_xml_node *first = document && document->name && std::string(document->name) == "doc"
                                     ? document->child
                                     : document;
    // The first command points into the parsed document, so the document may be released only
    // after the commands have been processed. The answer is released separately, once its text has
    // been copied.
    upnp_string *answer = zr_lcx_process_cmds_simple(first, session_);
    upnp_xml_release(document);
    // A missing answer, or one without data, becomes the text "<null>", so a comparison fails with
    // a readable message and no null pointer is dereferenced. The length is passed explicitly, so
    // the copy does not stop at a zero byte.
    std::string out = answer && answer->data ? std::string(answer->data, answer->length) : "<null>";
    upnp_string_free(answer);
    return out;
  }
  // As a member the stub is built before SetUp runs, which lets SetUp take its base URL for server
  // 0, and it outlives the test body. A handler that captures a test's locals must therefore be
  // removed before the test returns.
  SoapStub stub_;
  // Borrowed from the session module and ended by zr_lcx_session_exit in TearDown. Tests write its
  // current_server and current_renderer directly to choose the fallback index without running a
  // command.
  zr_lcx_session *session_ = nullptr;
};

// The rows form one sequence over one session. From current server 2, the refused indices 7 and 1
// leave 2 in place, so the accepted 0 reports OldIndex 2 and the following "none" reports OldIndex
// 0. Moving or dropping a row changes what later rows must expect.
TEST_F(LcxCommands, DeviceListsAndCurrentDevices) {
  session_->current_server = 2;
  // In the filter rows an empty ProvidesType is ignored, while several non-empty ones must all
  // match the same device. Video plus the empty one still finds server 2; video plus audio finds
  // nothing, as no server offers both.
  struct Case {
    const char *command;
    const char *expected;
    // Holds the row's own __LINE__, so a failure in the shared loop points at the row and not at
    // the loop.
    int line;
  } cases[] = {
      {"<GetServerList cmdseq=\"4\"/>",
       "<ServerList cmdseq=\"4\"><Server index=\"0\" selected=\"false\"><UDN>uuid:s0</UDN>"
       "<Name>Tom &amp;amp; Jerry</Name><IP>127.0.0.1</IP></Server><Server index=\"2\" selected=\"true\">"
       "<UDN>uuid:s2</UDN><Name>Second</Name><IP>127.0.0.2</IP></Server></ServerList>",
       __LINE__},
      {"<GetServerList><ProvidesType>video/</ProvidesType><ProvidesType></ProvidesType></GetServerList>",
       "<ServerList><Server index=\"2\" selected=\"true\"><UDN>uuid:s2</UDN><Name>Second</Name><IP>127.0.0.2</IP>"
       "</Server></ServerList>",
       __LINE__},
      {"<GetServerList><ProvidesType>video/</ProvidesType><ProvidesType>audio/</ProvidesType></GetServerList>",
       "<ServerList></ServerList>", __LINE__},
      {"<GetRendererList><SupportsType>audio/mpeg</SupportsType></GetRendererList>",
       "<RendererList><Renderer index=\"1\" selected=\"false\"><UDN>uuid:r1</UDN><Name>Player</Name>"
       "<IP>127.0.0.3</IP></Renderer></RendererList>",
       __LINE__},
      {"<SetCurrentServer><Index>7</Index></SetCurrentServer>",
       "<CurrentServer><Result code=\"3\">No such device</Result><Index>2</Index><OldIndex>2</OldIndex>"
       "</CurrentServer>",
       __LINE__},
      {"<SetCurrentServer><Index>1</Index></SetCurrentServer>",
       "<CurrentServer><Result code=\"3\">No such device</Result><Index>2</Index><OldIndex>2</OldIndex>"
       "</CurrentServer>",
       __LINE__},
      {"<SetCurrentServer cmdseq=\"x\"><Index>0</Index></SetCurrentServer>",
       "<CurrentServer cmdseq=\"x\"><Result code=\"0\">OK</Result><Index>0</Index><OldIndex>2</OldIndex>"
       "</CurrentServer>",
       __LINE__},
      {"<SetCurrentServer><Index>none</Index></SetCurrentServer>",
       "<CurrentServer><Result code=\"0\">OK</Result><Index>none</Index><OldIndex>0</OldIndex></CurrentServer>",
       __LINE__},
      {"<SetCurrentServer><Index></Index></SetCurrentServer>",
       "<CurrentServer><Result code=\"1\">No index specified</Result></CurrentServer>", __LINE__},
      {"<SetCurrentRenderer><Index>1</Index></SetCurrentRenderer>",
       "<CurrentRenderer><Result code=\"0\">OK</Result><Index>1</Index><OldIndex>none</OldIndex></CurrentRenderer>",
       __LINE__},
      {"<GetRendererList/>",
       "<RendererList><Renderer index=\"1\" selected=\"true\"><UDN>uuid:r1</UDN><Name>Player</Name>"
       "<IP>127.0.0.3</IP></Renderer></RendererList>",
       __LINE__},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.command), c.expected) << "line " << c.line;
  // The word "none" is stored as -1. The refused and empty indices before and after it did not
  // disturb the value, and the renderer's selection is kept apart from the server's.
  EXPECT_EQ(session_->current_server, -1);
  EXPECT_EQ(session_->current_renderer, 1);

  // A list drops the queued network events of its kind, even when no
  // device passes its filter; the other kind's stay.
  zr_lcx_session_enable_polling_events(session_, 1);
  // Both kinds are emptied first, so the count of 2 asserted below comes from the two events
  // stored here and from nothing queued earlier. Kind 0 stands for servers and 1 for renderers, as
  // in the two store calls.
  zr_lcx_session_remove_network_events(session_, 0);
  zr_lcx_session_remove_network_events(session_, 1);
  zr_lcx_session_store_network_event(session_, "<RendererAdded/>", 1, 5, 1, 0);
  zr_lcx_session_store_network_event(session_, "<ServerAdded/>", 0, 6, 1, 0);
  ASSERT_EQ(zr_lcx_session_get_network_event_count(session_), 2);
  // The one renderer supports audio/mpeg, so this filter matches nothing and the list is empty;
  // the count still falls from 2 to 1 because the renderer event is dropped.
  EXPECT_EQ(run("<GetRendererList><SupportsType>video/x-none</SupportsType></GetRendererList>"),
            "<RendererList></RendererList>");
  EXPECT_EQ(zr_lcx_session_get_network_event_count(session_), 1);
  // NetworkScan answers nothing, also inside a document.
  EXPECT_EQ(run("<doc><NetworkScan/><GetServerList><ProvidesType>video/</ProvidesType></GetServerList></doc>"),
            "<ServerList><Server index=\"2\" selected=\"false\"><UDN>uuid:s2</UDN><Name>Second</Name>"
            "<IP>127.0.0.2</IP></Server></ServerList>");
  // The remaining server event went with the GetServerList inside the document. That list also
  // shows selected="false" for server 2, since the current server had been set to "none" above.
  EXPECT_EQ(zr_lcx_session_get_network_event_count(session_), 0);
}

// The rows share the event queue and the stored session info, so their order counts. Two fetches
// that take nothing leave TotalMatches at 2; the third takes one event and still reports 2, so the
// total covers the events present before the fetch, including the one returned.
TEST_F(LcxCommands, SessionCommands) {
  zr_lcx_session_enable_polling_events(session_, 1);
  zr_lcx_session_remove_network_events(session_, 0);
  zr_lcx_session_remove_network_events(session_, 1);
  // Two events of the same kind with different texts show the order of delivery: a fetch of one
  // must return "a", the one stored first.
  zr_lcx_session_store_network_event(session_, "<ServerAdded>a</ServerAdded>", 0, 3, 1, 0);
  zr_lcx_session_store_network_event(session_, "<ServerAdded>b</ServerAdded>", 0, 4, 1, 0);
  // Only a renderer is chosen, so GetSessionInfo has to answer one index as a number and the other
  // as "none".
  session_->current_renderer = 1;
  // SetSessionInfo answers the value it replaces. The first call therefore returns an empty
  // SessionInfo, the second returns what the first stored, and the GetSessionInfo after it finds
  // the element empty again.
  struct Case {
    const char *command;
    const char *expected;
    int line;
  } cases[] = {
      // Without a digit-led NumRequested nothing is taken.
      {"<GetNetworkEvents/>",
       "<GetNetworkEvents><NumberReturned>0</NumberReturned><TotalMatches>2</TotalMatches>"
       "<Result code=\"0\">OK</Result></GetNetworkEvents>",
       __LINE__},
      {"<GetNetworkEvents><NumRequested>-1</NumRequested></GetNetworkEvents>",
       "<GetNetworkEvents><NumberReturned>0</NumberReturned><TotalMatches>2</TotalMatches>"
       "<Result code=\"0\">OK</Result></GetNetworkEvents>",
       __LINE__},
      {"<GetNetworkEvents><NumRequested>1</NumRequested></GetNetworkEvents>",
       // The first fetch after polling was switched on starts afresh.
       "<GetNetworkEvents><DropPrevious/><ServerAdded>a</ServerAdded><NumberReturned>1</NumberReturned>"
       "<TotalMatches>2</TotalMatches>"
       "<Result code=\"0\">OK</Result></GetNetworkEvents>",
       __LINE__},
      {"<GetSessionInfo cmdseq=\"9\"/>",
       "<GetSessionInfo cmdseq=\"9\"><RendererIndex>1</RendererIndex><ServerIndex>none</ServerIndex><SessionInfo/>"
       "<Result code=\"0\">OK</Result></GetSessionInfo>",
       __LINE__},
      {"<SetSessionInfo><SessionInfo a=\"&amp;\"><X>1</X></SessionInfo></SetSessionInfo>",
       "<SetSessionInfo><SessionInfo/><Result code=\"0\">OK</Result></SetSessionInfo>", __LINE__},
      // The second answer carries what the first stored; an empty element
      // clears it.
      {"<SetSessionInfo><SessionInfo/></SetSessionInfo>",
       "<SetSessionInfo><SessionInfo a=\"&amp;\"><X>1</X></SessionInfo><Result code=\"0\">OK</Result>"
       "</SetSessionInfo>",
       __LINE__},
      {"<GetSessionInfo/>",
       "<GetSessionInfo><RendererIndex>1</RendererIndex><ServerIndex>none</ServerIndex><SessionInfo/>"
       "<Result code=\"0\">OK</Result></GetSessionInfo>",
       __LINE__},
      {"<ChangePolling><Enable>maybe</Enable></ChangePolling>",
       "<ChangePolling><Result code=\"2\">Invalid parameter</Result></ChangePolling>", __LINE__},
  };
  for (const Case &c : cases) {
    std::string expected = c.expected;
    // The table needs constant strings, so the row for code 2 carries a placeholder that is
    // swapped for the registered message at run time. The 17 is the length of "Invalid parameter";
    // a changed placeholder needs a changed number. Rows without it are compared as they stand.
    const size_t invalid = expected.find("Invalid parameter");
    if (invalid != std::string::npos) expected.replace(invalid, 17, upnp_get_errmsg(2));
    EXPECT_EQ(run(c.command), expected) << "line " << c.line;
  }
}

// Covers how the info commands choose their result code. Elements the description lacks are left
// out without an error as long as one other is found, wherever it stands in the request; code 9
// comes when none is found, and code 2 when no Element was asked for at all.
TEST_F(LcxCommands, DescriptionFieldsIconsAndSubscriptions) {
  const std::string base = stub_.base();
  // Server commands without an Index fall back to this one. No current renderer is set, so
  // GetRendererIcons and SubscribeRenderer without an Index must answer code 1.
  session_->current_server = 0;
  // These rows hold std::string, unlike the tables above, because several are joined at run time
  // from the stub's base URL or a registered message.
  struct Case {
    std::string command;
    std::string expected;
    int line;
  } cases[] = {
      {"<GetServerInfo><Element>friendlyName</Element><Element>modelName</Element></GetServerInfo>",
       "<GetServerInfo><friendlyName>Tom &amp; Jerry</friendlyName><Result code=\"0\">OK</Result><Index>0</Index>"
       "</GetServerInfo>",
       __LINE__},
      {"<GetServerInfo><Element>modelName</Element></GetServerInfo>",
       "<GetServerInfo><Result code=\"9\">" + std::string(upnp_get_errmsg(9)) +
           "</Result><Index>0</Index></GetServerInfo>",
       __LINE__},
      {"<GetServerInfo><Element>modelName</Element><Element>friendlyName</Element></GetServerInfo>",
       "<GetServerInfo><friendlyName>Tom &amp; Jerry</friendlyName><Result code=\"0\">OK</Result><Index>0</Index>"
       "</GetServerInfo>",
       __LINE__},
      {"<GetServerInfo><Index>0</Index><Element>specVersion</Element><Element>qh:X_LOCALDEVICE</Element>"
       "<Element/><Element>baseURL</Element><Element>qh:X_PLAYLISTCAP</Element>"
       "<Element>manufacturer</Element></GetServerInfo>",
       "<GetServerInfo><specVersion>1.0</specVersion><qh:X_LOCALDEVICE>false</qh:X_LOCALDEVICE><baseURL>" + base +
           "</baseURL><qh:X_PLAYLISTCAP>true</qh:X_PLAYLISTCAP><manufacturer>Acme &lt;1&gt;</manufacturer>"
           "<Result code=\"0\">OK</Result><Index>0</Index></GetServerInfo>",
       __LINE__},
      {"<GetServerInfo/>",
       "<GetServerInfo><Result code=\"2\">" + std::string(upnp_get_errmsg(2)) +
           "</Result><Index>0</Index></GetServerInfo>",
       __LINE__},
      {"<GetServerInfo><Index>none</Index><Element>friendlyName</Element></GetServerInfo>",
       "<GetServerInfo><Result code=\"1\">No index specified and no default set</Result></GetServerInfo>", __LINE__},
      // A renderer's playlist capability is read from its description.
      {"<GetRendererInfo><Index>1</Index><Element>qh:X_PLAYLISTCAP</Element></GetRendererInfo>",
       "<GetRendererInfo><qh:X_PLAYLISTCAP>maybe</qh:X_PLAYLISTCAP><Result code=\"0\">OK</Result><Index>1</Index>"
       "</GetRendererInfo>",
       __LINE__},
      {"<GetServerIcons/>",
       "<ServerIcons><Index>0</Index><Result code=\"0\">OK</Result><iconList><icon><mimetype>image/png</mimetype>"
       "<width>48</width><height>48</height><depth>24</depth><url>" + base + "/icon.png</url></icon></iconList>"
       "</ServerIcons>",
       __LINE__},
      {"<GetServerIcons><Index>2</Index></GetServerIcons>",
       "<ServerIcons><Index>2</Index><Result code=\"9\">Device has no icons</Result></ServerIcons>", __LINE__},
      {"<GetRendererIcons/>",
       "<RendererIcons><Result code=\"1\">No index specified and no default set</Result></RendererIcons>", __LINE__},
      {"<GetRendererIcons><Index>5</Index></GetRendererIcons>",
       "<RendererIcons><Index>5</Index><Result code=\"3\">" + std::string(upnp_get_errmsg(3)) +
           "</Result></RendererIcons>",
       __LINE__},
      {"<SubscribeRenderer/>",
       "<SubscribeRenderer><Result code=\"1\">No index specified and no default set</Result></SubscribeRenderer>",
       __LINE__},
      {"<UnsubscribeServer><Index>40</Index></UnsubscribeServer>",
       "<UnsubscribeServer><Result code=\"1\">" + std::string(upnp_get_errmsg(1)) +
           "</Result><Index>40</Index></UnsubscribeServer>",
       __LINE__},
      // The flag is off already: nothing to do.
      {"<UnsubscribeServer/>",
       "<UnsubscribeServer><Result code=\"0\">OK</Result><Index>0</Index></UnsubscribeServer>", __LINE__},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.command), c.expected) << "line " << c.line;
}

// The stub's answers and its record of requests are shared by the whole test, so the steps build
// on each other: later answers replace earlier ones for the same action, and the record is cleared
// where a check must not see older requests.
TEST_F(LcxCommands, ServerCommandsSendTheCallersTextsAndAnswerWhatTheServerSaid) {
  session_->current_server = 0;
  // One item with two image resources, 640x480 and 200x150, the larger listed first, so picking
  // the first resource would not satisfy the 160x120 case. Its id contains an ampersand to
  // exercise the escaping.
  const std::string photo =
      "<item id=\"p&amp;1\" parentID=\"0\"><dc:title>Photo</dc:title><upnp:class>object.item.imageItem</upnp:class>"
      "<res protocolInfo=\"http-get:*:image/jpeg:*\" resolution=\"640x480\">http://x/big.jpg</res>"
      "<res protocolInfo=\"http-get:*:image/jpeg:*\" resolution=\"200x150\">http://x/mid.jpg</res></item>";
  stub_.answer("Browse", browse_answer(photo));
  stub_.answer("Search", soap_answer("Search", k_cds,
                                     "<Result>" + xml_escape("<DIDL-Lite>" + photo + "</DIDL-Lite>") +
                                         "</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches>"
                                         "<UpdateID>7</UpdateID>"));

  // Thumbnails: 160x120 has no fitting one; the fallback is the smallest
  // larger one unless it is refused; a size that does not scan asks none.
  struct Thumbnail {
    // The whole element is given and not just the size, so a row can also set the fallback
    // attribute.
    const char *resolution;
    // With 640x480 allowed both resources fit and the larger, big.jpg, is expected. With 160x120
    // neither fits, so the fallback takes mid.jpg, as 200x150 is the smaller of the two that
    // exceed the limit.
    const char *expected;  // the qh:thumbnailURI, or "<missing>"
  } thumbnails[] = {
      {"<MaxTNResolution>160x120</MaxTNResolution>", "http://x/mid.jpg"},
      {"<MaxTNResolution fallback=\"none\">160x120</MaxTNResolution>", "<missing>"},
      {"<MaxTNResolution fallback=\"none\">640x480</MaxTNResolution>", "http://x/big.jpg"},
      {"<MaxTNResolution>big</MaxTNResolution>", "<missing>"},
  };
  for (const Thumbnail &t : thumbnails) {
    const std::string answer = run(std::string("<BrowseSimple><ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren"
                                               "</BrowseFlag><RequestCount>5</RequestCount>") +
                                   t.resolution + "</BrowseSimple>");
    // Searching backwards from position 0 can match at the very start only, so a result of 0 means
    // the answer begins with this text. The rest is left open because it holds the whole
    // BrowseResponse.
    EXPECT_EQ(answer.rfind("<BrowseSimple><ServerIndex>0</ServerIndex><RendererIndex>none</RendererIndex>"
                           "<Result code=\"0\">OK</Result><BrowseResponse>",
                           0),
              0u)
        << answer;
    EXPECT_EQ(element(answer, "qh:thumbnailURI"), t.expected) << t.resolution;
  }
  // Copied out, since the stub's record is cleared further down. It is the request of the last
  // thumbnail row.
  const std::string browse_sent = stub_.last().body;
  // The command's RequestCount becomes the action's RequestedCount. The sort criteria were not
  // given, yet the argument is sent, with empty text.
  EXPECT_EQ(element(browse_sent, "RequestedCount"), "5");
  EXPECT_EQ(element(browse_sent, "SortCriteria"), "");

  // "none" refuses even with a current server; a renderer index is kept.
  EXPECT_EQ(run("<BrowseSimple><ServerIndex>none</ServerIndex></BrowseSimple>"),
            "<BrowseSimple><Result code=\"1\">ServerIndex missing and no default set</Result></BrowseSimple>");
  // Search criteria travel as the caller wrote them: the quotes the parse
  // decoded are escaped again for the envelope.
  stub_.clear();
  const std::string found =
      run("<SearchSimple><RendererIndex>none</RendererIndex><ObjectID>0</ObjectID><SearchCriteria>upnp:class "
          "derivedfrom &quot;object.item&quot; and dc:title contains \"&lt;/SearchCriteria&gt;\"</SearchCriteria>"
          "</SearchSimple>");
  EXPECT_NE(found.find("<SearchResponse>"), std::string::npos) << found;
  // The recorded body is compared as raw text. Entities and plain quotes in the command both
  // become quotes in the parse and both leave as &quot;. The closing tag inside the search text
  // stays escaped too; otherwise it would end the SearchCriteria element early.
  EXPECT_EQ(element(stub_.last().body, "SearchCriteria"),
            "upnp:class derivedfrom &quot;object.item&quot; and dc:title contains &quot;&lt;/SearchCriteria&gt;&quot;");

  // Browse passes the server's answer through; an answer without a
  // BrowseResponse element is "Invalid response" after the Index.
  std::string answer = run("<Browse><ObjectID>p&amp;1</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
                           "<Filter>*</Filter></Browse>");
  // The inner Result is still escaped here, which shows that Browse hands on the server's text,
  // whereas BrowseSimple adds elements such as qh:thumbnailURI of its own.
  EXPECT_EQ(answer.rfind("<Browse><Index>0</Index><Result code=\"0\">OK</Result><BrowseResponse><Result>&lt;DIDL-Lite",
                         0),
            0u)
      << answer;
  EXPECT_NE(answer.find("</BrowseResponse></Browse>"), std::string::npos) << answer;
  EXPECT_EQ(element(stub_.last().body, "ObjectID"), "p&amp;1");
  // A well-formed envelope, so parsing succeeds and the error comes from the absent BrowseResponse
  // alone.
  stub_.answer("Browse", "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:Other>x</u:Other></s:Body></s:Envelope>");
  EXPECT_EQ(run("<Browse><ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter></Browse>"),
            "<Browse><Index>0</Index><Result code=\"7\">Invalid response</Result></Browse>");
  EXPECT_EQ(run("<Browse><Index>none</Index></Browse>"),
            "<Browse><Result code=\"1\">No index specified and no default set</Result></Browse>");

  stub_.answer("GetSystemUpdateID", soap_answer("GetSystemUpdateID", k_cds, "<Id>42</Id>"));
  stub_.answer("GetSortCapabilities", soap_answer("GetSortCapabilities", k_cds, "<SortCaps>dc:title,a&amp;b</SortCaps>"));
  stub_.answer("GetSearchCapabilities", soap_fault(720));
  // The fault brings its own description, but the expected answer is built from the message
  // registered for code 701. The fault for 720 above has no description and is answered by the
  // same route.
  stub_.answer("DestroyObject", soap_fault(701, "No such object"));
  stub_.answer("UpdateObject", soap_answer("UpdateObject", k_cds, ""));
  // In the RenameObject rows the title is checked before the index: an empty title with Index
  // "none" gives code 2, and a title with the same Index gives code 1. An Index element follows
  // the error when an index could be resolved, here the current server 0.
  struct Case {
    const char *command;
    std::string expected;
    int line;
  } cases[] = {
      {"<GetSystemUpdateID/>",
       "<GetSystemUpdateID><Result code=\"0\">OK</Result><Index>0</Index><UpdateID>42</UpdateID></GetSystemUpdateID>",
       __LINE__},
      {"<GetSortCapabilities/>",
       "<GetSortCapabilities><Result code=\"0\">OK</Result><Index>0</Index><SortCaps>dc:title,a&amp;b</SortCaps>"
       "</GetSortCapabilities>",
       __LINE__},
      {"<GetSearchCapabilities/>",
       "<GetSearchCapabilities><Result code=\"720\">" + std::string(upnp_get_errmsg(720)) +
           "</Result><Index>0</Index></GetSearchCapabilities>",
       __LINE__},
      {"<DeleteObject><ObjectID>gone</ObjectID></DeleteObject>",
       "<DeleteObject><Result code=\"701\">" + std::string(upnp_get_errmsg(701)) +
           "</Result><Index>0</Index></DeleteObject>",
       __LINE__},
      {"<UpdateObject><ObjectID>7</ObjectID><OldValue></OldValue><NewValue>&lt;dc:date&gt;2020&lt;/dc:date&gt;"
       "</NewValue></UpdateObject>",
       "<UpdateObject><Index>0</Index><Result code=\"0\">OK</Result></UpdateObject>", __LINE__},
      {"<UpdateObject><Index>none</Index></UpdateObject>",
       "<UpdateObject><Result code=\"1\">No index specified and no default set</Result></UpdateObject>", __LINE__},
      {"<RenameObject><ObjectID>7</ObjectID></RenameObject>",
       "<RenameObject><Result code=\"2\">Title not provided or empty</Result><Index>0</Index></RenameObject>",
       __LINE__},
      {"<RenameObject><Index>none</Index><Title></Title></RenameObject>",
       "<RenameObject><Result code=\"2\">Title not provided or empty</Result></RenameObject>", __LINE__},
      {"<RenameObject><Index>none</Index><Title>T</Title></RenameObject>",
       "<RenameObject><Result code=\"1\">No index specified and no default set</Result></RenameObject>", __LINE__},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.command), c.expected) << "line " << c.line;
  // The tag values reach the envelope escaped once; an empty old value
  // stays an empty argument.
  bool seen_update = false;
  // All requests are searched because other actions follow the update in the record. The
  // RenameObject rows above all fail on their arguments, so the update seen here is that of the
  // UpdateObject row.
  for (const SoapStub::Request &r : stub_.requests()) {
    if (r.action != "UpdateObject") continue;
    seen_update = true;
    EXPECT_EQ(element(r.body, "CurrentTagValue"), "");
    EXPECT_EQ(element(r.body, "NewTagValue"), "&lt;dc:date&gt;2020&lt;/dc:date&gt;");
  }
  // Without this the loop would pass unnoticed if no update had been sent at all.
  EXPECT_TRUE(seen_update);

  // RenameObject answers the title the server reports afterwards, which
  // here differs from the one sent.
  int browses = 0;
  // An empty reply leaves the action to the answers registered before, so UpdateObject still
  // succeeds. The first Browse reports the title "Old" and each later one "Renamed & cut", which
  // separates the lookup before the update from the one after it.
  stub_.respond([&browses](const SoapStub::Request &r) -> std::string {
    if (r.action != "Browse") return "";
    const char *title = browses++ == 0 ? "Old" : "Renamed &amp; cut";
    return browse_answer(std::string("<item id=\"7\"><dc:title>") + title + "</dc:title></item>");
  });
  // Drops the earlier UpdateObject request, so the search below finds the one sent by the rename.
  stub_.clear();
  EXPECT_EQ(run("<RenameObject><ObjectID>7</ObjectID><Title>New &amp; long</Title></RenameObject>"),
            "<RenameObject><Result code=\"0\">OK</Result><Index>0</Index><Title>Renamed &amp; cut</Title>"
            "</RenameObject>");
  std::string sent_new;
  for (const SoapStub::Request &r : stub_.requests())
    if (r.action == "UpdateObject") sent_new = xml_unescape(element(r.body, "NewTagValue"));
  // A tag value is itself an XML fragment, so the title is escaped inside it and the fragment
  // again for the envelope: "New & long" travels as New &amp;amp; long, and one unescape leaves
  // the &amp; seen here.
  EXPECT_EQ(sent_new, "<dc:title>New &amp; long</dc:title>");
  // The handler refers to the local counter, while the stub lives on until the fixture is
  // destroyed, so it is taken out before the counter goes out of scope.
  stub_.respond(nullptr);
}

// Playlist commands combine several actions, so fixed answers for the changing ones are paired
// with a handler for Browse, whose reply depends on the object asked for.
TEST_F(LcxCommands, PlaylistCommands) {
  session_->current_server = 0;
  // The new id contains an ampersand, and NewID below a less-than sign, so the PlaylistID and
  // NewID in the answers show that returned ids are escaped again for the caller.
  stub_.answer("CreateObject",
               soap_answer("CreateObject", k_cds,
                           "<ObjectID>pl&amp;1</ObjectID><Result>" +
                               xml_escape("<DIDL-Lite><container id=\"pl&amp;1\"/></DIDL-Lite>") + "</Result>"));
  stub_.answer("CreateReference", soap_answer("CreateReference", k_cds, "<NewID>e&lt;1</NewID>"));
  stub_.answer("DestroyObject", soap_answer("DestroyObject", k_cds, ""));
  stub_.answer("UpdateObject", soap_answer("UpdateObject", k_cds, ""));
  // Object ids beginning with "pl" get the playlist container; any other id gets the entry, whose
  // parentID leads back to that playlist. A command given just an entry's id can thus find the
  // playlist and its child count of 2.
  stub_.respond([](const SoapStub::Request &r) -> std::string {
    if (r.action != "Browse") return "";
    // The playlist reports two children; the entry has track number 2.
    if (r.body.find("<ObjectID>pl") != std::string::npos)
      return browse_answer("<container id=\"pl&amp;1\" childCount=\"2\"/>");
    return browse_answer(
        "<item id=\"e1\" parentID=\"pl&amp;1\"><upnp:originalTrackNumber>2</upnp:originalTrackNumber></item>");
  });
  // The positions stay within the two children reported. The move asks for 2, the track number the
  // entry already reports, and the expected answer is Position 2. The last row shows that "none"
  // overrides the current server here as well.
  struct Case {
    const char *command;
    const char *expected;
    int line;
  } cases[] = {
      {"<CreatePlaylist><Title>Mix</Title><ParentID>0</ParentID></CreatePlaylist>",
       "<CreatePlaylist><Result code=\"0\">OK</Result><Index>0</Index><PlaylistID>pl&amp;1</PlaylistID>"
       "</CreatePlaylist>",
       __LINE__},
      {"<AddToPlaylist><PlaylistID>pl&amp;1</PlaylistID><ItemID>a</ItemID><Position>1</Position></AddToPlaylist>",
       "<AddToPlaylist><Result code=\"0\">OK</Result><Index>0</Index><NewID>e&lt;1</NewID><Position>1</Position>"
       "</AddToPlaylist>",
       __LINE__},
      {"<MoveInPlaylist><ItemID>e1</ItemID><Position>2</Position></MoveInPlaylist>",
       "<MoveInPlaylist><Result code=\"0\">OK</Result><Index>0</Index><Position>2</Position></MoveInPlaylist>",
       __LINE__},
      {"<RemoveFromPlaylist><ItemID>e1</ItemID></RemoveFromPlaylist>",
       "<RemoveFromPlaylist><Result code=\"0\">OK</Result><Index>0</Index></RemoveFromPlaylist>", __LINE__},
      {"<RemoveFromPlaylist><Index>none</Index><ItemID>e1</ItemID></RemoveFromPlaylist>",
       "<RemoveFromPlaylist><Result code=\"1\">No index specified and no default set</Result></RemoveFromPlaylist>",
       __LINE__},
  };
  for (const Case &c : cases) EXPECT_EQ(run(c.command), c.expected) << "line " << c.line;
  stub_.respond(nullptr);
}

}  // namespace
