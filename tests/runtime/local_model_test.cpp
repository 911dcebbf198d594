// Local variables against a model: random SET, KILL, $ORDER, $QUERY and $DATA on a few
// arrays give what a std::map in M collation gives, with the area sound throughout.
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/vars/kvr_local.h"
#include "tests/runtime/local_fixture.h"

namespace kovra::test {
namespace {

using LocalModel = LocalTest;

// A subscript as the model sees it. `empty` and `after` occur only in probes: the empty
// string orders first, `after` stands for the place after every subscript.
struct Sub {
  // The order of the enumerators is the collation order: compare ranks kinds by their numeric
  // value, so every number sorts before every string. Moving one changes what the model expects.
  enum Kind { empty, number, string, after } kind;
  double n = 0;
  std::string s;
};

int kind_rank(const Sub& a) { return int(a.kind); }

// Numbers compare by value and strings by bytes, so 2.5 comes before 10, which comes before "Z",
// which comes before "a". Two empties, or two afters, are equal.
int compare(const Sub& a, const Sub& b) {
  if (a.kind != b.kind) return kind_rank(a) < kind_rank(b) ? -1 : 1;
  if (a.kind == Sub::number) return a.n < b.n ? -1 : a.n > b.n ? 1 : 0;
  if (a.kind == Sub::string) return a.s.compare(b.s) < 0 ? -1 : a.s.compare(b.s) > 0 ? 1 : 0;
  return 0;
}

struct Key {
  std::string name;
  std::vector<Sub> subs;
};

// A key sorts directly before its descendants, as in a, a(1), a(1,"b"), a(2), b. A node and
// everything below it are therefore one unbroken run, which the KILL loop and the expected_
// functions rely on when they start at a bound and stop at the first key without the prefix.
struct KeyLess {
  bool operator()(const Key& a, const Key& b) const {
    if (a.name != b.name) return a.name < b.name;
    for (std::size_t i = 0; i < a.subs.size() && i < b.subs.size(); ++i) {
      if (const int c = compare(a.subs[i], b.subs[i])) return c < 0;
    }
    return a.subs.size() < b.subs.size();
  }
};

using Model = std::map<Key, std::string, KeyLess>;

// The canonic text of the numbers the test makes: integers and quarters.
std::string canonic(double n) {
  // Going through long long also keeps the large integers out of exponent form. For the rest,
  // -0.25 becomes "0.25", loses its leading zero and gets the sign back as "-.25", and 2.5 goes
  // from "2.50" to "2.5". Two decimals are exact for quarters only; a finer fraction would be
  // rounded.
  if (n == std::floor(n)) return std::to_string(static_cast<long long>(n));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::fabs(n));
  std::string digits = text;
  while (digits.back() == '0') digits.pop_back();
  if (digits.starts_with("0")) digits.erase(0, 1);
  return (n < 0 ? "-" : "") + digits;
}

// Quotes inside a string are doubled, so a" is written "a""". An empty subscript has no text and
// comes out as "".
std::string sub_text(const Sub& s) {
  if (s.kind == Sub::number) return canonic(s.n);
  std::string text = "\"";
  for (const char c : s.s) text += c == '"' ? std::string("\"\"") : std::string(1, c);
  return text + "\"";
}

// The name is passed separately because a node reached through F is stored under a but must be
// reported as F(...).
std::string key_text(const std::string& shown_name, const Key& k) {
  std::string text = shown_name;
  for (std::size_t i = 0; i < k.subs.size(); ++i) {
    text += i == 0 ? '(' : ',';
    text += sub_text(k.subs[i]);
  }
  return k.subs.empty() ? text : text + ")";
}

// A key counts as its own prefix, so callers that want only descendants have to skip the node
// itself.
bool has_prefix(const Key& k, const std::string& name, const std::vector<Sub>& prefix) {
  if (k.name != name || k.subs.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (compare(k.subs[i], prefix[i]) != 0) return false;
  }
  return true;
}

// The generator, and the reference made from its choices the way the interpreter makes
// one: numbers typed, and a string that is a canonic number turned into that number.
struct Probe {
  std::string name;       // as written (F stands for a through a link)
  std::string owner;      // the model's name
  std::vector<Sub> subs;
  // Runs parallel to subs: entry i is the runtime value for the model's subscript i, so both must
  // grow together.
  std::vector<const Value*> values;
};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // A plain remainder of the generator's output, so a fixed seed repeats the same operations.
  // Adding or reordering a call to pick changes everything that follows it. n must be positive.
  int pick(int n) { return int(rng_() % unsigned(n)); }

  Probe probe(int min_depth, int max_depth) {
    static const char* const kNames[] = {"a", "b", "%c", "dd", "F"};
    Probe p;
    p.name = kNames[pick(5)];
    p.owner = p.name == "F" ? "a" : p.name;
    const int depth = min_depth + pick(max_depth - min_depth + 1);
    for (int i = 0; i < depth; ++i) add_sub(p);
    return p;
  }

