// The published renderer's device description, icons and service
// descriptions: what they hold, how settings and stored texts fill them,
// and how the handlers answer.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cp_test_support.h"
#include "http_response.h"
#include "upnp_cp_identity.h"
#include "upnp_cp_ini_file.h"
#include "upnp_mem.h"
#include "upnp_renderer_description.h"
#include "upnp_socket.h"
#include "upnp_xml.h"
#include "zm_test_pair_request.h"
#include "zm_test_util.h"
#include "zr_ldmr.h"

namespace {

// A parsed document released at the end of the scope.
struct Tree {
  // The root is null when the text does not parse, so a test checks it before use.
  explicit Tree(const std::string &text) { root = upnp_xml_parse(text.c_str()); }
  ~Tree() { upnp_xml_release(root); }
  // Two copies would release the same tree twice.
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;
  upnp_xml_node *root = nullptr;
};

using cp_test::element;

// Whether xmllint finds text well formed (and valid against schema when
// given); the reason is in *why otherwise.
bool xmllint_accepts(const std::string &text, const std::string &name, const char *schema, std::string *why) {
  // The document is written to the scratch folder and stays there, so a refused one can be looked
  // at under the path given in the reason.
  const std::string path = std::string(ZM_CP_TEST_SCRATCH) + "/" + name;
  zm_test::write_file(path, text);
  std::vector<std::string> argv = {"xmllint", "--noout"};
  if (schema) {
    argv.push_back("--schema");
    argv.push_back(std::string(ZM_CP_TEST_DATA_DIR) + "/" + schema);
  }
  argv.push_back(path);
  if (zm_test::run_command(argv, 60)) return true;
  *why = "xmllint refuses " + path;
  return false;
}

// xmllint need not be installed. The tests ask here first and leave out those checks instead of
// failing.
bool have_xmllint() { return zm_test::run_command({"xmllint", "--version"}, 60); }

class RendererDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    // Icons and stored texts are kept for the whole program. Emptying them before and after each
    // test lets a description start from the defaults, whatever order the tests run in.
    releaseIconsData();
    for (auto setter : {setUDN, setManufacturer, setManufacturerURL, setModelName, setModelNumber, setModelURL,
                        setModelDescription, setSerialNumber, setUPC})
      setter(nullptr);
  }
  void TearDown() override { SetUp(); }

  // Sets only the host name, base URL and UDN. The other fields stay empty, so a test sees the
  // defaults unless it fills them.
  static upnp_renderer_description_input input() {
    upnp_renderer_description_input in{};
    in.host_name = "box1";
    in.base_url = "http://192.168.1.5:9085/";
    in.udn = "uuid:56017672-656c-4d65-6469-0011223344aa";
    return in;
  }
};

TEST_F(RendererDescriptionTest, FriendlyNameFromTheSetting) {
  struct Case {
    int line;
    const char *setting;
    std::string expected;
  };
  const std::string long_tail(1100, 'x');
  const Case cases[] = {
      {__LINE__, "Living room (%HOSTNAME%)", "Living room (box1)"},
      {__LINE__, "Tom & Jerry", "Tom &amp; Jerry"},
      {__LINE__, "<%HOSTNAME%> and %HOSTNAME%", "&lt;box1&gt; and %HOSTNAME%"},
      {__LINE__, nullptr, "[box1] Orlenta DMR"},
      {__LINE__, "", "[box1] Orlenta DMR"},
  };
  // Only the first %HOSTNAME% is replaced; a second one stays as text. Markup characters are
  // escaped, so the name can go straight into the XML. A null and an empty setting both give the
  // built-in name with the host in brackets.
  for (const Case &c : cases) {
    EXPECT_EQ(upnp_renderer_friendly_name(c.setting, "box1"), c.expected) << "line " << c.line;
  }
  // A long name is cut at its room, and never inside an escaped character.
  std::string setting(1020, 'a');
  // After 1020 letters the & would need the five characters of &amp;. They no longer fit, so the
  // character is dropped whole, and the b behind it is not taken either.
  setting += "&b" + long_tail;
  std::string name = upnp_renderer_friendly_name(setting.c_str(), "box1");
  EXPECT_EQ(name, std::string(1020, 'a'));
  // The host name goes into the cut text, and the result is cut again.
  name = upnp_renderer_friendly_name(("%HOSTNAME%" + long_tail).c_str(), "a-rather-long-host-name");
  // The setting is first cut to the maximum. Replacing the 10 characters of %HOSTNAME% by the 23
  // of this host name makes it 13 too long, so it is cut again to exactly the maximum.
  EXPECT_EQ(name.size(), UPNP_RENDERER_FRIENDLY_NAME_MAX);
  EXPECT_EQ(name.substr(0, 24), "a-rather-long-host-namex");
  name = upnp_renderer_friendly_name(("%HOSTNAME%" + long_tail).c_str(), "box1");
  // With the 4 characters of box1 the text shrinks by 6 after the first cut, and the letters
  // already cut off are not brought back.
  EXPECT_EQ(name.size(), UPNP_RENDERER_FRIENDLY_NAME_MAX - 6);
}

