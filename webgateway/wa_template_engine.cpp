/*
 * Copies a template buffer to the page token by token and acts on each known tag as it is reached.
 * RenderPageTemplate opens the capture device, loads the file and turns exceptions into an
 * outcome, while TemplateRun does the copying. Two stacks, one for conditionals and one for loops,
 * decide at each point whether text is copied and whether output tags run. Loops move the
 * tokenizer back in the buffer and includes splice new text into it, so the buffer can change
 * during a run.
 */
#include "webgateway/wa_template_engine.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/storage/base/db_util_ini.h"
#include "platform/file_io.h"
#include "webgateway/wa_copy_parser.h"
#include "webgateway/wa_template_capture.h"
#include "webgateway/wa_template_head.h"

namespace kovra {

namespace {

// The keywords in table order.
enum class Keyword { m, eval, exec, x, if_, else_, elif, endif, insert, head, bin, while_, endwhile, include, none };

// The index found here is cast to Keyword, so both lists must keep the same order: "if" at index 4
// becomes Keyword::if_.
constexpr std::array<std::string_view, 14> kKeywords = {
    "m", "eval", "exec", "x", "if", "else", "elif", "endif", "insert", "head", "bin", "while", "endwhile", "include"};

Keyword keyword_of(std::string_view word) {
  for (std::size_t i = 0; i < kKeywords.size(); ++i) {
    if (util_same_name(word, kKeywords[i])) return static_cast<Keyword>(i);
  }
  return Keyword::none;
}

// A failure of the template itself; its line is the tokenizer's when it is raised.
struct TemplateFailure {
  std::string text;
};

// The thrown type is not a std::runtime_error, which lets RenderPageTemplate tell template errors
// from refused requests.
[[noreturn]] void fail(std::string text) { throw TemplateFailure{std::move(text)}; }

// The whole file; false when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& bytes) {
  int error = 0;
  const ScopedFile file(platform_file_open(path, FileAccess::read_only, error));
  if (file.fd() < 0) return false;
  uint64_t size = 0;
  if (!platform_file_size(file.fd(), size, error)) return false;
  bytes.resize(size);
  return platform_file_read_at(file.fd(), 0, bytes.data(), bytes.size(), error);
}

// Bits of a conditional's value on the conditional stack.
constexpr uint8_t kBranchActive = 1;  // the current branch is active
// A branch being copied is stored as 3, and an "elif" after a taken branch as 2, which is inactive
// but remembers the earlier run. With 0, a later "elif" or "else" may still become active if the
// enclosing conditional is.
constexpr uint8_t kBranchRun = 2;     // a branch of this conditional has run

struct LoopRecord {
  TCopyParserState start;  // at the "<" of the while tag
  bool condition = false;
};

// One run of a template over its buffer.
class TemplateRun {
 public:
  TemplateRun(TTemplateConnection& connection, HttpResponse& response, std::string& page, std::string buffer,
              std::string folder)
      : connection_(connection),
        response_(response),
        page_(page),
        buffer_(std::move(buffer)),
        folder_(std::move(folder)),
        parser_(buffer_, page_) {}

  // Copies the whole template; raises TemplateFailure or the connection's refusals.
  void Run();
  int Line() const { return parser_.Line(); }
  // The current tag as the template writes it, from its "<" to its ">".
  const std::string& Tag() const { return tag_; }

 private:
  // Looking at the top entry is enough, because If, Elif and Else store an inactive value whenever
  // the enclosing conditional is inactive. While does the same for nested loops, which LoopAllows
  // relies on.
  bool ConditionalInactive() const { return !conditionals_.empty() && (conditionals_.back() & kBranchActive) == 0; }
  bool LoopAllows() const { return loops_.empty() || loops_.back().condition; }
  bool Active() const { return !ConditionalInactive() && LoopAllows(); }