  // One number arrives in several forms: 2 may be an integer, a double or the text "2", and all of
  // them must reach the same node, since the model holds a single Sub for them. The array sizes
  // are repeated in the pick calls and must stay in step.
  void add_sub(Probe& p) {
    static const char* const kNotCanonic[] = {"01", "1.0", "+1", "-0", ".50", "1.", "00", " 1", "1E2", "2 "};
    static const char* const kLetters[] = {"a", "b", "Z", "\"", " ", "ab", "a\"", "zz", "%"};
    static const long long kLarge[] = {10000000000LL, -10000000000LL, 123456789012LL};
    Sub s;
    const Value* v;
    switch (pick(8)) {
      case 0:
      case 1: {
        const int n = pick(11) - 5;
        s = {Sub::number, double(n), ""};
        v = rt_var_push_int(n);
        break;
      }
      case 2: {
        const double n = (pick(33) - 16) / 4.0;  // integral ones as doubles too
        s = {Sub::number, n, ""};
        v = rt_var_push_double(n);
        break;
      }
      case 3: {
        const long long n = kLarge[pick(3)];
        s = {Sub::number, double(n), ""};
        v = rt_var_push_int64(n);
        break;
      }
      case 4: {
        const double n = pick(4) == 0 ? double(kLarge[pick(3)]) : (pick(33) - 16) / 4.0;
        s = {Sub::number, n, ""};
        v = canonicalised(canonic(n));
        break;
      }
      case 5:
        // These look numeric but are not canonic, so the model keeps them as strings: "01" and 1
        // are different nodes.
        s = {Sub::string, 0, kNotCanonic[pick(10)]};
        v = canonicalised(s.s);
        break;
      default:
        s = {Sub::string, 0, kLetters[pick(9)]};
        v = canonicalised(s.s);
        break;
    }
    p.subs.push_back(s);
    p.values.push_back(v);
  }

  static void end_empty(Probe& p) {
    p.subs.push_back({Sub::empty, 0, ""});
    p.values.push_back(rt_var_push_bytes(0, nullptr));
  }

  std::string value() {
    switch (pick(3)) {
      case 0:
        return "i:" + std::to_string(pick(1000) - 500);
      case 1:
        return "d:" + canonic((pick(33) - 16) / 4.0);
      default:
        return "s:v\"" + std::to_string(pick(100));
    }
  }

 private:
  static const Value* canonicalised(const std::string& text) {
    const Value* v = rt_var_push_bytes(text.size(), text.data());
    const Value* number;
    return rt_var_to_number(v, &number, nm_canonic) ? number : v;
  }

  std::mt19937 rng_;
};

// Fills a fresh record directly instead of parsing text, so the chosen value types, such as a
// double holding 2, reach the operation unchanged.
RefRecord& record_of(const Probe& p) {
  RefRecord& r = *rt_var_ref(rt_var_push_ref());
  r.ref_kind = rk_local;
  r.name = rt_var_push_bytes(p.name.size(), p.name.data());
  for (const Value* v : p.values) r.subscripts[r.count++] = v;
  return r;
}

// What the system answered, as the model writes it: "n:" and the canonic text for a
// number, "s:" and the bytes for a string, "" for the empty string.
std::string answer(const Value* v) {
  // The tag makes a number returned as a string of the same digits count as a mismatch.
  if (rt_var_is_number(v)) return "n:" + text_of(rt_var_string_of(v));
  return rt_var_string_length(v) == 0 ? "" : "s:" + text_of(v);
}

// Needs at least one subscript, since the last is the starting point and the others name the
// parent. It scans the parent's whole subtree and keeps the nearest subscript beyond the start,
// which also finds children that have only descendants.
std::string expected_order(const Model& model, const Probe& p, int direction) {
  const std::vector<Sub> parent(p.subs.begin(), p.subs.end() - 1);
  const Sub& last = p.subs.back();
  const Sub* found = nullptr;
  for (auto it = model.lower_bound({p.owner, parent}); it != model.end() && has_prefix(it->first, p.owner, parent); ++it) {
    if (it->first.subs.size() == parent.size()) continue;
    const Sub& s = it->first.subs[parent.size()];
    // From the empty string every child qualifies in both directions. With children 1, 2.5 and
    // "a", going backwards gives "a" from the empty string and 1 from 2.5.
    const bool beyond = last.kind == Sub::empty || (direction > 0 ? compare(s, last) > 0 : compare(s, last) < 0);
    if (beyond && (!found || (direction > 0 ? compare(s, *found) < 0 : compare(s, *found) > 0))) found = &s;
  }
  if (!found) return "";
  return found->kind == Sub::number ? "n:" + canonic(found->n) : "s:" + found->s;
}

