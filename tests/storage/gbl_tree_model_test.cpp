// The global B-trees against a model: a std::map per global replays every SET,
// replace, delete and KILL, in phases of random, ascending and descending key order,
// and after each phase every read of the trees (GET, $QUERY both ways, $ORDER, $DATA)
// and the block check must agree with it. Values are made from (key, generation), so a
// stale, lost or misplaced value shows. The seed is fixed and printed: a failure
// replays exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/rt_key.h"
#include "engine/core/rt_var.h"
#include "engine/storage/files/db_buf_mgr.h"
#include "tests/support/db_check.h"
#include "engine/runtime/vars/kvr_global.h"
#include "engine/storage/btree/db_gbl_tree.h"
#include "engine/storage/btree/db_gbl_tree_index.h"
#include "engine/storage/btree/db_gds.h"
#include "engine/storage/files/db_struct.h"
#include "platform/clock.h"
#include "tests/storage/gbl_tree_fixture.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/installed_source.h"
#include "tests/support/probe_runner.h"
#include "tests/support/value_helpers.h"
#include "tests/support/text.h"
#include "tests/support/kill_records.h"

namespace kovra::test {
namespace {

constexpr int kOperations = 200000;
constexpr uint64_t kSeed = 0x4B6F7672614D6F64;    // "KovraMod"
constexpr size_t kLiveTarget = kOperations / 16;  // nodes kept alive across all globals
constexpr size_t kKillLimit = 64;                 // nodes of one KILL between flushes
constexpr int kSample = 300;                      // keys per sampled check and global
constexpr int kReportLimit = 20;                  // mismatches reported per phase
// The globals' shares of the operations and of the live nodes, in percent.
constexpr size_t kWeights[] = {40, 30, 15, 15};

// ---- keys -----------------------------------------------------------------------------

// A key as the model holds it: the content bytes of each EncodedSubscript. Compared as
// a vector of strings (bytes unsigned, a prefix first, then fewer subscripts first) this
// is the order of the tree's keys.
using ModelKey = std::vector<std::string>;

size_t key_bytes(const ModelKey& k) {
  size_t n = 0;
  for (const std::string& s : k) n += 1 + s.size();
  return n;
}

TestKey encoded(const ModelKey& k) {
  TestKey t;
  for (const std::string& s : k) {
    t.bytes[t.length++] = uint8_t(s.size());
    std::memcpy(t.bytes + t.length, s.data(), s.size());
    t.length += s.size();
  }
  t.count = int32_t(k.size());
  return t;
}

ModelKey model_key(const uint8_t* bytes, int32_t count) {
  ModelKey k;
  for (int32_t i = 0; i < count; ++i, bytes += 1 + *bytes)
    k.emplace_back(reinterpret_cast<const char*>(bytes + 1), *bytes);
  return k;
}

std::string shown(const ModelKey& k) { return k.empty() ? "(unsubscripted)" : show_key(encoded(k)); }

bool begins_with(const ModelKey& k, const ModelKey& prefix, size_t n) {
  return k.size() >= n && std::equal(prefix.begin(), prefix.begin() + ptrdiff_t(n), k.begin());
}

// Where key k lies against P, the first n subscripts of p: -1 before P and not below it,
// 0 at or below P, 1 after. With `last_high` P's last subscript orders after every
// subscript (the empty start of a backward walk).
int against_prefix(const ModelKey& k, const ModelKey& p, size_t n, bool last_high) {
  for (size_t i = 0; i < n; ++i) {
    if (i == k.size()) return -1;
    if (i + 1 == n && last_high) return -1;
    const int c = k[i].compare(p[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// A search position in the model: before the subtree at P, or past it.
struct Probe {
  const ModelKey* prefix;
  size_t n;
  bool past_subtree;
  bool last_high;
};

struct KeyOrder {
  using is_transparent = void;
  bool operator()(const ModelKey& a, const ModelKey& b) const { return a < b; }
  bool operator()(const ModelKey& k, const Probe& p) const {
    const int c = against_prefix(k, *p.prefix, p.n, p.last_high);
    return c < 0 || (c == 0 && p.past_subtree);
  }
  bool operator()(const Probe& p, const ModelKey& k) const {
    const int c = against_prefix(k, *p.prefix, p.n, p.last_high);
    return c > 0 || (c == 0 && !p.past_subtree);
  }
};

// ---- deterministic randomness and values ----------------------------------------------

struct Rng {
  uint64_t state;
  uint64_t operator()() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return size_t((*this)() % n); }
  bool chance(int percent) { return below(100) < size_t(percent); }
};

uint64_t key_hash(const ModelKey& k) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const std::string& s : k) {
    h = (h ^ s.size()) * 0x100000001B3ull;
    for (const char c : s) h = (h ^ uint8_t(c)) * 0x100000001B3ull;
  }
  return h;
}

// The value node k holds in generation g, on the StringStack: numbers, short strings,
// many of 2000 to 2100 bytes, the sizes where the storage changes, long values up to
// 32767 bytes. Any byte may occur.
const Value* value_for(const ModelKey& k, uint32_t generation) {
  Rng r{key_hash(k) ^ (uint64_t(generation) * 0xD6E8FEB86659FD93ull)};
  static constexpr size_t kEdges[] = {0, 1, 2047, 2048, 2049, 8168, 8169, 16336, 16337, 32767};
  const size_t pick = r.below(1000);
  if (pick < 40) return rt_var_push_int(int32_t(uint32_t(r())));
  if (pick < 70) return rt_var_push_int64(int64_t(r() | (uint64_t(1) << 40)));
  if (pick < 100) return rt_var_push_double(double(int64_t(r() % 2000000000) - 1000000000) / 1024.0);
  size_t length;
  if (pick < 450)
    length = 2000 + r.below(101);
  else if (pick < 500)
    length = kEdges[r.below(std::size(kEdges))];
  else if (pick < 550)
    length = 2049 + r.below(kMaxStringLength - 2049 + 1);
  else if (pick < 800)
    length = r.below(200);
  else
    length = r.below(2000);
  Value* v = rt_var_alloc_string(length);
  char* bytes = rt_var_string_bytes(v);
  for (size_t i = 0; i < length; i += 8) {
    const uint64_t w = r();
    std::memcpy(bytes + i, &w, std::min<size_t>(8, length - i));
  }
  return v;
}

std::string describe(const Value* v) {
  if (!v) return "no value";
  if (rt_var_is_string(v)) return "a string of " + std::to_string(rt_var_string_length(v)) + " bytes";
  return show(v);
}

// Values are stored unchanged: the same bytes, header included.
bool same_value(const Value* got, const Value* expected) {
  if (!got || !expected) return got == expected;
  const size_t n = rt_var_size(expected);
  return rt_var_size(got) == n && std::memcmp(got, expected, n) == 0;
}

// ---- key generation ---------------------------------------------------------------------

std::string content_of(const Value* v) {
  uint8_t out[kMaxEncodedSubscript];
  const size_t n = rt_gbl_key_encode_subscript(out, v);
  return std::string(reinterpret_cast<const char*>(out + 1), n - 1);
}

std::string text(Rng& r, size_t length, std::string_view alphabet) {
  std::string s(length, ' ');
  for (char& c : s) c = alphabet[r.below(alphabet.size())];
  return s;
}

// One subscript: small numbers and short strings that many keys share at each level,
// wide numbers, fractions, and strings up to 250 bytes. Never the empty string.
std::string random_subscript(Rng& r, size_t level) {
  const StringStackMark mark;
  static constexpr std::string_view kShort = "abAB_~";
  static constexpr std::string_view kPrintable =
      " !#$%&()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]^_`abcdefghijklmnopqrstuvwxyz{|}~";
  const size_t pick = r.below(100);
  if (pick < 40) return content_of(rt_var_push_int(int32_t(r.below(level == 0 ? 40 : 12))));
  if (pick < 50) return content_of(rt_var_push_int(int32_t(r.below(2000000000)) - 1000000));
  if (pick < 55) return content_of(rt_var_push_int64(int64_t(r() >> 2) - (int64_t(1) << 60)));
  if (pick < 60) return content_of(rt_var_push_double(double(int64_t(r.below(2000000)) - 1000000) / 64.0));
  const std::string s = pick < 90 ? "s" + text(r, r.below(4), kShort) : "t" + text(r, r.below(249), kPrintable);
  return content_of(rt_var_push_bytes(s.size(), s.data()));
}

// Subscripts are added while the key stays within 63 subscripts and 1024 bytes.
void extend(Rng& r, ModelKey& k, size_t count) {
  while (k.size() < count && k.size() < size_t(kMaxSubscripts)) {
    std::string s = random_subscript(r, k.size());
    if (key_bytes(k) + 1 + s.size() > kMaxKeyBytes) break;
    k.push_back(std::move(s));
  }
}

// A key of 1000 to 1024 bytes: long strings after a shared first subscript.
ModelKey long_key(Rng& r) {
  ModelKey k;
  extend(r, k, 1);
  const size_t target = kMaxKeyBytes - r.below(25);
  while (key_bytes(k) + 2 < target) {
    const size_t room = std::min<size_t>(target - key_bytes(k) - 2, kMaxStringSubscript);
    const std::string s = cat({"t", text(r, room - 1, "0123456789abcdefghijklmnopqrstuvwxyz")});
    const StringStackMark mark;
    k.push_back(content_of(rt_var_push_bytes(s.size(), s.data())));
  }
  return k;
}

ModelKey fresh_key(Rng& r) {
  const size_t shape = r.below(100);
  if (shape < 3) return long_key(r);
  ModelKey k;
  if (shape < 8) {
    // Deep keys of small subscripts, up to the 63 allowed.
    const size_t count = 20 + r.below(44);
    for (size_t i = 0; i < count; ++i) {
      const StringStackMark mark;
      k.push_back(content_of(rt_var_push_int(int32_t(r.below(4)))));
    }
    return k;
  }
  extend(r, k, 1 + r.below(shape < 60 ? 3 : 8));
  return k;
}

// A key near another: one of its ancestors, a descendant, or a sibling at some level.
ModelKey derived_key(Rng& r, const ModelKey& base) {
  ModelKey k(base.begin(), base.begin() + ptrdiff_t(r.below(base.size() + 1)));
  const size_t add = (k.size() == base.size() ? 1 : 0) + r.below(3);
  extend(r, k, k.size() + add);
  return k.empty() ? fresh_key(r) : k;
}

// ---- the model ----------------------------------------------------------------------------

struct ModelNode {
  uint32_t generation;
  size_t slot;  // in ModelGlobal::keys
};

struct ModelGlobal {
  std::string name;
  int32_t database;
  std::map<ModelKey, ModelNode, KeyOrder> nodes;
  std::vector<ModelKey> keys;  // the same keys, for a random pick

  const ModelKey& any_key(Rng& r) const { return keys[r.below(keys.size())]; }
  void put(const ModelKey& k, uint32_t generation) {
    auto [it, added] = nodes.try_emplace(k, ModelNode{generation, keys.size()});
    if (added)
      keys.push_back(k);
    else
      it->second.generation = generation;
  }
  void erase(const ModelKey& k) {
    const auto it = nodes.find(k);
    const size_t slot = it->second.slot;
    if (slot + 1 != keys.size()) {
      keys[slot] = std::move(keys.back());
      nodes.find(keys[slot])->second.slot = slot;
    }
    keys.pop_back();
    nodes.erase(it);
  }
  // The nodes at or below k, in key order.
  std::vector<ModelKey> subtree(const ModelKey& k) const {
    std::vector<ModelKey> out;
    for (auto it = nodes.lower_bound(k); it != nodes.end() && begins_with(it->first, k, k.size()); ++it)
      out.push_back(it->first);
    return out;
  }
};

// ---- what KILL journals ---------------------------------------------------------------------

struct JournaledNode {
  ModelKey key;
  std::vector<uint8_t> value;  // empty: a jrn_kill record
};
std::vector<JournaledNode> g_journaled;

void record_journaled_kill(const JournalGlobal&, const unsigned char* key, int count, const Value* removed) {
  JournaledNode n{model_key(key, count), {}};
  if (removed) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(removed);
    n.value.assign(bytes, bytes + rt_var_size(removed));
  }
  g_journaled.push_back(std::move(n));
}

enum class KillForm { whole, value, subscripts };

// A global reference as the interpreter hands it to KILL: namespace USER, the name, the
// subscripts decoded from the key.
struct GlobalRef {
  alignas(8) unsigned char bytes[sizeof(RefRecord)] = {};
  RefRecord& ref = *reinterpret_cast<RefRecord*>(bytes);
  GlobalRef(const std::string& name, const ModelKey& k) {
    ref.header = uint16_t(vk_ref);
    ref.ref_kind = rk_global;
    ref.nspace = rt_var_push_cstr("USER");
    ref.name = rt_var_push_bytes(name.size(), name.data());
    const TestKey t = encoded(k);
    const uint8_t* p = t.bytes;
    for (int32_t i = 0; i < t.count; ++i, p += 1 + *p) ref.subscripts[ref.count++] = rt_gbl_key_decode_subscript(p);
  }
};

// ---- the test -------------------------------------------------------------------------------

class GblTreeModelTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageOptions options;
    options.databases = {{"USER"}, {"%SYS"}, {"TEMP"}};
    options.pages = 512;
    make(options);
    globals_ = {{"ModelA", 0, {}, {}}, {"ModelB", 0, {}, {}}, {"%Model", 1, {}, {}}, {"mtempModel", 2, {}, {}}};
  }
  void TearDown() override {
    StorageTest::TearDown();
  }