  // Copies the current token and the blanks after it when active, and reads the next.
  void PassToken();
  // The text after the keyword up to the first "?" whose next non-blank byte is ">",
  // trimmed; the closing ">" is then the current token.
  std::string TagText(std::string_view keyword);
  // Acts on the tag that began at `start`; false when the tag moved the tokenizer
  // elsewhere (an "endwhile" that goes back, an "include").
  bool Act(Keyword keyword, const std::string& text, const TCopyParserState& start, std::string& output);
  bool Condition(const std::string& text);
  void If(const std::string& text);
  void Elif(const std::string& text);
  void Else();
  void Endif();
  void While(const std::string& text, const TCopyParserState& start);
  bool Endwhile(const std::string& text);
  void Insert(const std::string& text);
  void Include(const std::string& text, const TCopyParserState& start);
  // Goes to the byte at `position` with `line` and reads the token there.
  void Resume(std::size_t position, int line, bool copy_blanks);

  TTemplateConnection& connection_;
  HttpResponse& response_;
  std::string& page_;
  std::string buffer_;
  const std::string folder_;
  // Must stay declared after buffer_, since members are constructed in declaration order and the
  // parser is built on the filled buffer.
  TCopyParser parser_;
  std::vector<uint8_t> conditionals_;
  std::vector<LoopRecord> loops_;
  int includes_ = 0;
  std::string tag_;
};

void TemplateRun::Run() {
  while (true) {
    // Taken before the tag is consumed: While needs this position to come back to, and Include
    // needs it to replace the whole tag.
    const TCopyParserState start = parser_.GetState();
    if (parser_.Token() == kTokenEnd) {
      if (!conditionals_.empty()) fail("Unexpected end of conditional tag \"if\" or \"elif\".");
      if (!loops_.empty()) fail("Unexpected end of conditional tag \"while\".");
      return;
    }
    if (parser_.Token() != '<') {
      PassToken();
      continue;
    }
    if (parser_.SkipToken(false) != '?') {
      // The "<" was held back until the next token showed that no tag begins here, so it is
      // written now.
      if (Active()) page_ += '<';
      PassToken();
      continue;
    }
    parser_.SkipToken(false);
    const std::string keyword(parser_.TokenString());
    if (!IsTemplateKeyword(keyword)) {
      // The word after "<?" is still the current token, so the next round copies it as plain text.
      // With the word "xml", the page gets "<?" here and "xml" after it.
      if (Active()) page_ += "<?";
      continue;
    }
    const std::string text = TagText(keyword);
    // Recorded before Act runs, so that a request the server refuses can be reported with the tag
    // that made it.
    tag_ = buffer_.substr(start.token_start, parser_.GetState().source - start.token_start);
    std::string output;
    // The tokenizer already stands on the next token to handle, and skipping here would lose it.
    if (!Act(keyword_of(keyword), text, start, output)) continue;
    if (Active()) page_ += output;
    // Asks Active again because the tag may have changed it: blanks after an "if" follow the new
    // branch's state, not the state before the tag.
    parser_.SkipToken(Active());
  }
}

void TemplateRun::PassToken() {
  const bool active = Active();
  if (active) parser_.CopyTokenToOutput();
  parser_.SkipToken(active);
}

// A "?" inside M code, such as the pattern match in "v?1N ?>", does not end the tag. The first "?"
// is followed by "1", so it is put back into the text; the second is followed by ">", and the
// trimmed result is "v?1N".
std::string TemplateRun::TagText(std::string_view keyword) {
  std::string text;
  while (true) {
    text += parser_.SkipToToken('?');
    if (parser_.Token() == kTokenEnd) fail("Unexpected end of WKA tag " + std::string(keyword) + ".");
    if (parser_.PeekNonBlank() == '>') break;
    text += '?';
  }
  parser_.SkipToken(false);
  // The cast keeps bytes above 127, as in UTF-8 text, from counting as negative and being trimmed
  // as blanks.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  std::size_t from = 0;
  std::size_t to = text.size();
  while (from < to && blank(text[from])) ++from;
  while (to > from && blank(text[to - 1])) --to;
  return text.substr(from, to - from);
}

bool TemplateRun::Act(Keyword keyword, const std::string& text, const TCopyParserState& start, std::string& output) {
  switch (keyword) {
    case Keyword::m:
    case Keyword::eval:
      // Goes through `output`, while the capturing tags append to the page directly. An inactive
      // tag sends no request but is still consumed as usual.
      if (Active()) output = connection_.Read(text);
      return true;
    case Keyword::exec:
    case Keyword::x:
      if (Active()) RunCaptured(connection_, text, CaptureMode::text, page_);
      return true;
    case Keyword::bin:
      if (Active()) RunCaptured(connection_, text, CaptureMode::binary, page_);
      return true;
    case Keyword::head:
      if (Active()) {
        std::string lines;
        // Captured into a local string because these lines are response fields and must not appear
        // in the page.
        RunCaptured(connection_, text, CaptureMode::text, lines);
        ApplyHeadFields(response_, lines);
      }
      return true;
    case Keyword::insert:
      if (Active()) Insert(text);
      return true;
    case Keyword::include:
      // An inactive include stays an ordinary skipped tag: its file is not opened and does not
      // count towards the limit.
      if (!Active()) return true;
      Include(text, start);
      return false;
    case Keyword::if_:
      If(text);
      return true;
    case Keyword::elif:
      Elif(text);
      return true;
    case Keyword::else_:
      Else();
      return true;
    case Keyword::endif:
      Endif();
      return true;
    case Keyword::while_:
      While(text, start);
      return true;
    case Keyword::endwhile:
      return !Endwhile(text);
    case Keyword::none:
      break;
  }
  return true;
}

// The double negation turns any M value into 0 or 1, so "5" gives "1". The parentheses are needed
// because unary operators bind to the nearest operand: without them "v>3" would negate v before
// comparing.
bool TemplateRun::Condition(const std::string& text) { return connection_.Read("''(" + text + ")") == "1"; }

// Under an inactive conditional a 0 is pushed without asking the server, so that the matching
// "endif" has an entry to pop. In a loop whose condition is false nothing is pushed, and Elif,
// Else and Endif return early there to keep the stack balanced.
void TemplateRun::If(const std::string& text) {
  if (ConditionalInactive()) {
    conditionals_.push_back(0);
  } else if (LoopAllows()) {
    conditionals_.push_back(Condition(text) ? kBranchActive | kBranchRun : 0);
  }
}

void TemplateRun::Elif(const std::string& text) {
  if (!LoopAllows()) return;
  if (conditionals_.empty()) fail("Misplaced \"elif\" conditional tag at " + std::to_string(Line()) + " line.");
  const uint8_t before = conditionals_.back();
  // This conditional's own entry must be off the stack before ConditionalInactive is asked, so
  // that the answer is about the enclosing one.
  conditionals_.pop_back();
  if (ConditionalInactive()) {
    conditionals_.push_back(0);
  } else if (before != 0) {
    // An earlier branch was taken, so this condition is not evaluated. For an "if" that held,
    // followed by "elif" and "else", the entry goes 3, 2, 0.
    conditionals_.push_back(kBranchRun);
  } else {
    conditionals_.push_back(Condition(text) ? kBranchActive | kBranchRun : 0);
  }
}

void TemplateRun::Else() {
  if (!LoopAllows()) return;
  if (conditionals_.empty()) fail("Misplaced \"else\" conditional tag at " + std::to_string(Line()) + " line.");
  const uint8_t before = conditionals_.back();
  conditionals_.pop_back();
  // Active only when the enclosing conditional is active and the entry was 0.
  conditionals_.push_back(ConditionalInactive() || before != 0 ? 0 : kBranchActive | kBranchRun);
}

void TemplateRun::Endif() {
  if (!LoopAllows()) return;
  if (conditionals_.empty()) fail("Misplaced \"endif\" conditional tag at " + std::to_string(Line()) + " line.");
  conditionals_.pop_back();
}

// Runs on the first arrival at the tag and again each time Endwhile comes back to it, evaluating
// the condition anew. Under an inactive conditional no record is made, and Endwhile skips its work
// there too.
void TemplateRun::While(const std::string& text, const TCopyParserState& start) {
  if (ConditionalInactive()) return;
  if (!LoopAllows()) {
    // A loop nested in a skipped one still needs a record, or its "endwhile" would pop the outer
    // loop's.
    loops_.push_back({start, false});
    return;
  }
  const bool condition = Condition(text);
  // The same position and line mean that Endwhile came back to this tag, so the record is updated;
  // pushing again would leave one extra record for each pass.
  if (!loops_.empty() && loops_.back().start.token_start == start.token_start && loops_.back().start.line == start.line) {
    loops_.back().condition = condition;
  } else {
    loops_.push_back({start, condition});
  }
}

bool TemplateRun::Endwhile(const std::string& text) {
  if (ConditionalInactive()) return false;
  if (loops_.empty()) fail("Misplaced \"endwhile\" conditional tag at " + std::to_string(Line()) + " line.");
  if (!text.empty()) connection_.Execute(text);
  // The body was skipped on this pass, so the loop is over and the enclosing loop's condition
  // applies again.
  if (!loops_.back().condition) {
    loops_.pop_back();
    return false;
  }
  // The record stays on the stack, which is how While recognises the repeated visit.
  Resume(loops_.back().start.token_start, loops_.back().start.line, false);
  return true;
}

void TemplateRun::Insert(const std::string& text) {
  const std::string path = folder_ + text;
  if (!platform_file_exists(path)) fail("Failed to insert file " + path + ", file does not exist.");
  std::string bytes;
  if (!read_whole_file(path, bytes)) fail("Failed to read file " + path);
  // The bytes go straight to the page, so tags inside an inserted file are copied as text, unlike
  // those of an included one.
  page_ += bytes;
}

void TemplateRun::Include(const std::string& text, const TCopyParserState& start) {
  const std::string path = folder_ + text;
  if (!platform_file_exists(path)) fail("Failed to include file " + path + ", file does not exist.");
  // Bounds files that include themselves: 100 replacements succeed and the next include fails.
  if (includes_ == kTemplateIncludeLimit) {
    fail("Failed to include file " + path + ", include limit of " + std::to_string(kTemplateIncludeLimit) +
         " reached.");
  }
  std::string bytes;
  if (!read_whole_file(path, bytes)) fail("Failed to read file " + path);
  ++includes_;
  // The file's text takes the place of the whole tag, so its own tags are acted on next. In a
  // loop, later passes meet this text instead of the tag and do not load the file again.
  buffer_.replace(start.token_start, parser_.GetState().source - start.token_start, bytes);
  // Blanks at the start of the included file belong to the page and are copied, whereas a loop
  // resumes exactly at a "<".
  Resume(start.token_start, start.line, true);
}

void TemplateRun::Resume(std::size_t position, int line, bool copy_blanks) {
  parser_.SetState({position, position, line});
  // Run expects a current token at the top of its loop, and setting the state only moves the
  // position.
  parser_.SkipToken(copy_blanks);
}

}  // namespace