std::string expected_query(const Model& model, const Probe& p, int direction) {
  Key key{p.owner, p.subs};
  Model::const_iterator it;
  if (direction > 0) {
    it = model.upper_bound(key);
  } else {
    // Going backwards, a(1,"") must start behind everything under a(1). Left as empty it would
    // sort right after a(1) itself and skip all its children.
    if (!key.subs.empty() && key.subs.back().kind == Sub::empty) key.subs.back().kind = Sub::after;
    it = model.lower_bound(key);
    it = it == model.begin() ? model.end() : std::prev(it);
  }
  if (it == model.end() || it->first.name != p.owner) return "";
  return key_text(p.name, it->first);
}

// Looking at the one following key is enough, because descendants come straight after their node.
// With only a(1,2) set, a(1) gives 10 and a(1,2) gives 1.
int expected_data(const Model& model, const Probe& p) {
  const Key key{p.owner, p.subs};
  const auto next = model.upper_bound(key);
  return (model.count(key) ? 1 : 0) + (next != model.end() && has_prefix(next->first, p.owner, p.subs) ? 10 : 0);
}

// The visible names: the model's, and F while a has nodes.
std::string expected_names(const Model& model) {
  std::map<std::string, bool> names;
  for (const auto& [key, value] : model) names[key.name] = true;
  if (names.count("a")) names["F"] = true;
  std::string all;
  for (const auto& [name, seen] : names) all += (all.empty() ? "" : " ") + name;
  return all;
}

TEST_F(LocalModel, RandomOperationsAgreeWithAMap) {
  Generator gen(20240611);
  Model model;
  // Taken before the frame and the link exist, so the comparison at the end covers their storage
  // as well as the nodes.
  const uint32_t start = in_use();
  push(fk_do);
  kvr_local_bind_by_ref(str("a"), str("F"));
  constexpr int kOperations = 100000;
  for (int op = 0; op < kOperations; ++op) {
    const StringStackMark mark;
    const int what = gen.pick(100);
    if (what < 35) {
      const Probe p = gen.probe(0, 4);
      const std::string value = gen.value();
      kvr_local_set(record_of(p), make(value));
      // Stored as show renders it, so that later comparisons with show need no conversion.
      model[{p.owner, p.subs}] = show(make(value));
    } else if (what < 45) {
      // Whole variables now and then, mostly parts of them.
      const Probe p = gen.pick(50) == 0 ? gen.probe(0, 0) : gen.probe(1, 3);
      kvr_local_kill(record_of(p));
      // Uses the owner, so a KILL through F removes the nodes of a.
      for (auto it = model.lower_bound({p.owner, p.subs}); it != model.end() && has_prefix(it->first, p.owner, p.subs);) {
        it = model.erase(it);
      }
    } else if (what < 65) {
      Probe p = gen.probe(0, 3);
      // expected_order needs a last subscript, so a bare name always gets the empty one.
      if (p.subs.empty() || gen.pick(3) == 0) Generator::end_empty(p);
      const int direction = gen.pick(2) ? 1 : -1;
      ASSERT_EQ(answer(kvr_local_order(record_of(p), rt_var_push_int(direction))), expected_order(model, p, direction))
          << "op " << op << " $ORDER(" << key_text(p.name, {p.owner, p.subs}) << "," << direction << ")";
    } else if (what < 85) {
      Probe p = gen.probe(0, 4);
      if (!p.subs.empty() && gen.pick(3) == 0) Generator::end_empty(p);
      const int direction = gen.pick(2) ? 1 : -1;
      ASSERT_EQ(text_of(kvr_local_query(record_of(p), rt_var_push_int(direction))), expected_query(model, p, direction))
          << "op " << op << " $QUERY(" << key_text(p.name, {p.owner, p.subs}) << "," << direction << ")";
    } else if (what < 99) {
      const Probe p = gen.probe(0, 4);
      const Value* copy = nullptr;
      const int data = rt_var_int32(kvr_local_data(record_of(p), -1, &copy));
      const std::string where = "op " + std::to_string(op) + " $DATA(" + key_text(p.name, {p.owner, p.subs}) + ")";
      ASSERT_EQ(data, expected_data(model, p)) << where;
      const auto it = model.find({p.owner, p.subs});
      // copy stays null when the node has no value, even if it has descendants, and must otherwise
      // match the model's value.
      ASSERT_EQ(copy ? show(copy) : "none", it == model.end() ? "none" : it->second) << where;
    } else {
      ASSERT_EQ(names(), expected_names(model)) << "op " << op;
    }
    if (op % 5000 == 0) {
      ASSERT_TRUE(area_sound()) << "op " << op;
    }
  }
  // Guards the test itself: if KILL outpaced SET, the comparisons would run on nearly empty arrays
  // and prove little.
  EXPECT_GT(model.size(), 100u) << "the arrays stayed small";
  EXPECT_TRUE(area_sound());
  kvr_local_kill_all();
  EXPECT_EQ(names(), "");
  rt_func_stack_pop();
  EXPECT_EQ(in_use(), start);
  EXPECT_TRUE(area_sound());
}

}  // namespace
}  // namespace kovra::test