  // A mismatch with the model: reported up to kReportLimit times a phase.
  template <typename... Parts>
  void mismatch(const Parts&... parts) {
    if (++mismatches_ > kReportLimit) return;
    std::string what;
    ((what += parts), ...);
    ADD_FAILURE() << "seed " << kSeed << ", phase " << phase_ << ": " << what;
  }
  bool stopped() const { return mismatches_ > kReportLimit; }

  // The write daemon's job, done between operations: no operation waits for a flush.
  void keep_pages_clean() {
    if (buf_changed_pages(pool()) > pool().count / 2) flush_dirty_pages();
  }

  ModelGlobal& pick_global() {
    size_t pick = rng_.below(100), i = 0;
    while (pick >= kWeights[i]) pick -= kWeights[i++];
    return globals_[i];
  }
  size_t live() const {
    size_t n = 0;
    for (const ModelGlobal& g : globals_) n += g.nodes.size();
    return n;
  }
  ModelKey new_key(const ModelGlobal& g) {
    return g.keys.empty() || rng_.chance(40) ? fresh_key(rng_) : derived_key(rng_, g.any_key(rng_));
  }
  ModelKey absent_key(const ModelGlobal& g) {
    for (;;) {
      ModelKey k = new_key(g);
      if (!g.nodes.contains(k)) return k;
    }
  }

