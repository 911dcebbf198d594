/*
 * Fills a tree with the nodes of M globals, read over a gateway connection, and saves the
 * browser's settings. Enter in the reference field either walks a global for a mask or shows one
 * reference with its first page of subscripts; the next button fetches a further page below the
 * same parent. Server variables carry the work between calls: getmp holds the reference under
 * inspection and ref the position of the mask walk, so they must be written before the expressions
 * that use them. The tree owns its nodes, while selected and parent are plain pointers into it.
 */
#include "webgateway/wa_global_browser.h"

#include <algorithm>

#include "engine/storage/base/db_util_ini.h"
#include "platform/file_io.h"
#include "webgateway/wa_geutils.h"
#include "webgateway/wa_mlist.h"
#include "webgateway/wa_quoting.h"

namespace kovra {

namespace {

constexpr char kBrowserSection[] = "Browser";

// The reference of subscript `subscript` under `base` (which ends with "(" at the first
// level): base, [","], the subscript quoted, ")".
std::string subscript_reference(const std::string& base, std::string_view subscript) {
  // A base of ^A( with subscript 1 gives ^A("1"), and a base of ^A("1" with subscript 2 gives
  // ^A("1","2"). An empty subscript gives ^A(""), from which $O finds the first one.
  const bool first_level = !base.empty() && base.back() == '(';
  return base + (first_level ? "\"" : ",\"") + DoubleQuotas(subscript) + "\")";
}

// The last subscript of `reference` below `base`: the text after the base without the
// separating "," and the quotes (doubled quotes made single).
std::string last_subscript(const std::string& base, const std::string& reference) {
  // With base ^A("1" and reference ^A("1","2" the rest is ,"2" and the result 2. The smaller of
  // the two lengths keeps substr in range when the reference is shorter than the base.
  std::string_view rest = std::string_view(reference).substr(std::min(base.size(), reference.size()));
  if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  std::string subscript;
  for (size_t i = 0; i < rest.size(); ++i) {
    subscript += rest[i];
    // Steps over the second quote of a pair, undoing the doubling done when the reference was
    // built.
    if (rest[i] == '"' && i + 1 < rest.size() && rest[i + 1] == '"') ++i;
  }
  return subscript;
}

// Nodes store their reference in this open form, so that a further subscript can be appended
// directly.
std::string without_closing(const std::string& reference) {
  return !reference.empty() && reference.back() == ')' ? reference.substr(0, reference.size() - 1) : reference;
}

// Adds the node of the reference in getmp as $D (`defined`) tells: "1" a value, "10"
// subscripts, "11" both, anything else nothing. The node, or null.
BrowserNode* add_reference_node(BrowserTree& tree, BrowserNode* parent, const std::string& reference,
                                const std::string& defined, std::string node_reference, TKvrConnect& connection,
                                const BrowserSettings& settings) {
  // The caller must have written the same reference to getmp, since the value is read through
  // @getmp while the caption uses the parameter.
  std::string caption;
  bool has_children = false;
  if (defined == "1" || defined == "11") {
    // Only the value is cut to MaxLen here; the outer call just replaces control bytes, so the
    // reference before "=" stays whole.
    caption = ViewAsCaption(reference + "=" + ViewAsCaption(connection.Read("@getmp"), true, settings.MaxLen), false,
                            settings.MaxLen);
    has_children = defined == "11";
  } else if (defined == "10") {
    caption = ViewAsCaption(reference, true, settings.MaxLen);
    has_children = true;
  } else {
    return nullptr;
  }
  BrowserNode* node = tree.Add(parent, caption, has_children);
  node->data = std::make_unique<TMNode>(std::move(node_reference), node);
  return node;
}

// The captions of the path of a reference that matched a mask: the global, then each
// level with its subscripts so far, and "=" with the value where there is one.
void add_reference_path(BrowserTree& tree, const std::string& reference, TKvrConnect& connection,
                        const BrowserSettings& settings) {
  connection.Execute("f i=1:1:$QL(" + reference + ")+1 s $li(li,i)=$QS(" + reference + ",i-1)");
  TMList levels;
  levels.SetAllList(Read("li", connection));
  const int32_t count = levels.GetLength();
  if (count < 1) return;
  const std::string name = levels.GetList(1);
  // Each match gets a top node of its own; paths that share a global or leading subscripts are not
  // merged.
  BrowserNode* node = tree.Add(nullptr, name, count > 1);
  std::string subscripts;
  for (int32_t level = 2; level <= count; ++level) {
    // The path grows by one subscript per level: for ^A("x","y") the nodes below ^A are ^A("x")
    // and ^A("x","y"). A level without a value shows its path alone.
    subscripts += (level > 2 ? ",\"" : "\"") + DoubleQuotas(levels.GetList(level)) + "\"";
    const std::string path = name + "(" + subscripts + ")";
    const std::string defined = connection.Read("$D(" + path + ")");
    std::string caption = path;
    if (defined == "1" || defined == "11") caption += "=" + ViewAsCaption(connection.Read(path), true, settings.MaxLen);
    // The child flag tells whether this path goes deeper, not whether the global has more below,
    // so the last level is marked as having none.
    node = tree.Add(node, caption, level < count);
    node->data = std::make_unique<TMNode>(without_closing(path), node);
  }
}

}  // namespace

BrowserNode* BrowserTree::Add(BrowserNode* parent, std::string caption, bool has_children) {
  auto node = std::make_unique<BrowserNode>();
  node->caption = std::move(caption);
  node->has_children = has_children;
  node->parent = parent;
  BrowserNode* added = node.get();
  Level(parent).push_back(std::move(node));
  return added;
}

void BrowserTree::Delete(BrowserNode* node) {
  auto& level = Level(node->parent);
  const auto found = std::find_if(level.begin(), level.end(), [node](const auto& held) { return held.get() == node; });
  if (found == level.end()) return;
  // Erasing the node destroys its whole subtree, so a selection on the node or anywhere below it
  // is dropped first; afterwards the walk up would read freed nodes.
  for (BrowserNode* up = selected; up != nullptr; up = up->parent) {
    if (up == node) selected = nullptr;
  }
  level.erase(found);
}

void BrowserTree::Clear() {
  // Reset before the nodes go, as the pointer would otherwise be left pointing at a destroyed one.
  selected = nullptr;
  top_.clear();
}

std::vector<std::string> BrowserTree::Outline() const {
  std::vector<std::string> lines;
  // Held in a std::function so that the lambda can call itself by name; a parent's line comes
  // before its children, indented two blanks per level.
  const std::function<void(const std::vector<std::unique_ptr<BrowserNode>>&, size_t)> walk =
      [&](const std::vector<std::unique_ptr<BrowserNode>>& level, size_t depth) {
        for (const auto& node : level) {
          lines.push_back(std::string(depth * 2, ' ') + node->caption);
          walk(node->children, depth + 1);
        }
      };
  walk(top_, 0);
  return lines;
}

std::string Read(std::string_view reference, TKvrConnect& connection) {
  try {
    // A failed read gives the same empty text as an empty value, so callers cannot tell the two
    // apart; the mask walk ends on either.
    return connection.Read(QuoteSubscripts(reference));
  } catch (...) {
    return {};
  }
}

void GEAddSubnodes(BrowserTree& tree, BrowserNode* parent, BrowserNode* after, TKvrConnect& connection,
                   const BrowserSettings& settings) {
  // The base comes from the parent, or from the node `after` when no parent is given. A node
  // without data has no reference to build on, so nothing is fetched for it.
  const BrowserNode* owner = parent != nullptr ? parent : after;
  if (owner == nullptr || owner->data == nullptr) return;
  const std::string base = owner->data->Reference();
  std::string subscript;
  // Continues behind the last node shown; without one the subscript stays empty and the page
  // starts at the first.
  if (parent != nullptr && after != nullptr && after->data != nullptr) {
    subscript = last_subscript(base, after->data->Reference());
  }
  // With FetchTimes 2, rounds 0 and 1 add nodes and round 2 only asks whether a third subscript
  // exists. If it does, the loop breaks and the "more" line is added; if $O runs out earlier, the
  // function returns without that line.
  for (int32_t fetched = 0; fetched <= settings.FetchTimes; ++fetched) {
    connection.Write("getmp", subscript_reference(base, subscript));
    subscript = connection.Read("$O(@getmp)");
    if (subscript.empty()) return;
    // One subscript more than a page: it stays for the next page.
    if (fetched == settings.FetchTimes) break;
    const std::string reference = subscript_reference(base, subscript);
    connection.Write("getmp", reference);
    const std::string defined = connection.Read("$d(@getmp)");
    add_reference_node(tree, parent, reference, defined, without_closing(reference), connection, settings);
  }
  tree.Add(parent, kBrowserCaptionMore, false);
}

void GENextBtnClick(BrowserTree& tree, TKvrConnect& connection, const BrowserSettings& settings) {
  BrowserNode* node = tree.selected;
  if (node == nullptr) {
    if (tree.Top().empty()) return;
    node = tree.Top().front().get();
  }
  // A selected node stands for the level it is in, so the page is added to its parent; a top node
  // stands for its own children.
  if (node->parent != nullptr) node = node->parent;
  auto& level = node->children;
  // At least two entries are needed, because the one before the "more" line supplies the subscript
  // to continue from.
  if (level.size() < 2 || level.back()->caption != kBrowserCaptionMore) return;
  BrowserNode* more = level.back().get();
  // The new page is appended behind the old "more" line, which is removed afterwards, so the nodes
  // end up in sequence. The old line is remembered by pointer because its position is no longer
  // the last.
  GEAddSubnodes(tree, node, level[level.size() - 2].get(), connection, settings);
  tree.Delete(more);
  tree.selected = level.size() >= 2 ? level[level.size() - 2].get() : level.back().get();
  if (tree.OnChange) tree.OnChange(tree);
}

void GEReferenceEditKeyDown(int& key, const std::string& reference, TKvrConnect& connection, BrowserTree& tree,
                            const BrowserSettings& settings,
                            const std::function<void(const std::string& text, const std::string& caption)>& show_error) {
  if (key != kKeyEnter) return;
  // Enter counts as handled from here on, even when the reference is refused or ignored, and the
  // caller sees 0.
  key = 0;
  // A bar right after the caret, as in ^|"X"|A, names a namespace and is refused like a missing
  // caret. An empty field changes nothing, while a refused reference also clears the tree.
  const bool names_namespace = reference.size() > 2 && reference[1] == '|';
  if (reference.empty() || reference[0] != '^' || names_namespace) {
    if (!reference.empty()) {
      if (show_error) show_error(kIllegalReferenceText, reference);
      tree.Clear();
    }
    return;
  }
  const size_t open = reference.find('(');
  if (HasMask(reference)) {
    const std::string mask = PrepareMask(reference);
    // The walk begins at the bare global, before the first parenthesis, and $Q then steps through
    // its nodes that hold values. The mask is tested here and not on the server, so a narrow mask
    // still reads the reference of each such node.
    connection.Write("ref", reference.substr(0, open));
    tree.Clear();
    for (;;) {
      connection.Execute("s ref=$Q(@ref)");
      const std::string found = Read("ref", connection);
      if (found.empty()) break;
      if (MatchMask(found, mask)) add_reference_path(tree, found, connection, settings);
    }
    return;
  }
  // A reference whose parenthesis is still open is ignored and the tree keeps what it shows.
  if (open != std::string::npos && reference.back() != ')') return;
  tree.Clear();
  connection.Write("getmp", reference);
  const bool subscripted = open != std::string::npos;
  const std::string defined = connection.Read(subscripted ? "$d(@getmp)" : "$D(@getmp)");
  BrowserNode* node = add_reference_node(tree, nullptr, reference, defined,
                                         subscripted ? without_closing(reference) : reference + "(", connection,
                                         settings);
  if (node != nullptr && node->has_children) {
    GEAddSubnodes(tree, node, nullptr, connection, settings);
    node->expanded = true;
  }
}

bool GEFormClose(const std::string& path, const BrowserSettings& settings, const BrowserFormPlace& place) {
  const std::string own = settings.Key.empty() ? kBrowserSection : settings.Key;
  const std::vector<IniEntry> values{{"FetchTimes", std::to_string(settings.FetchTimes)},
                                     {"MaxLen", std::to_string(settings.MaxLen)},
                                     {"WindowState", std::to_string(place.WindowState)},
                                     {"Left", std::to_string(place.Left)},
                                     {"Top", std::to_string(place.Top)},
                                     {"Width", std::to_string(place.Width)},
                                     {"Height", std::to_string(place.Height)}};
  std::string text;
  bool written = false;
  const auto write_section = [&text](const std::string& name, const std::vector<IniEntry>& entries) {
    text += "[" + name + "]\n";
    for (const IniEntry& entry : entries) text += entry.key + "=" + entry.value + "\n";
  };
  // The file is composed anew in memory: other sections are carried over with their entries, and
  // the browser's own one gets the current values first.
  for (const std::string& section : util_ini_sections(path)) {
    if (util_same_name(section, own)) {
      std::vector<IniEntry> merged = values;
      for (const IniEntry& entry : util_ini_section_entries(path, section)) {
        // Old entries for the keys written here are left out, so no key appears twice; entries
        // under other names are kept.
        const bool ours = std::any_of(values.begin(), values.end(),
                                      [&entry](const IniEntry& value) { return util_same_name(value.key, entry.key); });
        if (!ours) merged.push_back(entry);
      }
      write_section(section, merged);
      written = true;
    } else {
      write_section(section, util_ini_section_entries(path, section));
    }
  }
  if (!written) write_section(own, values);

  // The text goes to a second file that replaces the settings file only after a complete write, so
  // a failed create or write returns false with the old settings untouched. A leftover of that
  // name is removed first; the result of the removal is not looked at, since the create decides.
  const std::string temporary = path + ".new";
  int error = 0;
  platform_file_remove(temporary, error);
  const int fd = platform_file_create(temporary, error);
  if (fd < 0) return false;
  bool saved = false;
  {
    const ScopedFile file(fd);
    saved = platform_file_write_at(fd, 0, text.data(), text.size(), error);
  }
  return saved && platform_file_rename(temporary, path, error);
}

}  // namespace kovra
