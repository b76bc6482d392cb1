#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kvs_number_list.h"
#include "upnp_mem.h"

namespace {

std::vector<uint32_t> contents(const number_list &list) { return std::vector<uint32_t>(list.begin(), list.end()); }

// A run of steps applied to the list and to std::vector alike; the two
// must hold the same numbers after every step. The steps cross the
// inline room (one or two numbers) and the growth of the block.
struct Step {
  enum Kind { push, insert, erase, resize, self_assign } kind;
  size_t at;         // position (insert, erase; from the start of the list)
  uint32_t value;    // number (push, insert), new size (resize)
};

TEST(NumberListTest, StepsGiveWhatAVectorGives) {
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  std::vector<Step> many;
  for (uint32_t i = 0; i < 40; ++i) many.push_back({Step::push, 0, i});
  const Case cases[] = {
      {"pushes past the inline room", many},
      {"inserts at the front, middle and end",
       {{Step::insert, 0, 1}, {Step::insert, 0, 2}, {Step::insert, 1, 3}, {Step::insert, 3, 4},
        {Step::insert, 2, 5}, {Step::insert, 0, 6}, {Step::insert, 6, 7}}},
      {"erases back into the inline room",
       {{Step::push, 0, 1}, {Step::push, 0, 2}, {Step::push, 0, 3}, {Step::push, 0, 4}, {Step::erase, 1, 0},
        {Step::erase, 2, 0}, {Step::erase, 0, 0}, {Step::push, 0, 9}, {Step::erase, 1, 0}, {Step::erase, 0, 0}}},
      {"resize cuts and fills with zeros",
       {{Step::push, 0, 7}, {Step::resize, 0, 5}, {Step::push, 0, 8}, {Step::resize, 0, 1}, {Step::resize, 0, 0},
        {Step::push, 0, 9}}},
      {"assign from its own tail", {{Step::push, 0, 1}, {Step::push, 0, 2}, {Step::push, 0, 3}, {Step::self_assign, 1, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    number_list list;
    std::vector<uint32_t> model;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &s = c.steps[i];
      switch (s.kind) {
        case Step::push:
          list.push_back(s.value);
          model.push_back(s.value);
          break;
        case Step::insert: {
          auto at = list.insert(list.begin() + s.at, s.value);
          EXPECT_EQ(*at, s.value);
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(s.at), s.value);
          break;
        }
        case Step::erase:
          list.erase(list.begin() + s.at);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(s.at));
          break;
        case Step::resize:
          list.resize(s.value);
          model.resize(s.value);
          break;
        case Step::self_assign:
          list.assign(list.begin() + s.at, list.end());
          model.assign(model.begin() + static_cast<std::ptrdiff_t>(s.at), model.end());
          break;
      }
      ASSERT_EQ(contents(list), model) << "after step " << i;
      ASSERT_EQ(list.empty(), model.empty());
      if (!model.empty()) {
        ASSERT_EQ(list.back(), model.back());
      }
    }
  }
}

// Copies, moves and swaps between short (inline) and long lists keep each
// list's numbers and free every block: the allocator's total goes back.
TEST(NumberListTest, CopiesMovesAndSwapsKeepTheNumbersAndTheAccounting) {
  int32_t before = upnp_mem_used();
  {
    number_list one, many;
    one.push_back(7);
    for (uint32_t i = 0; i < 100; ++i) many.push_back(i * 3);
    const std::vector<uint32_t> one_numbers = contents(one), many_numbers = contents(many);
    EXPECT_GT(upnp_mem_used(), before) << "a long list has a block";

    number_list copy_of_many(many), copy_of_one(one);
    EXPECT_EQ(contents(copy_of_many), many_numbers);
    EXPECT_EQ(contents(copy_of_one), one_numbers);
    copy_of_one = many;
    copy_of_many = one;
    EXPECT_EQ(contents(copy_of_one), many_numbers);
    EXPECT_EQ(contents(copy_of_many), one_numbers);

    one.swap(many);
    EXPECT_EQ(contents(one), many_numbers);
    EXPECT_EQ(contents(many), one_numbers);
    many.swap(one);

    number_list moved(std::move(many));
    EXPECT_EQ(contents(moved), many_numbers);
    EXPECT_TRUE(many.empty());
    many = std::move(one);
    EXPECT_EQ(contents(many), one_numbers);
    moved = std::move(many);
    EXPECT_EQ(contents(moved), one_numbers);
    number_list().swap(moved);
    EXPECT_TRUE(moved.empty());

    // The playlist rows come as signed record numbers.
    const int32_t records[] = {5, 6, 7, 8, 9};
    moved.assign(records, records + 5);
    EXPECT_EQ(contents(moved), (std::vector<uint32_t>{5, 6, 7, 8, 9}));
  }
  EXPECT_EQ(upnp_mem_used(), before);
}

// A block that cannot be had throws and leaves the list as it was.
TEST(NumberListTest, AFailedGrowthLeavesTheList) {
  number_list list;
  for (uint32_t i = 0; i < number_list::k_inline; ++i) list.push_back(i);
  const std::vector<uint32_t> numbers = contents(list);
  upnp_mem_fail_after(0);
  EXPECT_THROW(list.push_back(99), std::bad_alloc);
  EXPECT_THROW(list.insert(list.begin(), 99), std::bad_alloc);
  EXPECT_THROW(list.resize(50), std::bad_alloc);
  upnp_mem_fail_after(-1);
  EXPECT_EQ(contents(list), numbers);
  list.push_back(99);
  EXPECT_EQ(list.back(), 99u);
}

}  // namespace