  // ---- operations, each as the global access layer runs it ----

  // The operation under way, for the report of an M error it raises.
  void doing(const char* what, const ModelGlobal& g, const ModelKey& k) {
    op_ = what + g.name;
    op_key_ = k;
  }

  // The root, created with `create`; false when the global does not exist.
  static bool find_root(const ModelGlobal& g, uint64_t& root, bool create) {
    return db_gds_find_root(g.name, g.database, &root, create);
  }

  void set(ModelGlobal& g, const ModelKey& k) {
    keep_pages_clean();
    doing("SET ^", g, k);
    const uint32_t generation = ++generation_;
    const bool want_old = generation % 4 != 0;
    const auto before = g.nodes.find(k);
    const StringStackMark mark;
    const TestKey t = encoded(k);
    {
      const CacheSection section(kGblTreePages);
      uint64_t root = 0;
      if (!find_root(g, root, true)) return mismatch("SET ^", g.name, shown(k), ": no root was created");
      const Value* value = value_for(k, generation);
      const Value* old = db_gbl_tree_set(g.name, t.bytes, g.database, root, t.count, value, t.tag(), want_old);
      ++tally_.sets;
      tally_.long_values += rt_var_is_string(value) && rt_var_string_length(value) > kMaxInlineString;
      tally_.long_keys += t.length >= 1000;
      tally_.deep_keys += t.count >= 20;
      const Value* expected = want_old && before != g.nodes.end() ? value_for(k, before->second.generation) : nullptr;
      if (!same_value(old, expected))
        mismatch("SET ^", g.name, shown(k), " returned ", describe(old), " as the old value, expected ",
                 describe(expected));
    }
    g.put(k, generation);
  }

