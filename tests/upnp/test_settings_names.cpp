/*
 * Runs each pair of a table, a setting and the store key expected for it, through
 * upnp_setting_key, then checks that the count value and an unknown name both give -1.
 */
#include <gtest/gtest.h>

#include "upnp_ini_file_server.h"
#include "upnp_settings.h"

namespace {

// Linked with the media server's store, every name of the table resolves
// to that store's own key.
TEST(SettingsNames, ResolveToTheMediaServerStoreKeys) {
  struct Case {
    upnp_setting setting;
    int32_t key;
  };
  // The pairs are written out by hand, so two settings with swapped keys would fail on both rows.
  // A new setting needs a row here, because the loop visits just the rows listed.
  const Case cases[] = {
      {UPNP_SETTING_IP, UPNP_INI_IP},
      {UPNP_SETTING_NICRESTART, UPNP_INI_NICRESTART},
      {UPNP_SETTING_HTTPPORT, UPNP_INI_HTTPPORT},
      {UPNP_SETTING_SSDPTTL, UPNP_INI_SSDPTTL},
      {UPNP_SETTING_CLEARCLIENTSONRESTART, UPNP_INI_CLEARCLIENTSONRESTART},
      {UPNP_SETTING_DISABLELOCALSSDP, UPNP_INI_DISABLELOCALSSDP},
      {UPNP_SETTING_FRIENDLYNAME, UPNP_INI_FRIENDLYNAME},
      {UPNP_SETTING_DYNDNS, UPNP_INI_DYNDNS},
      {UPNP_SETTING_HTTPREMOTEPORT, UPNP_INI_HTTPREMOTEPORT},
      {UPNP_SETTING_ENABLEWEB, UPNP_INI_ENABLEWEB},
      {UPNP_SETTING_CLIENTAUTOENABLE, UPNP_INI_CLIENTAUTOENABLE},
      {UPNP_SETTING_UPLOADENABLED, UPNP_INI_UPLOADENABLED},
      {UPNP_SETTING_ACCESSUSER, UPNP_INI_ACCESSUSER},
      {UPNP_SETTING_ACCESSPWD, UPNP_INI_ACCESSPWD},
      {UPNP_SETTING_RTPPORT, UPNP_INI_RTPPORT},
      {UPNP_SETTING_CONTENTBASE, UPNP_INI_CONTENTBASE},
      {UPNP_SETTING_ADSERVICEPASSWORD, UPNP_INI_ADSERVICEPASSWORD},
      {UPNP_SETTING_VARNELRPCPORT, UPNP_INI_VARNELRPCPORT},
  };
  for (const Case &c : cases)
    EXPECT_EQ(upnp_setting_key(c.setting), c.key) << g_upnp_setting_names[c.setting];
  // The count is no setting itself, so it serves as the out-of-range input.
  EXPECT_EQ(upnp_setting_key(UPNP_SETTING_COUNT), -1);
  // The store's own no-key value is never handed out.
  EXPECT_EQ(upnp_setting_key_of_name("no such setting"), -1);
}

}  // namespace
