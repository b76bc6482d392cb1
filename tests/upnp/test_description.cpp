/*
 * Checks how the UPnP device and service descriptions are chosen, filled in, validated and sent.
 * The first group of tests calls the description functions directly on the shipped resource folder
 * or on scratch copies of it; the second asks a running HTTP server for the same documents and
 * reads status, body and log. Both groups work on process-wide state (the resource folder, the
 * loaded client profiles, the friendly-name function, the upload setting and the log), so the
 * fixtures put it in place before a test and set it back afterwards. Results are judged by a
 * strict well-formedness checker, which has a test of its own at the end, and by looking up
 * elements in a parsed tree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "http_handlers.h"
#include "http_response.h"
#include "http_server.h"
#include "http_test_support.h"
#include "upnp_client_db.h"
#include "upnp_description.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_netif.h"
#include "upnp_util.h"
#include "upnp_xml.h"
#include "xml_check.h"
#include "zm_test_mem.h"
#include "zm_test_util.h"

namespace {

// Holds a parsed document for one scope and releases it at the end, so nodes found through root
// may be used only while the Tree lives. A text that does not parse is expected to leave root
// null, which is why tests assert on root before they read from it.
struct Tree {
  upnp_xml_node *root = nullptr;
  explicit Tree(const std::string &text) : root(upnp_xml_parse(text.c_str())) {}
  ~Tree() { upnp_xml_release(root); }
  std::string value(const char *name) const {
    const char *v = upnp_xml_find_tag_value(root, name);
    return v ? v : "<none>";
  }
};

// The build supplies the folder as a string literal, so the tests read the descriptions that are
// shipped and not copies made for testing.
const char k_resources[] = ZM_RESOURCE_DIR;

// The name is handed over already escaped. The tests look for exactly "Living &amp; Room" in the
// output, so the filling code must insert it as it is; escaping it again would give "&amp;amp;".
void friendly_name(char *buffer, size_t size) { snprintf(buffer, size, "%s", "Living &amp; Room"); }

std::string resource(const char *name) { return zm_test::read_file(std::string(k_resources) + "/" + name); }

// The result of the load is dropped, so a profile text that does not load shows up only through
// the expectations that follow.
void load_profile_text(const std::string &text) { upnp_client_db_load_profiles(text.data(), text.size()); }

// Types: 0 no level, 1 DLNA 1.5, 2 DLNA 1.0, 3 DLNA forbidden, 4 own Windows
// template (and level 10), 5 a template the installation lacks (level 10),
// 6 a template named in another case.
const char k_template_profiles[] =
    ">>0\nNA:zero\n>>1\nXM:DLNA15\n>>2\nXM:DLNA10\n>>3\nXM:DLNANO\n>>4\nDF:devicedescription-win7.xml\nXM:DLNA10\n"
    ">>5\nDF:missing-template.xml\nXM:DLNA10\n>>6\nDF:DeviceDescription-WIN7.xml\n>>\n";
// The same without the template the installation lacks.
const char k_profiles_present[] = ">>0\nNA:zero\n>>1\nXM:DLNA15\n>>2\nDF:devicedescription-win7.xml\n>>\n";

// Fixture for the direct calls: no server runs, and the profiles come from a short text so that
// each client type has a known template and DLNA level.
class DescriptionTest : public ::testing::Test {
 protected:
  // The shipped folder is only the starting point; tests that need a damaged or incomplete
  // installation point the resource folder at a scratch folder of their own.
  void SetUp() override {
    upnp_mem_init();
    upnp_resource_set_dir(k_resources);
    load_profile_text(k_template_profiles);
    upnp_description_set_friendly_name_function(friendly_name);
  }
  // Takes back what SetUp and the test body installed, since all of it outlives the fixture
  // object. The resource folder matters most, because a test may have left it on a scratch folder
  // that is gone by now.
  void TearDown() override {
    upnp_description_set_friendly_name_function(nullptr);
    upnp_client_db_release_profiles();
    upnp_resource_set_dir(nullptr);
    // Off, as a store without settings reads it: an empty value would put
    // the switch's default (on) back for the tests after this one in the
    // same process.
    upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "0");
  }
};

TEST_F(DescriptionTest, TemplateChoice) {
  zm_test::ScratchDir dir;
  std::string log_path = dir.file("log.txt");
  ASSERT_EQ(upnp_log_init(log_path.c_str()), 1);
  upnp_log_set_mode(LOG_XML);
  struct Case {
    int line;
    unsigned int type;
    const char *name;
  };
  const Case cases[] = {
      {__LINE__, 0, UPNP_DESCRIPTION_DLNA15},   {__LINE__, 1, UPNP_DESCRIPTION_DLNA15},
      {__LINE__, 2, UPNP_DESCRIPTION_DLNA10},   {__LINE__, 3, UPNP_DESCRIPTION_DLNA15},
      {__LINE__, 4, UPNP_DESCRIPTION_WIN7},     {__LINE__, 5, UPNP_DESCRIPTION_DLNA10},
      {__LINE__, 999, UPNP_DESCRIPTION_DLNA15},
  };
  for (const Case &c : cases) {
    zm_test::OwnedText name;
    // The name handed back is that of the template really read, not the one the profile asked for:
    // type 5 reports the DLNA 1.0 file. The filling step depends on this name, as the Windows
    // template is treated differently there.
    zm_test::OwnedText text{upnp_description_read_template(c.type, &name.p)};
    EXPECT_EQ(name.str(), c.name) << "line " << c.line;
    EXPECT_EQ(text.str(), resource(c.name)) << "line " << c.line;
  }
  upnp_log_set_mode(0);
  upnp_log_exit();
  // The missing template is named in the log; the server carries on.
  EXPECT_NE(zm_test::read_file(log_path).find("can not read device description xml file: missing-template.xml"),
            std::string::npos);

  // Without the default template there is nothing to send.
  zm_test::ScratchDir empty;
  // With an empty folder even the last fallback fails. Text and name must then both stay null, so
  // that a caller never holds a name without its text.
  upnp_resource_set_dir(empty.path().c_str());
  zm_test::OwnedText name;
  zm_test::OwnedText text{upnp_description_read_template(1, &name.p)};
  EXPECT_EQ(text.p, nullptr);
  EXPECT_EQ(name.p, nullptr);
}

// The start reads every description it may send, with the templates the
// client profiles name: the first that is missing or is no description of
// its kind is named. Text after the cut marker does not count.
TEST_F(DescriptionTest, CheckAtStartNamesTheFirstBadTemplate) {
  // The complete set a case starts from. The missing-template.xml of k_template_profiles is not
  // among them, which is what the last case relies on.
  const char *const files[] = {UPNP_DESCRIPTION_DLNA10, UPNP_DESCRIPTION_DLNA15, UPNP_DESCRIPTION_WIN7,
                               UPNP_DESCRIPTION_CDS,    UPNP_DESCRIPTION_CDS_NO_UPLOAD, UPNP_DESCRIPTION_CMS,
                               UPNP_DESCRIPTION_MSREG};
  // A null file changes nothing, a file with a null text is removed, and a file with an empty text
  // is written with no content; the last two are different faults and both must be found.
  struct Case {
    int line;
    const char *file;  // replaced by text, or removed when text is null
    const char *text;
    const char *profiles;
    const char *named;  // "" when every template passes
  };
  const std::string device = resource(UPNP_DESCRIPTION_DLNA15);
  // What follows the marker is broken XML on purpose: the check can accept this file only if it
  // cuts the text at [EOF] before parsing.
  const std::string cut = device + "\n[EOF] <not xml";
  // Being well-formed is not enough. An scpd document in place of a device template, a root
  // without a device, and a device description in place of cms.xml all parse, yet each must be
  // refused because it is the wrong kind for its file.
  const Case cases[] = {
      {__LINE__, nullptr, nullptr, k_profiles_present, ""},
      {__LINE__, UPNP_DESCRIPTION_DLNA15, cut.c_str(), k_profiles_present, ""},
      {__LINE__, UPNP_DESCRIPTION_DLNA15, nullptr, k_profiles_present, UPNP_DESCRIPTION_DLNA15},
      {__LINE__, UPNP_DESCRIPTION_DLNA10, "", k_profiles_present, UPNP_DESCRIPTION_DLNA10},
      {__LINE__, UPNP_DESCRIPTION_DLNA10, "<scpd><actionList/></scpd>", k_profiles_present, UPNP_DESCRIPTION_DLNA10},
      {__LINE__, UPNP_DESCRIPTION_DLNA10, "<root><specVersion/></root>", k_profiles_present, UPNP_DESCRIPTION_DLNA10},
      {__LINE__, UPNP_DESCRIPTION_MSREG, "not a description", k_profiles_present, UPNP_DESCRIPTION_MSREG},
      {__LINE__, UPNP_DESCRIPTION_CDS_NO_UPLOAD, nullptr, k_profiles_present, UPNP_DESCRIPTION_CDS_NO_UPLOAD},
      {__LINE__, UPNP_DESCRIPTION_CMS, device.c_str(), k_profiles_present, UPNP_DESCRIPTION_CMS},
      {__LINE__, UPNP_DESCRIPTION_CMS, "", k_profiles_present, UPNP_DESCRIPTION_CMS},
      {__LINE__, UPNP_DESCRIPTION_WIN7, nullptr, k_profiles_present, UPNP_DESCRIPTION_WIN7},
      // A template no profile names is not needed.
      {__LINE__, UPNP_DESCRIPTION_WIN7, nullptr, ">>0\nXM:DLNA15\n>>\n", ""},
      {__LINE__, nullptr, nullptr, k_template_profiles, "missing-template.xml"},
  };
  for (const Case &c : cases) {
    zm_test::ScratchDir dir;
    // Only a file that is to be missing is skipped here. One that is to be replaced is first
    // written whole and then overwritten by the line after the loop.
    for (const char *file : files)
      if (!c.file || strcmp(file, c.file) != 0 || c.text) zm_test::write_file(dir.file(file), resource(file));
    if (c.file && c.text) zm_test::write_file(dir.file(c.file), c.text);
    upnp_resource_set_dir(dir.path().c_str());
    // Each case brings its own profiles in place of the table from SetUp, which names a template
    // no folder has and would make the passing cases fail.
    upnp_client_db_release_profiles();
    load_profile_text(c.profiles);
    // The buffer starts with a character in it, so the passing cases also prove that success
    // empties it and does not merely leave it alone.
    char named[64] = "x";
    int rc = upnp_description_check_templates(named, sizeof named);
    // The first character of named decides the expected result: an empty string means 0, otherwise
    // the check must return 14.
    EXPECT_EQ(rc, *c.named ? 14 : 0) << "line " << c.line;
    EXPECT_STREQ(named, c.named) << "line " << c.line;
  }
}

// An entry is a placeholder at the start of a line, and its value runs to the end of that line. An
// entry with nothing after it gives an empty text, which replaces the default, while a placeholder
// without an entry gives null, which keeps the default.
TEST_F(DescriptionTest, CustomSettingsEntries) {
  // The first line is no entry and must be passed over. Line ends are mixed, CR LF and a lone LF,
  // and the last line has none, so each way a value can end is met. The second #MODELNAME# stands
  // inside a URL and must not start an entry.
  const char custom[] =
      "Settings of this installation\r\n#MODELNAME#Living Room Server\r\n#MODELNUMBER#\r\n"
      "#MANUFACTURER#Acme Labs \r\n#SERIALNUMBER#12\t34\n#MODELURL#http://x.example/#MODELNAME#later";
  struct Case {
    int line;
    const char *placeholder;
    const char *value;
  };
  const Case cases[] = {
      {__LINE__, "#MODELNAME#", "Living Room Server"},
      {__LINE__, "#MODELNUMBER#", ""},
      {__LINE__, "#MANUFACTURER#", "Acme Labs"},       // one trailing blank dropped
      {__LINE__, "#SERIALNUMBER#", "12"},              // a tab ends the value
      {__LINE__, "#MODELURL#", "http://x.example/#MODELNAME#later"},
      {__LINE__, "#MODELDESCRIPTION#", "<null>"},
  };
  for (const Case &c : cases) {
    // The text comes back allocated, and OwnedText shows a null pointer as "<null>", which lets
    // the table tell null from "".
    zm_test::OwnedText value{upnp_description_custom_value(custom, c.placeholder)};
    EXPECT_EQ(value.str(), c.value) << "line " << c.line;
  }
  // No custom settings at all is a normal state and is answered like a missing entry.
  zm_test::OwnedText none{upnp_description_custom_value(nullptr, "#MODELNAME#")};
  EXPECT_EQ(none.p, nullptr);
}

// All placeholders are filled in one go and compared as a whole string, so a value in the wrong
// place, a lost separator or a second replacement shows at once.
TEST_F(DescriptionTest, FillReplacesEveryPlaceholderOnce) {
  const std::string placeholders =
      "#FRIENDLYNAME#|#UDN#|#MANUFACTURER#|#MANUFACTURERURL#|#MODELNAME#|#MODELURL#|#MODELDESCRIPTION#|"
      "#MODELNUMBER#|#SERIALNUMBER#|#BASE-URL#|#DTCPIP#|#HDRL#|#UPLOADCAPABILITIES#|#RUISERVICE#|#KVS_PNPX_HWID#";
  // The friendly name stands twice, so a filler that stops after the first hit fails. The cut at
  // [EOF] keeps the line feed before it, hence the "\n" that ends each expected text, and drops
  // the #MODELNAME# in the notes.
  const std::string template_text = "<a>" + placeholders + "#FRIENDLYNAME#</a>\n[EOF] notes #MODELNAME#\n";
  // The friendly name itself contains #UDN#. It must come out unchanged, which shows that inserted
  // values are not searched for placeholders again.
  upnp_description_values values{"A &amp; B #UDN#", "uuid:1234", "http://10.0.0.5:9000/", 0};
  const char upload[] =
      "<dlna:X_DLNACAP xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">av-upload,image-upload,audio-upload"
      "</dlna:X_DLNACAP>\r\n";
  struct Case {
    int line;
    const char *name;
    const char *custom;
    int32_t upload;
    std::string expected;
  };
  // A name other than the Windows template leaves #KVS_PNPX_HWID# standing, and the Windows one is
  // recognised in any letter case. In the second case the custom name "Den" changes only the model
  // name, not the description, and the empty #MODELNUMBER# beats its default while the serial
  // number keeps it. In the third, upload 2 counts as on, like 1.
  const Case cases[] = {
      {__LINE__, UPNP_DESCRIPTION_DLNA15, nullptr, 0,
       "<a>A &amp; B #UDN#|uuid:1234|Halvenstone|http://www.halvenstone.example/|ZavrelMedia Server|"
       "http://www.halvenstone.example/zavrelmedia/|ZavrelMedia Server|5.1.4|5.1.4|http://10.0.0.5:9000/||||"
       "|#KVS_PNPX_HWID#A &amp; B #UDN#</a>\n"},
      {__LINE__, "DeviceDescription-Win7.XML", "#MODELNAME#Den\n#KVS_PNPX_HWID#VEN_1&amp;DEV_2\n#MODELNUMBER#\n", 1,
       "<a>A &amp; B #UDN#|uuid:1234|Halvenstone|http://www.halvenstone.example/|Den|"
       "http://www.halvenstone.example/zavrelmedia/|ZavrelMedia Server||5.1.4|http://10.0.0.5:9000/|||" +
           std::string(upload) + "||VEN_1&amp;DEV_2A &amp; B #UDN#</a>\n"},
      {__LINE__, UPNP_DESCRIPTION_WIN7, nullptr, 2,
       "<a>A &amp; B #UDN#|uuid:1234|Halvenstone|http://www.halvenstone.example/|ZavrelMedia Server|"
       "http://www.halvenstone.example/zavrelmedia/|ZavrelMedia Server|5.1.4|5.1.4|http://10.0.0.5:9000/|||" +
           std::string(upload) + "||VEN_0033&amp;DEV_0001&amp;REV_01A &amp; B #UDN#</a>\n"},
  };
  for (const Case &c : cases) {
    // Only the upload switch differs between the cases; the other values are shared by all of
    // them.
    values.upload_enabled = c.upload;
    zm_test::OwnedText filled{upnp_description_fill(template_text.c_str(), c.name, c.custom, &values)};
    EXPECT_EQ(filled.str(), c.expected) << "line " << c.line;
  }
  // A template that could not be read arrives as null and is passed on as null, so a failed read
  // need not be caught between the two steps.
  zm_test::OwnedText none{upnp_description_fill(nullptr, UPNP_DESCRIPTION_DLNA15, nullptr, &values)};
  EXPECT_EQ(none.p, nullptr);
}

// Every shipped template fills to a well-formed description with no
// placeholder left, and with the elements control points look for.
TEST_F(DescriptionTest, ShippedTemplatesFillCompletely) {
  const char *names[] = {UPNP_DESCRIPTION_DLNA10, UPNP_DESCRIPTION_DLNA15, UPNP_DESCRIPTION_WIN7};
  // Three templates with upload off and on give six filled documents, and each must pass all the
  // checks below.
  for (int32_t upload = 0; upload <= 1; ++upload) {
    for (const char *name : names) {
      SCOPED_TRACE(std::string(name) + " upload " + std::to_string(upload));
      std::string text = resource(name);
      ASSERT_FALSE(text.empty());
      upnp_description_values values{"Living &amp; Room", "uuid:00000000-0000-0000-0000-000000000000",
                                     "http://192.168.1.2:9000/", upload};
      zm_test::OwnedText filled{upnp_description_fill(text.c_str(), name, nullptr, &values)};
      std::string xml = filled.str();
      EXPECT_EQ(zm_test::xml_wellformed(xml), "");
      // Placeholders are framed by '#', so a single one left over is caught here. The price is
      // that a shipped template may hold no other '#', such as a numeric character reference, and
      // that only the Windows template may use #KVS_PNPX_HWID#, which stays in place elsewhere.
      EXPECT_EQ(xml.find('#'), std::string::npos) << xml;
      EXPECT_EQ(xml.find("[EOF"), std::string::npos);
      Tree tree(xml);
      ASSERT_NE(tree.root, nullptr);
      EXPECT_STREQ(tree.root->name, "root");
      EXPECT_EQ(tree.value("deviceType"), "urn:schemas-upnp-org:device:MediaServer:1");
      // Looked up in the raw text because the parser decodes entities; the tree would show a plain
      // "&" and could not prove that the escaped form was sent.
      EXPECT_NE(xml.find("<friendlyName>Living &amp; Room</friendlyName>"), std::string::npos);
      EXPECT_EQ(tree.value("UDN"), "uuid:00000000-0000-0000-0000-000000000000");
      EXPECT_EQ(tree.value("URLBase"), "http://192.168.1.2:9000/");
      EXPECT_EQ(tree.value("dlna:X_DLNADOC"), strcmp(name, UPNP_DESCRIPTION_DLNA10) == 0 ? "DMS-1.00" : "DMS-1.50");
      EXPECT_EQ(upnp_xml_find_tag(tree.root, "dlna:X_DLNACAP") != nullptr, upload == 1);
      // The UPnP device schema's order of the standard elements.
      const char *order[] = {"deviceType", "friendlyName", "manufacturer", "manufacturerURL", "modelDescription",
                             "modelName", "modelNumber", "modelURL", "serialNumber", "UDN", "serviceList",
                             "presentationURL"};
      // Holds the position of the element before, so each element must start further on than the
      // last; two that are swapped in a template fail at the later name.
      size_t last = 0;
      for (const char *element : order) {
        // The closing bracket belongs to the search: "<manufacturer>" does not match
        // "<manufacturerURL>", which could otherwise give a wrong position. It also means these
        // elements may carry no attributes.
        size_t at = xml.find(std::string("<") + element + ">");
        ASSERT_NE(at, std::string::npos) << element;
        EXPECT_GT(at, last) << element;
        last = at;
      }
      // The three services at the URLs the server registers; GENA finds the
      // service by its name in the event URL.
      const char *services[][3] = {
          {"urn:schemas-upnp-org:service:ContentDirectory:1", "/ContentDirectory.xml", "ContentDirectory"},
          {"urn:schemas-upnp-org:service:ConnectionManager:1", "/ConnectionManager.xml", "ConnectionManager"},
          {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1", "/MediaReceiverRegistrar.xml",
           "MediaReceiverRegistrar"},
      };
      // Counts the services in document order and doubles as the index into the table, so a
      // template must list them in the table's order.
      int count = 0;
      for (upnp_xml_node *service = upnp_xml_find_tag(tree.root, "service"); service;
           service = upnp_xml_find_next_tag(service, "service"), ++count) {
        // Stops the test before a fourth service would read past the end of the table; too few
        // services are caught by the count after the loop.
        ASSERT_LT(count, 3);
        EXPECT_STREQ(upnp_xml_find_tag_value(service->child, "serviceType"), services[count][0]);
        EXPECT_STREQ(upnp_xml_find_tag_value(service->child, "SCPDURL"), services[count][1]);
        EXPECT_NE(upnp_xml_find_tag_value(service->child, "serviceId"), nullptr);
        std::string control = upnp_xml_find_tag_value(service->child, "controlURL");
        std::string event = upnp_xml_find_tag_value(service->child, "eventSubURL");
        // The control URL must match in full, while the event URL only has to contain the service
        // name.
        EXPECT_EQ(control, std::string("/") + services[count][2] + "/Control");
        EXPECT_NE(event.find(services[count][2]), std::string::npos);
      }
      EXPECT_EQ(count, 3);
      // The template holds the id with "&amp;" and the tree gives it back decoded, hence the plain
      // "&" here. In the other two templates the element must be absent, not just empty.
      bool windows = strcmp(name, UPNP_DESCRIPTION_WIN7) == 0;
      EXPECT_EQ(tree.value("pnpx:X_hardwareId"), windows ? "VEN_0033&DEV_0001&REV_01" : "<none>");
    }
  }
}

// The service descriptions: well-formed, and every argument refers to a
// declared state variable of a UPnP data type, inputs before outputs.
TEST_F(DescriptionTest, ShippedServiceDescriptionsAreConsistent) {
  struct Case {
    int line;
    const char *file;
    std::set<std::string> actions;
  };
  const std::set<std::string> read_actions = {"GetSearchCapabilities", "GetSortCapabilities", "GetSystemUpdateID",
                                              "Browse", "X_BrowseByLetter", "Search"};
  // The full content directory offers the six reading actions plus the six added below, twelve in
  // all; the variant for upload switched off must offer the first six only.
  std::set<std::string> write_actions = read_actions;
  for (const char *a : {"CreateObject", "DestroyObject", "UpdateObject", "ImportResource", "GetTransferProgress",
                        "CreateReference"})
    write_actions.insert(a);
  const Case cases[] = {
      {__LINE__, UPNP_DESCRIPTION_CDS, write_actions},
      {__LINE__, UPNP_DESCRIPTION_CDS_NO_UPLOAD, read_actions},
      {__LINE__, UPNP_DESCRIPTION_CMS, {"GetProtocolInfo", "GetCurrentConnectionIDs", "GetCurrentConnectionInfo"}},
      {__LINE__, UPNP_DESCRIPTION_MSREG, {"IsAuthorized", "IsValidated", "RegisterDevice"}},
  };
  const std::set<std::string> types = {"ui1", "ui2", "ui4", "i1", "i2", "i4", "int", "r4", "r8", "number",
                                       "fixed.14.4", "float", "char", "string", "date", "dateTime",
                                       "dateTime.tz", "time", "time.tz", "boolean", "bin.base64", "bin.hex",
                                       "uri", "uuid"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    std::string xml = resource(c.file);
    ASSERT_EQ(zm_test::xml_wellformed(xml), "");
    Tree tree(xml);
    ASSERT_NE(tree.root, nullptr);
    EXPECT_STREQ(tree.root->name, "scpd");
    EXPECT_STREQ(upnp_xml_find_attribute_value(tree.root, "xmlns"), "urn:schemas-upnp-org:service-1-0");
    // Filled completely before the actions are looked at, because each argument is then checked
    // against it. The insert fails on a name that is already there, which reports a variable
    // declared twice.
    std::set<std::string> variables;
    for (upnp_xml_node *v = upnp_xml_find_tag(tree.root, "stateVariable"); v;
         v = upnp_xml_find_next_tag(v, "stateVariable")) {
      std::string name = upnp_xml_find_tag_value(v->child, "name");
      EXPECT_TRUE(variables.insert(name).second) << name;
      EXPECT_EQ(types.count(upnp_xml_find_tag_value(v->child, "dataType")), 1u) << name;
      std::string events = upnp_xml_find_attribute_value(v, "sendEvents");
      EXPECT_TRUE(events == "yes" || events == "no") << name;
    }
    std::set<std::string> actions;
    for (upnp_xml_node *a = upnp_xml_find_tag(tree.root, "action"); a; a = upnp_xml_find_next_tag(a, "action")) {
      std::string name = upnp_xml_find_tag_value(a->child, "name");
      EXPECT_TRUE(actions.insert(name).second) << name;
      // Set by the first output argument and never cleared within an action: in, in, out passes,
      // while in, out, in is reported at the third argument.
      bool output_seen = false;
      std::set<std::string> arguments;
      for (upnp_xml_node *arg = upnp_xml_find_tag(a->child, "argument"); arg;
           arg = upnp_xml_find_next_tag(arg, "argument")) {
        std::string argument = upnp_xml_find_tag_value(arg->child, "name");
        EXPECT_TRUE(arguments.insert(argument).second) << name << " " << argument;
        std::string direction = upnp_xml_find_tag_value(arg->child, "direction");
        EXPECT_TRUE(direction == "in" || direction == "out") << name << " " << argument;
        if (direction == "out") output_seen = true;
        EXPECT_FALSE(direction == "in" && output_seen) << name << ": input " << argument << " after an output";
        // The variable must be declared in the same document; one that exists only in another
        // service's description does not count.
        EXPECT_EQ(variables.count(upnp_xml_find_tag_value(arg->child, "relatedStateVariable")), 1u)
            << name << " " << argument;
      }
    }
    // Comparing whole sets finds both a missing action and one too many, so a new action in a
    // shipped file needs its name added to the table above.
    EXPECT_EQ(actions, c.actions) << "line " << c.line;
  }
}

// Stands in for the seen-client list: the request's client type is what the
// profiles say of its header, and 1 when nothing matches.
int description_for_header(HTTP_request *request) {
  // The header check leaves the type alone when no profile matches, so the generic type has to be
  // there beforehand.
  int type = static_cast<int>(UPNP_CLIENT_TYPE_GENERIC);
  upnp_client_db_check_header(request->header, &type, nullptr, nullptr, nullptr, nullptr);
  // Must be set before the description is sent, since the template is chosen by the client type
  // found in the request.
  request->client_id = type;
  return upnp_xml_send_device_description(request);
}

// Fixture for the tests over HTTP. It loads the shipped client profiles, not the short table, so
// the headers sent are matched as they are in an installation.
class DescriptionServerTest : public zm_test::HttpServerFixture {
 protected:
  // The folder, profiles and name function are in place before the base class sets up the server,
  // and the handlers are registered after it, so no request can meet a half-prepared state.
  void SetUp() override {
    upnp_mem_init();
    upnp_resource_set_dir(k_resources);
    std::string shipped = resource(UPNP_CLIENT_DB_FILE);
    upnp_client_db_load_profiles(shipped.data(), shipped.size());
    upnp_description_set_friendly_name_function(friendly_name);
    HttpServerFixture::SetUp();
    upnp_http_register_handler(description_for_header, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/DeviceDescription.xml",
                               0);
    upnp_http_register_handler(upnp_xml_send_cds, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/ContentDirectory.xml", 0);
    upnp_http_register_handler(upnp_xml_send_cms, HTTP_METHOD_GET | HTTP_METHOD_HEAD, "/ConnectionManager.xml", 0);
    upnp_http_register_handler(upnp_xml_send_msreg, HTTP_METHOD_GET | HTTP_METHOD_HEAD,
                               "/MediaReceiverRegistrar.xml", 0);
  }
  // Runs in the reverse direction: the server goes first, and only then are the profiles and the
  // name function its handlers use taken away.
  void TearDown() override {
    HttpServerFixture::TearDown();
    upnp_description_set_friendly_name_function(nullptr);
    upnp_client_db_release_profiles();
    upnp_resource_set_dir(nullptr);
    // Off, as a store without settings reads it: an empty value would put
    // the switch's default (on) back for the tests after this one in the
    // same process.
    upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "0");
  }

  // Each call uses a client of its own. The headers are put in front of the closing blank line as
  // they are, so each one passed in must end with CR LF.
  zm_test::HttpResponse get(const std::string &url, const std::string &headers = "") {
    zm_test::HttpClient client(port());
    return client.request("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
  }
};

TEST_F(DescriptionServerTest, DeviceDescriptionPerClient) {
  struct Case {
    int line;
    const char *headers;
    const char *dlnadoc;
    bool windows;
  };
  // Without a User-Agent the request gets the generic type and so the DLNA 1.5 template. The other
  // rows depend on the shipped profiles and have to follow when those entries change.
  const Case cases[] = {
      {__LINE__, "", "DMS-1.50", false},
      {__LINE__, "User-Agent: Xbox/2.0.17559.0 UPnP/1.0 Xbox/2.0.17559.0\r\n", "DMS-1.00", false},
      {__LINE__, "User-Agent: Windows-Media-Player/12.0.7601.17514\r\n", "DMS-1.50", true},
      {__LINE__, "User-Agent: SEC_HHP_[TV]UE40D6500/1.0 DLNADOC/1.50\r\n", "DMS-1.50", false},
  };
  // The base URL must name the address and port the client reached, with a slash at the end; the
  // port belongs to the running server and so can not be a constant.
  const std::string base = "http://127.0.0.1:" + std::to_string(port()) + "/";
  for (const Case &c : cases) {
    zm_test::HttpResponse r = get("/DeviceDescription.xml", c.headers);
    ASSERT_EQ(r.status, 200) << "line " << c.line;
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=\"utf-8\"") << "line " << c.line;
    EXPECT_EQ(zm_test::xml_wellformed(r.body), "") << "line " << c.line;
    EXPECT_EQ(r.body.find('#'), std::string::npos) << "line " << c.line << "\n" << r.body;
    Tree tree(r.body);
    EXPECT_EQ(tree.value("dlna:X_DLNADOC"), c.dlnadoc) << "line " << c.line;
    EXPECT_EQ(upnp_xml_find_tag(tree.root, "pnpx:X_hardwareId") != nullptr, c.windows) << "line " << c.line;
    EXPECT_EQ(tree.value("UDN"), upnp_get_udn()) << "line " << c.line;
    EXPECT_EQ(tree.value("URLBase"), base) << "line " << c.line;
    EXPECT_NE(r.body.find("<friendlyName>Living &amp; Room</friendlyName>"), std::string::npos)
        << "line " << c.line;
  }
  zm_test::HttpClient client(port());
  zm_test::HttpResponse head =
      client.request("HEAD /DeviceDescription.xml HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  // A HEAD answer still announces the length of the document. The bound is only a rough sign that
  // a filled description was measured and not an empty one.
  EXPECT_GT(atoi(head.header("Content-Length").c_str()), 1000);
}

TEST_F(DescriptionServerTest, CustomSettingsAndUploadSetting) {
  // The folder gets no cms.xml and no msreg.xml; the last request of the test depends on the first
  // of these being absent.
  zm_test::ScratchDir dir;
  for (const char *name : {UPNP_DESCRIPTION_DLNA15, UPNP_DESCRIPTION_DLNA10, UPNP_DESCRIPTION_WIN7,
                           UPNP_DESCRIPTION_CDS, UPNP_DESCRIPTION_CDS_NO_UPLOAD})
    zm_test::write_file(dir.file(name), resource(name));
  zm_test::write_file(dir.file(UPNP_DESCRIPTION_CUSTOM_SETTINGS),
                      "#MODELNAME#Living Room Server\r\n#MODELNUMBER#\r\n");
  // The folder is changed while the server runs and the next request must already use it, so
  // neither templates nor custom settings may be kept from earlier requests.
  upnp_resource_set_dir(dir.path().c_str());

  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "0");
  zm_test::HttpResponse r = get("/DeviceDescription.xml");
  ASSERT_EQ(r.status, 200);
  Tree off(r.body);
  EXPECT_EQ(off.value("modelName"), "Living Room Server");
  // The empty custom entry removes the default number but keeps the element; the raw text is
  // searched next to make sure it was sent as an empty pair of tags.
  EXPECT_EQ(off.value("modelNumber"), "");
  EXPECT_NE(r.body.find("<modelNumber></modelNumber>"), std::string::npos);
  EXPECT_EQ(r.body.find("X_DLNACAP"), std::string::npos);
  r = get("/ContentDirectory.xml");
  EXPECT_EQ(r.body, resource(UPNP_DESCRIPTION_CDS_NO_UPLOAD));

  // The one setting steers two documents, which have to agree: the device description announces
  // the upload capability exactly when the content directory lists the actions for it. It takes
  // effect without a restart.
  upnp_ini_file_setPropertyByKey(UPNP_INI_UPLOADENABLED, "1");
  r = get("/DeviceDescription.xml");
  EXPECT_EQ(zm_test::xml_wellformed(r.body), "");
  EXPECT_NE(r.body.find("av-upload,image-upload,audio-upload</dlna:X_DLNACAP>"), std::string::npos);
  r = get("/ContentDirectory.xml");
  EXPECT_EQ(r.body, resource(UPNP_DESCRIPTION_CDS));

  // A service description the installation lacks fails the request, as a
  // device description does.
  r = get("/ConnectionManager.xml");
  EXPECT_EQ(r.status, 500);
}

TEST_F(DescriptionServerTest, ServiceDescriptionsAreSentUnchanged) {
  const char *files[][2] = {{"/ConnectionManager.xml", UPNP_DESCRIPTION_CMS},
                            {"/MediaReceiverRegistrar.xml", UPNP_DESCRIPTION_MSREG},
                            {"/ContentDirectory.xml", UPNP_DESCRIPTION_CDS_NO_UPLOAD}};
  // No upload setting is made here, so the content directory is expected in its form without
  // upload. The bodies are compared byte for byte, as service descriptions have no placeholders to
  // fill.
  for (const auto &f : files) {
    zm_test::HttpResponse r = get(f[0]);
    ASSERT_EQ(r.status, 200) << f[0];
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=\"utf-8\"") << f[0];
    EXPECT_EQ(r.body, resource(f[1])) << f[0];
    EXPECT_EQ(zm_test::xml_wellformed(r.body), "") << f[0];
  }
}

// A description that is missing, unreadable (a folder in its place) or no
// whole document (empty, one line feed, blanks, cut short) fails its
// request with 500, and the log names it once with the log sections left at
// none however often it is asked for: an answer with 200 would tell a
// control point the service has no actions, the device no services. The
// start-up check refuses the same file. Once the file is whole again it is
// served, and a later fault is told again.
TEST_F(DescriptionServerTest, UnusableDescriptionAnswers500AndIsLogged) {
  // The log has a folder of its own because the folder with the descriptions is made anew for each
  // case, while the log stays open over all of them.
  zm_test::ScratchDir log_dir;
  const std::string log_path = log_dir.file("log.txt");
  ASSERT_EQ(upnp_log_init(log_path.c_str()), 1);
  upnp_log_set_mode(0);
  struct Case {
    int line;
    const char *url;
    const char *file;
    const char *kind;  // "text", "folder" or "missing"
    std::string text;
    const char *logged;
  };
  const std::string cms = resource(UPNP_DESCRIPTION_CMS);
  const std::string device = resource(UPNP_DESCRIPTION_DLNA15);
  const char *const cms_line = "service description xml file: cms.xml";
  // The cut texts differ in depth: the first 100 bytes end early in the file, while cutting at the
  // last "</" loses nothing but the root's closing tag, so a check that only looks at the
  // beginning would let it pass.
  const Case cases[] = {
      {__LINE__, "/ConnectionManager.xml", UPNP_DESCRIPTION_CMS, "text", "", cms_line},
      {__LINE__, "/ConnectionManager.xml", UPNP_DESCRIPTION_CMS, "text", "\n", cms_line},
      {__LINE__, "/ConnectionManager.xml", UPNP_DESCRIPTION_CMS, "text", "  \t\r\n  \n", cms_line},
      {__LINE__, "/ConnectionManager.xml", UPNP_DESCRIPTION_CMS, "text", cms.substr(0, 100), cms_line},
      {__LINE__, "/ConnectionManager.xml", UPNP_DESCRIPTION_CMS, "text", cms.substr(0, cms.rfind("</")), cms_line},
      {__LINE__, "/ConnectionManager.xml", UPNP_DESCRIPTION_CMS, "folder", "", cms_line},
      {__LINE__, "/MediaReceiverRegistrar.xml", UPNP_DESCRIPTION_MSREG, "text", "",
       "service description xml file: msreg.xml"},
      {__LINE__, "/ContentDirectory.xml", UPNP_DESCRIPTION_CDS_NO_UPLOAD, "missing", "",
       "service description xml file: cds-noupdate.xml"},
      {__LINE__, "/DeviceDescription.xml", UPNP_DESCRIPTION_DLNA15, "text", "",
       "device description xml file: devicedescription-dlna-1-5.xml"},
      {__LINE__, "/DeviceDescription.xml", UPNP_DESCRIPTION_DLNA15, "text", device.substr(0, device.size() / 2),
       "device description xml file: devicedescription-dlna-1-5.xml"},
  };
  // The Windows template is not put in the folder. The start-up check is still expected to name
  // the case's own file, so it has to reach these descriptions before the templates named by the
  // profiles.
  const char *const files[] = {UPNP_DESCRIPTION_DLNA10, UPNP_DESCRIPTION_DLNA15, UPNP_DESCRIPTION_CDS,
                               UPNP_DESCRIPTION_CDS_NO_UPLOAD, UPNP_DESCRIPTION_CMS, UPNP_DESCRIPTION_MSREG};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    zm_test::ScratchDir dir;
    for (const char *file : files)
      if (strcmp(file, c.file) != 0) zm_test::write_file(dir.file(file), resource(file));
    if (strcmp(c.kind, "text") == 0) zm_test::write_file(dir.file(c.file), c.text);
    if (strcmp(c.kind, "folder") == 0) {
      ASSERT_EQ(mkdir(dir.file(c.file).c_str(), 0755), 0);
    }
    upnp_resource_set_dir(dir.path().c_str());
    // Earlier cases have already written to the same log, so only the text beyond this size
    // belongs to the current one.
    const size_t before = zm_test::read_file(log_path).size();
    // Three requests for one fault: each must fail, but together they may add a single line to the
    // log.
    for (int round = 0; round < 3; ++round) {
      zm_test::HttpResponse r = get(c.url);
      EXPECT_EQ(r.status, 500) << "request " << round;
      EXPECT_EQ(r.body.find("<scpd"), std::string::npos);
    }
    const std::string added = zm_test::read_file(log_path).substr(before);
    const size_t first = added.find(std::string("can not read ") + c.logged);
    EXPECT_NE(first, std::string::npos) << added;
    // Searches on from just behind the first hit for the general wording, so a second line is
    // found even if it names another file.
    EXPECT_EQ(added.find("can not read", first + 1), std::string::npos) << "more than one line: " << added;
    // Called after the new log text was taken, so anything the check itself logs can not spoil the
    // count of lines.
    char named[64] = "";
    EXPECT_NE(upnp_description_check_templates(named, sizeof named), 0) << "the start-up check takes it";
    EXPECT_STREQ(named, c.file);
    // Whole again: served, which readies the next fault to be told.
    if (strcmp(c.kind, "folder") == 0) rmdir(dir.file(c.file).c_str());
    // The folder has to be gone before this, as a file can not be written in its place. The
    // successful request that follows matters for the next case: the first six all damage cms.xml,
    // and from the second on a line is expected only because the file was served in between.
    zm_test::write_file(dir.file(c.file), resource(c.file));
    EXPECT_EQ(get(c.url).status, 200);
  }
  upnp_log_exit();
}

// A renderer's description fetched over HTTP identifies it by the DD: and
// D2: patterns of the shipped profiles.
int renderer_description(HTTP_request *request) {
  static const char text[] =
      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>[TV] Hall</friendlyName>"
      "<manufacturer>Samsung Electronics</manufacturer><iconList><icon><mimetype>image/jpeg</mimetype>"
      "<url>/icon.jpg</url></icon></iconList></device></root>";
  request->content_type = HTTP_CONTENT_TYPE_XML;
  // The array's size includes the terminating null, which is not part of the document, so one is
  // taken off.
  request->length = static_cast<int64_t>(sizeof text - 1);
  return HTTP_send(request, text);
}

TEST_F(DescriptionServerTest, RendererIdentifiedByItsFetchedDescription) {
  upnp_http_register_handler(renderer_description, HTTP_METHOD_GET, "/renderer.xml", 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/renderer.xml";
  // Both start at a value no profile gives, so the expected 13 and 0 can only come from the call.
  int type = -1;
  int fix = -1;
  zm_test::OwnedText name, second, first, icon, mime;
  // The description is fetched over HTTP from the test's own server. The second output receives
  // the H2 pattern and the third the HH pattern, which explains the order of the variables passed
  // here.
  ASSERT_EQ(upnp_client_db_check_device_description(url.c_str(), &name.p, &second.p, &first.p, &icon.p, &mime.p,
                                                    &type, &fix),
            1);
  // The number is the entry's type in the shipped profiles and has to be changed here when entries
  // there are renumbered.
  EXPECT_EQ(type, 13);
  EXPECT_EQ(fix, 0);
  EXPECT_EQ(name.str(), "[TV] Hall");
  EXPECT_EQ(first.str(), "SEC_HHP_[TV]");
  EXPECT_EQ(second.str(), "");
  // The icon address is handed back as the description has it, not joined with the host it was
  // fetched from.
  EXPECT_EQ(icon.str(), "/icon.jpg");
  EXPECT_EQ(mime.str(), "image/jpeg");

  // A page that matches no profile leaves the type as preset; a server
  // that does not answer gives 0.
  type = -1;
  const std::string missing = "http://127.0.0.1:" + std::to_string(port()) + "/none.xml";
  // The server answers, though no handler is registered for this URL, so the result is 1 and only
  // the unchanged type tells that nothing matched. Outputs that are not wanted may be null.
  EXPECT_EQ(upnp_client_db_check_device_description(missing.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    &type, nullptr),
            1);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(upnp_client_db_check_device_description("http://127.0.0.1:1/d.xml", nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, &type, nullptr),
            0);
}

}  // namespace

namespace {

// The checker the description tests rely on refuses what a strict control
// point would refuse.
TEST(XmlCheck, RefusesBrokenDocuments) {
  struct Case {
    int line;
    const char *text;
    bool good;
  };
  // The good document carries decimal and hexadecimal references and a line feed after the root,
  // so the checker must allow white space there but refuse other text. Each bad one breaks a
  // single rule, such as crossed tags, an unfinished reference, an unquoted or repeated attribute,
  // or a second root.
  const Case cases[] = {
      {__LINE__, "<?xml version=\"1.0\"?>\n<a x=\"1\"><b/>t &amp; &#38;&#x26;</a>\n", true},
      {__LINE__, "<a><b></a></b>", false},
      {__LINE__, "<a>&am</a>", false},
      {__LINE__, "<a>x & y</a>", false},
      {__LINE__, "<a x=1/>", false},
      {__LINE__, "<a/><b/>", false},
      {__LINE__, "<a>", false},
      {__LINE__, "<a>text</a> trailing", false},
      {__LINE__, "<a x=\"1\" x=\"2\"/>", false},
  };
  // The checker returns an empty string for a good document and a non-empty one otherwise, so
  // emptiness is compared with the expected verdict.
  for (const Case &c : cases)
    EXPECT_EQ(zm_test::xml_wellformed(c.text).empty(), c.good) << "line " << c.line;
}

}  // namespace