  void remove(ModelGlobal& g, const ModelKey& k) {
    keep_pages_clean();
    doing("delete ^", g, k);
    const auto before = g.nodes.find(k);
    const bool present = before != g.nodes.end();
    const int32_t changed_before = buf_changed_pages(pool());
    const StringStackMark mark;
    const TestKey t = encoded(k);
    {
      const CacheSection section(kGblTreePages);
      uint64_t root = 0;
      if (!find_root(g, root, false)) {
        if (!g.nodes.empty()) mismatch("^", g.name, " has no root but ", std::to_string(g.nodes.size()), " nodes");
        return;
      }
      bool removed = false;
      ++tally_.deletes;
      tally_.absent += !present;
      const Value* old = db_gbl_tree_delete(g.database, t.tag(), true, root, t.bytes, t.count, g.name, &removed);
      const Value* expected = present ? value_for(k, before->second.generation) : nullptr;
      if (!same_value(old, expected))
        mismatch("delete ^", g.name, shown(k), " returned ", describe(old), ", expected ", describe(expected));
      const bool last = present && g.nodes.size() == 1;
      if (removed != last)
        mismatch("delete ^", g.name, shown(k), ": global removed ", removed ? "yes" : "no", ", expected ",
                 last ? "yes" : "no");
    }
    if (present)
      g.erase(k);
    else if (buf_changed_pages(pool()) != changed_before)
      mismatch("delete of the absent ^", g.name, shown(k), " changed a page");
  }