TEST_F(RendererDescriptionTest, PresentationUrlFromTheSetting) {
  struct Case {
    int line;
    const char *setting;
    const char *base_url;
    std::string expected;
  };
  const Case cases[] = {
      {__LINE__, nullptr, "http://192.168.1.5:9085/", ""},
      {__LINE__, "http://example.org/setup", "http://192.168.1.5:9085/", "http://example.org/setup"},
      {__LINE__, "8080", "http://192.168.1.5:9085/", "http://192.168.1.5:8080/"},
      {__LINE__, "8080", "http://192.168.1.5/", "http://192.168.1.5:8080/"},
      {__LINE__, "8080", "http://hostonly", "8080"},
      {__LINE__, "settings", "http://192.168.1.5:9085/", ""},
      {__LINE__, "80x", "http://192.168.1.5:9085/", ""},
      {__LINE__, "", "http://192.168.1.5:9085/", ""},
  };
  // A full URL is used as it stands. A setting of digits alone is a port that replaces the one in
  // the base URL, or is added when there is none. If the base has no slash after the host, the
  // digits come back unchanged. Other text, such as "80x", gives an empty result.
  for (const Case &c : cases) {
    EXPECT_EQ(upnp_renderer_presentation_url(c.setting, c.base_url), c.expected) << "line " << c.line;
  }
}

