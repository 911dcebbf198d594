/*
 * Fills a new, zeroed ServerBlock from layers laid over each other: fixed defaults, the built-in
 * collation and locale names, then the settings of kovra.ini. The ini file is read line by line; a
 * section header sets the current section in ParseState, and a key under it is tried against the
 * numeric rules first and the text keys after. Settings write straight into the block, so a key
 * that is absent keeps the default already there. Values computed from others, such as the buffer
 * count and the inverse weights, come last, when no setting can change them any more. The log path
 * can also be found without a block, by the same name check.
 */
#include "engine/storage/shared/db_server_config.h"

#include <strings.h>

#include <cstring>
#include <limits>

#include "engine/core/kvr_parser_chars.h"
#include "engine/storage/base/db_catalogue.h"
#include "engine/core/db_collation.h"
#include "engine/storage/shared/db_collation_load.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/shared/rt_pattern_tables.h"
#include "engine/storage/base/db_util_ini.h"
#include "engine/storage/base/db_util_path.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "platform/locale_names.h"

namespace kovra {

namespace {

constexpr uint32_t kMB = 1048576;
// Serves both as "no upper bound" in the rules and as the value at which parse_number saturates.
constexpr uint32_t kNoLimit = std::numeric_limits<uint32_t>::max();
constexpr size_t kJournalDirLimit = 254;   // room for the final "/"
// 31 characters and the ending zero fill the 32-byte mnemonic fields exactly.
constexpr size_t kShortTextLimit = 31;     // mnemonics, namespace
constexpr size_t kScriptLimit = 259;
constexpr size_t kCollationPathLimit = 259;

// Keys are dropped under "none" (before the first header) and "other" (a header with an unknown
// name). Login is a known section, but its keys change nothing here.
enum class Section { none, server, telnet, process, journal, mnemonic, login, tcp, other };

// A numeric setting: clamped to [min, max] (as unsigned 32-bit numbers), then
// multiplied by `scale` and stored at `offset` of the block.
struct NumberRule {
  Section section;
  const char* key;
  // Must be the offset of a 4-byte integer field: apply_number copies exactly four bytes there,
  // with no type check.
  size_t offset;
  // Limits are in the unit used in kovra.ini, before scaling: Storage accepts 1 to 64, meaning
  // megabytes.
  uint32_t min, max;
  uint32_t scale;
};

// A numeric setting needs only a row here, provided section_named knows its section. The maximum
// times the scale must fit the 32-bit field: the largest scaled row gives 64 * 1048576 = 67108864.
const NumberRule kNumberRules[] = {
    {Section::server, "LogFileChunk", offsetof(ServerBlock, log_file_chunk), 1000, kNoLimit, 1},
    {Section::server, "ProcessLimit", offsetof(ServerBlock, process_limit), 10, kProcessLimitMax, 1},
    {Section::server, "LockAreaSize", offsetof(ServerBlock, lock_area_size), 1, 64, kMB},
    {Section::server, "SpinTimeout", offsetof(ServerBlock, spin_timeout), 1, 100, 1},
    {Section::process, "ReadLineRecallCount", offsetof(ServerBlock, read_line_recall_count), 10, 128, 1},
    {Section::process, "ReadLineRecallBuffer", offsetof(ServerBlock, read_line_recall_buffer), 80, 2048, 1},
    {Section::process, "DeviceTableSize", offsetof(ServerBlock, device_table_size), 4, 1000, 1},
    {Section::process, "RoutineCache", offsetof(ServerBlock, routine_cache), 1, 64, kMB},
    {Section::process, "Storage", offsetof(ServerBlock, storage), 1, 64, kMB},
    {Section::process, "DeviceNameSize", offsetof(ServerBlock, device_name_size), 4, 1024, 1},
    {Section::process, "FrameCount", offsetof(ServerBlock, frame_count), 16, 131072, 1},
    {Section::process, "DBCacheSize", offsetof(ServerBlock, db_cache_size), 1048576, 1073741824, 1},
    {Section::journal, "JournalFileLimit", offsetof(ServerBlock, journal_file_limit), 1, 1024, 1},
    {Section::journal, "JournalCache", offsetof(ServerBlock, journal_cache), 1, 64, 1},
    {Section::journal, "TransactLevelLimit", offsetof(ServerBlock, transact_level_limit), 1, 32000, 1},
    {Section::tcp, "ListenPort", offsetof(ServerBlock, listen_port), 1, 65535, 1},
};

struct ParseState {
  ServerBlock& block;
  Section section = Section::none;
  // Kept out of the block while parsing, because both the Start and the Port key act on it;
  // shm_server_block_build stores the outcome.
  bool telnet_start = false;
};

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

Section section_named(const std::string& name) {
  const std::pair<const char*, Section> names[] = {{"Server", Section::server},   {"Telnet", Section::telnet},
                                                   {"Process", Section::process}, {"Journal", Section::journal},
                                                   {"Mnemonic", Section::mnemonic}, {"Login", Section::login},
                                                   {"TCP", Section::tcp}};
  for (const auto& [text, section] : names)
    if (same(name, text)) return section;
  // An unknown header must still end the section before it, or its keys would be applied to that
  // earlier section.
  return Section::other;
}

// A decimal integer prefix as an unsigned 32-bit number: no digits read as 0, a
// negative number wraps to a large one, and a number beyond 32 bits saturates.
uint32_t parse_number(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  // Steps over one sign at most; "--5" therefore stops at the second sign and reads as 0.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + uint64_t(text[i] - '0');
    // Holding the value at 4294967296 keeps the next step within 64 bits, however many digits
    // follow, while still marking the number as too large.
    if (value > kNoLimit) value = uint64_t(kNoLimit) + 1;
  }
  // Tested before the sign, so a huge negative number saturates as well. Otherwise -5 becomes
  // 4294967291 and is then met by the rule's maximum, not its minimum.
  if (value > kNoLimit) return kNoLimit;
  return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

// Cuts the text to leave at least one zero at the end: 40 characters in a 32-byte field keep the
// first 31. The rest of the field is cleared, so nothing of a longer earlier value remains behind
// the new one.
void copy_text(char* field, size_t field_size, const std::string& text) {
  const size_t n = text.size() < field_size ? text.size() : field_size - 1;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, field_size - n);
}

// A value outside its limits is set to the limit it passed, always with a log line that
// names the key, the value as given and the value used (in the key's own unit).
void apply_number(ServerBlock& block, const NumberRule& rule, const std::string& text) {
  uint32_t value = parse_number(text);
  const char* bound = nullptr;
  if (value < rule.min) {
    value = rule.min;
    bound = "minimum";
  } else if (value > rule.max) {
    value = rule.max;
    bound = "maximum";
  }
  if (bound != nullptr)
    log_write_line("kovra.ini check: Value of \"%s\" exceed %s limit, applied %s supported value"
                   " (%s given, %u used).",
                   rule.key, bound, bound, text.c_str(), value);
  // Scaling comes after the clamp and the log line, so both work in the key's own unit.
  // RoutineCache=100 is clamped to 64, logged as 64 and stored as 67108864.
  value *= rule.scale;
  std::memcpy(reinterpret_cast<char*>(&block) + rule.offset, &value, sizeof value);
}

// LogFileName and BIJFileName: a valid name resolved against the installation folder.
bool resolve_file_name(const std::string& value, std::string& path) {
  // The path is resolved in place and may be altered even when the result is false, so callers use
  // it only on success. The size test leaves room for the ending zero in a block field.
  path = value;
  return util_check_file_name(value) && util_full_path(platform_install_folder(), path) && path.size() < kPathField;
}

// A valid name is taken; anything else keeps the default.
void apply_file_name(char (&field)[kPathField], const char* key, const std::string& value) {
  std::string path;
  if (resolve_file_name(value, path)) {
    copy_text(field, kPathField, path);
    return;
  }
  log_write_line("%s has invalid name: '%s'", key, value.c_str());
  // The field was filled by shm_server_block_defaults before parsing began, so it can be logged as
  // the value in force.
  log_write_line("%s switched to default value: '%s'", key, field);
}

// An empty value keeps the folder already in the block and tries to create it; a failure there
// does not stop the build. A given folder is only resolved and stored, without being created.
void apply_journal_dir(ServerBlock& block, const std::string& value) {
  if (value.empty()) {
    log_write_line("Journal directory was not defined, will be used %s.", block.journal_dir);
    int error = 0;
    platform_file_make_folders(block.journal_dir, error);
    return;
  }
  std::string path = value;
  // 254 characters, the "/" that shm_server_block_build may add and the ending zero make up the
  // 256 bytes of the field.
  if (!util_full_path(platform_install_folder(), path) || path.size() > kJournalDirLimit) {
    log_write_line("kovra.ini check: Value of \"JournalDir\" is too long, applied default value '%s'.",
                   block.journal_dir);
    return;
  }
  copy_text(block.journal_dir, kPathField, path);
}

// Loads into a local table set first, so a collation that fails throws before the block is
// touched. An empty value stores an empty locale, which makes shm_server_block_build put the
// built-in tables back.
void apply_locale(ServerBlock& block, const std::string& value) {
  if (!value.empty()) {
    CollationTables tables;
    if (value.size() >= kPathField || collation_file_path(value).size() > kCollationPathLimit ||
        !shm_load_collation(value, tables))
      catalogue_throw(8, {value});
    std::memcpy(block.weights, tables.weights, 256);
    std::memcpy(block.upper, tables.upper, 256);
    std::memcpy(block.lower, tables.lower, 256);
  }
  copy_text(block.locale, kPathField, value);
}

void apply_namespace(ServerBlock& block, const std::string& value) {
  const size_t n = value.size() < kShortTextLimit ? value.size() : kShortTextLimit;
  std::memset(block.namespace_name, 0, sizeof block.namespace_name);
  // Upper-cases with the block's own table, which is why a collation must be in the block before
  // parsing starts. The cast to uint8_t keeps characters above 127 from becoming negative indexes.
  for (size_t i = 0; i < n; ++i) block.namespace_name[i] = char(block.upper[uint8_t(value[i])]);
  block.namespace_length = uint16_t(n);
}

// Handles the keys that are not plain clamped numbers. A key unknown in the current section is
// ignored without a log line.
void apply_text_key(ParseState& state, const std::string& key, const std::string& value) {
  ServerBlock& b = state.block;
  switch (state.section) {
    case Section::server:
      if (same(key, "AutoStartScript")) {
        // A script text over 259 bytes is ignored whole, not cut, since a shortened one would be a
        // different command or path.
        if (value.size() <= kScriptLimit) copy_text(b.auto_start_script, sizeof b.auto_start_script, value);
      } else if (same(key, "Locale")) {
        apply_locale(b, value);
      } else if (same(key, "InstallName")) {
        copy_text(b.install_name, sizeof b.install_name, util_clean_instance_name(value));
      } else if (same(key, "LogFileName")) {
        apply_file_name(b.log_path, "LogFileName", value);
      } else if (same(key, "BIJFileName")) {
        apply_file_name(b.bij_path, "BIJFileName", value);
      }
      break;
    case Section::telnet:
      if (same(key, "Start")) {
        state.telnet_start = value == "1";
      } else if (same(key, "Port")) {
        const uint32_t port = parse_number(value);
        b.telnet_port = int32_t(port);
        if (port == 0 || port > 65535) state.telnet_start = false;
      }
      break;
    case Section::process:
      if (same(key, "Namespace")) {
        apply_namespace(b, value);
      } else if (same(key, "OnHalt")) {
        // Text other than the two words, in any letter case, gives 0, nothing set.
        b.on_halt = same(value, "Commit") ? 1 : same(value, "Rollback") ? 2 : 0;
      } else if (same(key, "TrapOnEof")) {
        b.trap_on_eof = parse_number(value) != 0;
      } else if (same(key, "NullSubscripts")) {
        b.null_subscripts = parse_number(value) != 0;
      }
      break;
    case Section::journal:
      if (same(key, "JournalDir")) apply_journal_dir(b, value);
      break;
    case Section::mnemonic:
      // A mnemonic that is too long is ignored and the field keeps its content.
      if (value.size() <= kShortTextLimit) {
        if (same(key, "CON")) copy_text(b.con_mnemonic, sizeof b.con_mnemonic, value);
        if (same(key, "TNT")) copy_text(b.tnt_mnemonic, sizeof b.tnt_mnemonic, value);
      }
      break;
    default:
      // the Login section is read by the engine at session start, ListenAddress and
      // AllowedUsers of section TCP by the TCP device at each listen and connection
      break;
  }
}

void apply_key(ParseState& state, const std::string& key, const std::string& value) {
  for (const NumberRule& rule : kNumberRules) {
    // Section and key must both match, so Storage under Server finds no rule and falls through to
    // the text keys, which ignore it.
    if (rule.section == state.section && same(key, rule.key)) {
      apply_number(state.block, rule, value);
      return;
    }
  }
  apply_text_key(state, key, value);
}

void parse_kovra_ini(ParseState& state, std::FILE* ini) {
  std::string line;
  bool at_end = false;
  for (int number = 1;; ++number) {
    const bool whole = util_read_line(ini, line, at_end);
    // The end is tested before the length, because at the end there is no line to report or apply.
    if (at_end) return;
    if (!whole) {
      log_write_line("kovra.ini check: Line %d is longer than 1024 characters and was skipped.", number);
      continue;
    }
    util_trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // From here the line holds the bare section name, which section_named compares without regard
    // to case.
    if (util_section_name(line)) {
      state.section = section_named(line);
      continue;
    }
    if (state.section == Section::none || state.section == Section::other) continue;
    std::string key, value;
    util_split_key_value(line, key, value);
    apply_key(state, key, value);
  }
}

// Names longer than their slot are cut by copy_text: 39 bytes for full names, 9 for short ones.
void copy_locale_names(ServerBlock& block) {
  const LocaleNames names = platform_locale_names();
  for (int i = 0; i < 7; ++i) {
    copy_text(block.day_names[i], sizeof block.day_names[i], names.days[i]);
    copy_text(block.short_day_names[i], sizeof block.short_day_names[i], names.short_days[i]);
  }
  for (int i = 0; i < 12; ++i) {
    copy_text(block.month_names[i], sizeof block.month_names[i], names.months[i]);
    copy_text(block.short_month_names[i], sizeof block.short_month_names[i], names.short_months[i]);
  }
}

void copy_collation(ServerBlock& block, const CollationTables& tables) {
  std::memcpy(block.weights, tables.weights, 256);
  std::memcpy(block.upper, tables.upper, 256);
  std::memcpy(block.lower, tables.lower, 256);
}

}  // namespace