  // KILL through the global reference; every deleted node must be journaled with its
  // value, and no other node.
  void kill(ModelGlobal& g, const ModelKey& k, KillForm form) {
    keep_pages_clean();
    std::vector<ModelKey> gone = form == KillForm::value ? std::vector<ModelKey>() : g.subtree(k);
    if (form == KillForm::subscripts && !gone.empty() && gone.front() == k) gone.erase(gone.begin());
    if (form == KillForm::value && g.nodes.contains(k)) gone.push_back(k);
    std::map<ModelKey, uint32_t> expected;
    for (const ModelKey& n : gone) expected[n] = g.nodes.find(n)->second.generation;
    const char* what = form == KillForm::whole ? "KILL ^" : form == KillForm::value ? "KVALUE ^" : "KSUBSCRIPTS ^";
    doing(what, g, k);
    ++tally_.kills[int(form)];
    g_journaled.clear();
    const int32_t changed_before = buf_changed_pages(pool());
    {
      const StringStackMark mark;
      GlobalRef global(g.name, k);
      if (form == KillForm::whole) kvr_global_kill(global.ref);
      if (form == KillForm::value) kvr_global_kvalue(global.ref);
      if (form == KillForm::subscripts) kvr_global_ksubscripts(global.ref);
    }
    size_t with_value = 0;
    for (const JournaledNode& n : g_journaled) {
      if (n.value.empty()) {
        // A record without value only tells of the killed node itself.
        if (n.key != k) mismatch(what, g.name, shown(k), " journaled ", shown(n.key), " without its value");
        continue;
      }
      ++with_value;
      const auto e = expected.find(n.key);
      const StringStackMark mark;
      if (e == expected.end())
        mismatch(what, g.name, shown(k), " journaled ", shown(n.key), ", which it was not to delete");
      else if (!same_value(reinterpret_cast<const Value*>(n.value.data()), value_for(n.key, e->second)))
        mismatch(what, g.name, shown(k), " journaled ", shown(n.key), " with a wrong value");
    }
    if (with_value != expected.size())
      mismatch(what, g.name, shown(k), " journaled ", std::to_string(with_value), " nodes with values, expected ",
               std::to_string(expected.size()));
    if (gone.empty() && buf_changed_pages(pool()) > changed_before)
      mismatch(what, g.name, shown(k), " deleted nothing but changed a page");
    for (const ModelKey& n : gone) g.erase(n);
  }

  // A KILL form on a node at or above an existing key, its subtree kept small enough for
  // the pages between two flushes; a large subtree loses the node's value only.
  void random_kill(ModelGlobal& g) {
    static constexpr KillForm kForms[] = {KillForm::whole, KillForm::value, KillForm::subscripts};
    ModelKey k = g.keys.empty() ? fresh_key(rng_) : g.any_key(rng_);
    k.resize(1 + rng_.below(k.size()));
    const KillForm form = kForms[rng_.below(std::size(kForms))];
    kill(g, k, g.subtree(k).size() <= kKillLimit ? form : KillForm::value);
  }

  // ---- phases ----

  void random_phase(int operations) {
    for (int i = 0; i < operations && !stopped(); ++i) {
      ModelGlobal& g = pick_global();
      const size_t pick = rng_.below(100);
      const size_t grow = live() < kLiveTarget ? 50 : 20;
      if (g.keys.empty() || pick < grow)
        set(g, absent_key(g));
      else if (pick < grow + 20)
        set(g, g.any_key(rng_));
      else if (pick < 92)
        remove(g, rng_.chance(10) ? absent_key(g) : g.any_key(rng_));
      else
        random_kill(g);
    }
  }

  // Sweeps in key order (or its reverse) over distinct keys: new keys, among them a dense
  // run under a new first subscript, replaces, deletes and KILLs of existing ones, as
  // many deletes as keep the global near its share of the live nodes.
  enum class Planned { set, remove, kill };
  void ordered_phase(int operations, bool ascending) {
    for (size_t i = 0; i < globals_.size() && !stopped(); ++i) {
      ModelGlobal& g = globals_[i];
      const size_t target = kLiveTarget * kWeights[i] / 100;
      for (size_t left = size_t(operations) * kWeights[i] / 100; left > 0 && !stopped();) {
        const size_t round = std::min(left, std::max<size_t>(1000, g.nodes.size()));
        left -= round;
        std::vector<ModelKey> existing = g.keys;
        for (size_t k = existing.size(); k > 1; --k) std::swap(existing[k - 1], existing[rng_.below(k)]);
        existing.resize(std::min(existing.size(), round * 2 / 3));
        const size_t added = round - existing.size();
        const size_t removed =
            std::min(existing.size(), added + g.nodes.size() > target ? added + g.nodes.size() - target : size_t(0));
        std::map<ModelKey, Planned, KeyOrder> plan;
        for (size_t k = 0; k < existing.size(); ++k)
          plan.emplace(existing[k], k < removed ? Planned::remove : rng_.chance(5) ? Planned::kill : Planned::set);
        const std::string run = cat({"r", std::to_string(++runs_)});
        ModelKey dense(2);
        {
          const StringStackMark mark;
          dense[0] = content_of(rt_var_push_bytes(run.size(), run.data()));
        }
        for (int32_t next = 0; plan.size() < round;) {
          if (rng_.chance(30)) {
            const StringStackMark mark;
            dense[1] = content_of(rt_var_push_int(next++));
            plan.try_emplace(dense, Planned::set);
          } else {
            plan.try_emplace(absent_key(g), Planned::set);
          }
        }
        auto step = [&](const std::pair<const ModelKey, Planned>& op) {
          if (stopped()) return;
          if (op.second == Planned::set)
            set(g, op.first);
          else if (op.second == Planned::remove)
            remove(g, op.first);
          else if (g.nodes.contains(op.first))  // not already gone with an ancestor
            kill(g, op.first, g.subtree(op.first).size() <= kKillLimit ? KillForm::whole : KillForm::value);
        };
        if (ascending)
          std::for_each(plan.begin(), plan.end(), step);
        else
          std::for_each(plan.rbegin(), plan.rend(), step);
      }
    }
  }