TEST_F(RendererDescriptionTest, DeviceDescriptionDefaultsAndServices) {
  // Only these three fields are added to the basic input, so manufacturer and model come from the
  // defaults. The version appears twice in the result, as modelNumber and as serialNumber.
  upnp_renderer_description_input in = input();
  in.friendly_name = "Living room (%HOSTNAME%)";
  in.version = "2.1";
  in.presentation_url = "8080";
  const std::string xml = upnp_renderer_build_device_description(in);
  // The tree check below runs in any case; xmllint adds a second opinion from another parser when
  // it is there.
  if (have_xmllint()) {
    std::string why;
    EXPECT_TRUE(xmllint_accepts(xml, "renderer_device.xml", nullptr, &why)) << why;
  }
  Tree tree(xml);
  ASSERT_NE(tree.root, nullptr);
  EXPECT_STREQ(tree.root->name, "root");
  EXPECT_STREQ(upnp_xml_find_attribute_value(tree.root, "xmlns"), "urn:schemas-upnp-org:device-1-0");
  struct Field {
    const char *name;
    std::string value;
  };
  const Field fields[] = {
      {"deviceType", "urn:schemas-upnp-org:device:MediaRenderer:1"},
      {"dlna:X_DLNADOC", "DMR-1.50"},
      {"UDN", "uuid:56017672-656c-4d65-6469-0011223344aa"},
      {"friendlyName", "Living room (box1)"},
      {"manufacturer", "Halvenstone"},
      {"manufacturerURL", "http://www.halvenstone.com/"},
      {"modelName", "ZavrelRenderer"},
      {"modelNumber", "2.1"},
      {"modelURL", "http://www.halvenstone.com/"},
      {"modelDescription", "Halvenstone Media Renderer"},
      {"serialNumber", "2.1"},
      {"UPC", ""},
      {"presentationURL", "http://192.168.1.5:8080/"},
  };
  for (const Field &f : fields) EXPECT_EQ(element(xml, f.name), f.value) << f.name;
  // Without icons the whole list is left out rather than written empty.
  EXPECT_EQ(xml.find("<iconList>"), std::string::npos);

  struct Service {
    const char *type;
    const char *id;
    const char *scpd;
    const char *event;
    const char *control;
  };
  const Service services[] = {
      {"urn:schemas-upnp-org:service:ConnectionManager:1",
       "urn:upnp-org:serviceId:ConnectionManager", "/ConnectionManager.xml",
       "/ConnectionManager/Event", "/ConnectionManager/Control"},
      {"urn:schemas-upnp-org:service:AVTransport:1", "urn:upnp-org:serviceId:AVTransport", "/AVTransport.xml",
       "/AVTransport/Event", "/AVTransport/Control"},
      {"urn:schemas-upnp-org:service:RenderingControl:1",
       "urn:upnp-org:serviceId:RenderingControl", "/RenderingControl.xml",
       "/RenderingControl/Event", "/RenderingControl/Control"},
  };
  // The services are walked in document order, so the table also fixes their order. Each lookup
  // begins at the children of the current service, since a search from the root would find the
  // first service every time.
  upnp_xml_node *service = upnp_xml_find_tag(tree.root, "service");
  for (const Service &s : services) {
    ASSERT_NE(service, nullptr) << s.type;
    EXPECT_STREQ(upnp_xml_find_tag_value(service->child, "serviceType"), s.type);
    EXPECT_STREQ(upnp_xml_find_tag_value(service->child, "serviceId"), s.id);
    EXPECT_STREQ(upnp_xml_find_tag_value(service->child, "SCPDURL"), s.scpd);
    EXPECT_STREQ(upnp_xml_find_tag_value(service->child, "eventSubURL"), s.event);
    EXPECT_STREQ(upnp_xml_find_tag_value(service->child, "controlURL"), s.control);
    service = upnp_xml_find_next_tag(service, "service");
  }
  // After the three expected services no other may follow.
  EXPECT_EQ(service, nullptr);
}

TEST_F(RendererDescriptionTest, StoredTextsReplaceTheDefaults) {
  setUDN("uuid:stored");
  setManufacturer("Maker");
  setModelName("Model");
  setSerialNumber("SN-1");
  setUPC("012345678905");
  // The stored UDN wins over the one in the input, which is set here as well.
  const std::string xml = upnp_renderer_build_device_description(input());
  EXPECT_EQ(element(xml, "UDN"), "uuid:stored");
  EXPECT_EQ(element(xml, "manufacturer"), "Maker");
  EXPECT_EQ(element(xml, "modelName"), "Model");
  EXPECT_EQ(element(xml, "serialNumber"), "SN-1");
  EXPECT_EQ(element(xml, "UPC"), "012345678905");
  // Neither a stored model number nor a version is given, so the element is empty.
  EXPECT_EQ(element(xml, "modelNumber"), "");
  // The getter hands out a copy that the caller frees.
  char *copy = getManufacturer();
  EXPECT_STREQ(copy, "Maker");
  if (copy) upnp_free_impl(copy);
  setManufacturer(nullptr);
  EXPECT_EQ(getManufacturer(), nullptr);
  // A "%s" in a stored text is written as it stands.
  setModelDescription("100%s sure");
  // Would fail if the stored text were used as a format string, where %s asks for an argument.
  EXPECT_EQ(element(upnp_renderer_build_device_description(input()), "modelDescription"), "100%s sure");
}