std::string shm_config_log_path() {
  std::string value, path;
  if (util_ini_value(platform_install_folder() + "kovra.ini", "Server", "LogFileName", value) &&
      resolve_file_name(value, path))
    return path;
  return platform_install_folder() + "kovra.log";
}

// The folder must end with "/", as the file names are appended to it directly.
void shm_server_block_defaults(ServerBlock& b, const std::string& folder) {
  b.telnet_port = 23;
  copy_text(b.install_folder, kPathField, folder);
  copy_text(b.log_path, kPathField, folder + "kovra.log");
  copy_text(b.bij_path, kPathField, folder + "kovra.bij");
  b.log_file_chunk = 100000;
  b.process_limit = 200000;
  copy_text(b.engine_path, kPathField, folder + "kovra");
  b.device_table_size = 16;
  b.device_name_size = 400;
  b.storage = 8 * kMB;
  b.routine_cache = 1 * kMB;
  b.lock_area_size = 1 * kMB;
  b.read_line_recall_count = 1;
  b.read_line_recall_buffer = 80;
  b.frame_count = 1024;
  b.db_cache_size = 20971520;
  b.null_subscripts = 0;
  copy_text(b.journal_dir, kPathField, folder);
  b.journal_cache = 4;
  b.journal_prefix[0] = '\0';
  b.journal_file_limit = 1024;
  b.transact_level_limit = 255;
  b.trap_on_eof = 1;
  b.on_halt = 0;
  b.spin_timeout = 2;
  b.listen_port = 5000;
}