  // ---- checks against the model ----

  void check_gets(const ModelGlobal& g, uint64_t root) {
    for (const auto& [k, node] : g.nodes) {
      const StringStackMark mark;
      const TestKey t = encoded(k);
      const CacheSection section(kGblTreePages);
      const TreeReadScope read;
      const Value* got = db_gbl_tree_find(g.database, root, t.bytes, t.count, t.tag());
      if (!same_value(got, value_for(k, node.generation)))
        mismatch("GET ^", g.name, shown(k), " gave ", describe(got), ", expected ",
                 describe(value_for(k, node.generation)));
      if (stopped()) return;
    }
    for (int i = 0; i < kSample; ++i) {
      const ModelKey k = absent_key(g);
      const StringStackMark mark;
      const TestKey t = encoded(k);
      const CacheSection section(kGblTreePages);
      const TreeReadScope read;
      const Value* got = db_gbl_tree_find(g.database, root, t.bytes, t.count, t.tag());
      if (got) mismatch("GET of the absent ^", g.name, shown(k), " gave ", describe(got));
    }
  }

  // One $QUERY step from k: the next (prev) node, or an empty optional-like flag.
  static bool query(const ModelGlobal& g, uint64_t root, const ModelKey& k, bool forward, ModelKey& out) {
    const TestKey t = encoded(k);
    uint8_t bytes[kMaxKeyBytes];
    int32_t count = 0;
    const CacheSection section(kGblTreePages);
    const TreeReadScope read;
    const int found = forward ? db_gbl_tree_query_next(g.database, t.bytes, root, t.count, bytes, &count)
                              : db_gbl_tree_query_prev(g.database, t.bytes, root, t.count, bytes, &count);
    if (found) out = model_key(bytes, count);
    return found != 0;
  }

  // Full $QUERY walks: forwards from the unsubscripted start, backwards from the empty
  // first subscript; each must meet the model's keys in order.
  void check_query_walks(const ModelGlobal& g, uint64_t root) {
    for (const bool forward : {true, false}) {
      const char* way = forward ? "forward" : "backward";
      ModelKey at = forward ? ModelKey{} : ModelKey{std::string()};
      size_t steps = 0;
      auto next_expected = [&, it = g.nodes.begin(), rit = g.nodes.rbegin()]() mutable -> const ModelKey* {
        if (forward) return it == g.nodes.end() ? nullptr : &(it++)->first;
        return rit == g.nodes.rend() ? nullptr : &(rit++)->first;
      };
      for (;;) {
        const ModelKey* expected = next_expected();
        ModelKey got;
        const bool found = query(g, root, at, forward, got);
        if (!found && !expected) break;
        if (!found || !expected || got != *expected) {
          mismatch("$QUERY ", way, " walk of ^", g.name, " after ", std::to_string(steps), " steps from ", shown(at),
                   " gave ", found ? shown(got) : "nothing", ", expected ", expected ? shown(*expected) : "nothing");
          return;
        }
        at = got;
        ++steps;
      }
    }
  }

  // $QUERY from sampled keys, present or not.
  void check_query_sample(const ModelGlobal& g, uint64_t root) {
    for (int i = 0; i < kSample && !stopped(); ++i) {
      const ModelKey k = rng_.chance(50) || g.keys.empty() ? absent_key(g) : g.any_key(rng_);
      const auto after = g.nodes.upper_bound(k);
      auto before = g.nodes.lower_bound(k);
      const ModelKey* expected[2] = {after == g.nodes.end() ? nullptr : &after->first,
                                     before == g.nodes.begin() ? nullptr : &(--before)->first};
      for (const bool forward : {true, false}) {
        ModelKey got;
        const bool found = query(g, root, k, forward, got);
        const ModelKey* e = expected[forward ? 0 : 1];
        if (found != (e != nullptr) || (found && got != *e))
          mismatch("$QUERY(^", g.name, shown(k), forward ? ")" : ",-1)", " gave ", found ? shown(got) : "nothing",
                   ", expected ", e ? shown(*e) : "nothing");
      }
    }
  }

  // $ORDER at level n from k's first n subscripts: the model's answer, or "" for none.
  std::string model_order(const ModelGlobal& g, const ModelKey& k, size_t n, bool forward) const {
    const bool empty_start = k[n - 1].empty();
    auto it = g.nodes.lower_bound(Probe{&k, n, forward, !forward && empty_start});
    if (!forward) {
      if (it == g.nodes.begin()) return {};
      --it;
    } else if (it == g.nodes.end()) {
      return {};
    }
    return begins_with(it->first, k, n - 1) && it->first.size() >= n ? it->first[n - 1] : std::string();
  }