// Each stored text is read back as a copy of its own, which a later change
// leaves alone, and as the description's element; cleared, it reads null.
TEST_F(RendererDescriptionTest, StoredTextsAreReadBackAsCopies) {
  // Pairs each element name with its setter and getter, so a pair crossed with another field fails
  // in its own row. The manufacturer is covered by the test above.
  const struct {
    const char *element;
    void (*set)(const char *);
    char *(*get)();
  } fields[] = {
      {"UDN", setUDN, getUDN},
      {"manufacturerURL", setManufacturerURL, getManufacturerURL},
      {"modelName", setModelName, getModelName},
      {"modelNumber", setModelNumber, getModelNumber},
      {"modelURL", setModelURL, getModelURL},
      {"modelDescription", setModelDescription, getModelDescription},
      {"serialNumber", setSerialNumber, getSerialNumber},
      {"UPC", setUPC, getUPC},
  };
  for (const auto &f : fields) {
    SCOPED_TRACE(f.element);
    // The value names its own field, so texts stored in the wrong place are noticed. It also holds
    // an &, which must come back unescaped from the getter.
    const std::string value = std::string("stored ") + f.element + " & more";
    f.set(value.c_str());
    char *copy = f.get();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), value);
    f.set("changed");
    // The first copy is compared again after the change: a getter that handed out the stored
    // buffer itself would fail here.
    EXPECT_EQ(std::string(copy), value);
    upnp_free_impl(copy);
    copy = f.get();
    EXPECT_STREQ(copy, "changed");
    upnp_free_impl(copy);
    EXPECT_EQ(element(upnp_renderer_build_device_description(input()), f.element), "changed");
    f.set(nullptr);
    EXPECT_EQ(f.get(), nullptr);
  }
}

TEST_F(RendererDescriptionTest, IconsAreListedAndServed) {
  // The data has a zero byte in the middle, so storing or sending it as a C string would cut it
  // short.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  // Icon 0 is known by URL only and icon 2 by its data only. Index 1 stays free, so the list has a
  // gap to step over.
  setIconData(0, 48, 48, 24, "image/png", "http://cdn.example/icon.png", nullptr, 0);
  setIconData(2, 120, 120, 24, "image/png", nullptr, png, sizeof png);
  // Serves as the reference for the refused icons: the whole description must stay the same, not
  // just the number of icons.
  const std::string listed = upnp_renderer_build_device_description(input());
  // Refused icons change nothing.
  struct Refused {
    int line;
    uint32_t index, width, height;
    const char *mime, *url;
    const void *data;
    uint32_t length;
  };
  const Refused refused[] = {
      {__LINE__, 10, 48, 48, "image/png", nullptr, png, sizeof png},
      {__LINE__, 3, 7, 48, "image/png", nullptr, png, sizeof png},
      {__LINE__, 3, 48, 4, "image/png", nullptr, png, sizeof png},
      {__LINE__, 3, 48, 48, "", nullptr, png, sizeof png},
      {__LINE__, 3, 48, 48, nullptr, nullptr, png, sizeof png},
      {__LINE__, 3, 48, 48, "image/png", "", nullptr, 0},
      {__LINE__, 3, 48, 48, "image/png", nullptr, png, 0},
  };
  // The rows fail in turn on the index, the width, the height, an empty and a null type, a source
  // that is neither URL nor data, and data of length 0. All but the first use the free index 3, so
  // an icon accepted by mistake would add an entry.
  for (const Refused &r : refused) {
    setIconData(r.index, r.width, r.height, 24, r.mime, r.url, r.data, r.length);
    EXPECT_EQ(upnp_renderer_build_device_description(input()), listed) << "line " << r.line;
  }
  // An icon with a URL is listed under that URL. One with data gets a path on this renderer that
  // ends in its index, here 2, and the fetches below use this path.
  EXPECT_EQ(element(listed, "iconList"),
            "\r\n<icon>\r\n <mimetype>image/png</mimetype>\r\n <height>48</height>\r\n <width>48</width>\r\n"
            " <depth>24</depth>\r\n <url>http://cdn.example/icon.png</url>\r\n</icon>\r\n"
            "<icon>\r\n <mimetype>image/png</mimetype>\r\n <height>120</height>\r\n <width>120</width>\r\n"
            " <depth>24</depth>\r\n <url>/KVRDeviceDescription/Icon/2</url>\r\n</icon>\r\n");

  struct Fetch {
    int line;
    const char *url;
    int status;
    std::string body;
  };
  const Fetch fetches[] = {
      {__LINE__, "/KVRDeviceDescription/Icon/2", 200, std::string(reinterpret_cast<const char *>(png), sizeof png)},
      {__LINE__, "/KVRDeviceDescription/Icon/7", 404, ""},
      {__LINE__, "/KVRDeviceDescription/Icon/0", 404, ""},
      {__LINE__, "/KVRDeviceDescription/Icon/12", 404, ""},
      {__LINE__, "/KVRDeviceDescription/Icon/x", 404, ""},
      {__LINE__, "/KVRDeviceDescription/Icon", 404, ""},
  };
  // Index 0 answers 404 although it is listed, because there is only a URL and no data to send. An
  // empty index, one out of range, one that is no number and a missing one give 404 as well.
  for (const Fetch &f : fetches) {
    zm_test::PairRequest pair;
    pair.get()->method = HTTP_METHOD_GET;
    snprintf(pair.get()->URL, sizeof pair.get()->URL, "%s", f.url);
    // No range is asked for, so the complete data with status 200 is expected.
    pair.get()->range_start = HTTP_RANGE_NONE;
    pair.get()->range_end = HTTP_RANGE_NONE;
    upnp_xml_send_renderer_device_icons(pair.get());
    // The answer is taken after the handler has returned and is then checked for its status, body
    // and type.
    zm_test::RawAnswer answer = pair.take();
    EXPECT_EQ(answer.status, f.status) << "line " << f.line;
    if (f.status == 200) {
      EXPECT_EQ(answer.body, f.body) << "line " << f.line;
      EXPECT_EQ(answer.header("Content-Type"), "image/png") << "line " << f.line;
    }
  }

  releaseIconsData();
  EXPECT_EQ(upnp_renderer_build_device_description(input()).find("<iconList>"), std::string::npos);
}

