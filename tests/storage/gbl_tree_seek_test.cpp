// The search of a tree block that steps over entries by their shared counts
// (db_gbl_tree_seek): for blocks of keys that share leading subscripts in every way, each
// probe's order against each entry, and where a search stops, must be what the decoding
// cursor and the whole-key comparison give, and so must the base a pointer block's
// chosen child hands a split; damaged blocks raise DATABASE.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/core/rt_error.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/btree/db_gbl_tree_path.h"
#include "engine/storage/btree/db_gbl_tree_seek.h"
#include "engine/storage/btree/db_gbl_tree_split.h"
#include "tests/storage/gbl_tree_builder.h"
#include "tests/storage/gbl_tree_set_support.h"
#include "tests/support/storage_probes.h"
#include "tests/support/test_storage_instance.h"

namespace kovra::test {
namespace {

using GblTreeSeekTest = GblTreeTest;

using Keys = std::vector<std::vector<std::string>>;

// A page of the keys (ascending), each compressed against its base as a tree keeps it.
std::vector<uint8_t> page_of(const std::vector<TestKey>& keys, bool pointer) {
  std::vector<uint8_t> page(kBlockSize, 0);
  tree_init(page.data(), pointer ? blk_pointer : blk_data, "S");
  size_t at = kTreeHeaderSize;
  const TestKey* base = nullptr;
  uint64_t child = 100;
  for (const TestKey& key : keys) {
    const hand::KeyPart part = hand::compress(base, key);
    uint8_t* p = page.data() + at;
    if (pointer) {
      tree_set_field<uint64_t>(p, 0, child++);
      tree_set_field<uint16_t>(p, 8, uint16_t(part.bytes));
      p[10] = uint8_t(part.shared);
      p[11] = uint8_t(part.stored);
      std::memcpy(p + kPointerEntryHeader, part.subscripts, part.bytes);
      at += kPointerEntryHeader + part.bytes;
    } else {
      // The value: the int32 7.
      tree_set_field<uint16_t>(p, 0, uint16_t(part.bytes + 6));
      tree_set_field<uint16_t>(p, 2, key.tag());
      p[4] = uint8_t(part.shared);
      p[5] = uint8_t(part.stored);
      std::memcpy(p + kDataEntryHeader, part.subscripts, part.bytes);
      tree_set_field<int16_t>(p + kDataEntryHeader + part.bytes, 0, int16_t(vk_int32));
      tree_set_field<int32_t>(p + kDataEntryHeader + part.bytes, 2, 7);
      at += kDataEntryHeader + part.bytes + 6;
    }
  }
  if (pointer) {
    tree_set_field<uint64_t>(page.data(), at, child);
    at += kRightmostChildSize;
  }
  tree_set_used(page.data(), at - kTreeHeaderSize);
  return page;
}

std::vector<TestKey> keys_of(const Keys& texts) {
  std::vector<TestKey> keys;
  for (const auto& t : texts) keys.push_back(key_of(t));
  return keys;
}

int sign(int c) { return (c > 0) - (c < 0); }

// The probe against an entry with its last subscript ordering after every subscript at
// its place: as its parent's key against the entry's first subscripts as far as that
// key goes, and after the entry where those agree.
int null_last_order(const TestKey& probe, const TreeEntry& e) {
  const int head = probe.count - 1;
  const int shared = std::min(e.shared, head);
  const int stored = std::min(e.stored, head - shared);
  const int c = rt_gbl_key_compare_split(probe.bytes, head, e.base, shared, stored, e.subscripts);
  return c != 0 ? c : 1;
}

// The probe's order against each entry by the decoding cursor and the whole-key
// comparison, and by the seek; then where tree_seek_to stops both ways.
// With `fresh`, the index starts without copies for each search.
void expect_seek_agrees(const std::vector<uint8_t>& page, const TestKey& probe, bool null_last, bool fresh = true) {
  SCOPED_TRACE(show_key(probe) + (null_last ? " null last" : ""));
  TreeSeekKey k;
  tree_seek_key_init(k, probe.bytes, probe.count, null_last && probe.count > 0);
  TreeCursor c;
  TreeSeek s;
  bool cursor_more = tree_cursor_first(c, page.data());
  bool seek_more = tree_seek_first(s, page.data(), k);
  long first_before = -1;
  long first_before_or_equal = -1;
  long last = -1;
  for (; cursor_more; cursor_more = tree_cursor_next(c), seek_more = tree_seek_next(s, k)) {
    ASSERT_TRUE(seek_more);
    const TreeEntry& e = c.entry;
    const int want = sign(null_last && probe.count > 0 ? null_last_order(probe, e)
                                                      : tree_compare_entry(probe.bytes, probe.count, e));
    ASSERT_EQ(s.offset, e.offset);
    last = long(e.offset);
    ASSERT_EQ(s.size, e.size);
    EXPECT_EQ(s.cmp, want) << "entry at " << e.offset;
    if (first_before < 0 && want < 0) first_before = long(e.offset);
    if (first_before_or_equal < 0 && want <= 0) first_before_or_equal = long(e.offset);
    TreeCursor decoded;
    tree_seek_cursor(s, decoded);
    EXPECT_EQ(decoded.entry.count(), e.count());
    uint8_t a[kMaxKeyBytes];
    uint8_t b[kMaxKeyBytes];
    const size_t na = tree_entry_key(decoded.entry, a);
    ASSERT_EQ(na, tree_entry_key(e, b));
    EXPECT_EQ(std::memcmp(a, b, na), 0);
  }
  EXPECT_FALSE(seek_more);
  // Without a copy of the page, with the copy made, with the copy found valid: a data
  // page is searched entry by entry the first time, a pointer page never.
  for (const bool or_equal : {false, true}) {
    if (fresh) test::tree_index_clear();
    const long want = or_equal ? first_before_or_equal : first_before;
    for (int round = 0; round < 3; ++round) {
      const bool found = tree_seek_to(s, page.data(), k, or_equal);
      if (fresh) {
        EXPECT_EQ(s.indexed, round > 0 || db_block_type(page.data()) == blk_pointer) << "round " << round;
      } else if (round > 0) {
        EXPECT_TRUE(s.indexed) << "round " << round;
      }
      EXPECT_EQ(found, want >= 0) << "or_equal " << or_equal << " round " << round;
      if (found && want >= 0) {
        EXPECT_EQ(long(s.offset), want) << "or_equal " << or_equal << " round " << round;
      }
      if (!found && last >= 0) {
        EXPECT_EQ(long(s.offset), last) << "stands on the last entry";
        EXPECT_GE(s.cmp, or_equal ? 1 : 0);
      }
    }
  }
}

// The child a descent takes for the probe, and the base it hands a split for the
// separator going in there: the one the walk over the block's entries finds at that
// entry (at the entries' end for the rightmost child), with a new copy of the page
// and with the copy found valid.
void expect_child_base_agrees(const std::vector<uint8_t>& page, const TestKey& probe) {
  SCOPED_TRACE(show_key(probe) + " child");
  TreeSeekKey k;
  tree_seek_key_init(k, probe.bytes, probe.count, false);
  test::tree_index_clear();
  const size_t end = kTreeHeaderSize + tree_used(page.data()) - kRightmostChildSize;
  for (int round = 0; round < 2; ++round) {
    size_t entry = 0;
    const uint8_t* base = page.data();  // not a base: must be overwritten
    tree_choose_child(page.data(), k, &entry, &base);
    EXPECT_EQ(base, tree_base_at(page.data(), entry == kPathRightmost ? end : entry)) << "round " << round;
  }
}

struct SeekCase {
  const char* name;
  Keys keys;    // ascending
  Keys probes;  // besides every key and each key with a subscript added or dropped
};

const SeekCase kCases[] = {
    {"numbers, every entry its own base",
     {{"i:-5"}, {"i:0"}, {"i:1"}, {"i:2"}, {"i:9"}, {"i:10"}, {"i:11"}, {"i:99"}, {"i:100"}, {"i:123456789"}},
     {{""}, {"i:-6"}, {"i:3"}, {"i:12"}, {"i:1000000000"}, {"a"}, {"d:1.5"}}},
    {"string keys sharing their first subscript",
     {{"key1", "x"}, {"key1", "y"}, {"key10", "x"}, {"key10", "x", "i:1"}, {"key10", "y"}, {"key2"},
      {"key2", "a"}, {"key2", "b", "c"}, {"key2", "b", "d"}, {"key3", "x"}},
     {{"key"}, {"key1"}, {"key1", "w"}, {"key1", "z"}, {"key10", ""}, {"key10", "x", "i:0"}, {"key2", "b"},
      {"key2", "b", "c", "i:1"}, {"key4"}, {""}, {"key2", ""}}},
    {"deep keys under one base, prefixes of one another",
     {{"i:1"}, {"i:1", "i:1"}, {"i:1", "i:1", "i:1"}, {"i:1", "i:1", "i:2"}, {"i:1", "i:2"}, {"i:1", "i:2", "a"},
      {"i:1", "i:2", "a", "b"}, {"i:1", "i:3"}, {"i:2"}, {"i:2", "i:1", "i:1", "i:1"}, {"i:2", "i:1", "i:1", "i:2"}},
     {{"i:0"}, {"i:1", "i:0"}, {"i:1", "i:1", "i:0"}, {"i:1", "i:1", "i:3"}, {"i:1", "i:2", "b"}, {"i:1", "i:4"},
      {"i:2", "i:1"}, {"i:2", "i:1", "i:1"}, {"i:2", "i:1", "i:2"}, {"i:3"}}},
    {"one entry", {{"a", "b"}}, {{"a"}, {"b"}, {""}}},
};

// A block of many bases, some with entries below them, so that a search without the
// page's copy halves among the bases before it steps: probes before, between, on and
// after them, and between the entries below one base.
SeekCase many_bases() {
  SeekCase sc{"sixty numbers, every third with subscripts below it", {}, {{"i:0"}, {"i:61"}, {"d:0.5"}}};
  for (int i = 1; i <= 60; ++i) {
    const std::string n = "i:" + std::to_string(i);
    sc.keys.push_back({n});
    if (i % 3 == 0) {
      sc.keys.push_back({n, "b"});
      sc.keys.push_back({n, "d"});
      sc.keys.push_back({n, "d", "i:1"});
      sc.probes.push_back({n, "c"});
      sc.probes.push_back({n, "e"});
    }
    sc.probes.push_back({"d:" + std::to_string(i) + ".5"});
  }
  return sc;
}

TEST_F(GblTreeSeekTest, OrdersEveryProbeLikeTheDecodedEntries) {
  std::vector<SeekCase> cases(std::begin(kCases), std::end(kCases));
  cases.push_back(many_bases());
  for (const SeekCase& sc : cases) {
    SCOPED_TRACE(sc.name);
    const std::vector<TestKey> keys = keys_of(sc.keys);
    std::vector<TestKey> probes = keys_of(sc.probes);
    probes.push_back(TestKey{});  // the empty key
    for (const TestKey& key : keys) {
      probes.push_back(key);
      if (key.count > 1) probes.push_back(key_from(key.bytes, key.count - 1));
      TestKey longer = key;
      for (const char* extra : {"", "i:0", "zz"}) {
        longer = key;
        const StringStackMark mark;
        longer.length += rt_gbl_key_encode_subscript(longer.bytes + longer.length, test::make(extra));
        ++longer.count;
        probes.push_back(longer);
      }
    }
    for (const bool pointer : {false, true}) {
      const std::vector<uint8_t> page = page_of(keys, pointer);
      for (const TestKey& probe : probes)
        for (const bool null_last : {false, true}) expect_seek_agrees(page, probe, null_last);
      if (pointer)
        for (const TestKey& probe : probes) expect_child_base_agrees(page, probe);
    }
  }
}

// Two subscripts' order as their contents' bytes give it, then their lengths: for every
// pair of lengths up to 20 (each way of comparing whole words and bytes), the same
// contents and contents that differ at each place, by a byte on either side of 0x80
// and of 0x00/0xFF.
TEST(GblTreeSubscriptOrderTest, OrdersByBytesThenLengthForEveryLength) {
  constexpr size_t kLongest = 20;
  const auto reference = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    const size_t n = std::min(a.size(), b.size());
    if (const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n)) return c < 0 ? -1 : 1;
    return (a.size() > b.size()) - (a.size() < b.size());
  };
  const auto encoded = [](const std::vector<uint8_t>& content) {
    std::vector<uint8_t> e{uint8_t(content.size())};
    e.insert(e.end(), content.begin(), content.end());
    return e;
  };
  const std::pair<uint8_t, uint8_t> differences[] = {{0x7F, 0x80}, {0x00, 0xFF}, {0x31, 0x32}};
  for (size_t la = 0; la <= kLongest; ++la) {
    for (size_t lb = 0; lb <= kLongest; ++lb) {
      std::vector<uint8_t> a(la);
      std::vector<uint8_t> b(lb);
      for (size_t i = 0; i < la; ++i) a[i] = uint8_t(0x40 + i);
      for (size_t i = 0; i < lb; ++i) b[i] = uint8_t(0x40 + i);
      const size_t n = std::min(la, lb);
      for (long at = -1; at < long(n); ++at) {
        for (const auto& [low, high] : differences) {
          for (const bool a_lower : {false, true}) {
            std::vector<uint8_t> x = a;
            std::vector<uint8_t> y = b;
            if (at >= 0) {
              x[size_t(at)] = a_lower ? low : high;
              y[size_t(at)] = a_lower ? high : low;
            }
            const std::vector<uint8_t> ex = encoded(x);
            const std::vector<uint8_t> ey = encoded(y);
            ASSERT_EQ(tree_subscript_order(ex.data(), ey.data()), reference(x, y))
                << "lengths " << la << " and " << lb << ", differing at " << at;
            ASSERT_EQ(tree_subscript_order(ey.data(), ex.data()), reference(y, x))
                << "lengths " << lb << " and " << la << ", differing at " << at;
          }
        }
      }
    }
  }
}

