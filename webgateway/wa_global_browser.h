// The global browser's helpers: a tree of nodes that walk globals on the server through
// the connection component, a page of subscripts at a time. The host program draws the
// tree; here it is a plain structure with a selection and a change handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "webgateway/wa_kvrconnect.h"

namespace kovra {

struct BrowserNode;

// The payload of one tree node: the displayed value text, the M reference of the node
// (without its closing ")") and the node it belongs to.
class TMNode {
 public:
  TMNode(std::string reference, BrowserNode* node) : reference_(std::move(reference)), node_(node) {}

  const std::string& GetAsString() const { return value_; }
  void SetAsString(std::string value) { value_ = std::move(value); }
  // Empty operations.
  std::string GetAsList() const { return {}; }
  void SetAsList(std::string_view) {}
  const std::string& Reference() const { return reference_; }
  BrowserNode* Node() const { return node_; }

 private:
  std::string value_;
  std::string reference_;
  BrowserNode* node_;
};

struct BrowserNode {
  std::string caption;
  bool has_children = false;  // can be expanded
  bool expanded = false;
  BrowserNode* parent = nullptr;
  std::unique_ptr<TMNode> data;
  std::vector<std::unique_ptr<BrowserNode>> children;
};

class BrowserTree {
 public:
  // A new last child of `parent` (a top node without one).
  BrowserNode* Add(BrowserNode* parent, std::string caption, bool has_children);
  void Delete(BrowserNode* node);
  void Clear();
  std::vector<std::unique_ptr<BrowserNode>>& Level(BrowserNode* parent) { return parent ? parent->children : top_; }
  const std::vector<std::unique_ptr<BrowserNode>>& Top() const { return top_; }
  // Captions in tree order, each indented by two blanks a level (for hosts and tests).
  std::vector<std::string> Outline() const;

  BrowserNode* selected = nullptr;
  std::function<void(BrowserTree&)> OnChange;

 private:
  std::vector<std::unique_ptr<BrowserNode>> top_;
};

// The browser's settings: subscripts listed a page, the caption limit, and the section of
// the settings file they are saved in ("Browser" when empty).
struct BrowserSettings {
  int32_t FetchTimes = 40;
  int32_t MaxLen = 200;
  std::string Key;
};

// The form's place as GEFormClose saves it.
struct BrowserFormPlace {
  int32_t WindowState = 0;
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;
};

inline constexpr char kBrowserCaptionMore[] = "...";
inline constexpr int kKeyEnter = 13;
inline constexpr char kIllegalReferenceText[] =
    "Illegal reference expression.\r\nEmpty string or not global reference or direct namespace reference.";

// The value of a reference through the connection's Read after QuoteSubscripts; empty
// when the connection raises.
std::string Read(std::string_view reference, TKvrConnect& connection);

// Lists one page of subscripts under `parent` (after `after` when both are given).
void GEAddSubnodes(BrowserTree& tree, BrowserNode* parent, BrowserNode* after, TKvrConnect& connection,
                   const BrowserSettings& settings);
// Lists the next page of the level that holds the selected node.
void GENextBtnClick(BrowserTree& tree, TKvrConnect& connection, const BrowserSettings& settings);
// On Enter (then consumed: `key` becomes 0) shows the reference typed by the user;
// `show_error` gets the text and the caption of a refused reference.
void GEReferenceEditKeyDown(int& key, const std::string& reference, TKvrConnect& connection, BrowserTree& tree,
                            const BrowserSettings& settings,
                            const std::function<void(const std::string& text, const std::string& caption)>& show_error);
// Saves the settings and the form's place as keys of the settings file `path` that the
// host program keeps them in.
bool GEFormClose(const std::string& path, const BrowserSettings& settings, const BrowserFormPlace& place);

}  // namespace kovra
