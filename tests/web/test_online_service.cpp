#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db_object.h"
#include "http_digest.h"
#include "http_handlers.h"
#include "http_response.h"
#include "http_test_support.h"
#include "skyloom_standin.h"
#include "upnp_ini_file_server.h"
#include "upnp_log.h"
#include "upnp_mem.h"
#include "upnp_online_keystore.h"
#include "upnp_online_service.h"
#include "upnp_util.h"
#include "zm_test_log.h"
#include "zm_test_mem.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using zm_test::take;

using zm_test::LogCapture;

// Has the cases the conversion must tell apart: a text box, a ticked and an unticked box, a button
// whose URL holds the user id placeholder twice, and a second section that is disabled. The titles
// contain a space, an exclamation mark and parentheses because field names are made from them.
const char k_config[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<feedConfig>\n"
    " <displaySection>\n"
    "  <title>My Feeds!</title><enable>true</enable><mediaType>photo</mediaType>\n"
    "  <menuItem>\n"
    "   <itemType><input>textbox</input><label>User name</label><name>user name</name><value>alice</value></itemType>\n"
    "   <itemType><input>checkbox</input><label>Photos</label><name>photos</name><isChecked>true</isChecked>"
    "</itemType>\n"
    "   <itemType><input>checkbox</input><label>Videos</label><name>videos</name><isChecked>false</isChecked>"
    "</itemType>\n"
    "   <itemType><input>button</input><label>Manage</label><name>manage</name>"
    "<url>http://svc/manage?u=%sl_user_id%&amp;again=%sl_user_id%</url></itemType>\n"
    "  </menuItem>\n"
    " </displaySection>\n"
    " <displaySection>\n"
    "  <title>Radio (Europe)</title><enable>false</enable>\n"
    "  <menuItem><itemType><input>textbox</input><label>Station</label><name>station</name><value>r1</value>"
    "</itemType></menuItem>\n"
    " </displaySection>\n"
    "</feedConfig>\n";

// A field name is the section title, an underscore and the setting's name. Spaces and the
// exclamation mark become underscores and parentheses stay, so "My Feeds!" with "user name" gives
// "My_Feeds__user_name", and "Radio (Europe)" with "station" gives "Radio_(Europe)_station". The
// disabled section is shown like the other one, and both placeholders in the link are replaced.
const char k_form[] =
    "<html><body><form name=\"skyloom\" action=\"/rpc/skyloom\" method=\"post\" target=\"_top\" >\n"
    "<INPUT class=\"button\" type=\"submit\" value=\"Save changes\" name=\"submit\" />\n<hr />\n"
    "<table class=\"optionItem\"><tr><td class=\"menuGroup\"><b>My Feeds!</b></td></tr>\n"
    "<tr><td class=\"optionName\">User name</td>\n<td class=\"optionValue\"> <input type=\"text\" "
    "name=\"My_Feeds__user_name\" value=\"alice\" /></td></tr>\n"
    "<tr><td class=\"optionName\">Photos</td>\n<td class=\"optionValue\"> <input type=\"checkbox\" "
    "name=\"My_Feeds__photos\" checked=\"checked\" /></td></tr>\n"
    "<tr><td class=\"optionName\">Videos</td>\n<td class=\"optionValue\"> <input type=\"checkbox\" "
    "name=\"My_Feeds__videos\" /></td></tr>\n"
    "<tr><td class=\"optionName\">Manage</td>\n<td class=\"optionValue\"> <a "
    "href=\"http://svc/manage?u=U42&amp;again=U42\">[click here]</a></td></tr>\n"
    "</table><hr />\n"
    "<table class=\"optionItem\"><tr><td class=\"menuGroup\"><b>Radio (Europe)</b></td></tr>\n"
    "<tr><td class=\"optionName\">Station</td>\n<td class=\"optionValue\"> <input type=\"text\" "
    "name=\"Radio_(Europe)_station\" value=\"r1\" /></td></tr>\n"
    "</table><hr />\n"
    "</form></body></html>\n";

// Markup and script in every text the service sends.
const char k_hostile_config[] =
    "<feedConfig><displaySection>"
    "<title>&lt;script&gt;window.pwned=1&lt;/script&gt;</title>"
    "<menuItem>"
    "<itemType><input>textbox</input><label>&lt;img src=x onerror=\"window.pwned=2\"&gt;</label>"
    "<name>n\"&gt;&lt;script&gt;window.pwned=3&lt;/script&gt;</name>"
    "<value>\"&gt;&lt;script&gt;window.pwned=4&lt;/script&gt;</value></itemType>"
    "<itemType><input>button</input><label>b</label><name>b</name><url>javascript:window.pwned=5</url></itemType>"
    "<itemType><input>button</input><label>c</label><name>c</name>"
    "<url>http://x/\"onmouseover=\"window.pwned=6</url></itemType>"
    "<itemType><input>checkbox</input><label>d</label><name>d' onfocus='window.pwned=7</name>"
    "<isChecked>true</isChecked></itemType>"
    "</menuItem></displaySection></feedConfig>";

class OnlineServiceForms : public zm_test::MemCheckedTest {
 protected:
  // Runs once for the suite, since the texts stay allocated from one test to the next and would
  // look like a leak inside the first test that loads them.
  static void SetUpTestSuite() {
    upnp_mem_init();
    // The English texts are loaded once and kept: outside the memory
    // checks of the tests.
    upnp_resource_set_dir(ZM_RESOURCE_DIR);
    upnp_ini_file_update_language(UPNP_INI_LANGUAGE, "en");
  }
  static void TearDownTestSuite() { upnp_online_service_exit(); }
};

TEST_F(OnlineServiceForms, TheFormShowsEverySectionWithItsFields) {
  // The comparison covers the whole text, so a change to the markup has to be made in k_form as
  // well. take hands the returned string over as a std::string and frees the original.
  EXPECT_EQ(take(upnp_online_service_convert_to_form(k_config, "U42")), k_form);
  EXPECT_EQ(upnp_online_service_convert_to_form(nullptr, "U42"), nullptr);
  EXPECT_EQ(upnp_online_service_convert_to_form("no xml here", "U42"), nullptr);
  // The configuration kept for a later submit is still allocated. It is dropped here, because the
  // memory check would count it against this test.
  upnp_online_service_exit();
}

TEST_F(OnlineServiceForms, WhatTheServiceSendsStaysTextInTheForm) {
  std::string form = take(upnp_online_service_convert_to_form(k_hostile_config, "U1"));
  // Each string is a form in which the hostile text would act: as a tag, as a script address, or
  // as an attribute after a quote that closes the one before. Escaped text does not match, since
  // its brackets and quotes are written as entities.
  for (const char *active : {"<script", "<img", "javascript:", "\"onmouseover", "' onfocus"})
    EXPECT_EQ(form.find(active), std::string::npos) << active << "\n" << form;
  EXPECT_NE(form.find("&lt;script&gt;window.pwned=1&lt;/script&gt;"), std::string::npos) << form;
  // This address begins with http and keeps its link. Its quotes become entities, so the handler
  // text remains part of the href value.
  EXPECT_NE(form.find("<a href=\"http://x/&quot;onmouseover=&quot;window.pwned=6\">"), std::string::npos) << form;
  // The button without a web address keeps its row, without a link.
  EXPECT_NE(form.find("<tr><td class=\"optionName\">b</td>\n<td class=\"optionValue\"></td></tr>\n"),
            std::string::npos)
      << form;
  upnp_online_service_exit();
}

TEST_F(OnlineServiceForms, ASubmittedFormBecomesTheConfigurationAgain) {
  // Only the side effect is wanted: the conversion leaves the configuration behind that
  // upnp_online_service_convert_to_xml fills in. Titles, setting names and the enable flags come
  // from there, as the browser does not send them.
  take(upnp_online_service_convert_to_form(k_config, "U42"));
  // The browser sends ticked boxes only, names and values URL-encoded.
  const char body[] =
      "submit=Save+changes&My_Feeds__user_name=bob+%26+eve&My_Feeds__videos=on&Radio_%28Europe%29_station=r%C3%A9";
  // "photos" was ticked in the configuration but is missing from the body, so it turns false, and
  // "videos" turns true by its "on". The button has no value to send and gets an empty one.
  // "bob+%26+eve" is decoded to "bob & eve" and escaped again for the XML, and %C3%A9 becomes the
  // two bytes of one UTF-8 letter. The submit button matches no setting and leaves no trace.
  const char expected[] =
      "<feeds>\n"
      "    <feed>\n"
      "        <title>My Feeds!</title>\n"
      "        <enable>true</enable>\n"
      "        <settings>\n"
      "            <setting>\n"
      "                <name>user name</name>\n"
      "                <value>bob &amp; eve</value>\n"
      "            </setting>\n"
      "            <setting>\n"
      "                <name>photos</name>\n"
      "                <value>false</value>\n"
      "            </setting>\n"
      "            <setting>\n"
      "                <name>videos</name>\n"
      "                <value>true</value>\n"
      "            </setting>\n"
      "            <setting>\n"
      "                <name>manage</name>\n"
      "                <value></value>\n"
      "            </setting>\n"
      "        </settings>\n"
      "    </feed>\n"
      "    <feed>\n"
      "        <title>Radio (Europe)</title>\n"
      "        <enable>false</enable>\n"
      "        <settings>\n"
      "            <setting>\n"
      "                <name>station</name>\n"
      "                <value>r\xC3\xA9</value>\n"
      "            </setting>\n"
      "        </settings>\n"
      "    </feed>\n"
      "</feeds>";
  EXPECT_EQ(take(upnp_online_service_convert_to_xml(body)), expected);
  EXPECT_EQ(upnp_online_service_convert_to_xml(nullptr), nullptr);
  // Without a configuration there is nothing to fill in.
  upnp_online_service_exit();
  // The same body that worked above now gives null, which shows that the result depends on the
  // kept configuration and not on the body alone.
  EXPECT_EQ(upnp_online_service_convert_to_xml(body), nullptr);
}

TEST_F(OnlineServiceForms, AFieldIsFoundOnlyByItsWholeName) {
  struct Case {
    int line;
    const char *name;
    const char *body;
    const char *value;  // null: not found
  };
  // A name counts only at the start of the body or after an ampersand, so "a_b" is not found
  // inside "xa_b". Names are compared decoded, as the encoded parentheses show. A value ends at a
  // line break, an empty one is found as an empty string, and one that decodes to a zero byte
  // counts as not found.
  const Case cases[] = {
      {__LINE__, "a_b", "xa_b=1&a_b=2", "2"},
      {__LINE__, "a_b", "a_b=1&xa_b=2", "1"},
      {__LINE__, "a_b", "xa_b=1", nullptr},
      {__LINE__, "a_b", "a_b=", ""},
      {__LINE__, "a_b", "a_b=one+two%21\nrest", "one two!"},
      {__LINE__, "My_(Feeds)_x", "My_%28Feeds%29_x=on", "on"},
      {__LINE__, "x", "submit=1&x=%00", nullptr},
      {__LINE__, "x", "", nullptr},
  };
  for (const Case &c : cases) {
    // The value is a heap string of its own, which take frees when a value is expected.
    char *value = upnp_online_service_get_form_value(c.name, c.body);
    if (!c.value)
      EXPECT_EQ(value, nullptr) << "line " << c.line;
    else
      EXPECT_EQ(take(value), c.value) << "line " << c.line;
  }
}

// ---- against the stand-in of the service ----

const char k_account[] = "kvs-oem-0011223344AA";
const char k_account_password[] = "1234567890abcde";

class OnlineServiceAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    upnp_online_keys_load(nullptr);
    standin_.set_service_user("service", "service-secret");
    initial_ = dir_.file("initial_keystore.dat");
    ASSERT_EQ(upnp_online_service_update_keystore(initial_.c_str(), "passphrase", nullptr, "service",
                                                  "service-secret", nullptr, standin_.base().c_str(),
                                                  "Service credentials"),
              1);
  }
  void TearDown() override { upnp_http_digest_destroy_all_active_sessions(); }

  // answer receives the service's reply as a string for the caller to free, and may be null when
  // the reply is not wanted.
  int create(char **answer) {
    return auth_create_user(initial_.c_str(), "passphrase", tmp().c_str(), k_account, k_account_password,
                            "Credentials for license kvs-oem-0011223344AA", answer);
  }
  // auth_create_user writes the new account here and not over a keystore in use. The tests of this
  // class look at this file directly.
  std::string tmp() const { return dir_.file("skyloom_keystore.dat_tmp"); }

  zm_test::ScratchDir dir_;
  zm_test::SkyloomStandin standin_;
  std::string initial_;
};

