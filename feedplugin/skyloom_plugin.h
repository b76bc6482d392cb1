#pragma once

// The feed plugin's run: reads the options and the keystore, fetches the
// account's feed list from the online media service, fetches every feed
// page by page (digest authentication, one retry without it), has the
// parsers write each feed's import file and writes the import log. One
// thread, one run per process; the media server starts the program through
// its plugin launcher with its database directory as the first argument.
//
// The import log is written only when the feed list was fetched and read:
// a log naming no feed makes the media server drop every online feed, so a
// run that could not reach the service leaves the catalogue as it is.
//
// The feed list is the service's word on where the feeds lie: a request to
// any other place than the service's own origin goes only to an address
// outside this box (not loopback, not one of its own addresses, not
// link-local), judged at the connect. Only an answer "200 OK" counts, and a
// page after the first that is no page of its feed fails the feed: it is
// listed with "-" and keeps its items at the server.

#include <cstdint>

struct feed_params;
struct upnp_xml_node;

// The feed-list path below the keystore's base URL.
extern const char *const SKYLOOM_FEED_LIST_PATH;  // "/rest/feed/userFeeds"

// Longest output directory, feed-list address and language taken.
constexpr int32_t SKYLOOM_OUTPUT_DIR_MAX = 1023;
constexpr int32_t SKYLOOM_URL_MAX = 255;
constexpr int32_t SKYLOOM_LANGUAGE_MAX = 15;
// Receive time-out of a request sent without authentication.
constexpr int32_t SKYLOOM_PLAIN_TIMEOUT_MS = 30000;

// Exit statuses.
constexpr int SKYLOOM_EXIT_OK = 0;
constexpr int SKYLOOM_EXIT_NO_FEED_LIST = 1;  // the feed list could not be fetched
constexpr int SKYLOOM_EXIT_USAGE = 255;       // usage error, unusable keystore

// The whole program; returns its exit status.
int skyloom_plugin_main(int argc, char **argv) noexcept;

// Fetches the feed list at url and processes every feed. Returns 0 when the
// list was fetched and read (or without reload, when nothing is fetched),
// 1 when it could not be fetched or held no feed list, -1 without url.
int parse_feed_list(const char *url, int reload) noexcept;

// Builds the feed record of a feed element, processes the feed and frees
// the record; returns process_feed's result (-1 without memory).
int parse_feed_node(const upnp_xml_node *node) noexcept;

// Reads the paging limits of the feed's "qhx" element (null: paging off).
void parseQHXNode(const upnp_xml_node *qhx, feed_params *feed) noexcept;

// Imports one feed; the number of items imported, or -1 when its import
// file could not be made or written or a later page failed (the feed is
// then listed with "-" and keeps its items at the server).
int process_feed(feed_params *feed) noexcept;

// Fetches one page (with the feed's paging parameters when feed is given)
// and returns its tree (release with upnp_xml_release), or null when no
// answer "200 OK" came or it did not parse.
[[nodiscard]] upnp_xml_node *fetch_XML(const char *url, feed_params *feed) noexcept;