// A page copied by the index and then rewritten in place (other keys, the same keys
// with one more, one fewer) is searched as it is now, never as it was.
TEST_F(GblTreeSeekTest, AChangedPageIsSearchedAsItIsNow) {
  const std::vector<TestKey> before = keys_of({{"a", "i:1"}, {"a", "i:2"}, {"b"}, {"c", "x"}, {"c", "y"}});
  const std::vector<std::vector<TestKey>> afters = {
      keys_of({{"a", "i:1"}, {"a", "i:2"}, {"b"}, {"c", "x"}, {"c", "y"}, {"d"}}),
      keys_of({{"a", "i:1"}, {"b"}, {"c", "x"}, {"c", "y"}}),
      keys_of({{"a", "i:1"}, {"a", "i:3"}, {"b"}, {"c", "x"}, {"c", "y"}}),
      keys_of({{"a"}, {"a", "i:2"}, {"b", "i:1"}, {"c", "x"}, {"c", "z"}}),
  };
  const std::vector<TestKey> probes = keys_of({{"a", "i:2"}, {"a", "i:3"}, {"b"}, {"c", "y"}, {"d"}, {"c"}});
  for (const bool pointer : {false, true}) {
    for (const std::vector<TestKey>& after : afters) {
      test::tree_index_clear();
      std::vector<uint8_t> page = page_of(before, pointer);
      TreeSeekKey k;
      TreeSeek s;
      for (const TestKey& probe : probes) {
        tree_seek_key_init(k, probe.bytes, probe.count, false);
        for (int round = 0; round < 2; ++round) tree_seek_to(s, page.data(), k, true);
        EXPECT_TRUE(s.indexed);
      }
      const std::vector<uint8_t> changed = page_of(after, pointer);
      std::copy(changed.begin(), changed.end(), page.begin());
      for (const TestKey& probe : probes) expect_seek_agrees(page, probe, false, false);
    }
  }
}

