/*
 * Checks the source list that the GetProtocolInfo answer draws from the stored catalogue items.
 * Each test opens a database in its own scratch directory and installs the catalogue as the source
 * of the list. Rows go in through store(), and sources() builds a whole answer and cuts out the
 * text between the Source tags. One test uses the default rendering of an item, the other installs
 * a renderer whose DIDL text supplies the entries instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db_object.h"
#include "dbx_adapter.h"
#include "dbx_item.h"
#include "upnp_cms.h"
#include "upnp_database_catalogue.h"
#include "upnp_ini_file_server.h"
#include "upnp_mem.h"
#include "upnp_string.h"
#include "zm_test_util.h"

namespace {

struct stored_item {
  const char *path;
  const char *class_text;
  const char *mime;     // null: none stored
  const char *profile;  // null: none stored
  const char *protocol;
};

class CatalogueTest : public ::testing::Test {
 protected:
  // The directory must be set before dbx_init, so that the database opens in the scratch
  // directory.
  void SetUp() override {
    upnp_mem_init();
    upnp_ini_file_setPropertyByKey(UPNP_INI_DBDIR, dir_.path().c_str());
    ASSERT_EQ(dbx_init(), 0);
    upnp_cms_set_catalogue(upnp_database_catalogue());
  }
  void TearDown() override {
    upnp_cms_set_catalogue(nullptr);
    upnp_database_catalogue_set_renderer(nullptr);
    dbx_close();
  }

  // Works in two steps: an empty row gives the record number, then the properties are written to
  // that record. A failing ASSERT leaves only this helper, not the calling test.
  static void store(const stored_item &s) {
    int32_t record = 0;
    ASSERT_EQ(upnp_database_item_add_empty(s.path, &record), 0);
    db_object *item = db_object_add_prop(nullptr, DB_PROP_UPNP_CLASS, s.class_text, 1);
    if (s.mime) item = db_object_add_prop(item, DB_PROP_MIME_TYPE, s.mime, 1);
    if (s.profile) item = db_object_add_prop(item, DB_PROP_DLNA_PN, s.profile, 1);
    item = db_object_add_prop(item, DB_PROP_PROTOCOL, s.protocol, 1);
    ASSERT_EQ(upnp_database_item_update_by_record2(record, item, nullptr), 0);
    db_object_release(item);
  }

  // The source list of the built GetProtocolInfo answer.
  static std::string sources() {
    upnp_string *answer = upnp_cms_build_protocolinfo(nullptr, nullptr);
    std::string text = answer && answer->data ? answer->data : "";
    upnp_string_free(answer);
    size_t from = text.find("<Source>");
    size_t to = text.find("</Source>");
    return from == std::string::npos || to == std::string::npos ? "<none>" : text.substr(from + 8, to - from - 8);
  }

  zm_test::ScratchDir dir_;
};

// The exact list holds every profile the catalogue's items carry, once.
TEST_F(CatalogueTest, TheExactProtocolListComesFromTheStoredItems) {
  EXPECT_EQ(sources(), "") << "an empty catalogue gives an empty list";
  const stored_item items[] = {
      {"/m/a.mp3", "object.item.audioItem.musicTrack", "audio/mpeg", "MP3", "d"},
      {"/m/b.mp3", "object.item.audioItem.musicTrack", "audio/mpeg", "MP3", "d"},
      {"/m/c.ogg", "object.item.audioItem.musicTrack", "application/ogg", nullptr, "d"},
      {"http://radio/x", "object.item.audioItem.audioBroadcast", "audio/mpeg", "MP3_X\"&", "h"},
      {"/p/a.jpg", "object.item.imageItem.photo", "image/jpeg", "JPEG_SM", "d"},
      {"/v/a.mpg", "object.item.videoItem.movie", "video/mpeg", "MPEG_PS_PAL", "d"},
      {"/x/folder", "object.container.storageFolder", "x/y", "NOT_AN_ITEM", "d"},
  };
  for (const stored_item &item : items) store(item);
  // /m/a.mp3 still carries the MP3 profile, so its entry has to survive the loss of this row.
  ASSERT_EQ(dbx_query("DELETE FROM Item WHERE filename = '/m/b.mp3';", nullptr), 0);
  // Later rows come first. The ogg row has no profile and the folder is no item, so neither adds
  // an entry; the "h" row gets no DLNA.ORG_OP=01.
  EXPECT_EQ(sources(),
            "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=01,"
            "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01,"
            "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3_X&quot;&amp;,"
            "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
}

// The installed renderer takes over; an item deleted while the list is
// built adds nothing and the walk goes on.
TEST_F(CatalogueTest, TheContentDirectoryRendererReplacesTheDefault) {
  store({"/m/a.mp3", "object.item.audioItem.musicTrack", "audio/mpeg", "MP3", "d"});
  store({"/m/b.m4a", "object.item.audioItem.musicTrack", "audio/mp4", "AAC_ISO", "d"});
  store({"/m/c.wma", "object.item.audioItem.musicTrack", "audio/x-ms-wma", "WMABASE", "d"});
  // Rendering a.mp3 deletes b.m4a before the walk gets to it, which is why AAC_ISO is missing
  // below.
  upnp_database_catalogue_set_renderer([](const db_object *item, HTTP_request *) {
    if (strcmp(db_object_get_prop(item, DB_PROP_RES), "/m/a.mp3") == 0) {
      EXPECT_EQ(dbx_query("DELETE FROM Item WHERE filename = '/m/b.m4a';", nullptr), 0);
    }
    // x/y and OP=11 differ from the stored types and the default OP=01, so they show whose text
    // was used.
    std::string didl = std::string("&lt;item&gt;&lt;res protocolInfo=&quot;http-get:*:x/y:DLNA.ORG_PN=") +
                       db_object_get_prop(item, DB_PROP_DLNA_PN) + ";DLNA.ORG_OP=11&quot;/&gt;&lt;/item&gt;";
    return upnp_string_create(didl.c_str(), 0);
  });
  EXPECT_EQ(sources(),
            "http-get:*:x/y:DLNA.ORG_PN=WMABASE;DLNA.ORG_OP=11,http-get:*:x/y:DLNA.ORG_PN=MP3;DLNA.ORG_OP=11");
}

}  // namespace
