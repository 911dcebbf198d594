/*
 * Translates page parameters into attribute name and value pairs appended to a PrintJob. Keywords
 * whose value is a word go through one table, so another word needs just another entry there.
 * COPIES and COLLATE are handled after the table, as their values are computed from a number and a
 * truth value.
 */
#include "engine/devices/rt_dev_prn_page.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/core/rt_compare.h"
#include "engine/core/rt_var.h"

namespace kovra {

namespace {

// A keyword's word and the IPP value it stands for.
struct Word {
  std::string_view word;
  std::string_view ipp;
};

// A keyword given with one of `words` sets `attribute` to that word's IPP value. IPP has
// three print qualities, so LOW and DRAFT are one.
struct WordKeyword {
  std::string_view keyword;
  std::string_view attribute;
  std::initializer_list<Word> words;
};

const WordKeyword kWordKeywords[] = {
    {"ORIENTATION", "orientation-requested", {{"PORTRAIT", "3"}, {"LANDSCAPE", "4"}}},
    {"QUALITY", "print-quality", {{"HIGH", "5"}, {"MEDIUM", "4"}, {"LOW", "3"}, {"DRAFT", "3"}}},
    {"COLOR", "print-color-mode", {{"COLOR", "color"}, {"MONOCHROME", "monochrome"}}},
    {"DUPLEX",
     "sides",
     {{"SIMPLEX", "one-sided"}, {"VERTICAL", "two-sided-long-edge"}, {"HORIZONTAL", "two-sided-short-edge"}}},
};

// The mark is scoped to one comparison, so the pushed words don't pile up on the StringStack.
bool same_word(const Value* v, std::string_view word) {
  const StringStackMark mark;
  return rt_compare_nocase(v, rt_var_push_bytes(word.size(), word.data())) == 0;
}

void add(PrintJob& job, std::string_view attribute, std::string value) {
  job.attributes.emplace_back(std::string(attribute), std::move(value));
}

}  // namespace

void rt_dev_prn_page_attributes(const DeviceParam* params, int count, PrintJob& job) {
  for (const WordKeyword& k : kWordKeywords) {
    const Value* v = rt_dev_param_value(params, k.keyword, count);
    if (v == nullptr) continue;
    // The first matching word ends the search, so a table row adds at most one attribute: DUPLEX
    // given as "vertical" adds sides with two-sided-long-edge.
    for (const Word& w : k.words)
      if (same_word(v, w.word)) {
        add(job, k.attribute, std::string(w.ipp));
        break;
      }
  }
  // Zero or a negative number gives one copy: -3 becomes "1".
  if (const Value* copies = rt_dev_param_value(params, "COPIES", count); copies != nullptr)
    add(job, "copies", std::to_string(std::max<int64_t>(1, rt_dev_param_int64(copies))));
  // A false COLLATE still adds an attribute; leaving the keyword out adds none.
  if (const Value* collate = rt_dev_param_value(params, "COLLATE", count); collate != nullptr)
    add(job, "multiple-document-handling",
        rt_dev_param_truth(collate) ? "separate-documents-collated-copies" : "separate-documents-uncollated-copies");
}

}  // namespace kovra
