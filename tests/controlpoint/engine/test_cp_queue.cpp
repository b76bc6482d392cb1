// Play queues as a data structure: insertion, lookup by position, moves,
// shuffles, copies, removal with renderer bindings, play modes, the object
// callback and the one-time repair of a broken chain.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cp_test_support.h"
#include "upnp_cp_queue.h"
#include "upnp_run_state.h"
#include "zm_test_log.h"

namespace {

// The callback receives just a pointer and an event number, so its record has to be a global.
// Entries stay in call order, which lets a test check the sequence of releases; SetUp empties it
// so that no test sees events of the one before.
std::vector<std::pair<void *, int32_t>> g_queue_events;
void record_queue_event(void *data, int32_t event) { g_queue_events.emplace_back(data, event); }

// The object ids in chain order, blank-separated; the backward links and
// the ends are checked against the forward walk on the way.
std::string order(const upnp_cp_queue *q) {
  std::string text;
  const upnp_cp_queue_object *previous = nullptr;
  uint32_t n = 0;
  // The bound ends the walk on a ring of forward links, which has no null end; the count check
  // below then fails instead of the test hanging.
  for (const upnp_cp_queue_object *o = q->first_object; o && n < 100000; o = o->next, ++n) {
    EXPECT_EQ(o->previous, previous) << "backward link of " << o->object_id;
    if (!text.empty()) text += ' ';
    text += o->object_id ? o->object_id : "?";
    previous = o;
  }
  // On an empty queue the loop never runs and previous is still null, so this also demands a null
  // last_object.
  EXPECT_EQ(q->last_object, previous);
  EXPECT_EQ(q->object_count, n);
  return text;
}

// Splits at any run of whitespace, so a trailing blank adds no word and an empty text gives an
// empty list, which makes fill add nothing.
std::vector<std::string> words(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class CpQueue : public cp_test::TablesTest {
 protected:
  void SetUp() override {
    cp_test::TablesTest::SetUp();
    // Calls that take the queue's lock return 11 while this flag is 0, so it has to be set before
    // the tests work on the queue.
    g_server_running.store(1);
    g_queue_events.clear();
    queue_ = upnp_cp_create_queue(record_queue_event);
    ASSERT_NE(queue_, nullptr);
  }
  void TearDown() override {
    // A test that releases the queue itself sets queue_ to null, otherwise the same queue would be
    // released a second time here.
    upnp_cp_release_queue(queue_);
    g_server_running.store(0);
    cp_test::TablesTest::TearDown();
  }
  // Fills the queue with the blank-separated ids (URL objects).
  void fill(upnp_cp_queue *q, const std::string &ids) {
    // Position -1 appends, so the chain ends up in the order of the text. A failed ASSERT leaves
    // this helper but not the calling test, which then goes on with a shorter queue.
    for (const std::string &id : words(ids))
      ASSERT_EQ(upnp_cp_queue_add_object(q, id.c_str(), nullptr, nullptr, ("http://h/" + id).c_str(), -1, -1, 0,
                                         nullptr, 1, nullptr, nullptr),
                0);
  }
  // Positions follow the lookup's own rules: -1 or one past the end gives the last object. On an
  // empty queue the lookup returns 9, so the expectation here fails.
  upnp_cp_queue_object *at(int32_t position) {
    upnp_cp_queue_object *o = nullptr;
    EXPECT_EQ(upnp_cp_queue_get_object_at_index(queue_, position, 1, &o, nullptr), 0);
    return o;
  }
  upnp_cp_queue *queue_ = nullptr;
};

TEST_F(CpQueue, AddAtPositions) {
  const struct {
    // The row's own source line; SCOPED_TRACE prints it, so a failure inside the loop names the
    // row it came from.
    int line;
    const char *before;
    int32_t position;
    const char *after;
    // The index the object really got, not the one asked for: 9 in a queue of three appends and
    // reports 3, and 5 in an empty queue reports 0.
    int32_t out_position;
  } cases[] = {
      {__LINE__, "", -1, "x", 0},
      {__LINE__, "", 0, "x", 0},
      {__LINE__, "", 5, "x", 0},
      {__LINE__, "a b c", -1, "a b c x", 3},
      {__LINE__, "a b c", 3, "a b c x", 3},
      {__LINE__, "a b c", 9, "a b c x", 3},
      {__LINE__, "a b c", 0, "x a b c", 0},
      {__LINE__, "a b c", 1, "a x b c", 1},
      {__LINE__, "a b c", 2, "a b x c", 2},
      {__LINE__, "a b c d e f", 4, "a b c d x e f", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    // The rows share one queue. Clearing it also takes back the selected x of the row before,
    // without which selected_count below would grow past 1.
    upnp_cp_queue_clear(queue_, 0);
    fill(queue_, c.before);
    upnp_cp_queue_object *o = nullptr;
    // No insertion yields -7, so an output that was never written shows up as a wrong position.
    int32_t position = -7;
    ASSERT_EQ(upnp_cp_queue_add_object(queue_, "x", nullptr, nullptr, "http://h/x", -1, c.position, 1, nullptr, 1,
                                       &o, &position),
              0);
    EXPECT_EQ(order(queue_), c.after);
    EXPECT_EQ(position, c.out_position);
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->object_id, "x");
    // fill adds its objects unselected and x is added selected, so the count is exactly 1 wherever
    // x lands.
    EXPECT_EQ(queue_->selected_count, 1u);
  }
  // Refused objects change nothing.
  upnp_cp_queue_clear(queue_, 0);
  fill(queue_, "a");
  // An object with neither an id nor a URL is refused with 2, the same result as for a null queue
  // below; a server index that names no server gives 1.
  EXPECT_EQ(upnp_cp_queue_add_object(queue_, "", nullptr, nullptr, "", -1, -1, 0, nullptr, 1, nullptr, nullptr), 2);
  EXPECT_EQ(upnp_cp_queue_add_object(queue_, "s", nullptr, nullptr, nullptr, 3, -1, 0, nullptr, 1, nullptr, nullptr),
            1);  // no such server
  EXPECT_EQ(upnp_cp_queue_add_object(nullptr, "s", nullptr, nullptr, nullptr, -1, -1, 0, nullptr, 1, nullptr, nullptr),
            2);
  EXPECT_EQ(order(queue_), "a");
  // Out of memory leaves the queue as it was.
  upnp_mem_fail_after(2);
  EXPECT_EQ(upnp_cp_queue_add_object(queue_, "m", "b", "meta", "http://h/m", -1, 0, 1, nullptr, 1, nullptr, nullptr),
            8);
  // Ends the forced allocation failures before the queue is used again.
  upnp_mem_fail_after(-1);
  EXPECT_EQ(order(queue_), "a");
  // The refused object was to be added as selected, so a 0 here shows that the failed insertion
  // did not leave its selection counted.
  EXPECT_EQ(queue_->selected_count, 0u);
}

TEST_F(CpQueue, LookupByPositionTakesTheNearerEnd) {
  upnp_cp_queue_object *o = nullptr;
  int32_t position = 0;
  // An empty queue has no nearest object to fall back on: the result is 9 and the position is set
  // to -1, even though 0 was asked for.
  EXPECT_EQ(upnp_cp_queue_get_object_at_index(queue_, 0, 1, &o, &position), 9);
  EXPECT_EQ(position, -1);
  fill(queue_, "a b c d e");
  const struct {
    int line;
    int32_t asked;
    const char *id;
    // The index after limiting to the queue: with five objects, -1, 5 and 1000 all become 4.
    int32_t used;
  } cases[] = {
      {__LINE__, -1, "e", 4}, {__LINE__, 5, "e", 4}, {__LINE__, 1000, "e", 4}, {__LINE__, 0, "a", 0},
      {__LINE__, 1, "b", 1},  {__LINE__, 2, "c", 2}, {__LINE__, 3, "d", 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(upnp_cp_queue_get_object_at_index(queue_, c.asked, 1, &o, &position), 0);
    EXPECT_STREQ(o->object_id, c.id);
    EXPECT_EQ(position, c.used);
    int32_t index = -5;
    // The way back: the index found from the object must be the one the lookup reported, which
    // ties both functions to the same numbering.
    EXPECT_EQ(upnp_cp_queue_get_index(queue_, o, 1, &index), 0);
    EXPECT_EQ(index, c.used);
  }
  // Lookups by id and bookmark.
  ASSERT_EQ(upnp_cp_queue_add_object(queue_, "d", "mark", nullptr, "http://h/d2", -1, -1, 0, nullptr, 1, nullptr,
                                     nullptr),
            0);
  // Two objects now have the id d, at 3 and at 5, and the search returns the first. The server
  // index is part of the key: these were added with -1, so the same id under server 0 gives 9.
  EXPECT_EQ(upnp_cp_queue_find_object(queue_, -1, "d", 1, &o, &position), 0);
  EXPECT_EQ(position, 3);
  EXPECT_EQ(upnp_cp_queue_find_object(queue_, 0, "d", 1, &o, &position), 9);
  EXPECT_EQ(upnp_cp_queue_find_object_by_bookmark(queue_, "mark", 1, &o, &position), 0);
  EXPECT_EQ(position, 5);
  EXPECT_EQ(upnp_cp_queue_find_object_by_bookmark(queue_, "none", 1, &o, &position), 9);
  // The search before this one had set o, so null proves that a failed search clears the output
  // and leaves no stale object.
  EXPECT_EQ(o, nullptr);
  // An object that is not linked into the queue gives 9, while a null object is a wrong argument
  // and gives 2.
  upnp_cp_queue_object stranger = {};
  EXPECT_EQ(upnp_cp_queue_get_index(queue_, &stranger, 1, &position), 9);
  EXPECT_EQ(upnp_cp_queue_get_index(queue_, nullptr, 1, &position), 2);
}

TEST_F(CpQueue, MoveBlocks) {
  const struct {
    int line;
    const char *before;
    // The target counts in the queue without the block. Moving 3 objects from 2 to 3 takes out 2 3
    // 4, leaves 0 1 5 6 7 and puts the block in at index 3, giving 0 1 5 2 3 4 6 7. A target of -1
    // or past the end appends; a source of -1 is the last object.
    int32_t from, to, count;
    int32_t result;
    const char *after;
    // The number moved can be less than the count: from 6 in a queue of eight, a count of 5 moves
    // 2. When nothing moves, the new position is -1, except that equal positions report the
    // position itself.
    int32_t moved, new_position;
  } cases[] = {
      {__LINE__, "0 1 2 3 4 5 6 7", 2, 3, 3, 0, "0 1 5 2 3 4 6 7", 3, 3},
      {__LINE__, "0 1 2 3 4 5", 2, 3, 3, 0, "0 1 5 2 3 4", 3, 3},
      {__LINE__, "0 1 2 3 4 5 6 7", 5, 2, 2, 0, "0 1 5 6 2 3 4 7", 2, 2},
      {__LINE__, "0 1 2 3 4 5 6 7", 5, 0, 2, 0, "5 6 0 1 2 3 4 7", 2, 0},
      {__LINE__, "0 1 2 3 4 5 6 7", 1, -1, 2, 0, "0 3 4 5 6 7 1 2", 2, 6},
      {__LINE__, "0 1 2 3 4 5 6 7", 1, 40, 2, 0, "0 3 4 5 6 7 1 2", 2, 6},
      {__LINE__, "0 1 2 3 4 5 6 7", -1, 0, 1, 0, "7 0 1 2 3 4 5 6", 1, 0},
      {__LINE__, "0 1 2 3 4 5 6 7", 6, 1, 5, 0, "0 6 7 1 2 3 4 5", 2, 1},
      // The whole queue, equal positions and a count of 0 move nothing.
      {__LINE__, "0 1 2", 0, 2, 3, 0, "0 1 2", 0, -1},
      {__LINE__, "0 1 2", 0, 1, 50, 0, "0 1 2", 0, -1},
      {__LINE__, "0 1 2", 1, 1, 1, 0, "0 1 2", 0, 1},
      {__LINE__, "0 1 2", 0, 2, 0, 0, "0 1 2", 0, -1},
      {__LINE__, "", 0, 2, 1, 9, "", 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_cp_queue_clear(queue_, 0);
    fill(queue_, c.before);
    // Both outputs start at a value no move reports, so the rows that move nothing still prove
    // that the outputs are written.
    int32_t moved = -9, new_position = -9;
    EXPECT_EQ(upnp_cp_queue_move_objects(queue_, c.from, c.to, c.count, 1, &moved, &new_position), c.result);
    EXPECT_EQ(order(queue_), c.after);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(new_position, c.new_position);
  }
}

TEST_F(CpQueue, RemoveKeepsTheBindingsPlace) {
  fill(queue_, "a b c d e");
  upnp_cp_queue_renderer *binding = nullptr, *old = nullptr;
  ASSERT_EQ(upnp_cp_queue_create_default_renderer(queue_, -1, 1, 1, &binding, &old), 0);
  upnp_cp_queue_renderer *further = nullptr;
  ASSERT_EQ(upnp_cp_queue_create_renderer(-1, &further), 0);
  ASSERT_EQ(upnp_cp_queue_add_renderer(queue_, further, 1), 0);
  ASSERT_EQ(upnp_cp_queue_add_renderer(queue_, further, 1), 0);  // not twice
  // The repeated call succeeds but must not link the binding again; a next that pointed back to
  // the binding itself would make the list of bindings endless.
  EXPECT_EQ(further->next, nullptr);
  // Bindings hold plain pointers into the chain. One has c as its current object and the other has
  // d as its next, so the removals below must adjust both kinds before the objects are released.
  binding->current_object = at(2);
  further->next_object = at(3);
  upnp_cp_queue_set_selection(queue_, at(2), 1, nullptr);
  EXPECT_EQ(queue_->selected_count, 1u);

  ASSERT_EQ(upnp_cp_queue_remove_object(queue_, at(2), 1), 0);
  EXPECT_EQ(order(queue_), "a b d e");
  // A removed current object is not replaced by its successor: the current pointer becomes null
  // and d is stored as next, so playback can go on at the same place.
  EXPECT_EQ(binding->current_object, nullptr);
  EXPECT_STREQ(binding->next_object->object_id, "d");
  EXPECT_EQ(queue_->selected_count, 0u);
  // The further binding's next object goes on to the successor.
  ASSERT_EQ(upnp_cp_queue_remove_object_at(queue_, 2, 1), 0);
  EXPECT_EQ(order(queue_), "a b e");
  // Index 2 is d after c has gone. Both bindings had d as next, and both must advance to e, not
  // just the default one.
  EXPECT_STREQ(binding->next_object->object_id, "e");
  EXPECT_STREQ(further->next_object->object_id, "e");
  ASSERT_EQ(upnp_cp_queue_remove_object_at(queue_, -1, 1), 0);
  EXPECT_EQ(order(queue_), "a b");
  // e was the last object, so there is no successor to move on to and next becomes null.
  EXPECT_EQ(binding->next_object, nullptr);
  ASSERT_EQ(upnp_cp_queue_remove_object_at(queue_, 0, 1), 0);
  EXPECT_EQ(order(queue_), "b");
  // An object of another queue is not unlinked from this one.
  upnp_cp_queue *other = upnp_cp_create_queue(nullptr);
  fill(other, "z");
  // Unlinking z here would change the ends and the count of the wrong queue, so membership is
  // checked first; both chains are compared afterwards.
  EXPECT_EQ(upnp_cp_queue_remove_object(queue_, other->first_object, 1), 9);
  EXPECT_EQ(order(other), "z");
  EXPECT_EQ(order(queue_), "b");
  upnp_cp_release_queue(other);
  // Released one by one: no callback.
  EXPECT_TRUE(g_queue_events.empty());
  EXPECT_EQ(upnp_cp_queue_remove_object(queue_, nullptr, 1), 2);
  // The lock cannot be had while the control point is stopped.
  g_server_running.store(0);
  EXPECT_EQ(upnp_cp_queue_remove_object_at(queue_, 0, 1), 11);
  EXPECT_EQ(upnp_cp_queue_move_objects(queue_, 0, 1, 1, 1, nullptr, nullptr), 11);
  g_server_running.store(1);
  EXPECT_EQ(order(queue_), "b");
}

TEST_F(CpQueue, ShuffleKeepsCountSelectionAndCurrentObjects) {
  upnp_cp_queue_renderer *binding = nullptr;
  ASSERT_EQ(upnp_cp_queue_create_default_renderer(queue_, -1, 1, 1, &binding, nullptr), 0);
  fill(queue_, "only");
  binding->current_object = at(0);
  ASSERT_EQ(upnp_cp_shuffle_queue(queue_, 1), 0);
  EXPECT_EQ(order(queue_), "only");
  // Compares pointers, not ids: the binding must still refer to the very object that is in the
  // queue.
  EXPECT_EQ(binding->current_object, at(0));

  upnp_cp_queue_clear(queue_, 0);
  std::string ids;
  for (int i = 0; i < 40; ++i) ids += std::to_string(i) + " ";
  fill(queue_, ids);
  // Selects 0, 3, 6 and so on up to 39, which makes 14 objects.
  for (int i = 0; i < 40; i += 3) upnp_cp_queue_toggle_selection(queue_, at(i));
  const uint32_t selected = queue_->selected_count;
  EXPECT_EQ(selected, 14u);
  // The address is kept across the shuffle. Objects are relinked and not made anew, otherwise this
  // pointer and the binding's would dangle.
  upnp_cp_queue_object *current = at(17);
  binding->current_object = current;
  ASSERT_EQ(upnp_cp_shuffle_queue(queue_, 1), 0);
  std::vector<std::string> after = words(order(queue_)), before = words(ids);
  EXPECT_NE(after, before);  // 40! orders: equal only by a fault
  // Sorted, the two lists are equal only if no object was lost or doubled; order() has already
  // checked the links of the shuffled chain.
  std::sort(after.begin(), after.end());
  std::sort(before.begin(), before.end());
  EXPECT_EQ(after, before);
  EXPECT_EQ(queue_->selected_count, selected);
  EXPECT_EQ(binding->current_object, current);
  EXPECT_STREQ(current->object_id, "17");
}

TEST_F(CpQueue, PlayModes) {
  upnp_cp_queue_renderer *binding = nullptr;
  ASSERT_EQ(upnp_cp_queue_create_renderer(-1, &binding), 0);
  EXPECT_EQ(binding->play_mode, 0);
  EXPECT_EQ(binding->slideshow_interval, 3);
  const struct {
    int line;
    int32_t mode;
    int32_t result;
    // The rows run in order on one binding, so a refused mode must leave the one before it: 4, 6,
    // 7 and -1 all return 2 and the stored mode stays 5.
    int32_t stored;
    // Repeat also carries over from row to row. Mode 2 sets it to 1, and the later modes 0 and 3
    // do not clear it.
    int32_t repeat;
  } cases[] = {
      {__LINE__, 1, 0, 1, 0},  {__LINE__, 5, 0, 5, 0},  {__LINE__, 4, 2, 5, 0},  {__LINE__, 6, 2, 5, 0},
      {__LINE__, 7, 2, 5, 0},  {__LINE__, -1, 2, 5, 0}, {__LINE__, 2, 0, 2, 1},  {__LINE__, 0, 0, 0, 1},
      {__LINE__, 3, 0, 3, 1},  {__LINE__, 3, 0, 3, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(upnp_cp_queue_set_playmode(queue_, binding, c.mode), c.result);
    EXPECT_EQ(binding->play_mode, c.stored);
    EXPECT_EQ(binding->repeat, c.repeat);
  }
  EXPECT_EQ(upnp_cp_queue_set_playmode(queue_, nullptr, 0), 2);
  // This binding was never attached to the queue, so releasing the queue would not release it.
  upnp_cp_queue_release_renderer(binding, nullptr);
}

TEST_F(CpQueue, CopySelectedAndPrivateData) {
  // The callback is compared by address, so the three elements serve as distinct private data for
  // a, b and c.
  int data[3] = {0, 1, 2};
  const char *ids[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(upnp_cp_queue_add_object(queue_, ids[i], "bm", "meta", nullptr, -1, -1, i > 0, &data[i], 1, nullptr,
                                       nullptr),
              0);
  upnp_cp_queue *target = upnp_cp_create_queue(record_queue_event);
  fill(target, "t");
  const struct {
    int line;
    // b and c are selected in the source, a is not. With selected_only the copies are b and c;
    // keep_selection decides whether the copies are selected in the target too.
    int32_t selected_only, keep_selection;
    const char *after;
    // The position of the first copy in the target. The target is not cleared between rows, so it
    // rises from 1 to 3 to 5 as 2 and 2 objects are appended.
    int32_t copied, first;
    // The target's running total: 0 without keep_selection, then 2 for b and c, then 4, since a is
    // copied unselected in the last row.
    uint32_t selected;
  } cases[] = {
      {__LINE__, 1, 0, "t b c", 2, 1, 0},
      {__LINE__, 1, 1, "t b c b c", 2, 3, 2},
      {__LINE__, 0, 1, "t b c b c a b c", 3, 5, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    int32_t copied = -1, first = -9;
    EXPECT_EQ(upnp_cp_copy_queue_objects(queue_, target, c.selected_only, c.keep_selection, 1, &copied, &first), 0);
    EXPECT_EQ(order(target), c.after);
    EXPECT_EQ(copied, c.copied);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(target->selected_count, c.selected);
  }
  for (upnp_cp_queue_object *o = target->first_object; o; o = o->next) {
    EXPECT_EQ(o->private_data, nullptr);
    // The first object is t, which fill added without metadata.
    if (o != target->first_object) {
      EXPECT_STREQ(o->metadata, "meta");
    }
  }
  // Nothing selected to copy.
  upnp_cp_queue *empty = upnp_cp_create_queue(nullptr);
  int32_t copied = -1, first = -9;
  EXPECT_EQ(upnp_cp_copy_queue_objects(empty, target, 1, 0, 1, &copied, &first), 0);
  EXPECT_EQ(copied, 0);
  EXPECT_EQ(first, -1);
  upnp_cp_release_queue(empty);
  // A queue copied into itself ends.
  EXPECT_EQ(upnp_cp_copy_queue_objects(target, target, 0, 0, 1, &copied, &first), 0);
  // The target held 1 + 2 + 2 + 3 = 8 objects. Only those are copied, not the copies appended
  // meanwhile, so the call ends with 16.
  EXPECT_EQ(copied, 8);
  EXPECT_EQ(target->object_count, 16u);
  upnp_cp_release_queue(target);
  // Copies carry no private data, so their release calls nothing.
  EXPECT_TRUE(g_queue_events.empty());

  // The callback: event 0 for cleared objects with private data, event 1
  // for those released with the queue, event 2 for each binding.
  upnp_cp_queue_renderer *binding = nullptr;
  ASSERT_EQ(upnp_cp_queue_create_default_renderer(queue_, -1, 1, 1, &binding, nullptr), 0);
  upnp_cp_queue_clear(queue_, 0);
  EXPECT_EQ(g_queue_events.size(), 3u);
  // Objects are cleared from the front of the chain, so event i carries the address of data[i].
  for (size_t i = 0; i < g_queue_events.size(); ++i) {
    EXPECT_EQ(g_queue_events[i].first, &data[i]);
    EXPECT_EQ(g_queue_events[i].second, 0);
  }
  g_queue_events.clear();
  ASSERT_EQ(upnp_cp_queue_add_object(queue_, "x", nullptr, nullptr, nullptr, -1, -1, 0, &data[1], 1, nullptr, nullptr),
            0);
  upnp_cp_queue_renderer *replacement = nullptr, *old = nullptr;
  ASSERT_EQ(upnp_cp_queue_create_renderer(-1, &replacement), 0);
  // Replacing the default binding hands the old one to the caller without releasing it. No event
  // comes until the test releases it below, and leaving that out would leak it.
  ASSERT_EQ(upnp_cp_queue_set_default_renderer(queue_, replacement, 0, 1, &old), 0);
  EXPECT_EQ(old, binding);
  EXPECT_TRUE(g_queue_events.empty());
  upnp_cp_queue_release_renderer(old, record_queue_event);
  ASSERT_EQ(upnp_cp_release_queue(queue_), 1);
  queue_ = nullptr;
  ASSERT_EQ(g_queue_events.size(), 3u);
  // The first event comes from the explicit release of the old binding. The other two come from
  // the queue, which releases its bindings before its objects.
  EXPECT_EQ(g_queue_events[0], std::make_pair(static_cast<void *>(binding), 2));
  EXPECT_EQ(g_queue_events[1], std::make_pair(static_cast<void *>(replacement), 2));
  EXPECT_EQ(g_queue_events[2], std::make_pair(static_cast<void *>(&data[1]), 1));
}

TEST_F(CpQueue, FindQueuesByIdAndRenderer) {
  upnp_cp_queue *second = upnp_cp_create_queue(nullptr);
  upnp_cp_queue *third = upnp_cp_create_queue(nullptr);
  queue_->next = second;
  second->next = third;
  second->queue_id = upnp_strdup_impl("Q2");
  upnp_cp_queue_renderer *b = nullptr;
  ASSERT_EQ(upnp_cp_queue_create_renderer(4096, &b), 0);  // a local renderer is always accepted
  ASSERT_EQ(upnp_cp_queue_set_default_renderer(second, b, 1, 1, nullptr), 0);
  ASSERT_EQ(upnp_cp_queue_create_renderer(4097, &b), 0);
  ASSERT_EQ(upnp_cp_queue_add_renderer(third, b, 1), 0);
  // Any nonzero value is stored as 1, so 5 makes the binding active with the value 1.
  EXPECT_EQ(upnp_cp_queue_set_active(third, 4097, 5), 0);
  EXPECT_EQ(b->active, 1);
  // This call looks at the given queue alone. The first queue has no binding for 4097, so the
  // result is 1, although the third queue has one.
  EXPECT_EQ(upnp_cp_queue_set_active(queue_, 4097, 1), 1);
  ASSERT_EQ(upnp_cp_queue_create_renderer(7, &b), 1);  // no renderer in slot 7
  EXPECT_EQ(upnp_cp_queue_create_renderer(7, nullptr), 2);

  EXPECT_EQ(upnp_cp_find_queue_by_id(queue_, "Q2"), second);
  EXPECT_EQ(upnp_cp_find_queue_by_id(queue_, nullptr), queue_);
  EXPECT_EQ(upnp_cp_find_queue_by_id(queue_, "Q9"), nullptr);
  const struct {
    int line;
    // Flag 1 searches the default bindings, 2 the further ones and 3 both: 4096 is the default of
    // the second queue, so it is found with 1 and not with 2. Device -1 asks for a queue that has
    // no binding of the kinds searched.
    int32_t device, active_only, flags;
    upnp_cp_queue *found;
  } cases[] = {
      {__LINE__, 4096, 0, 1, second}, {__LINE__, 4096, 0, 2, nullptr}, {__LINE__, 4097, 0, 3, third},
      {__LINE__, 4097, 1, 2, third},  {__LINE__, 4096, 1, 1, nullptr}, {__LINE__, -1, 0, 1, queue_},
      {__LINE__, -1, 0, 0, queue_},   {__LINE__, 4097, 0, 1, nullptr},
  };
  for (const auto &c : cases)
    EXPECT_EQ(upnp_cp_find_queue_by_renderer(queue_, c.device, c.active_only, c.flags), c.found) << c.line;
  queue_->default_renderer = nullptr;
  third->next = nullptr;
  upnp_cp_queue *first = queue_;
  upnp_cp_queue_create_renderer(-1, &first->further_renderers);
  // The first queue now has a further binding, so it no longer counts as free although that
  // binding's device is -1. The second has just a default binding and is found; with both kinds
  // searched, no queue is free.
  EXPECT_EQ(upnp_cp_find_queue_by_renderer(first, -1, 0, 2), second);
  EXPECT_EQ(upnp_cp_find_queue_by_renderer(first, -1, 0, 3), nullptr);
  upnp_cp_release_queue_list(first);
  queue_ = nullptr;
}

// Activating a renderer across the chain reaches every queue bound to it,
// past a queue that has no binding for it.
TEST_F(CpQueue, ActiveFlagIsSetOnEveryQueueOfTheChain) {
  upnp_cp_queue *second = upnp_cp_create_queue(nullptr);
  upnp_cp_queue *third = upnp_cp_create_queue(nullptr);
  queue_->next = second;
  second->next = third;
  upnp_cp_queue_renderer *first_binding = nullptr, *third_binding = nullptr;
  ASSERT_EQ(upnp_cp_queue_create_renderer(4097, &first_binding), 0);
  ASSERT_EQ(upnp_cp_queue_set_default_renderer(queue_, first_binding, 1, 1, nullptr), 0);
  ASSERT_EQ(upnp_cp_queue_create_renderer(4097, &third_binding), 0);
  ASSERT_EQ(upnp_cp_queue_add_renderer(third, third_binding, 1), 0);
  // New bindings start inactive, so a search for active ones finds nothing yet.
  EXPECT_EQ(upnp_cp_find_queue_by_renderer(queue_, 4097, 1, 3), nullptr);

  EXPECT_EQ(upnp_cp_queue_set_active_all(queue_, 4097, 5), 0);
  EXPECT_EQ(first_binding->active, 1);
  EXPECT_EQ(third_binding->active, 1);
  EXPECT_EQ(upnp_cp_find_queue_by_renderer(queue_, 4097, 1, 3), queue_);
  // Starting at the second queue, the search passes it, because it has no binding, and reaches the
  // third.
  EXPECT_EQ(upnp_cp_find_queue_by_renderer(second, 4097, 1, 3), third);

  EXPECT_EQ(upnp_cp_queue_set_active_all(queue_, 4097, 0), 0);
  EXPECT_EQ(first_binding->active, 0);
  EXPECT_EQ(third_binding->active, 0);
  EXPECT_EQ(upnp_cp_find_queue_by_renderer(queue_, 4097, 1, 3), nullptr);
  // An empty chain is no error: there is nothing to set and the result is 0.
  EXPECT_EQ(upnp_cp_queue_set_active_all(nullptr, 4097, 1), 0);
  upnp_cp_release_queue_list(queue_);
  queue_ = nullptr;
}

TEST_F(CpQueue, BrokenChainIsRepairedOnceAndLogged) {
  zm_test::LogCapture log(LOG_SYSTEM);
  const struct {
    int line;
    // Breaks the chain of "a b c d e".
    void (*damage)(upnp_cp_queue *);
    // In the row with a count of 12, position 5 seems to lie inside the queue, but the walk finds
    // no sixth object. After the recount to 5 it is past the end and gives the last object, e.
    int32_t asked;
    int32_t result;
    const char *id;  // found, "" for none
    const char *logged;  // null: no repair; "": a repair without a log line
  } cases[] = {
      {__LINE__, [](upnp_cp_queue *q) { q->last_object = nullptr; }, -1, 0, "e",
       "rebuildQueue: Corrected pLastObject pointer"},
      {__LINE__, [](upnp_cp_queue *q) { q->object_count = 12; }, 5, 0, "e",
       "rebuildQueue: Corrected number of objects from 12 to 5"},
      // A lost backward link of d: positions reached without it need no
      // repair; one behind it is repaired without a count or end to log.
      {__LINE__, [](upnp_cp_queue *q) { q->last_object->previous->previous = nullptr; }, 1, 0, "b", nullptr},
      {__LINE__, [](upnp_cp_queue *q) { q->last_object->previous->previous = nullptr; }, 3, 0, "d", nullptr},
      {__LINE__, [](upnp_cp_queue *q) { q->last_object->previous->previous = nullptr; }, 2, 0, "c", ""},
      {__LINE__,
       [](upnp_cp_queue *q) {
         // With a count of 7, position 4 is two steps back from the end. The walk goes from e to d
         // and meets the missing link there; once the chain is rebuilt with 5 objects, position 4
         // is e.
         q->last_object->previous->previous = nullptr;
         q->object_count = 7;
       },
       4, 0, "e", "rebuildQueue: Corrected number of objects from 7 to 5"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    upnp_cp_queue_clear(queue_, 0);
    fill(queue_, "a b c d e");
    // The capture keeps growing over the rows, so a row looks only at the text added after this
    // point; otherwise a repair logged earlier would pass for its own.
    const size_t logged_before = log.text().size();
    c.damage(queue_);
    upnp_cp_queue_object *o = nullptr;
    EXPECT_EQ(upnp_cp_queue_get_object_at_index(queue_, c.asked, 1, &o, nullptr), c.result);
    EXPECT_STREQ(o ? o->object_id : "", c.id);
    const std::string text = log.text().substr(logged_before);
    if (c.logged) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
      // Whatever was repaired, the chain is whole again afterwards.
      EXPECT_EQ(order(queue_), "a b c d e");
    } else {
      EXPECT_EQ(text.find("rebuildQueue"), std::string::npos) << text;
      // No repair took place, so d still lacks its backward link. It is set to c by hand before
      // the next row clears the queue.
      queue_->last_object->previous->previous = queue_->first_object->next->next;
    }
  }

  // A ring of forward links cannot be repaired: 500, logged, and the chain
  // is left as it was.
  upnp_cp_queue_clear(queue_, 0);
  fill(queue_, "a b c");
  upnp_cp_queue_object *c = queue_->last_object;
  c->next = queue_->first_object;
  // Without a last pointer the lookup has to try a repair, and that walk meets the ring.
  queue_->last_object = nullptr;
  upnp_cp_queue_object *o = nullptr;
  EXPECT_EQ(upnp_cp_queue_get_object_at_index(queue_, 2, 1, &o, nullptr), 500);
  EXPECT_NE(log.text().find("upnp_cp_get_object_at_index: Queue non-recoverable corrupted"), std::string::npos);
  EXPECT_EQ(upnp_cp_queue_move_objects(queue_, 0, 2, 1, 1, nullptr, nullptr), 500);
  // Opens the ring and restores the end by hand, since the refused repair left both as they were
  // and the clearing below needs a chain that ends.
  c->next = nullptr;
  queue_->last_object = c;

  // An insertion that lands on the first object although its position is
  // not 0 repairs the first pointer.
  upnp_cp_queue_clear(queue_, 0);
  fill(queue_, "a b c");
  // Position 1 is one step back from c, and that step now leads to a instead of b. x is therefore
  // put in front of the first object and gets position 0, not 1.
  queue_->last_object->previous = queue_->first_object;  // c skips b backwards
  int32_t position = -1;
  ASSERT_EQ(upnp_cp_queue_add_object(queue_, "x", nullptr, nullptr, "http://h/x", -1, 1, 0, nullptr, 1, nullptr,
                                     &position),
            0);
  EXPECT_NE(log.text().find("upnp_cp_queue_create_object: pFirstObject pointer corrupt"), std::string::npos);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(queue_->first_object->object_id, std::string("x"));
  EXPECT_EQ(queue_->object_count, 4u);
  // The chain is now x a b c, so the third object is b, the true predecessor of c.
  queue_->last_object->previous = queue_->first_object->next->next;  // mend for the release

  // A shuffle that counts other than the count takes its own number.
  upnp_cp_queue_clear(queue_, 0);
  fill(queue_, "a b c");
  // Only the counter is wrong here; the links still hold three objects, and the shuffle's own
  // tally of 3 must replace the 5.
  queue_->object_count = 5;
  ASSERT_EQ(upnp_cp_shuffle_queue(queue_, 1), 0);
  EXPECT_EQ(queue_->object_count, 3u);
  EXPECT_NE(log.text().find("upnp_cp_shuffle_queue: queue corrupted (counter: 5, shuffled: 3)"), std::string::npos);
}

}  // namespace