// The seek modes the AVTransport description lists are those the renderer
// takes; TRACK_NR never (the renderer holds one track).
TEST_F(RendererDescriptionTest, SeekModesAreTheRenderersOwn) {
  struct Case {
    int line;
    uint32_t caps;
    std::vector<std::string> modes;
  };
  const Case cases[] = {
      {__LINE__, ZR_LDMR_SEEK_TIME | ZR_LDMR_SEEK_BYTES, {"REL_COUNT", "REL_TIME"}},
      {__LINE__, ZR_LDMR_SEEK_TIME, {"REL_TIME"}},
      {__LINE__, ZR_LDMR_SEEK_BYTES, {"REL_COUNT"}},
      {__LINE__, 0, {}},
  };
  // The two capability bits are independent, and the order of the modes counts too: with both set,
  // REL_COUNT comes before REL_TIME.
  for (const Case &c : cases) {
    Tree tree(upnp_renderer_build_avt_description(c.caps));
    ASSERT_NE(tree.root, nullptr) << "line " << c.line;
    std::vector<std::string> modes;
    for (upnp_xml_node *v = upnp_xml_find_tag(tree.root, "stateVariable"); v;
         v = upnp_xml_find_next_tag(v, "stateVariable")) {
      // The description has other state variables, some possibly with allowed values of their own,
      // so only the one for the seek mode is read.
      if (std::string(upnp_xml_find_tag_value(v->child, "name")) != "A_ARG_TYPE_SeekMode") continue;
      for (upnp_xml_node *a = upnp_xml_find_tag(v->child, "allowedValue"); a;
           a = upnp_xml_find_next_tag(a, "allowedValue"))
        modes.push_back(a->value ? a->value : "");
    }
    // Without any capability the list is empty, and the rest of the document must still parse.
    EXPECT_EQ(modes, c.modes) << "line " << c.line;
  }
}

