// The background-transcoding front end: the catalogue's transcoding
// defaults, the output-tree names, the target table and the two RPC bodies
// on a real catalogue, the "/varnel" handler behind the real HTTP server,
// and the commands to the service, received by a loopback listener that
// stands in for it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_test_support.h"
#include "dbx_item.h"
#include "http_handlers.h"
#include "http_mediaserver_table.h"
#include "http_response.h"
#include "http_server.h"
#include "http_test_support.h"
#include "loopback_listener.h"
#include "upnp_cds_createobject.h"
#include "upnp_cds_didl.h"
#include "upnp_cds_db_import.h"
#include "upnp_database_items.h"
#include "upnp_mediaserver_hooks.h"
#include "upnp_client_table.h"
#include "upnp_varnel.h"

namespace {

using zm_test::make_object;
using zm_test::prop;

// Restores a setting when the test ends.
class Setting {
 public:
  // The old value is copied before the key is overwritten, so restoring it does not depend on the
  // storage behind the returned pointer. An empty value unsets the key by passing null.
  Setting(int32_t key, const std::string &value) : key_(key) {
    const char *old = upnp_ini_file_getString(key);
    had_ = old != nullptr;
    if (old) old_ = old;
    upnp_ini_file_setPropertyByKey(key, value.empty() ? nullptr : value.c_str());
  }
  // Restoring by scope lets settings nest: an inner Setting on the same key gives the outer one's
  // value back at its closing brace.
  ~Setting() { upnp_ini_file_setPropertyByKey(key_, had_ ? old_.c_str() : nullptr); }