// The order of steps matters: defaults and collation before parsing, derived values after it. The
// block must be zeroed beforehand, since fields without a default, such as the locale, are relied
// on to be empty.
void shm_server_block_build(ServerBlock& block, std::FILE* ini) {
  kvr_parser_init_char_classes();
  std::memcpy(block.version, kVersionTag, sizeof kVersionTag);
  shm_server_block_defaults(block, platform_install_folder());
  // Whoever attaches compares it with its own: an instance belongs to one installation.
  copy_text(block.install_folder, kPathField, platform_install_folder_canonical());
  copy_collation(block, collation_builtin());
  block.write_freeze = 0;
  block.write_daemon_error = 0;
  copy_locale_names(block);

  ParseState state{block};
  state.telnet_start = false;
  parse_kovra_ini(state, ini);

  block.telnet_start = state.telnet_start;
  // An empty Locale key may follow one that loaded tables; this makes the tables agree with the
  // empty name again.
  if (block.locale[0] == '\0') copy_collation(block, collation_builtin());
  // The "/" replaces the ending zero; the byte after it is zero already because copy_text clears
  // the rest of the field.
  const size_t dir_length = strnlen(block.journal_dir, kPathField);
  if (dir_length + 1 < kPathField && (dir_length == 0 || block.journal_dir[dir_length - 1] != '/'))
    block.journal_dir[dir_length] = '/';
  // One buffer for each 8192 bytes of cache: the default 20971520 gives 2560.
  block.buffer_count = int32_t(block.db_cache_size >> 13);
  // Needs the final weights. Where characters share a weight the highest code wins, and a weight
  // that no character has keeps the block's zero.
  for (int c = 0; c < 256; ++c) block.inverse_weights[block.weights[c]] = uint8_t(c);
  rt_pattern_init_char_classes(block.pattern_tables, block.upper, block.lower);
  // $ZH counts nanoseconds of the monotonic clock, which every process reads alike.
  block.counter_frequency = 1000000000;
  block.counter_at_creation = platform_monotonic_ns();
}

}  // namespace kovra