// Both service descriptions: valid against the service schema, every
// argument names a declared state variable, the actions are the service's.
TEST_F(RendererDescriptionTest, ServiceDescriptionsAreValid) {
  const std::vector<std::string> k_avt_actions = {
      "SetAVTransportURI", "SetNextAVTransportURI", "GetMediaInfo", "GetTransportInfo", "GetPositionInfo",
      "GetDeviceCapabilities", "GetTransportSettings", "Stop", "Play", "Pause", "Seek", "Next", "Previous",
      "SetPlayMode"};
  struct Case {
    int line;
    const char *file;
    std::string xml;
    std::vector<std::string> actions;
  };
  // The AVTransport description is checked as the fixed text and as built for time only and for no
  // seek mode. The actions are the same in all three, so Seek stays listed even when no mode is
  // offered.
  const Case cases[] = {
      {__LINE__, "avtransport.xml", g_strAVTRANS_XML, k_avt_actions},
      {__LINE__, "avtransport-time.xml", upnp_renderer_build_avt_description(ZR_LDMR_SEEK_TIME), k_avt_actions},
      {__LINE__, "avtransport-none.xml", upnp_renderer_build_avt_description(0), k_avt_actions},
      {__LINE__, "renderingcontrol.xml", upnp_renderer_build_control_description(100, -60, 6),
       {"ListPresets", "SelectPreset", "GetMute", "SetMute", "GetVolume", "SetVolume", "GetVolumeDB",
        "SetVolumeDB", "GetVolumeDBRange", "GetLoudness", "SetLoudness", "GetBrightness", "SetBrightness",
        "GetContrast", "SetContrast"}},
  };
  // Asked once for all rows, and used again at the end to decide about the skip.
  const bool xmllint = have_xmllint();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    if (xmllint) {
      std::string why;
      EXPECT_TRUE(xmllint_accepts(c.xml, c.file, "service_description.xsd", &why)) << why;
    }
    Tree tree(c.xml);
    ASSERT_NE(tree.root, nullptr);
    // The variables are gathered before the actions are walked, because each argument is looked up
    // among them.
    std::set<std::string> variables;
    int evented = 0;
    for (upnp_xml_node *v = upnp_xml_find_tag(tree.root, "stateVariable"); v;
         v = upnp_xml_find_next_tag(v, "stateVariable")) {
      std::string name = upnp_xml_find_tag_value(v->child, "name");
      variables.insert(name);
      if (std::string(upnp_xml_find_attribute_value(v, "sendEvents")) == "yes") {
        ++evented;
        EXPECT_EQ(name, "LastChange");
      }
    }
    // Exactly one variable sends events, and the check in the loop says that it is LastChange.
    EXPECT_EQ(evented, 1);
    std::vector<std::string> actions;
    for (upnp_xml_node *a = upnp_xml_find_tag(tree.root, "action"); a; a = upnp_xml_find_next_tag(a, "action")) {
      actions.push_back(upnp_xml_find_tag_value(a->child, "name"));
      upnp_xml_node *first = upnp_xml_find_tag(a->child, "argument");
      // Each action needs at least one argument, and its first must be InstanceID.
      ASSERT_NE(first, nullptr) << actions.back();
      EXPECT_STREQ(upnp_xml_find_tag_value(first->child, "name"), "InstanceID");
      for (upnp_xml_node *arg = first; arg; arg = upnp_xml_find_next_tag(arg, "argument")) {
        // A related variable that is misspelled or not declared gives a count of 0.
        EXPECT_EQ(variables.count(upnp_xml_find_tag_value(arg->child, "relatedStateVariable")), 1u)
            << actions.back();
      }
    }
    // The vectors are compared as a whole, so a missing, an extra and a moved action all fail.
    EXPECT_EQ(actions, c.actions);
  }
  // Stands last because the macro leaves the test: the checks that need no xmllint have run by
  // then, and the result still shows that the schema part did not.
  if (!xmllint) GTEST_SKIP() << "xmllint (libxml2-utils) is missing: the schema check did not run";
}

TEST_F(RendererDescriptionTest, ControlDescriptionCarriesTheRanges) {
  const std::string xml = upnp_renderer_build_control_description(100, -60, 6);
  // The first argument of the builder becomes the maximum of Volume, which starts at 0. The other
  // two become the limits of VolumeDB, here -60 and 6. Only Volume has a step.
  EXPECT_NE(xml.find("<name>Volume</name><dataType>ui2</dataType><allowedValueRange><minimum>0</minimum>"
                     "<maximum>100</maximum><step>1</step></allowedValueRange>"),
            std::string::npos);
  EXPECT_NE(xml.find("<name>VolumeDB</name><dataType>i2</dataType><allowedValueRange><minimum>-60</minimum>"
                     "<maximum>6</maximum></allowedValueRange>"),
            std::string::npos);
  // The document is one line, which the searches for whole passages above rely on.
  EXPECT_EQ(xml.find('\n'), std::string::npos);
}

