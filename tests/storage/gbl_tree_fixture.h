// What the global B-tree tests share: an instance whose pool admits tree operations,
// keys written as tagged texts, and wrappers that run one tree operation in a
// mutex_cache section of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_alloc.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_block.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_struct.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/value_helpers.h"
#include "tests/support/text.h"

namespace kovra::test {

// An EncodedKey with its count.
struct TestKey {
  uint8_t bytes[kMaxKeyBytes] = {};
  int32_t count = 0;
  size_t length = 0;
  uint16_t tag() const { return rt_name_hash(bytes, length); }
};

// Subscripts as tagged texts of value_helpers ("i:5" the number 5, "s:a" or "a" a string).
inline TestKey key_of(const std::vector<std::string>& subscripts) {
  const StringStackMark mark;
  TestKey k;
  for (const std::string& s : subscripts) {
    k.length += rt_gbl_key_encode_subscript(k.bytes + k.length, make(s));
    ++k.count;
  }
  return k;
}

inline TestKey key_from(const uint8_t* bytes, int32_t count) {
  TestKey k;
  k.count = count;
  k.length = rt_gbl_key_length(count, bytes);
  std::memcpy(k.bytes, bytes, k.length);
  return k;
}

// "(1,"a")" as M writes a reference's subscripts; "" for the empty key.
inline std::string show_key(const uint8_t* key, int32_t count) {
  const StringStackMark mark;
  std::string out;
  const uint8_t* p = key;
  for (int32_t i = 0; i < count; ++i, p += 1 + *p) {
    const Value* v = rt_gbl_key_decode_subscript(p);
    out += i == 0 ? "(" : ",";
    out += rt_var_is_string(v) ? cat({"\"", rt_var_string_view(v), "\""}) : show(v).substr(2);
  }
  return count > 0 ? out + ")" : out;
}
inline std::string show_key(const TestKey& k) { return show_key(k.bytes, k.count); }

class GblTreeTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageOptions options;
    options.databases = {{"USER"}, {"%SYS"}, {"TEMP"}};
    options.pages = 256;
    make(options);
  }

  // A new empty root data block for a global, as the directory makes one.
  static uint64_t new_root(std::string_view name, int32_t database = 0) {
    const CacheSection section(kGblTreePages);
    BlockRef ref{database, 0, nullptr};
    db_alloc_block(ref, blk_data);
    db_buf_ref_fetch_new(ref);
    tree_init(ref.page, blk_data, name);
    db_buf_release(&ref, 1, release_changed);
    return ref.block;
  }

  // The root of a global the directory knows (created when missing), so that db_check
  // walks its tree.
  static uint64_t global_root(std::string_view name, int32_t database = 0) {
    const CacheSection section(kGblTreePages);
    uint64_t root = 0;
    EXPECT_TRUE(db_gds_find_root(name, database, &root, true));
    return root;
  }

  // SET in an operation of its own; the value as a tagged text.
  static void set(uint64_t root, const TestKey& k, const std::string& value, std::string_view name = "X",
                  int32_t database = 0) {
    const StringStackMark mark;
    const CacheSection section(kGblTreePages);
    db_gbl_tree_set(name, k.bytes, database, root, k.count, test::make(value), k.tag(), false);
  }

  // GET: the value shown as a tagged text, "<none>" for a node without one.
  static std::string get(uint64_t root, const TestKey& k, int32_t database = 0) {
    const StringStackMark mark;
    const CacheSection section(kGblTreePages);
    const Value* v = db_gbl_tree_find(database, root, k.bytes, k.count, k.tag());
    return v ? show(v) : "<none>";
  }
};

}  // namespace kovra::test
