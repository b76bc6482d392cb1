// The control point's network events, validation and revalidation, and its
// start and stop with the scheduler and notifier.

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "cp_test_support.h"
#include "upnp_control.h"
#include "upnp_run_state.h"
#include "upnp_server.h"
#include "upnp_thread.h"
#include "zm_test_log.h"
#include "zm_test_netns.h"
#include "zm_test_util.h"

namespace {

using cp_test::description;
using cp_test::put_device;
using cp_test::TablesTest;

// A pointer because the callback is a plain function with no context argument. It must point at a
// live vector before any event is delivered: the fixture aims it at its own member, and the
// lifecycle test at a local.
std::vector<std::string> *g_events;
// Flattens one event to kind/type/index/name, so a renderer added in slot 3 as "A" becomes
// "0/1/3/A". Kind 0 is added and 1 removed; type 0 is a server, 1 a renderer. The name is appended
// to a std::string and so must not be null.
int32_t record_event(int32_t kind, int32_t type, int32_t index, const char *name) {
  g_events->push_back(std::to_string(kind) + "/" + std::to_string(type) + "/" + std::to_string(index) + "/" +
                      name);
  return 0;
}

class CpControlTest : public TablesTest {
 protected:
  // The tables are set up by the base class first. Each test gets a new fixture object, so events_
  // starts empty.
  void SetUp() override {
    TablesTest::SetUp();
    g_events = &events_;
  }
  // Runs the queued callbacks on the calling thread, so no notifier thread is needed. The result
  // holds everything recorded since events_ was last cleared, not just this delivery.
  std::vector<std::string> deliver() {
    upnp_control_deliver_events();
    return events_;
  }
  std::vector<std::string> events_;
};

// Events are matched by type and index together. An added and a removed event for one slot cancel
// in either order, two of the same kind merge and keep the later name, and slot 3 of type 0 does
// not touch slot 3 of type 1. The last row shows that an unknown kind, an empty name and a null
// name are dropped.
TEST_F(CpControlTest, EventsForOneDeviceCancelOrMerge) {
  struct Event {
    int32_t kind, type, index;
    const char *name;
  };
  struct Case {
    // Printed on failure, since all rows share the same EXPECT line in the loop.
    int line;
    std::vector<Event> queued;
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {__LINE__, {{0, 1, 3, "A"}, {1, 1, 3, "A"}}, {}},
      {__LINE__, {{1, 1, 3, "A"}, {0, 1, 3, "A"}}, {}},
      // Two added events for one device used to cancel each other too.
      {__LINE__, {{0, 1, 3, "A"}, {0, 1, 3, "A2"}}, {"0/1/3/A2"}},
      {__LINE__, {{1, 0, 3, "A"}, {1, 0, 3, "A"}}, {"1/0/3/A"}},
      {__LINE__, {{0, 1, 3, "A"}, {0, 0, 3, "B"}, {0, 1, 4, "C"}}, {"0/1/3/A", "0/0/3/B", "0/1/4/C"}},
      {__LINE__, {{0, 1, 3, "A"}, {0, 0, 3, "B"}, {1, 1, 3, "A"}}, {"0/0/3/B"}},
      {__LINE__, {{2, 1, 3, "A"}, {0, 1, 4, ""}, {0, 1, 5, nullptr}}, {}},
  };
  for (const Case &c : cases) {
    // Needed because deliver() returns the accumulated list; without it a row would also see the
    // events of the rows before it.
    events_.clear();
    upnp_control_register_callback(record_event);
    ASSERT_TRUE(upnp_cp_lock_section());
    // Events are queued while the section lock is held and delivered only after it is released.
    for (const Event &e : c.queued) upnp_control_notify_callback(e.kind, e.type, e.index, e.name);
    upnp_cp_unlock_section();
    EXPECT_EQ(deliver(), c.delivered) << "line " << c.line;
  }
  // Without a callback nothing is queued.
  upnp_control_register_callback(nullptr);
  ASSERT_TRUE(upnp_cp_lock_section());
  upnp_control_notify_callback(0, 1, 3, "A");
  upnp_cp_unlock_section();
  EXPECT_EQ(upnp_control_pending_events(), 0);
}

// The shelf is in the table and also has an added event waiting. Firing for the devices already
// present must merge with that event, so the shelf comes out once, ahead of the radio. The type 2
// device is not reported with these arguments.
TEST_F(CpControlTest, RegisteringWithFiringWhileAnAddedEventIsPendingReportsTheDeviceOnce) {
  put_device(0, 2, "uuid:s", description("MediaServer", "uuid:s", "Shelf", ""));
  put_device(1, 5, "uuid:r", description("MediaRenderer", "uuid:r", "Radio", ""));
  put_device(2, 1, "uuid:u", description("RemoteUIServer", "uuid:u", "UI", ""));
  upnp_control_register_callback(record_event);
  ASSERT_TRUE(upnp_cp_lock_section());
  upnp_control_notify_callback(0, 0, 2, "Shelf");
  upnp_cp_unlock_section();
  EXPECT_EQ(upnp_control_register_and_fire_callback(record_event, 1, 1), 1);
  EXPECT_EQ(deliver(), (std::vector<std::string>{"0/0/2/Shelf", "0/1/5/Radio"}));
}

// A device goes only when now is greater than last_seen + max_age: 1000 + 60 keeps it at 1060 and
// removes it at 1061. States 1, 4 and 5 can expire, 2 and 3 do not, and a zero last_seen or
// max_age means no expiry.
TEST_F(CpControlTest, ExpiryAtEqualityIsKeptAndSumsDoNotWrap) {
  struct Case {
    int line;
    int32_t state;
    int32_t last_seen;
    int32_t max_age;
    // 64 bits wide because the sum can pass the 32-bit range: 1700000000 + 2147483642 is
    // 3847483642, which would wrap to a negative number and make a fresh device look long expired.
    int64_t now;
    bool removed;
  };
  const Case cases[] = {
      {__LINE__, 1, 1000, 60, 1060, false},
      {__LINE__, 1, 1000, 60, 1061, true},
      {__LINE__, 4, 1000, 2, 1003, true},
      {__LINE__, 5, 1000, 2, 1003, true},
      {__LINE__, 2, 1000, 2, 5000, false},
      {__LINE__, 3, 1000, 2, 5000, false},
      {__LINE__, 1, 1000, 0, 5000, false},
      {__LINE__, 1, 0, 60, 5000, false},
      // A max-age near 2^31 on a current clock: the sum is far in the future.
      {__LINE__, 1, 1700000000, INT32_MAX - 5, 1700000100, false},
  };
  for (const Case &c : cases) {
    // Refills the same slot for every row, so a device removed by one row is back, with the wanted
    // state, for the next.
    put_device(1, 0, "uuid:e", description("MediaRenderer", "uuid:e", "E", ""), c.state);
    ASSERT_TRUE(upnp_cp_lock_section());
    g_cp_renderers[0].device.last_seen = c.last_seen;
    g_cp_renderers[0].device.max_age = c.max_age;
    upnp_cp_unlock_section();
    upnp_cp_validate_devices(1, c.now);
    // Removal shows as state 0.
    EXPECT_EQ(cp_test::state_of(1, 0) == 0, c.removed) << "line " << c.line;
    // The UDN is still readable after removal, so a slot must be judged free by its state and not
    // by an empty UDN.
    EXPECT_EQ(cp_test::udn_of(1, 0), "uuid:e") << "line " << c.line;
  }
  // The renewal point is the start plus half the time-out, added in 64 bits: 2147483637 +
  // 1073741823 = 3221225460, beyond INT32_MAX.
  EXPECT_EQ(upnp_cp_renewal_point(INT32_MAX - 10, INT32_MAX), static_cast<int64_t>(INT32_MAX) - 10 + INT32_MAX / 2);
  // Half of 300 is 150, so the renewal falls at 1150.
  EXPECT_EQ(upnp_cp_renewal_point(1000, 300), 1150);
  // Not subscribed, or granted an infinite time-out: never due, or the
  // scheduler would renew it every second.
  EXPECT_EQ(upnp_cp_renewal_point(0, 300), UPNP_CP_NO_RENEWAL);
  EXPECT_EQ(upnp_cp_renewal_point(1000, 0), UPNP_CP_NO_RENEWAL);
}

// Renewal takes in the device in the default state and the one being redescribed, and leaves the
// new and the revalidating ones as they are. A renewing device is still handed out to callers; a
// revalidating one is not.
TEST_F(CpControlTest, NetworkChangeRenewsEveryValidDevice) {
  put_device(0, 0, "uuid:a", description("MediaServer", "uuid:a", "A", ""));
  put_device(1, 1, "uuid:b", description("MediaRenderer", "uuid:b", "B", ""), UPNP_CP_STATE_REDESCRIBING);
  put_device(1, 2, "uuid:c", description("MediaRenderer", "uuid:c", "C", ""), UPNP_CP_STATE_NEW);
  put_device(2, 0, "uuid:d", description("RemoteUIServer", "uuid:d", "D", ""), UPNP_CP_STATE_REVALIDATING);
  // With the setting at 0 a renewed device still gets 15 seconds, as the deadline and max_age
  // below show.
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_REVALIDATE_TIME, "0");
  // The call reads the clock itself, so the deadline is bounded by a reading before it and one
  // after it; an exact comparison could fail when the second changes.
  const int64_t before = time(nullptr);
  const int64_t deadline = upnp_cp_renew_device_lists();
  EXPECT_GE(deadline, before + 15);
  EXPECT_LE(deadline, time(nullptr) + 15);
  // The returned deadline is also the stored one that the getter reports.
  EXPECT_EQ(upnp_cp_get_validation_deadline(), deadline);
  EXPECT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_RENEWING);
  EXPECT_EQ(cp_test::state_of(1, 1), UPNP_CP_STATE_RENEWING);
  EXPECT_EQ(cp_test::state_of(1, 2), UPNP_CP_STATE_NEW);
  EXPECT_EQ(cp_test::state_of(2, 0), UPNP_CP_STATE_REVALIDATING);
  EXPECT_EQ(g_cp_servers[0].device.max_age, 15);
  // The renewed devices stay usable.
  EXPECT_EQ(upnp_control_get_next_renderer_index(-1), 1);

  // A failed device is revalidated only while revalidate_time is above 0.
  upnp_cp_revalidate_device(&g_cp_servers[0].device);
  // With the setting at 0 the call changes nothing, and the device stays in the renewing state.
  EXPECT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_RENEWING);
  upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_REVALIDATE_TIME, "7");
  upnp_cp_revalidate_device(&g_cp_servers[0].device);
  EXPECT_EQ(cp_test::state_of(0, 0), UPNP_CP_STATE_REVALIDATING);
  EXPECT_EQ(g_cp_servers[0].device.max_age, 7);
  // The stored deadline follows this device, at its last_seen plus 7, which replaces the 15
  // seconds set by the renewal.
  EXPECT_EQ(upnp_cp_get_validation_deadline(), static_cast<int64_t>(g_cp_servers[0].device.last_seen) + 7);
  // Slot 0 holds the only server, so once it is revalidating the search from -1 finds none and
  // returns -1.
  EXPECT_EQ(upnp_control_get_next_server_index(-1), -1);
  // Scans run on a thread of their own; waiting here keeps one from running on into the next test.
  ASSERT_TRUE(zm_test::wait_until([] { return upnp_control_scan_running() == 0; }, 60));
}