TEST_F(GblTreeSeekTest, AnEmptyBlockHasNoEntryToStopOn) {
  const std::vector<uint8_t> page = page_of({}, false);
  const TestKey probe = key_of({"a"});
  TreeSeekKey k;
  tree_seek_key_init(k, probe.bytes, probe.count, false);
  TreeSeek s;
  EXPECT_FALSE(tree_seek_first(s, page.data(), k));
  EXPECT_FALSE(tree_seek_to(s, page.data(), k, true));
  EXPECT_EQ(s.base, nullptr);
}

// Each damage is put into a good data block of keys sharing subscripts; the probe
// orders after every key, so that the search reaches every entry.
TEST_F(GblTreeSeekTest, DamagedBlocksRaiseDatabase) {
  const std::vector<TestKey> keys = keys_of({{"a", "b"}, {"a", "c"}, {"a", "d", "e"}});
  const TestKey probe = key_of({"z"});
  struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
  };
  // Offsets of the entries: the first stores "a","b" whole.
  const std::vector<uint8_t> good = page_of(keys, false);
  TreeCursor c;
  std::vector<size_t> offsets;
  for (bool more = tree_cursor_first(c, good.data()); more; more = tree_cursor_next(c)) offsets.push_back(c.entry.offset);
  ASSERT_EQ(offsets.size(), 3u);
  const Damage damages[] = {
      {"an entry longer than the used bytes",
       [&](std::vector<uint8_t>& p) { tree_set_field<uint16_t>(p.data(), offsets[2], 4000); }},
      {"an entry sharing more subscripts than its base has",
       [&](std::vector<uint8_t>& p) { p[offsets[1] + 4] = 3; }},
      {"the first entry sharing subscripts without a base",
       [&](std::vector<uint8_t>& p) { p[offsets[0] + 4] = 1; }},
      {"a stored subscript running past its entry",
       [&](std::vector<uint8_t>& p) { p[offsets[0] + kDataEntryHeader] = 200; }},
      {"more subscripts than a key may have",
       [&](std::vector<uint8_t>& p) { p[offsets[2] + 5] = uint8_t(kMaxSubscripts); }},
      {"used bytes beyond the block", [&](std::vector<uint8_t>& p) { tree_set_used(p.data(), kTreeSpace + 1); }},
      {"used bytes ending inside an entry's header",
       [&](std::vector<uint8_t>& p) { tree_set_used(p.data(), offsets[2] + 3 - kTreeHeaderSize); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> page = good;
    d.apply(page);
    TreeSeekKey k;
    tree_seek_key_init(k, probe.bytes, probe.count, false);
    TreeSeek s;
    EXPECT_EQ(error_kind([&] { tree_seek_to(s, page.data(), k, false); }), ek_database);
  }
}

// SETs in ascending order append to the leaf whose copy served the search; deletions
// and SETs between existing keys (ascending, descending, replacing) change leaves under
// their copies. After each round
// every GET and a $ORDER walk over the whole level agree with a model.
TEST_F(GblTreeSeekTest, AppendsAndChangesUnderCopiesAgreeWithAModel) {
  test::tree_index_clear();
  const uint64_t root = global_root("S");
  std::map<int, std::string> model;
  auto key = [](int i) { return key_of({"i:" + std::to_string(i)}); };
  auto put = [&](int i) {
    std::string value = "v";
    value += std::to_string(i * 7);
    set(root, key(i), value, "S");
    model[i] = value;
  };
  auto remove = [&](int i) {
    const StringStackMark mark;
    const CacheSection section(kGblTreePages);
    const TestKey k = key(i);
    bool removed = false;
    db_gbl_tree_delete(0, k.tag(), false, root, k.bytes, k.count, "S", &removed);
    model.erase(i);
  };
  auto check = [&](int upto) {
    for (int i = 0; i <= upto; ++i) {
      const auto it = model.find(i);
      ASSERT_EQ(get(root, key(i)), it == model.end() ? "<none>" : show(test::make(it->second))) << i;
    }
    uint8_t at[kMaxEncodedSubscript] = {0};
    auto expected = model.begin();
    for (;;) {
      const CacheSection section(kGblTreePages);
      uint8_t next[kMaxEncodedSubscript];
      if (!db_gbl_tree_order_next(0, at, root, 1, next)) break;
      ASSERT_NE(expected, model.end());
      const TestKey want = key(expected->first);
      ASSERT_EQ(std::memcmp(next, want.bytes, want.length), 0) << expected->first;
      std::memcpy(at, next, size_t(next[0]) + 1);
      ++expected;
    }
    EXPECT_EQ(expected, model.end());
  };
  int top = 0;
  for (int round = 0; round < 6; ++round) {
    for (int n = 0; n < 700; ++n, top += 2) {
      put(top);
      ASSERT_EQ(get(root, key(top)), show(test::make(model[top])));
    }
    for (int i = top - 400; i < top - 200; i += 2) remove(i);
    for (int i = top - 601; i < top - 500; i += 2) put(i);
    // Each before the one set last, then replacements amid them: the change is not
    // right after the last one.
    for (int i = top - 101; i > top - 200; i -= 2) put(i);
    for (int i = top - 190; i < top - 100; i += 30) put(i);
    put(top - 2);  // a replacement at the end
    check(top);
  }
}

// Leaves that split again and again put their separators into pointer blocks whose
// copies take each new entry in place (at the end, amid entries, before entries that
// share subscripts with it): every node is then found through those copies, and again
// through copies made afresh from the pages, which a copy that went astray would not
// agree with.
struct PointerEditCase {
  const char* name;
  std::function<TestKey(int)> key;  // the i-th key set
  size_t value;                     // bytes of each value's text
};

TEST_F(GblTreeSeekTest, SplitsUnderPointerCopiesAgreeWithAModel) {
  const PointerEditCase cases[] = {
      // Like $TR($J(i,30)," ","x"): each length of number sorts before the shorter ones.
      {"padded strings, each run of lengths before the last",
       [](int i) {
         std::string n = std::to_string(i);
         return key_of({std::string(30 - n.size(), 'x') + n});
       },
       900},
      {"two subscripts, seven runs interleaved",
       [](int i) { return key_of({"i:" + std::to_string(i % 7), "k" + std::to_string(100000 + i)}); }, 700},
      {"numbers descending", [](int i) { return key_of({"i:" + std::to_string(5000 - i)}); }, 1000},
      {"numbers ascending, three deep",
       [](int i) { return key_of({"i:1", "i:" + std::to_string(i / 10), "i:" + std::to_string(i % 10)}); }, 800},
  };
  const FakeExpandDaemon daemon;  // the database grows
  for (const PointerEditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool holds every page of the case: its changes are written out first.
    test::flush_dirty_pages();
    test::tree_index_clear();
    const uint64_t root = global_root(std::string("P") + char('a' + (&c - cases)));
    constexpr int kNodes = 300;
    for (int i = 0; i < kNodes; ++i) set(root, c.key(i), string_value(c.value, i), "P");
    for (const bool fresh : {false, true}) {
      if (fresh) test::tree_index_clear();
      for (int i = 0; i < kNodes; ++i) {
        const StringStackMark mark;
        ASSERT_EQ(get(root, c.key(i)), show(test::make(string_value(c.value, i)))) << i << (fresh ? " fresh" : "");
      }
    }
  }
}

}  // namespace
}  // namespace kovra::test