// The handlers answer with the XML type and the whole document; the device
// description reads the friendly name from the settings.
TEST_F(RendererDescriptionTest, HandlersAnswerWithTheDocuments) {
  // The settings must be there before the name can be stored, and they are released at the end of
  // the test.
  upnp_ini_file_init();
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_FRIENDLYNAME, "Living room (%HOSTNAME%)");
  char host[256] = "";
  // The handler takes the host name from the machine, so the expected name has to be built from
  // the same source.
  ASSERT_EQ(upnp_gethostname(host, sizeof host), 0);
  struct Case {
    int line;
    int (*handler)(HTTP_request *);
    std::string expected;
  };
  // An empty expected text marks the device description. Its host name and UDN are not fixed in
  // this test, so two of its elements are checked instead of the whole body.
  const Case cases[] = {
      // Without a renderer the renderer takes no seek mode.
      {__LINE__, upnp_xml_send_avt, upnp_renderer_build_avt_description(0)},
      {__LINE__, upnp_xml_send_renderer_control, upnp_renderer_build_control_description(100, 0, 0)},
      {__LINE__, upnp_xml_send_renderer_device_description, ""},
  };
  for (const Case &c : cases) {
    zm_test::PairRequest pair;
    pair.get()->method = HTTP_METHOD_GET;
    pair.get()->range_start = HTTP_RANGE_NONE;
    pair.get()->range_end = HTTP_RANGE_NONE;
    snprintf(pair.get()->base_URL, sizeof pair.get()->base_URL, "http://127.0.0.1:9085/");
    EXPECT_EQ(c.handler(pair.get()), 0) << "line " << c.line;
    zm_test::RawAnswer answer = pair.take();
    EXPECT_EQ(answer.status, 200) << "line " << c.line;
    EXPECT_EQ(answer.header("Content-Type"), "text/xml; charset=\"utf-8\"") << "line " << c.line;
    // The length sent must be that of the body received, so a document cut on the way would show.
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size())) << "line " << c.line;
    if (!c.expected.empty()) {
      EXPECT_EQ(answer.body, c.expected) << "line " << c.line;
    } else {
      EXPECT_EQ(element(answer.body, "friendlyName"), std::string("Living room (") + host + ")");
      EXPECT_EQ(element(answer.body, "UDN"), upnp_get_renderer_udn());
    }
  }
  // Without a request both handlers answer 1 and send nothing.
  EXPECT_EQ(upnp_xml_send_renderer_device_description(nullptr), 1);
  EXPECT_EQ(upnp_xml_send_renderer_device_icons(nullptr), 1);

  // Out of memory: a 500 without body, never an empty or cut document.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
  // The icon has to be stored while memory is still available, so that its fetch would succeed
  // without the limit.
  setIconData(1, 48, 48, 24, "image/png", nullptr, png, sizeof png);
  struct Starved {
    int line;
    int (*handler)(HTTP_request *);
    const char *url;
  };
  const Starved starved[] = {
      {__LINE__, upnp_xml_send_renderer_device_description, "/KVRDeviceDescription.xml"},
      {__LINE__, upnp_xml_send_renderer_device_icons, "/KVRDeviceDescription/Icon/1"},
  };
  for (const Starved &c : starved) {
    zm_test::PairRequest pair;
    pair.get()->method = HTTP_METHOD_GET;
    snprintf(pair.get()->URL, sizeof pair.get()->URL, "%s", c.url);
    // The first allocation fails from here on. The limit covers the handler alone and is lifted
    // before the answer is read. The handler's return value is not looked at; what counts is what
    // the client receives.
    upnp_mem_fail_after(0);
    c.handler(pair.get());
    upnp_mem_fail_after(-1);
    zm_test::RawAnswer answer = pair.take();
    EXPECT_EQ(answer.status, 500) << "line " << c.line;
    EXPECT_EQ(answer.body, "") << "line " << c.line;
  }
  upnp_ini_file_release();
}

}  // namespace

namespace {

// The renderer's ConnectionManager description is the media server's
// document, kept in the renderer for a program without resources folder.
TEST(RendererCmsDescription, SameDocumentAsTheResourcesCopy) {
  // The two copies are compared byte for byte, so a change to the file in the resources folder has
  // to be made in the built-in text as well, and the other way round.
  EXPECT_EQ(zm_test::read_file(std::string(ZM_CP_TEST_DATA_DIR) + "/../../../resources/cms.xml"),
            std::string(g_strRENDCMS_XML));
}

}  // namespace