TEST_F(CpControlTest, ScansAskedForWhileOneRunsShareItsThread) {
  ASSERT_TRUE(zm_test::wait_until([] { return upnp_control_scan_running() == 0; }, 60));
  // Taken only once no scan is running, so the baseline does not already include a scan thread.
  const int before = upnp_running_thread_count();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(upnp_control_scan_net(0), 0);
  EXPECT_EQ(upnp_control_scan_running(), 1);
  // An upper bound, because other threads may end in the meantime. Twenty requests may add one
  // thread at most.
  EXPECT_LE(upnp_running_thread_count(), before + 1);
  ASSERT_TRUE(zm_test::wait_until([] { return upnp_control_scan_running() == 0; }, 60));
}

// With the second argument 1, a third argument of 0 or 1 gives 1, and 2 gives 2. With both at 0
// the result is 0. A first argument of -1 is accepted.
TEST_F(CpControlTest, AutoSubscriptionArguments) {
  EXPECT_EQ(upnp_control_enable_auto_subscription(30, 1, 0), 1);
  EXPECT_EQ(upnp_control_enable_auto_subscription(-1, 1, 1), 1);
  EXPECT_EQ(upnp_control_enable_auto_subscription(0, 1, 2), 2);
  EXPECT_EQ(upnp_control_enable_auto_subscription(0, 0, 0), 0);
}

