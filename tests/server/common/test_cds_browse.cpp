// Browse and X_BrowseByLetter answers on a connected socket: the refusals
// and faults in their order, the placeholder answers, and BrowseMetadata.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "catalogue_test_support.h"
#include "cds_test_support.h"
#include "kvs_views.h"
#include "upnp_cds_browse.h"
#include "upnp_client_db.h"
#include "upnp_ini_file.h"

namespace {

class CdsBrowseTest : public zm_test::CatalogueTest {
 protected:
  void SetUp() override {
    zm_test::CatalogueTest::SetUp();
    views_init();
    saved_classified_ = g_strClassifiedID;
    upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, "1");
  }
  void TearDown() override {
    g_strClassifiedID = saved_classified_;
    upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, nullptr);
    views_release();
    zm_test::CatalogueTest::TearDown();
  }

  // Runs one entry point on one end of a socket pair and returns what the
  // other end received.
  template <typename Call>
  static std::string answer_of(Call call) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return "<socketpair failed>";
    HTTP_request request = zm_test::make_request(1);
    request.socket = ends[0];
    call(&request);
    close(ends[0]);
    std::string out;
    char buffer[65536];
    for (int i = 0; i < 10000; ++i) {
      ssize_t n = read(ends[1], buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    close(ends[1]);
    return out;
  }
  static std::string body_of(const std::string &response) {
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
  }

  const char *saved_classified_ = nullptr;
};

TEST_F(CdsBrowseTest, RefusalsComeInTheirOrder) {
  struct Case {
    int line;
    const char *object_id;
    const char *classified;
    const char *autoenable;
    bool shared;
    std::string expected;  // a fault code, or the placeholder title
  } cases[] = {
      {__LINE__, nullptr, "0$3$5", "1", true, "<errorCode>701</errorCode>"},
      // Until the classified container is known every listing is refused.
      {__LINE__, "0", nullptr, "1", true, "<errorCode>401</errorCode>"},
      {__LINE__, "0$3$5", "0$3$5", "1", true, "<errorCode>401</errorCode>"},
      {__LINE__, "0", "0$3$5", "0", true, "access denied"},
      {__LINE__, "0", "0$3$5", "1", false, "no contents shared"},
      {__LINE__, "0$9$99", "0$3$5", "1", true, "<errorCode>701</errorCode>"},
  };
  for (const Case &c : cases) {
    g_strClassifiedID = c.classified;
    upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, c.autoenable);
    share(c.shared ? std::vector<std::string>{"+M|" + media_.path()} : std::vector<std::string>{});
    for (bool by_letter : {false, true}) {
      std::string response = answer_of([&](HTTP_request *r) {
        if (by_letter)
          upnp_cds_x_browsebyletter_children(r, c.object_id, "*", "B", 0, "");
        else
          upnp_cds_browse_children(r, c.object_id, "*", 0, 0, "");
      });
      EXPECT_NE(response.find(c.expected), std::string::npos) << "line " << c.line << "\n" << response;
      if (c.expected[0] == '<') continue;
      // The placeholder: one item, a well-formed answer of the action asked.
      std::string body = body_of(response);
      EXPECT_EQ(zm_test::parse_answer(body), "OK") << "line " << c.line << "\n" << body;
      EXPECT_NE(body.find("<NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches><UpdateID>0</UpdateID>"),
                std::string::npos);
      EXPECT_NE(body.find(by_letter ? "</u:X_BrowseByLetterResponse>" : "</u:BrowseResponse>"), std::string::npos);
      EXPECT_NE(response.find("Content-Type:  text/xml; charset=\"utf-8\""), std::string::npos) << response;
    }
  }
}

TEST_F(CdsBrowseTest, MetadataFaultsAndTheRefusedClient) {
  g_strClassifiedID = "0$3$5";
  share({"+M|" + media_.path()});
  std::string response = answer_of([](HTTP_request *r) { upnp_cds_browse_metadata(r, nullptr, "*", 0, 0, ""); });
  EXPECT_NE(response.find("<errorCode>701</errorCode>"), std::string::npos) << response;
  response = answer_of([](HTTP_request *r) { upnp_cds_browse_metadata(r, "0$1$7I424242", "*", 0, 0, ""); });
  EXPECT_NE(response.find("<errorCode>701</errorCode>"), std::string::npos) << response;
  response =
      answer_of([](HTTP_request *r) { upnp_cds_x_browsebyletter_metadata(r, "0$1$7I424242", "*", "A", 0, ""); });
  EXPECT_NE(response.find("<errorCode>701</errorCode>"), std::string::npos) << response;
  // A client the seen-client list refuses learns nothing about an object.
  upnp_ini_file_setPropertyByKey(UPNP_INI_CLIENTAUTOENABLE, "0");
  response = answer_of([](HTTP_request *r) { upnp_cds_browse_metadata(r, "0$1$7I424242", "*", 0, 0, ""); });
  EXPECT_NE(response.find("access denied"), std::string::npos) << response;
}

}  // namespace