bool IsTemplateKeyword(std::string_view word) { return keyword_of(word) != Keyword::none; }

// "pages/a.kwa" gives "pages/", while "a.kwa" gives an empty folder, so file names in its tags are
// then used as they stand.
std::string TemplateFolder(std::string_view template_path) {
  const std::size_t slash = template_path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(template_path.substr(0, slash + 1));
}

TemplateOutcome RenderPageTemplate(TTemplateConnection& connection, const std::string& template_path,
                                   HttpResponse& response, std::string& page) {
  TemplateOutcome outcome;
  try {
    connection.Execute(kCaptureOpen);
  } catch (const std::runtime_error&) {
    outcome.kind = TemplateOutcome::Kind::server_error;
    return outcome;
  }
  std::string buffer;
  if (!read_whole_file(template_path, buffer)) {
    outcome.kind = TemplateOutcome::Kind::error_page;
    outcome.text = "Failed to read kwa file " + template_path;
    outcome.unread_file = template_path;
    // A file that exists but cannot be read is a server failure, and a missing one is not found.
    outcome.status = platform_file_exists(template_path) ? 500 : 404;
    return outcome;
  }
  page.clear();
  // Declared outside the try block so that the handlers can still ask it for the line and the tag.
  TemplateRun run(connection, response, page, std::move(buffer), TemplateFolder(template_path));
  try {
    run.Run();
  } catch (const TemplateFailure& failure) {
    outcome.kind = TemplateOutcome::Kind::error_page;
    outcome.line = run.Line();
    outcome.text = failure.text;
  } catch (const std::runtime_error&) {
    outcome.kind = TemplateOutcome::Kind::server_error;
    outcome.line = run.Line();
    outcome.text = run.Tag();
  }
  return outcome;
}

}  // namespace kovra