// The prefix runs up to and including the last dot, which keeps "192.168.1." from matching
// 192.168.10.x. Text without a dot gives an empty prefix.
TEST_F(CpControlTest, PrefixOfAnAddress) {
  char prefix[UPNP_CP_PREFIX_SIZE];
  upnp_cp_address_prefix("192.168.1.20", prefix);
  EXPECT_STREQ(prefix, "192.168.1.");
  upnp_cp_address_prefix("abc", prefix);
  EXPECT_STREQ(prefix, "");
}

// Counts the running threads named name.
int threads_named(const char *name) {
  char names[4096] = "";
  // A wait of 0 only takes the list of names and does not wait for the threads to end.
  upnp_wait_for_threads(0, names, sizeof names);
  int n = 0;
  for (const char *at = strstr(names, name); at; at = strstr(at + 1, name)) ++n;
  return n;
}

// Runs without the fixture, so it sets up memory and settings itself, before the init that starts
// the threads. Inside the namespace, failures are gathered in checks and handed back as a string.
TEST(CpLifecycle, StartStopReinitAndTheForcedValidation) {
  ZM_RUN_IN_NETNS([]() -> std::string {
    zm_test::Checks checks;
    upnp_mem_init();
    upnp_ini_file_init();
    cp_test::create_controller_settings();
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_REVALIDATE_TIME, "2");
    checks.expect(upnp_control_init() == 0, __LINE__, "init");
    checks.expect(upnp_control_threads_running() == 1, __LINE__, "threads run");
    // A thread that has not named itself yet could belong to a second pair, so the count holds
    // only when none is unnamed.
    auto one_pair = [] {
      return threads_named("unnamed") == 0 && threads_named("CP_SCHEDULER") == 1 && threads_named("CP_NOTIFIER") == 1;
    };
    checks.expect(zm_test::wait_until(one_pair, 30), __LINE__, "one scheduler and notifier");
    checks.expect(upnp_control_init() == 0, __LINE__, "second init");
    // Threads name themselves first thing: once none is unnamed, a second
    // pair would show.
    checks.expect(zm_test::wait_until([] { return threads_named("unnamed") == 0; }, 30) && one_pair(), __LINE__,
                  "still one pair after the second init");
    char prefixes[UPNP_CP_MAX_PREFIXES][UPNP_CP_PREFIX_SIZE];
    const int32_t count = upnp_cp_get_prefixes(prefixes);
    // The count is tested first because the array is not initialised; only the rows the call
    // filled may be read.
    checks.expect(count >= 1 && std::string(prefixes[0]) == "127.0.0.", __LINE__, "prefix list");

    // A device that fails and stays silent is removed once the deadline
    // of revalidate_time (2 s) has passed.
    std::vector<std::string> events;
    // Set before the callback is registered, since from then on the notifier thread may call
    // record_event. The vector outlives that thread because upnp_control_exit() comes before the
    // end of this scope.
    g_events = &events;
    upnp_control_register_callback(record_event);
    cp_test::put_device(1, 3, "uuid:silent", description("MediaRenderer", "uuid:silent", "Silent", ""));
    upnp_cp_revalidate_device(&g_cp_renderers[3].device);
    checks.expect(cp_test::state_of(1, 3) == UPNP_CP_STATE_REVALIDATING, __LINE__, "state 4");
    checks.expect(zm_test::wait_until([] { return cp_test::state_of(1, 3) == 0; }, 60), __LINE__,
                  "removed after the deadline");
    checks.expect(zm_test::wait_until([&] { return !events.empty(); }, 30), __LINE__, "removed event");
    checks.expect(events == std::vector<std::string>{"1/1/3/Silent"}, __LINE__,
                  "event: " + (events.empty() ? std::string() : events[0]));
    // last_seen is still readable after the removal, and shows that the device was given its full
    // 2 seconds.
    checks.expect(time(nullptr) >= g_cp_renderers[3].device.last_seen + 2, __LINE__, "not before the deadline");

    upnp_control_exit();
    checks.expect(upnp_control_threads_running() == 0, __LINE__, "threads ended");
    // After the exit the lock call returns 0. Callers must check for this and leave the tables
    // alone.
    checks.expect(upnp_cp_lock_section() == 0, __LINE__, "lock gone");
    checks.expect(threads_named("CP_SCHEDULER") == 0 && threads_named("CP_NOTIFIER") == 0, __LINE__,
                  "no scheduler or notifier left");
    upnp_ini_file_release();
    return checks.result();
  });
}