 private:
  int32_t key_;
  // Tells a key that was not set from one that held an empty string, which old_ alone could not.
  bool had_ = false;
  std::string old_;
};

// Takes ownership of a string the tested code allocated and frees it. Null becomes "<null>", so a
// missing result stays distinct from an empty one and can stand in the tables of expected values.
std::string take(char *text) {
  std::string value = text ? text : "<null>";
  if (text) upnp_free_impl(text);
  return value;
}

// Runs an RPC body on one end of a socket pair; the whole answer.
std::string call_rpc(int (*body)(HTTP_request *), const std::string &url) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return "<socketpair>";
  auto *request = static_cast<HTTP_request *>(calloc(1, sizeof(HTTP_request)));
  request->socket = ends[0];
  request->method = HTTP_METHOD_GET;
  request->version = 11;
  // The ranges are set to the named no-range value instead of being left at the zeros from calloc.
  request->range_start = HTTP_RANGE_NONE;
  request->range_end = HTTP_RANGE_NONE;
  request->timeseek_start = HTTP_RANGE_NONE;
  request->timeseek_end = HTTP_RANGE_NONE;
  snprintf(request->URL, sizeof request->URL, "%s", url.c_str());
  // The body runs to its end before anything is read from the other socket, on the same thread, so
  // the whole answer has to fit the socket buffer.
  body(request);
  free(request);
  // Ends the stream for the reader. ends[0] is still open here, so without the shutdown the loop
  // below would block in recv after the last byte.
  shutdown(ends[0], SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(ends[1], buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(ends[0]);
  close(ends[1]);
  return answer;
}

// "HTTP/1.1 " is nine characters, so the status code starts at offset 9. An answer too short to
// hold one gives 0, which no expected status matches.
int status_of(const std::string &answer) { return answer.size() > 12 ? atoi(answer.c_str() + 9) : 0; }

// Everything after the blank line that ends the header. An answer without that line gives an empty
// body, so tests that expect an empty body check the status as well.
std::string body_of(const std::string &answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(TranscodingDefaults, PhotosTracksAndMoviesAreQueuedOthersLeftAlone) {
  upnp_mem_init();
  struct defaults_case {
    int line;
    const char *cls;  // null: no class
    std::string priority, status;
  };
  // The broadcast row shows that being an audio item is not enough: the priority goes to the track
  // class. Where no default applies, both properties stay absent rather than becoming "0".
  const defaults_case cases[] = {
      {__LINE__, g_strClassPhoto, "9", "0"},
      {__LINE__, g_strClassTrack, "8", "0"},
      {__LINE__, g_strClassMovie, "7", "0"},
      {__LINE__, "object.container.album.musicAlbum", "<null>", "<null>"},
      {__LINE__, "object.item.audioItem.audioBroadcast", "<null>", "<null>"},
      {__LINE__, nullptr, "<null>", "<null>"},
  };
  for (const defaults_case &c : cases) {
    db_object *object = make_object({{DB_PROP_DC_TITLE, "t"}});
    if (c.cls) object = db_object_set_prop(object, DB_PROP_UPNP_CLASS, c.cls, 1);
    // The result replaces the pointer, as with the other calls that add properties: the object to
    // use and release afterwards is the returned one.
    object = db_object_set_transcoding_properties(object);
    EXPECT_EQ(prop(object, DB_PROP_QH_TRANSCODING_PRIORITY), c.priority) << "line " << c.line;
    EXPECT_EQ(prop(object, DB_PROP_QH_TRANSCODING_STATUS), c.status) << "line " << c.line;
    db_object_release(object);
  }
  EXPECT_EQ(db_object_set_transcoding_properties(nullptr), nullptr);
}

class OutputTree : public ::testing::Test {
 protected:
  // The tests build catalogue objects directly, without a catalogue fixture, so the memory layer
  // has to be initialised here first.
  void SetUp() override { upnp_mem_init(); }
  std::string root() const { return media_.file("out"); }
  zm_test::MediaDir media_;
};

TEST_F(OutputTree, PathsOfTargetsAndTheirFolders) {
  Setting dir(UPNP_INI_VARNELDIR, root());
  struct path_case {
    int line;
    std::string id, res;
    const char *target, *profile, *extension;
    std::string expected;  // below the root; "<null>" for none
  };
  // A path is the root, "profile,target", the last two digits of the id, then the id padded to
  // nine digits, a dash and the file name with the new extension. Id 123456 goes to folder 56 as
  // 000123456-clip.flv, and id 7 to folder 07. A null profile leaves nothing before the comma, and
  // the dot in the folder x.y is not taken for the start of an extension.
  const path_case cases[] = {
      {__LINE__, "42", "/m/a.jpg", "THUMB", "JPEG_TN", "png", "/JPEG_TN,THUMB/42/000000042-a.png"},
      {__LINE__, "7", "/m/song.mp3", "MP3", "MP3", "mp3", "/MP3,MP3/07/000000007-song.mp3"},
      {__LINE__, "123456", "/m/x.y/clip.avi", "FLV", nullptr, "flv", "/,FLV/56/000123456-clip.flv"},
      // An extension of four characters and more is the file's own.
      {__LINE__, "42", "/m/a.flac", "MP3", "MP3", "mp3", "/MP3,MP3/42/000000042-a.flac"},
      {__LINE__, "42", "/m/a.jpeg", "T", "P", "jpg", "/P,T/42/000000042-a.jpeg"},
      // No extension at all, and no extension given.
      {__LINE__, "42", "/m/noext", "T", "P", "jpg", "/P,T/42/000000042-noext"},
      {__LINE__, "42", "/m/a.jpg", "EMBED", nullptr, nullptr, "/,EMBED/42/000000042-a.jpg"},
      // Windows separators.
      {__LINE__, "42", "C:\\media\\b.wav", "MP3", "MP3", "mp3", "/MP3,MP3/42/000000042-b.mp3"},
      {__LINE__, "42", "nofolder.mp3", "MP3", "MP3", "mp3", "<null>"},
      {__LINE__, "42", "", "MP3", "MP3", "mp3", "<null>"},
      {__LINE__, "42", "/m/" + std::string(1100, 'n') + ".mp3", "MP3", "MP3", "mp3", "<null>"},
  };
  for (const path_case &c : cases) {
    db_object *object = make_object({{DB_PROP_ID, c.id}});
    // An empty res in the table means an object without the property, not one with an empty value.
    if (!c.res.empty()) object = db_object_set_prop(object, DB_PROP_RES, upnp_strdup_impl(c.res.c_str()), 0);
    std::string path = take(upnp_varnel_build_res(object, c.target, c.profile, c.extension));
    db_object_release(object);
    // Cases without a path stop here, since there is no folder to look for. They cover a source
    // without a folder, a missing source and a name of 1100 characters.
    if (c.expected == "<null>") {
      EXPECT_EQ(path, "<null>") << "line " << c.line;
      continue;
    }
    EXPECT_EQ(path, root() + c.expected) << "line " << c.line;
    // Building the path must also create its folders: the test makes none, yet the folder has to
    // exist afterwards.
    std::string folder = path.substr(0, path.rfind('/'));
    EXPECT_TRUE(zm_test::exists(folder)) << "line " << c.line;
  }
  db_object *object = make_object({{DB_PROP_ID, "1"}, {DB_PROP_RES, "/m/a.jpg"}});
  EXPECT_EQ(take(upnp_varnel_build_res(object, nullptr, "P", "jpg")), "<null>");
  EXPECT_EQ(take(upnp_varnel_build_res(nullptr, "T", "P", "jpg")), "<null>");
  {
    // With the output folder unset, the same object and arguments that would otherwise be valid
    // give no path. The block restores the outer root when it ends.
    Setting unset(UPNP_INI_VARNELDIR, "");
    EXPECT_EQ(take(upnp_varnel_build_res(object, "T", "P", "jpg")), "<null>");
  }
  db_object_release(object);
}

TEST_F(OutputTree, TheProfileOfAnOutputPath) {
  Setting dir(UPNP_INI_VARNELDIR, root());
  struct profile_case {
    int line;
    std::string path;
    std::string expected;
  };
  // The profile is what stands between the root and the comma of the first folder. Nine characters
  // are accepted and ten are refused rather than cut short; an empty profile, a folder without a
  // comma and a path below another root give null as well.
  const profile_case cases[] = {
      {__LINE__, root() + "/JPEG_TN,THUMB/42/000000042-a.jpg", "JPEG_TN"},
      {__LINE__, root() + "/ABCDEFGHI,T/1/x", "ABCDEFGHI"},
      {__LINE__, root() + "/ABCDEFGHIJ,T/1/x", "<null>"},
      {__LINE__, root() + "/,EMBED/42/000000042-a.jpg", "<null>"},
      {__LINE__, root() + "/nocomma/x", "<null>"},
      {__LINE__, "/elsewhere/MP3,MP3/1/x", "<null>"},
  };
  for (const profile_case &c : cases)
    EXPECT_EQ(take(upnp_varnel_get_dlna_profile(c.path.c_str())), c.expected) << "line " << c.line;
  EXPECT_EQ(take(upnp_varnel_get_dlna_profile(nullptr)), "<null>");
}

// The profiles the target table reads: targets, groups and converters.
class TargetTable : public ::testing::Test {
 protected:
  void SetUp() override {
    upnp_mem_init();
    // The group list and the converter count are globals, so what an earlier test left in them
    // would show up in this test's table.
    g_bg_transcoding_group[0] = '\0';
    g_installedCGIPROGS = 0;
    std::string cgi = dir_.file("cgi-bin");
    // The description names the program "scale", so an executable file of that name is put in the
    // folder before the description is read. It is never meant to do any work: the table only
    // lists converters.
    mkdir(cgi.c_str(), 0755);
    zm_test::write_file(cgi + "/scale", "#!/bin/sh\n");
    chmod((cgi + "/scale").c_str(), 0755);
    // The part after the program name returns unchanged, quotes and variables included, as the
    // argument field of the expected records.
    std::string desc = "exec: scale \"$infile\" \"$outfile\"\nfrom=image/all\nto=image/jpeg\n";
    upnp_varnel_read_desc_text(cgi.c_str(), desc.data(), desc.size(), "scale.desc");
  }
  // Drops what the profiles and descriptions loaded and empties the group list, so that the next
  // test starts without groups.
  void TearDown() override {
    upnp_varnel_release();
    g_bg_transcoding_group[0] = '\0';
  }
  // Returns the table as a string of its own: the text is copied before the buffer that holds it
  // is destroyed. Null switches are allowed and read as all off.
  static std::string table(const char *switches) {
    uString2 *out = uString2_create();
    get_transcoding_targets(switches, out);
    std::string text = out->str;
    uString2_destroy(&out);
    return text;
  }
  zm_test::ScratchDir dir_;
};

TEST_F(TargetTable, OneRecordPerGroupTargetAndConverter) {
  // Confirms that the description from SetUp was accepted; otherwise the photo records below would
  // differ for a reason unrelated to the table.
  ASSERT_EQ(g_installedCGIPROGS, 1);
  // The group lines count although they begin with "#". Photo lists three targets, but NONE has no
  // line of its own and must not yield a record.
  std::string profiles =
      "# background-transcoding-group:K=AUD\n# background-transcoding-group:photo=TN,NONE,SM\n"
      "AUD,aud,audio/x-test\nTN,jpg,image/jpeg,JPEG_TN,160,120\nSM,jpg,image/jpeg,JPEG_SM,640,480\n";
  upnp_varnel_parse_profiles(profiles.data(), profiles.size());
  // These are the parts after the group's switch character. The leading 1 says a converter was
  // found. For K=1 the AUD record reads "K=10||audio/x-test||0|0+": switch 1, converter 0, an
  // empty source type and no size.
  const std::string photo_tn = "1|image/all|image/jpeg|scale.desc|\"$infile\" \"$outfile\"|160|120+";
  const std::string photo_sm = "1|image/all|image/jpeg|scale.desc|\"$infile\" \"$outfile\"|640|480+";
  struct table_case {
    int line;
    const char *switches;
    std::string expected;
  };
  // A group that the switches do not mention is off: "photo=1" alone gives K=0. Both records of
  // the photo group repeat the same switch.
  const table_case cases[] = {
      {__LINE__, "K=1,photo=0", "K=10||audio/x-test||0|0+photo=0" + photo_tn + "photo=0" + photo_sm},
      {__LINE__, "photo=1", "K=00||audio/x-test||0|0+photo=1" + photo_tn + "photo=1" + photo_sm},
      {__LINE__, nullptr, "K=00||audio/x-test||0|0+photo=0" + photo_tn + "photo=0" + photo_sm},
      // A key at the very end has no switch character.
      {__LINE__, "K=", "K=00||audio/x-test||0|0+photo=0" + photo_tn + "photo=0" + photo_sm},
  };
  for (const table_case &c : cases) EXPECT_EQ(table(c.switches), c.expected) << "line " << c.line;

  // A group without "=" ends the table.
  snprintf(g_bg_transcoding_group, sizeof g_bg_transcoding_group, "K=AUD+broken+photo=TN");
  EXPECT_EQ(table("K=1"), "K=10||audio/x-test||0|0+");
}

TEST_F(TargetTable, SetTranscodingAnswersTheTable) {
  std::string profiles = "# background-transcoding-group:K=AUD\nAUD,aud,audio/x-test\n";
  upnp_varnel_parse_profiles(profiles.data(), profiles.size());
  // This setting supplies the switches, so the first 1 in the expected body comes from here. The 0
  // after it means that no converter produces audio/x-test.
  Setting on(UPNP_INI_VARNEL, "K=1");
  std::string answer = call_rpc(rpc_set_transcoding, "/rpc/set_transcoding");
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << answer;
  EXPECT_EQ(body_of(answer), "K=10||audio/x-test||0|0+");
  EXPECT_EQ(rpc_set_transcoding(nullptr), 1);
}

class PriorityTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    upnp_log_set_mode(LOG_DB | LOG_SCAN | LOG_SYSTEM);
    one_ = media_.file("one");
    two_ = media_.file("two");
    // The folders are shared and read into the catalogue before any item is written, because
    // write() looks up the location that its path belongs to.
    share({"+A|" + one_, "+A|" + two_});
    upnp_database_read_local_sources();
    for (const std::string &path : {one_ + "/a.jpg", one_ + "/it's.mp3", two_ + "/b.avi"}) write(path);
  }
  void write(const std::string &path) {
    int32_t location = upnp_database_location_find_matching_location(path.c_str());
    // Items start at priority 1 and status 3, values that none of the requests expects, so the
    // first request visibly changes both.
    db_object *object = make_object({{DB_PROP_RES, path}, {DB_PROP_DC_TITLE, "t"},
                                     {DB_PROP_QH_LOCATION, std::to_string(location)},
                                     {DB_PROP_QH_TRANSCODING_PRIORITY, "1"},
                                     {DB_PROP_QH_TRANSCODING_STATUS, "3"}});
    ASSERT_EQ(upnp_database_item_add_or_update(path.c_str(), object), 0) << path;
    db_object_release(object);
  }
  // One "priority/status" string per item. Sorting by file name puts folder "one" before "two" and
  // a.jpg before it's.mp3, which is the order the expected lists use.
  static std::vector<std::string> states() {
    return column("SELECT transcodingpriority || '/' || transcodingstatus FROM Item ORDER BY filename;");
  }
  std::string one_, two_;
};

TEST_F(PriorityTest, RequestsSetPrioritiesByLocationPathOrAll) {
  struct priority_case {
    int line;
    std::string url;
    int status;
    std::vector<std::string> states;  // a.jpg, it's.mp3, b.avi
  };
  // The rows share one catalogue and run in order, so each expects the state the row before it
  // left. After "all=5" a single path makes the second item 7, and the refused requests must leave
  // exactly "5/0", "7/0", "2/0". Moving a row changes what the rows after it have to expect.
  const priority_case cases[] = {
      {__LINE__, "/rpc/set_varnel_priority?all=5", 200, {"5/0", "5/0", "5/0"}},
      // A file's own path changes that item only, also with an apostrophe.
      {__LINE__, "/rpc/set_varnel_priority?" + one_ + "/it's.mp3=7", 200, {"5/0", "7/0", "5/0"}},
      // A location's folder changes its items, statuses stay.
      {__LINE__, "/rpc/set_varnel_priority?" + two_ + "=2", 200, {"5/0", "7/0", "2/0"}},
      // A path that nothing holds changes nothing.
      {__LINE__, "/rpc/set_varnel_priority?/nowhere/x.mp3=9", 200, {"5/0", "7/0", "2/0"}},
      // Malformed requests.
      {__LINE__, "/rpc/set_varnel_priority?all=5x", 400, {"5/0", "7/0", "2/0"}},
      {__LINE__, "/rpc/set_varnel_priority?all=-1", 400, {"5/0", "7/0", "2/0"}},
      {__LINE__, "/rpc/set_varnel_priority?all=", 400, {"5/0", "7/0", "2/0"}},
      {__LINE__, "/rpc/set_varnel_priority?all=9999999999", 400, {"5/0", "7/0", "2/0"}},
      {__LINE__, "/rpc/set_varnel_priority?=5", 400, {"5/0", "7/0", "2/0"}},
      {__LINE__, "/rpc/set_varnel_priority", 400, {"5/0", "7/0", "2/0"}},
      // The path is a value, never SQL.
      {__LINE__, "/rpc/set_varnel_priority?/nowhere/x' OR 1 OR 'x=3", 200, {"5/0", "7/0", "2/0"}},
      // Without "=" the priority is 0.
      {__LINE__, "/rpc/set_varnel_priority?all", 200, {"0/0", "0/0", "0/0"}},
  };
  for (const priority_case &c : cases) {
    std::string answer = call_rpc(rpc_set_varnel_priority, c.url);
    EXPECT_EQ(status_of(answer), c.status) << "line " << c.line << "\n" << answer;
    // The body is empty for accepted and refused requests alike; the status code is the whole
    // answer.
    EXPECT_EQ(body_of(answer), "") << "line " << c.line;
    EXPECT_EQ(states(), c.states) << "line " << c.line;
  }
  EXPECT_EQ(rpc_set_varnel_priority(nullptr), 1);
}

TEST_F(PriorityTest, TheStatusIsStoredBesideTheOwnProperties) {
  std::string path = one_ + "/a.jpg";
  db_object *item = upnp_database_item_get_by_path(path.c_str());
  int32_t record = db_object_get_numprop(item, DB_PROP_ID, 0);
  // The user's own title is stored for the same record apart from the file's properties. Writing a
  // status must neither lose it nor put the file's title "t" back in its place.
  db_object *own = make_object({{DB_PROP_DC_TITLE, "Mine"}});
  ASSERT_EQ(upnp_database_item_add_or_update_user_generated(record, own), 0);
  db_object_release(own);
  // The function takes the address of the pointer, so the object is read and released through item
  // afterwards, in case it was exchanged.
  EXPECT_EQ(upnp_varnel_change_trancoding_status(&item, TRANSCODE_IN_PROGRESS), 0);
  EXPECT_EQ(prop(item, DB_PROP_QH_TRANSCODING_STATUS), "2");
  db_object_release(item);
  // The Item row must show both at once: the new status 2 and the user's title.
  EXPECT_EQ(one("SELECT transcodingstatus || '/' || title FROM Item WHERE filename = '" + path + "';"), "2/Mine");
  own = upnp_database_item_get_own_by_record(record);
  EXPECT_EQ(prop(own, DB_PROP_DC_TITLE), "Mine");
  db_object_release(own);

  // An id that no record has and a null pointer give the same error, 14, which also goes to the
  // log.
  db_object *gone = make_object({{DB_PROP_ID, "99999"}});
  EXPECT_EQ(upnp_varnel_change_trancoding_status(&gone, TRANSCODE_OK), 14);
  db_object_release(gone);
  EXPECT_EQ(upnp_varnel_change_trancoding_status(nullptr, TRANSCODE_OK), 14);
  EXPECT_NE(log().find("upnp_varnel_change_trancoding_status returns error 14."), std::string::npos);
}

// The "/varnel" handler behind the real server with the program's URL table.
class VarnelHandlerTest : public zm_test::HttpServerFixture {
 protected:
  void SetUp() override {
    HttpServerFixture::SetUp();
    upnp_mediaserver_install_hooks();
    // Registers the program's own URL table, so the requests below are also routed as they would
    // be in the server, including those that merely resemble "/varnel".
    upnp_http_register_mediaserver_handlers("/webbrowse");
  }
  // Opens a new connection for each request. The client must know about HEAD, since such an answer
  // states a Content-Length but carries no body to wait for.
  zm_test::HttpResponse get(const std::string &url, bool head = false) {
    zm_test::HttpClient client(port(), 10000);
    return client.request(std::string(head ? "HEAD " : "GET ") + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", head);
  }
  zm_test::MediaDir media_;
};

TEST_F(VarnelHandlerTest, ServesFilesOfTheTreeAndNothingOutsideIt) {
  std::string root = media_.file("tree");
  Setting dir(UPNP_INI_VARNELDIR, root);
  std::string data;
  // 131 is odd, so each run of 256 bytes holds every byte value, zero and line ends included.
  // 70000 bytes are more than 64 KiB, so a body cut or repeated at that size would not compare
  // equal.
  for (int i = 0; i < 70000; ++i) data += static_cast<char>((i * 131 + 7) & 0xff);
  media_.put("tree/JPEG_TN,THUMB/42/000000042-a.jpg", data);
  const std::string secret = "SECRET-CONTENT";
  media_.put("secret.txt", secret);
  // The folder name begins with the root's own name, so comparing the path with the root as plain
  // text, without the separator, would accept it.
  media_.put("tree2/x.txt", secret);
  // Two links inside the tree lead out of it, one to a file and one to the folder above. Their
  // URLs contain no dots to reject, so only the resolved path shows where they end.
  ASSERT_EQ(symlink(media_.file("secret.txt").c_str(), media_.file("tree/JPEG_TN,THUMB/42/link.jpg").c_str()), 0);
  ASSERT_EQ(symlink(media_.path().c_str(), media_.file("tree/up").c_str()), 0);

  zm_test::HttpResponse ok = get("/varnel/JPEG_TN,THUMB/42/000000042-a.jpg");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body == data) << "the file byte for byte";
  zm_test::HttpResponse head = get("/varnel/JPEG_TN,THUMB/42/000000042-a.jpg", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(data.size()));