  void check_order_sample(const ModelGlobal& g, uint64_t root) {
    for (int i = 0; i < kSample && !stopped(); ++i) {
      ModelKey k = rng_.chance(60) && !g.keys.empty() ? g.any_key(rng_) : absent_key(g);
      std::set<size_t> levels = {1, k.size(), 1 + rng_.below(k.size())};
      if (k.size() > 1) levels.insert(k.size() - 1);
      for (const size_t n : levels) {
        for (const bool empty_start : {false, true}) {
          ModelKey from = k;
          if (empty_start) from[n - 1].clear();
          const TestKey t = encoded(from);
          for (const bool forward : {true, false}) {
            const std::string expected = model_order(g, from, n, forward);
            uint8_t out[kMaxEncodedSubscript] = {};
            int found;
            {
              const CacheSection section(kGblTreePages);
              const TreeReadScope read;
              found = forward ? db_gbl_tree_order_next(g.database, t.bytes, root, int32_t(n), out)
                              : db_gbl_tree_order_prev(g.database, t.bytes, root, int32_t(n), out);
            }
            const std::string got = found ? std::string(reinterpret_cast<const char*>(out + 1), out[0]) : "";
            if (bool(found) != !expected.empty() || got != expected)
              mismatch("$ORDER(^", g.name, shown(from), forward ? ")" : ",-1)", " at level ", std::to_string(n),
                       " gave ", found ? shown({got}) : "nothing", ", expected ",
                       expected.empty() ? "nothing" : shown({expected}));
          }
        }
      }
    }
  }

  void check_data_sample(const ModelGlobal& g, uint64_t root) {
    for (int i = 0; i < kSample && !stopped(); ++i) {
      ModelKey k = rng_.chance(60) && !g.keys.empty() ? g.any_key(rng_) : absent_key(g);
      if (rng_.chance(40)) k.resize(rng_.below(k.size() + 1));  // an ancestor, often without a value
      const auto node = g.nodes.find(k);
      const auto after = g.nodes.upper_bound(k);
      const int expected =
          (node != g.nodes.end() ? 1 : 0) + (after != g.nodes.end() && begins_with(after->first, k, k.size()) ? 10 : 0);
      const StringStackMark mark;
      const TestKey t = encoded(k);
      const Value* value = nullptr;
      const Value* data;
      {
        const CacheSection section(kGblTreePages);
        data = db_gbl_tree_data(g.database, root, t.bytes, t.count, &value);
      }
      const Value* expected_value = node != g.nodes.end() ? value_for(k, node->second.generation) : nullptr;
      if (rt_var_kind(data) != vk_int32 || rt_var_int32(data) != expected)
        mismatch("$DATA(^", g.name, shown(k), ") gave ", show(data), ", expected ", std::to_string(expected));
      if (!same_value(value, expected_value))
        mismatch("$DATA(^", g.name, shown(k), ") gave the value ", describe(value), ", expected ",
                 describe(expected_value));
    }
  }

  // The maps, the directory and every tree of each database; the directory lists
  // exactly the globals the model has nodes in, each with their number. Returns the
  // trees' depths, for the log.
  std::string check_blocks() {
    std::string depths;
    for (const int32_t database : {0, 1, 2}) {
      const CheckReport report = db_check(database);
      for (const CheckGlobal& c : report.globals) depths += " ^" + c.name + ":" + std::to_string(c.depth);
      if (!report.sound()) mismatch("the check of database ", std::to_string(database), " found:\n", report.text());
      std::map<std::string, uint64_t> listed, expected;
      for (const CheckGlobal& c : report.globals) listed[c.name] = c.nodes;
      for (const ModelGlobal& g : globals_)
        if (g.database == database && !g.nodes.empty()) expected[g.name] = g.nodes.size();
      if (listed != expected)
        mismatch("the check of database ", std::to_string(database),
                 " found other globals or node counts than the model has");
    }
    const CheckReport pool_report = db_check_pool();
    if (!pool_report.sound()) mismatch("the pool check found:\n", pool_report.text());
    return depths;
  }

  void check_all(const std::string& phase) {
    phase_ = phase;
    const int64_t start = platform_monotonic_ns();
    for (const ModelGlobal& g : globals_) {
      uint64_t root = 0;
      bool found;
      {
        const CacheSection section(kGblTreePages);
        found = find_root(g, root, false);
      }
      if (found != !g.nodes.empty()) {
        mismatch("^", g.name, found ? " has a root but no nodes" : " has no root but nodes");
        continue;
      }
      if (!found) continue;
      check_gets(g, root);
      check_query_walks(g, root);
      check_query_sample(g, root);
      check_order_sample(g, root);
      check_data_sample(g, root);
    }
    const std::string depths = check_blocks();
    std::printf("[ model    ] %-11s %6zu nodes, checked in %.2f s; depths%s\n", phase.c_str(), live(),
                double(platform_monotonic_ns() - start) / 1e9, depths.c_str());
    ASSERT_EQ(mismatches_, 0) << "seed " << kSeed << ": the tree and the model differ after " << phase;
  }