// After an interface change the device stack restarts its servers and
// then calls the handler the control point registered with it: the prefix
// list follows the new address, and every valid device must be seen again
// (it stays usable meanwhile); a device still being described is left.
TEST(CpLifecycle, AnInterfaceChangeReachesTheControlPointThroughTheServersRestart) {
  ZM_RUN_IN_NETNS([]() -> std::string {
    zm_test::Checks checks;
    // The steps run in order and stop at the first failure. Without the tool or the rights to make
    // interfaces the test is skipped, not failed.
    if (!zm_test::have_program("ip") ||
        !zm_test::run_program({"ip", "link", "add", "zm0", "type", "veth", "peer", "name", "zm1"}) ||
        !zm_test::run_program({"ip", "link", "set", "zm0", "up"}) ||
        !zm_test::run_program({"ip", "link", "set", "zm1", "up"}) ||
        !zm_test::run_program({"ip", "addr", "add", "10.67.1.1/24", "dev", "zm0"})) {
      checks.skip("no veth pair can be made here");
      return checks.result();
    }
    auto has_prefix = [](const std::string &prefix) {
      char prefixes[UPNP_CP_MAX_PREFIXES][UPNP_CP_PREFIX_SIZE];
      const int32_t count = upnp_cp_get_prefixes(prefixes);
      // Only the first count rows are filled, so the search stops there.
      for (int32_t i = 0; i < count; ++i)
        if (prefix == prefixes[i]) return true;
      return false;
    };
    upnp_mem_init();
    upnp_ini_file_init();
    cp_test::create_controller_settings();
    // Long enough that no renewed device expires while the test looks.
    upnp_ini_file_setPropertyByKey(UPNP_INI_KEY_REVALIDATE_TIME, "600");
    checks.expect(upnp_control_init() == 0, __LINE__, "init");
    checks.expect(has_prefix("10.67.1."), __LINE__, "prefix of the first address");
    put_device(0, 4, "uuid:shelf", description("MediaServer", "uuid:shelf", "Shelf", ""));
    put_device(1, 2, "uuid:young", description("MediaRenderer", "uuid:young", "Young", ""), UPNP_CP_STATE_NEW);

    checks.expect(zm_test::run_program({"ip", "addr", "del", "10.67.1.1/24", "dev", "zm0"}) &&
                      zm_test::run_program({"ip", "addr", "add", "10.67.2.1/24", "dev", "zm0"}),
                  __LINE__, "address changed");
    // The control point's scheduler looks for the change at its next tick.
    Server_trigger_NICchange();
    // Only this step is waited for. The checks after it read at once, relying on the servers'
    // restart and the new prefix list being finished before the devices are renewed.
    checks.expect(zm_test::wait_until([] { return cp_test::state_of(0, 4) == UPNP_CP_STATE_RENEWING; }, 30),
                  __LINE__, "the valid device is renewed");
    checks.expect(is_local_ip("10.67.2.1"), __LINE__, "the servers serve the new address");
    checks.expect(has_prefix("10.67.2.") && !has_prefix("10.67.1."), __LINE__, "the prefix list is refilled");
    checks.expect(cp_test::state_of(1, 2) == UPNP_CP_STATE_NEW, __LINE__, "the device being described is left");
    checks.expect(upnp_control_get_next_server_index(-1) == 4, __LINE__, "the renewed device stays usable");
    if (upnp_cp_lock_section()) {
      // The age comes from the setting here, unlike the 15 seconds used when it is 0.
      checks.expect(g_cp_servers[4].device.max_age == 600, __LINE__, "seen again within revalidate_time");
      upnp_cp_unlock_section();
    }

    // Ends the control point before the settings it was started with are released.
    upnp_control_exit();
    upnp_ini_file_release();
    return checks.result();
  });
}

}  // namespace