TEST_F(OnlineServiceAccount, AnUnknownAccountIsCreatedAndWrittenToTheTemporaryKeystore) {
  // Capturing starts before the first request, so the search for passwords at the end covers the
  // whole exchange.
  LogCapture log(LOG_SYSTEM | LOG_HTTP);
  char *answer = nullptr;
  ASSERT_EQ(create(&answer), 1);
  EXPECT_NE(take(answer).find("<userId>U1001</userId>"), std::string::npos);
  ASSERT_EQ(standin_.added().size(), 1u);
  const zm_test::SkyloomStandin::AddedUser added = standin_.added()[0];
  EXPECT_EQ(added.user_name, k_account);
  EXPECT_EQ(added.password, k_account_password);
  EXPECT_EQ(added.pref_keys, "mac");
  EXPECT_EQ(added.pref_enc, "true");
  // The account check came first, as the account itself (asked twice: the
  // digest client tries again with a fresh challenge before it takes 404).
  std::vector<std::string> authenticated;
  // Thirty characters reach just past "GET /rest/user/activeUser HTTP", which also shows that the
  // account check has no query. For addUser the cut falls inside the query, so the comparison
  // below uses its first 24 characters only.
  for (const auto &r : standin_.requests())
    if (r.has_header("Authorization")) authenticated.push_back(r.request_line().substr(0, 30));
  ASSERT_EQ(authenticated.size(), 3u);
  EXPECT_EQ(authenticated[0], "GET /rest/user/activeUser HTTP");
  EXPECT_EQ(authenticated[1], "GET /rest/user/activeUser HTTP");
  EXPECT_EQ(authenticated[2].substr(0, 24), "GET /rest/euser/addUser?");

  // The six values are the user id, the user name, the password, one that is not set here and
  // stays null, the base URL and the comment. The new keystore is read without a passphrase,
  // unlike the initial one.
  char *v[6] = {};
  upnp_online_service_get_from_keystore(tmp().c_str(), nullptr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  EXPECT_EQ(take(v[0]), "U1001");
  EXPECT_EQ(take(v[1]), k_account);
  EXPECT_EQ(take(v[2]), k_account_password);
  EXPECT_EQ(v[3], nullptr);
  EXPECT_EQ(take(v[4]), standin_.base());
  // The comment joins the one of the initial keystore and the one passed to auth_create_user with
  // a colon, so it shows where the account came from.
  EXPECT_EQ(take(v[5]), "Service credentials: Credentials for license kvs-oem-0011223344AA");

  // The log names the request, never a password or an enciphered value.
  std::string text = log.text();
  EXPECT_NE(text.find("GET /rest/euser/addUser?<query not logged> HTTP/1.1"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos) << text;
  // The enciphered name and password are computed here again, because the addUser query carries
  // them in this form and a search for the clear text alone would miss them.
  for (const std::string &secret :
       {std::string(k_account_password), std::string("service-secret"),
        take(upnp_online_service_encrypt_string(k_account, "60392817")),
        take(upnp_online_service_encrypt_string(k_account_password, "60392817"))})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(OnlineServiceAccount, AnAccountTheServiceKnowsIsWrittenWithoutACreation) {
  standin_.add_account(k_account, k_account_password, "U7");
  ASSERT_EQ(create(nullptr), 1);
  EXPECT_TRUE(standin_.added().empty());
  char *user_id = nullptr;
  EXPECT_EQ(upnp_online_service_get_keystore_property(upnp_strdup_impl(tmp().c_str()),
                                                      DB_PROP_QH_ONLINE_SERVICE_USER_ID, &user_id),
            0);
  EXPECT_EQ(take(user_id), "U7");
}

TEST_F(OnlineServiceAccount, NothingIsSentWithoutTheServiceCredentials) {
  struct Case {
    int line;
    const char *initial_user, *initial_password, *base;
    const char *passphrase;
  };
  // Kept in a variable of its own because the cases hold pointers into the string, which must stay
  // valid through the loop.
  const std::string base = standin_.base();
  // The first three cases each leave out one thing that the creation needs: the user, the password
  // or the address.
  const Case cases[] = {
      {__LINE__, nullptr, "pw", base.c_str(), "passphrase"},
      {__LINE__, "service", nullptr, base.c_str(), "passphrase"},
      {__LINE__, "service", "pw", nullptr, "passphrase"},
      // The initial keystore read under another passphrase holds other
      // bytes: the service turns the user down, no keystore is written.
      {__LINE__, "service", "service-secret", base.c_str(), "another"},
  };
  for (const Case &c : cases) {
    // Each case gets a file of its own, named after its source line, so no values are left over
    // from the case before.
    std::string path = dir_.file("initial-" + std::to_string(c.line));
    if (c.initial_user || c.initial_password || c.base)
      upnp_online_service_update_keystore(path.c_str(), "passphrase", nullptr, c.initial_user, c.initial_password,
                                          nullptr, c.base, nullptr);
    EXPECT_EQ(auth_create_user(path.c_str(), c.passphrase, tmp().c_str(), k_account, k_account_password, nullptr,
                               nullptr),
              0)
        << "line " << c.line;
  }
  // Checked once after the loop: none of the cases may have made an account or left a temporary
  // keystore behind.
  EXPECT_TRUE(standin_.added().empty());
  EXPECT_FALSE(zm_test::exists(tmp()));
  EXPECT_EQ(auth_create_user(nullptr, "p", tmp().c_str(), k_account, k_account_password, nullptr, nullptr), 0);
}

// ---- the RPC commands, through the server's HTTP code ----

// The one call the RPC dispatcher makes: the command word of "/rpc/WORD".
int rpc_handler(HTTP_request *request) {
  // The handler is registered for /rpc and the tests ask for addresses below it, so the text after
  // "/rpc/" is the command. "/rpc/skyloom_settings?a=1" would give "skyloom_settings", and without
  // a question mark the whole rest is kept.
  std::string word = request->URL + strlen("/rpc/");
  word = word.substr(0, word.find('?'));
  // A result of -1 means that the word is not a command of the online service, and the request is
  // then answered as not found. Other results go back to the server unchanged.
  int result = upnp_online_service_answer_rpc(request, word.c_str());
  return result == -1 ? HTTP_send_file_not_found(request) : result;
}

class OnlineServiceRpc : public zm_test::HttpServerFixture {
 protected:
  // The data folder is set through the same argument that the server program takes, so the service
  // code looks for its keystore at the path stored in keystore_. The file itself is not written
  // here, as some tests need it to be missing.
  void SetUp() override {
    HttpServerFixture::SetUp();
    upnp_resource_set_dir(ZM_RESOURCE_DIR);
    upnp_ini_file_update_language(UPNP_INI_LANGUAGE, "en");
    upnp_online_keys_load(nullptr);
    std::string data = dir_.file("data");
    const char *argv[] = {"test", "-appdata", data.c_str()};
    upnp_ini_file_init_DATA_Dir(3, const_cast<char **>(argv));
    keystore_ = data + "/" + UPNP_ONLINE_KEYSTORE_NAME;
    upnp_http_register_handler(rpc_handler, HTTP_METHOD_GET | HTTP_METHOD_POST, "/rpc", 1);
    standin_.add_account(k_account, k_account_password, "U42");
    standin_.set_config(k_config);
  }
  // The base class goes first, so the server is shut down before the digest sessions and the kept
  // configuration that its handler uses are freed.
  void TearDown() override {
    HttpServerFixture::TearDown();
    upnp_http_digest_destroy_all_active_sessions();
    upnp_online_service_exit();
  }

  void write_keystore(const std::string &base) {
    ASSERT_EQ(upnp_online_service_update_keystore(keystore_.c_str(), nullptr, "U42", k_account, k_account_password,
                                                  nullptr, base.c_str(), "test"),
              1);
  }

  zm_test::HttpResponse get(const std::string &path) {
    zm_test::HttpClient client(port(), 20000);
    return client.request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // An empty type leaves the Content-Type line out altogether, which is a case of its own for the
  // handlers. The Authorization line is there so that a test can check that its value stays out of
  // the log.
  zm_test::HttpResponse post(const std::string &path, const std::string &type, const std::string &body) {
    zm_test::HttpClient client(port(), 20000);
    std::string type_line = type.empty() ? "" : "Content-Type: " + type + "\r\n";
    return client.request("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic c2VjcmV0\r\n" +
                          type_line + "Content-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body);
  }

  zm_test::ScratchDir dir_;
  zm_test::SkyloomStandin standin_;
  std::string keystore_;
};

TEST_F(OnlineServiceRpc, SettingsAndUpdateAnswerFromTheKeystore) {
  // Without a keystore there is no account to show. The same request succeeds once the file is
  // written, with no restart in between, so the keystore is read for each request.
  EXPECT_EQ(get("/rpc/skyloom_settings").status, 500);
  write_keystore(standin_.base());
  zm_test::HttpResponse settings = get("/rpc/skyloom_settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(settings.body, "user_id=U42\nuser_name=kvs-oem-0011223344AA\nbase_url=" + standin_.base() + "\n");
  zm_test::HttpResponse update = get("/rpc/skyloom_update");
  EXPECT_EQ(update.status, 200);
  // The answer says only that the update has begun, and the test does not wait for its end.
  EXPECT_EQ(update.body, "update started");
  // Eight bytes hold "user_id" and the terminator, so the text is cut there, and the cut still
  // counts as success. A null buffer is refused with 2.
  char small[8];
  EXPECT_EQ(upnp_online_service_get_account_info(small, sizeof small), 0);
  EXPECT_STREQ(small, "user_id");
  EXPECT_EQ(upnp_online_service_get_account_info(nullptr, 8), 2);
}

TEST_F(OnlineServiceRpc, TheFormComesFromTheServiceAndGoesBackAsXml) {
  write_keystore(standin_.base());
  // The form has to be fetched first: it leaves the configuration in the server that the post
  // below is filled into.
  zm_test::HttpResponse form = get("/rpc/skyloomform");
  EXPECT_EQ(form.status, 200);
  EXPECT_EQ(form.header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(form.body.rfind("<html><body><form name=\"skyloom\" action=\"/rpc/skyloom\"", 0), 0u) << form.body;
  EXPECT_NE(form.body.find("name=\"My_Feeds__user_name\" value=\"alice\""), std::string::npos) << form.body;
  ASSERT_EQ(standin_.accepted("/rest/feed/getFeedConfigXML?user_id=U42").size(), 1u);

  // The content type marks the body as a submitted form, which is turned into XML before it goes
  // on. Of the settings only the user name is sent, so the ticked "photos" box comes out as false.
  zm_test::HttpResponse done =
      post("/rpc/skyloom", "application/x-www-form-urlencoded", "submit=Save+changes&My_Feeds__user_name=bob");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.header("Content-Type"), "text/html; charset=utf-8");
  // The page sends the browser back to the configuration page. The address carries the server's
  // port although the Host line of the request names none.
  EXPECT_EQ(done.body, "<html><head><meta http-equiv=\"refresh\" content=\"0; URL=http://127.0.0.1:" +
                           std::to_string(port()) +
                           "/config \" /></head><body>Data successfully uploaded to skyloom server.</body></html>");
  auto posts = standin_.accepted("/rest/feed/postFeedConfigXML?user_id=U42");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The XML travels as the value of one form field. The four characters "xml=" are cut off before
  // the rest is decoded.
  ASSERT_EQ(posts[0].body.compare(0, 4, "xml="), 0) << posts[0].body;
  std::string xml = zm_test::url_decode(posts[0].body.substr(4));
  EXPECT_NE(xml.find("<name>user name</name>\n                <value>bob</value>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<name>photos</name>\n                <value>false</value>"), std::string::npos) << xml;
}

TEST_F(OnlineServiceRpc, ARawPostReachesTheServiceUnchanged) {
  LogCapture log(LOG_HTTP);
  write_keystore(standin_.base());
  const std::string body = "<feeds><feed><title>T</title></feed></feeds>";
  // With an XML content type the body is passed on as it is, with its content type, and no form
  // has to be fetched before. This differs from the form post of the test above, which is
  // converted.
  zm_test::HttpResponse done = post("/rpc/skyloom", "text/xml; charset=\"utf-8\"", body);
  EXPECT_EQ(done.status, 200);
  auto posts = standin_.accepted("/rest/feed/postFeedConfigXML");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, body);
  EXPECT_EQ(posts[0].header("Content-Type"), "text/xml; charset=\"utf-8\"");
  // The raw GET answers the service's XML as it came.
  EXPECT_EQ(get("/rpc/skyloom").body, k_config);
  // Without a Content-Type line the raw mode answers 500, the form mode its
  // error page.
  EXPECT_EQ(post("/rpc/skyloom", "", body).status, 500);
  zm_test::HttpResponse page = post("/rpc/skyloomform", "", body);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<div errorDescription>The submitted data could not be read.</div>");
  // Still the single post from the beginning of the test: neither of the two requests without a
  // content type was passed on.
  EXPECT_EQ(standin_.accepted("/rest/feed/postFeedConfigXML").size(), 1u);
  // The client's request header is logged without its credentials.
  std::string text = log.text();
  EXPECT_NE(text.find("Extracting content type and boundary from header:"), std::string::npos) << text;
  // This is the value of the Authorization line that post sends. The check before it makes sure
  // that the header was logged at all, so that its absence means something.
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  EXPECT_EQ(text.find(k_account_password), std::string::npos) << text;
}

TEST_F(OnlineServiceRpc, WithoutKeystoreOrServiceTheAnswersSaySo) {
  struct Case {
    int line;
    bool keystore;
    std::string method, path;
    int status;
    std::string body;
  };
  // The form mode is read by a person, so it answers 200 with a sentence in each of these cases.
  // The raw mode shows an unreachable service by its status, 503 for a GET and 500 for a POST, and
  // a missing keystore by an empty body with 200.
  const Case cases[] = {
      {__LINE__, false, "GET", "/rpc/skyloomform", 200,
       "<div errorDescription>The online service account is not set up yet: the keystore holds no credentials. "
       "Please try again after the next start of the server.</div>"},
      {__LINE__, false, "GET", "/rpc/skyloom", 200, ""},
      {__LINE__, true, "GET", "/rpc/skyloomform", 200,
       "<div errorDescription>The online service cannot be reached at the moment. Please try again later.</div>"},
      {__LINE__, true, "GET", "/rpc/skyloom", 503, ""},
      {__LINE__, true, "POST", "/rpc/skyloom", 500, ""},
      {__LINE__, true, "POST", "/rpc/skyloomform", 200,
       "<div errorDescription>The online service cannot be reached at the moment. Please try again later.</div>"},
  };
  // A port nobody listens on.
  std::string closed;
  {
    // The server is opened only to be given a port. It ends with the block, and its address is
    // kept, so connections to that port are refused.
    zm_test::LoopbackServer gone([](const zm_test::RecordedRequest &, int) { return zm_test::ScriptedAnswer(); });
    closed = gone.base();
  }
  for (const Case &c : cases) {
    // The keystore of the case before is removed first, so each case depends on its own flag and
    // not on its place in the table.
    unlink(keystore_.c_str());
    if (c.keystore) write_keystore(closed);
    zm_test::HttpResponse answer = c.method == "GET" ? get(c.path) : post(c.path, "text/xml", "<feeds/>");
    EXPECT_EQ(answer.status, c.status) << "line " << c.line;
    EXPECT_EQ(answer.body, c.body) << "line " << c.line;
  }
}

// The form as a browser gets it: loaded as a page in headless Chromium,
// nothing the service sent may run or act.
TEST_F(OnlineServiceRpc, HostileServiceTextStaysInertInABrowser) {
  if (zm_test::under_emulation()) GTEST_SKIP() << "no browser under emulation";
  if (!zm_test::run_command({"/usr/bin/python3", "-c", "import selenium"}, 30) ||
      !zm_test::have_program("chromedriver"))
    GTEST_SKIP() << "python3-selenium or chromium-driver is missing (scripts/deps.sh installs them)";
  write_keystore(standin_.base());
  standin_.set_config(k_hostile_config);
  zm_test::HttpResponse form = get("/rpc/skyloomform");
  ASSERT_EQ(form.status, 200);
  const std::string page = dir_.file("form.html");
  // The body is saved so that the script can open it as a page of its own in the browser.
  zm_test::write_file(page, form.body);
  std::string report = zm_test::command_output(
      {"/usr/bin/python3", std::string(ZM_SOURCE_TESTS_DIR) + "/web/form_inert_check.py", page}, 1 << 16, 90);
  // Each hostile text would set window.pwned to a number of its own, so a failing report tells
  // which one ran. The one kind of link left is http, since the button with the script address has
  // no link.
  EXPECT_NE(report.find("pwned=none scripts=0 handlers=0 images=0 links=http"), std::string::npos) << report;
  // The fields carry the service's texts as values, not as markup.
  EXPECT_NE(report.find("value=\"><script>window.pwned=4</script>\n"), std::string::npos) << report;
}

}  // namespace