  // Runs a phase and stops the test at its first M error, with where it happened.
  template <typename Body>
  void run_phase(const std::string& phase, Body body) {
    phase_ = phase;
    const int64_t start = platform_monotonic_ns();
    try {
      body();
    } catch (const mexception& e) {
      FAIL() << "seed " << kSeed << ", phase " << phase << ": " << op_ << shown(op_key_) << " raised "
             << rt_error_state().zerror << " in " << e.module << " line " << e.line;
    }
    std::printf("[ model    ] %-11s ran in %.2f s\n", phase.c_str(), double(platform_monotonic_ns() - start) / 1e9);
  }

  // What the run exercised, for the log.
  struct Tally {
    long sets = 0, long_values = 0, long_keys = 0, deep_keys = 0, deletes = 0, absent = 0, kills[3] = {};
  } tally_;
  Rng rng_{kSeed};
  std::vector<ModelGlobal> globals_;
  uint32_t generation_ = 0;
  int runs_ = 0;
  int mismatches_ = 0;
  std::string phase_;
  std::string op_;
  ModelKey op_key_;
  test::InstalledSource<KillJournal> journal_{
      db_gbl_tree_kill_journal(), {record_journaled_kill, test::read_kill_records<record_journaled_kill>}};
};

TEST_F(GblTreeModelTest, TreesAgreeWithTheModelThroughEveryPhase) {
  std::printf("[ model    ] seed %llu, %d operations\n", static_cast<unsigned long long>(kSeed), kOperations);
  const FakeExpandDaemon expand;
  const struct {
    const char* name;
    int percent;
    int order;  // 0 random, 1 ascending, -1 descending
  } phases[] = {{"random", 30, 0}, {"ascending", 25, 1}, {"descending", 25, -1}, {"random-2", 20, 0}};
  for (const auto& p : phases) {
    const int operations = kOperations / 100 * p.percent;
    run_phase(p.name, [&] {
      if (p.order == 0)
        random_phase(operations);
      else
        ordered_phase(operations, p.order > 0);
    });
    ASSERT_FALSE(HasFatalFailure());
    check_all(p.name);
    ASSERT_FALSE(HasFatalFailure());
  }

  // KILL of every whole global: with a write daemon now, as such a KILL changes more
  // pages than the pool holds.
  RunningProbe daemon;
  start_probe(daemon, {"storage-write-daemon"});
  ASSERT_TRUE(daemon.wait_for_line("ready"));
  run_phase("kill-all", [&] {
    for (ModelGlobal& g : globals_) kill(g, {}, KillForm::whole);
  });
  {
    // Stopped while this process holds mutex_cache, so that it dies outside a flush.
    const CacheSection hold(0);
    daemon.kill_and_wait();
  }
  flush_dirty_pages();
  ASSERT_FALSE(HasFatalFailure());
  check_all("kill-all");
  ASSERT_FALSE(HasFatalFailure());

  std::printf(
      "[ model    ] %ld SETs (%ld long values, %ld keys of 1000 bytes or more, %ld of 20 subscripts or "
      "more), %ld deletes (%ld absent), KILL %ld, KVALUE %ld, KSUBSCRIPTS %ld\n",
      tally_.sets, tally_.long_values, tally_.long_keys, tally_.deep_keys, tally_.deletes, tally_.absent,
      tally_.kills[0], tally_.kills[1], tally_.kills[2]);

  // Only the layout is left: maps, GB maps, the directory, and no directory entry.
  for (const int32_t database : {0, 1, 2}) {
    const StringStackMark mark;
    const CheckReport report = db_check(database);
    EXPECT_TRUE(sound(report)) << "database " << database;
    const uint64_t mbs = report.blocks / kBlocksPerMb;
    const uint64_t gbs = (report.blocks + kBlocksPerGb - 1) / kBlocksPerGb;
    EXPECT_EQ(report.in_use, mbs + gbs + 1) << "database " << database << ": maps, GB maps and the directory";
    EXPECT_TRUE(report.globals.empty()) << "database " << database;
    const CacheSection section(kGblTreePages);
    BlockRef directory{database, kDirectoryFirstBlock, nullptr};
    BlockRefGuard guard(directory);
    db_buf_ref_fetch(directory);
    EXPECT_EQ(tree_field<uint16_t>(directory.page, kDirCountOffset), 0) << "database " << database;
    guard.release(release_unchanged);
  }
}

}  // namespace
}  // namespace kovra::test