  const std::string out = media_.path();
  struct traversal_case {
    int line;
    std::string url;
  };
  // Covers parent steps written plainly and percent-encoded, absolute paths after the prefix, the
  // sibling folder and both links. A folder, a missing file and a URL that only starts like the
  // prefix get the same 404, so the answer does not tell these cases apart.
  const traversal_case cases[] = {
      {__LINE__, "/varnel/../secret.txt"},
      {__LINE__, "/varnel/JPEG_TN,THUMB/../../secret.txt"},
      {__LINE__, "/varnel/%2e%2e%2fsecret.txt"},
      {__LINE__, "/varnel/%2E%2E/secret.txt"},
      {__LINE__, "/varnel/..%2f..%2f..%2fetc%2fpasswd"},
      {__LINE__, "/varnel/" + out + "/secret.txt"},
      {__LINE__, "/varnel//etc/passwd"},
      {__LINE__, "/varnel/../tree2/x.txt"},
      {__LINE__, "/varnel/JPEG_TN,THUMB/42/link.jpg"},
      {__LINE__, "/varnel/up/secret.txt"},
      {__LINE__, "/varnel/JPEG_TN,THUMB/42"},
      {__LINE__, "/varnel/missing.jpg"},
      {__LINE__, "/varnelx"},
  };
  for (const traversal_case &c : cases) {
    zm_test::HttpResponse response = get(c.url);
    EXPECT_EQ(response.status, 404) << "line " << c.line;
    EXPECT_EQ(response.body.find(secret), std::string::npos) << "line " << c.line;
    // Text from /etc/passwd, which two of the URLs aim at.
    EXPECT_EQ(response.body.find("root:"), std::string::npos) << "line " << c.line;
  }
  // Sends the same URLs through a second client where it is installed. Without --path-as-is curl
  // would resolve the "../" steps itself and the server would never see them.
  if (zm_test::executable("/usr/bin/curl")) {
    for (const traversal_case &c : cases) {
      std::string body = zm_test::command_output(
          {"/usr/bin/curl", "-s", "--path-as-is", "-o", "-", "-w", "%{http_code}",
           "http://127.0.0.1:" + std::to_string(port()) + c.url},
          1 << 20, 20);
      // The -w option prints the status after the body, so the last three characters are the code.
      // The size check keeps substr in range when curl printed less than that.
      EXPECT_EQ(body.substr(body.size() < 3 ? 0 : body.size() - 3), "404") << "line " << c.line;
      EXPECT_EQ(body.find(secret), std::string::npos) << "line " << c.line;
    }
  }
}

// A background copy's URL carries no DLNA parameters: its contentFeatures
// header is the fourth field its res element offers the same client, for a
// streamed copy and a picture alike.
TEST_F(VarnelHandlerTest, ContentFeaturesAreTheOfferedFourthField) {
  std::string root = media_.file("tree");
  Setting dir(UPNP_INI_VARNELDIR, root);
  const struct {
    int line;
    const char *file, *mime;
  } cases[] = {
      {__LINE__, "MP3,MP3/12/000000012-Song.mp3", "audio/mpeg"},
      {__LINE__, "JPEG_TN,JPEG_TN/13/000000013-pic.jpg", "image/jpeg"},
  };
  for (const auto &c : cases) {
    media_.put(std::string("tree/") + c.file, "data");
    const std::string path = root + "/" + c.file;
    // Describes the copy as an object with its path in the tree and its type, from which the res
    // element is built for comparison.
    db_object *stored = make_object({{DB_PROP_RES, path.c_str()}, {DB_PROP_MIME_TYPE, c.mime}});
    zm_test::HttpClient client(port(), 10000);
    zm_test::HttpResponse r = client.request(std::string("HEAD /varnel/") + c.file +
                                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\ngetcontentFeatures.dlna.org: 1\r\n\r\n",
                                             true);
    ASSERT_EQ(r.status, 200) << "line " << c.line;
    // The client the server took the request for.
    HTTP_request request{};
    request.client_id = upnp_client_db_add_by_ip("127.0.0.1", "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    snprintf(request.base_URL, sizeof request.base_URL, "http://127.0.0.1:%d/", port());
    char attributes[UPNP_CDS_RES_TEXT_SIZE], url[UPNP_CDS_RES_TEXT_SIZE];
    build_background_transcoded_res(&request, stored, "*", attributes, url);
    const std::string offered = attributes;
    // Takes the protocolInfo apart by its colons: the search resumes after "http-get:*:", so the
    // next colon ends the MIME type and the fourth field runs to the closing quote. In
    // "http-get:*:audio/mpeg:X" the field is X.
    const size_t info = offered.find("protocolInfo=\"http-get:*:");
    ASSERT_NE(info, std::string::npos) << "line " << c.line << ": " << offered;
    const size_t fourth = offered.find(':', info + strlen("protocolInfo=\"http-get:*:"));
    const std::string field = offered.substr(fourth + 1, offered.find('"', fourth) - fourth - 1);
    // Guards the comparison that follows: without a profile in the field, two empty strings could
    // match and prove nothing.
    EXPECT_NE(field.find("DLNA.ORG_PN="), std::string::npos) << "line " << c.line << ": " << offered;
    EXPECT_EQ(r.header("contentFeatures.dlna.org"), field) << "line " << c.line << "\n" << r.head;
    db_object_release(stored);
  }
}

TEST_F(VarnelHandlerTest, WithoutTheTreeNothingIsSent) {
  Setting dir(UPNP_INI_VARNELDIR, "");
  zm_test::HttpClient client(port(), 5000);
  // The request goes out as plain text because no HTTP answer is expected: the connection closes
  // without a single byte, not even a 404.
  ASSERT_TRUE(client.send_text("GET /varnel/a.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(client.read_until_close(), "");
  EXPECT_EQ(http_varnel_handler(nullptr), 1);
}

// The commands, a loopback listener standing in for the service.
class CommandTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    upnp_log_set_mode(LOG_DB | LOG_SCAN | LOG_SYSTEM);
  }
  void TearDown() override {
    // Every command thread ends within its time-out.
    EXPECT_TRUE(zm_test::wait_until([] { return upnp_varnel_commands_in_flight() == 0; }, 12));
    CatalogueTest::TearDown();
  }
  // The request lines in the order the listener recorded them, which is what the tests compare for
  // order and for merged commands.
  static std::vector<std::string> lines(zm_test::LoopbackListener &listener) {
    std::vector<std::string> seen;
    for (const zm_test::RecordedRequest &r : listener.requests()) seen.push_back(r.request_line());
    return seen;
  }
};

TEST_F(CommandTest, EachCommandIsOneGetOnTheLoopbackPort) {
  zm_test::LoopbackListener listener({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  // The listener comes first because its port number is what the setting has to hold.
  Setting port(UPNP_INI_VARNELRPCPORT, std::to_string(listener.port()));
  struct command_case {
    int line;
    void (*send)();
    std::string request_line;
  };
  // Lambdas without captures convert to plain function pointers, so calls with different arguments
  // fit one table.
  const command_case cases[] = {
      {__LINE__, [] { upnp_varnel_log_clear(); }, "GET /rpc/log_clear HTTP/1.1"},
      {__LINE__, [] { upnp_varnel_notify_db_update(1); }, "GET /rpc/pause HTTP/1.1"},
      {__LINE__, [] { upnp_varnel_notify_db_update(0); }, "GET /rpc/unpause HTTP/1.1"},
      {__LINE__, [] { upnp_varnel_notify_param_change(); }, "GET /rpc/reload HTTP/1.1"},
  };
  size_t count = 0;
  for (const command_case &c : cases) {
    c.send();
    // Each command must arrive before the next is given. A pause and an unpause waiting together
    // would be merged into the last one, and the count would fall short.
    ASSERT_TRUE(listener.wait_for(++count)) << "line " << c.line;
    EXPECT_EQ(lines(listener).back(), c.request_line) << "line " << c.line;
    EXPECT_EQ(listener.requests().back().header("Host"), "127.0.0.1:" + std::to_string(listener.port()));
  }
}

TEST_F(CommandTest, TheImportPausesAndResumesTheService) {
  zm_test::LoopbackListener listener({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  Setting port(UPNP_INI_VARNELRPCPORT, std::to_string(listener.port()));
  std::string music = media_.file("music");
  share({"+A|" + music});
  upnp_database_read_local_sources();
  std::string path = music + "/a.mp3";
  db_object *object = make_object({{DB_PROP_RES, path}, {DB_PROP_DC_TITLE, "Imported"},
                                   {DB_PROP_UPNP_CLASS, g_strClassTrack}});
  // The import file is made from a real serialised object, with a comment line in front that the
  // import has to get past.
  upnp_string *text = db_object_serialize(object);
  db_object_release(object);
  std::string file = db_dir_ + "/backup.import.items";
  zm_test::write_file(file, std::string("# 007comment\n") + text->data);
  upnp_string_free(text);
  std::atomic<int> running{1};
  upnp_cds_db_read_files(&running);
  // The import removes a file it has read, so the missing file shows that the commands checked
  // below belong to an import that took place.
  EXPECT_FALSE(zm_test::exists(file));
  // The pause goes out unless the sender had not taken it yet when the
  // unpause came; the unpause always does, last.
  const std::string unpause = "GET /rpc/unpause HTTP/1.1";
  ASSERT_TRUE(zm_test::wait_until([&] { return !lines(listener).empty() && lines(listener).back() == unpause; }, 30))
      << ::testing::PrintToString(lines(listener));
  std::vector<std::string> seen = lines(listener);
  // Both outcomes are valid: pause then unpause, or unpause alone when it replaced a pause still
  // waiting. Only the order and the upper limit of two are fixed.
  if (seen.size() == 2u) {
    EXPECT_EQ(seen.front(), "GET /rpc/pause HTTP/1.1");
  }
  EXPECT_LE(seen.size(), 2u) << ::testing::PrintToString(seen);
  // Nothing read, nothing sent: a reload given after it is the next request.
  upnp_cds_db_read_files(&running);
  // The reload serves as a marker. Had the second read sent anything, it would stand before the
  // reload or replace it as the next request, and the comparison at the end would fail.
  upnp_varnel_notify_param_change();
  ASSERT_TRUE(listener.wait_for(seen.size() + 1));
  seen.push_back("GET /rpc/reload HTTP/1.1");
  // Waits until the sender has stopped, so that a late extra request would be in the list before
  // it is compared.
  EXPECT_TRUE(zm_test::wait_until([] { return !upnp_varnel_command_sender_runs(); }, 30));
  EXPECT_EQ(lines(listener), seen);
}

TEST_F(CommandTest, NothingListeningCostsNothing) {
  int free_port;
  {
    // Opening a listener and closing it again yields a port number on which nothing answers any
    // more.
    zm_test::LoopbackListener closed;
    free_port = closed.port();
  }
  Setting port(UPNP_INI_VARNELRPCPORT, std::to_string(free_port));
  std::string file = db_dir_ + "/x.import.items";
  // An empty file is enough to make the import run, and it must be removed like one with content.
  zm_test::write_file(file, "");
  std::atomic<int> running{1};
  auto begun = std::chrono::steady_clock::now();
  upnp_cds_db_read_files(&running);
  // A refused connection ends at once; a wait for the service would take
  // its time-outs, which the bound (stretched for a loaded machine) would
  // show.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2 * zm_test::k_load_slack))
      << "nothing waits for the service";
  EXPECT_FALSE(zm_test::exists(file));
  EXPECT_TRUE(zm_test::wait_until([] { return upnp_varnel_commands_in_flight() == 0; }, 11));
}

// A hung service holds one sender thread; repeated commands wait once, and
// of pause and unpause only the last waits.
TEST_F(CommandTest, AHungServiceHoldsOneThreadAndRepeatsAreCoalesced) {
  zm_test::ListenerOptions hold;
  // The listener counts the connection but does not read the request, so the first command stays
  // in progress for the whole test.
  hold.read = false;
  zm_test::LoopbackListener listener(hold);
  Setting port(UPNP_INI_VARNELRPCPORT, std::to_string(listener.port()));
  upnp_varnel_notify_param_change();
  // The first reload must be on its way before the others are given. If it were still waiting,
  // they would merge with it and the total would be 3 instead of 4.
  ASSERT_TRUE(listener.wait_for(1));
  // More repeats than VARNEL_COMMANDS_MAX: if each took a place of its own, the limit would be
  // reached and the log would mention dropped commands.
  for (int i = 0; i < VARNEL_COMMANDS_MAX + 3; ++i) upnp_varnel_notify_param_change();
  for (int i = 0; i < 3; ++i) upnp_varnel_log_clear();
  for (int i = 0; i < 10; ++i) {
    upnp_varnel_notify_db_update(1);
    upnp_varnel_notify_db_update(0);
  }
  // The reload being sent, and one each of reload, log_clear and unpause.
  EXPECT_EQ(upnp_varnel_commands_in_flight(), 4);
  EXPECT_TRUE(upnp_varnel_command_sender_runs());
  EXPECT_EQ(listener.count(), 1u) << "the others wait for their turn";
  EXPECT_EQ(log().find("dropped"), std::string::npos) << log();
}

// Twenty imports against a slow service: the first one's pause is being
// sent when the others give theirs; what waits is coalesced to the last,
// unpause, which goes out once the service answers.
TEST_F(CommandTest, ImportsAgainstASlowServiceLeaveItUnpaused) {
  zm_test::ListenerOptions slow;
  slow.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // The reply is held back until release(), so the test decides how long the first command stays
  // unfinished.
  slow.gated = true;
  zm_test::LoopbackListener listener(slow);
  Setting port(UPNP_INI_VARNELRPCPORT, std::to_string(listener.port()));
  upnp_varnel_notify_db_update(1);
  // As soon as the pause is being sent it can no longer be merged, so it is certain to be the
  // first request.
  ASSERT_TRUE(listener.wait_for(1));
  upnp_varnel_notify_db_update(0);
  // With the pair above this makes twenty imports. Each pause replaces the waiting unpause and is
  // replaced in turn, so one command waits however many imports run.
  for (int import = 1; import < 20; ++import) {
    upnp_varnel_notify_db_update(1);
    upnp_varnel_notify_db_update(0);
  }
  EXPECT_EQ(upnp_varnel_commands_in_flight(), 2) << "the pause being sent and one unpause";
  listener.release();
  ASSERT_TRUE(listener.wait_for(2));
  EXPECT_TRUE(zm_test::wait_until([] { return !upnp_varnel_command_sender_runs(); }, 30));
  // Of the forty commands given exactly two go out, and the last is the unpause, so the service is
  // not left paused.
  EXPECT_EQ(lines(listener), (std::vector<std::string>{"GET /rpc/pause HTTP/1.1", "GET /rpc/unpause HTTP/1.1"}));
  EXPECT_EQ(log().find("dropped"), std::string::npos) << log();
}

}  // namespace
