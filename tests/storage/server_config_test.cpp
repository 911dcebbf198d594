/*
 * Feeds small kovra.ini texts to the server block builder and compares the resulting ServerBlock,
 * and the log text written meanwhile, with exact expected values. Most tests go through
 * build_from, which hands the text over as an in-memory stream and cuts out the log lines of that
 * one build. The settings table pairs each text with a check on the block and the log lines it
 * must cause. The collation test first writes table files below the installation's nat folder,
 * because the builder loads them from there by locale name.
 */
#include "engine/storage/shared/db_server_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_shm.h"
#include "tests/support/test_installation.h"

namespace kovra {
namespace {

// RoutineCache and Storage are given in MB but kept in the block as bytes, so expected values are
// multiplied by this.
constexpr uint32_t kMB = 1048576;

// Builds a block from a kovra.ini text; returns it with the log lines the build wrote.
std::unique_ptr<ServerBlock> build_from(const std::string& ini, std::string& logged) {
  auto block = std::make_unique<ServerBlock>();
  // The log keeps growing across builds, so its length beforehand marks where this build's lines
  // begin.
  const size_t before = test::log_text().size();
  // Mode "r" means the stream does not write to the buffer, which is why casting away const is
  // acceptable. The stream reads ini in place, so it has to be closed before ini goes away.
  std::FILE* file = fmemopen(const_cast<char*>(ini.data()), ini.size(), "r");
  try {
    shm_server_block_build(*block, file);
  } catch (...) {
    // A build may throw, as it does for a bad collation file. The stream is closed on this path
    // too, and `logged` stays unassigned, so a caller expecting an error has to read
    // test::log_text() itself.
    std::fclose(file);
    throw;
  }
  std::fclose(file);
  logged = test::log_text().substr(before);
  return block;
}

// The value as given and the value used, in the key's own unit.
std::string limit_line(const char* key, bool max, const std::string& given, uint32_t used) {
  // `given` is text because the log echoes what stood in the file, even "abc" or a number beyond
  // 32 bits. With ("RoutineCache", true, "65", 64) the line ends in "(65 given, 64 used).", in MB
  // although the block holds bytes.
  return std::string(": kovra.ini check: Value of \"") + key + "\" exceed " + (max ? "maximum" : "minimum") +
         " limit, applied " + (max ? "maximum" : "minimum") + " supported value (" + given + " given, " +
         std::to_string(used) + " used).\r\n";
}

// InstallName is the one key given, so every other expectation here is a default.
TEST(KovraIni, DefaultsWhenSectionsAreMissing) {
  std::string logged;
  const auto b = build_from("[Server]\r\nInstallName=KOVRA\r\n", logged);
  const std::string home = test::test_installation().home;
  // Eight bytes are compared as raw memory, so the check does not depend on a terminator.
  EXPECT_EQ(std::memcmp(b->version, kVersionTag, 8), 0);
  EXPECT_STREQ(b->install_name, "KOVRA");
  EXPECT_STREQ(b->install_folder, home.c_str());
  // File names are appended to home with nothing between, so home must bring its own final slash.
  EXPECT_EQ(std::string(b->log_path), home + "kovra.log");
  EXPECT_EQ(std::string(b->bij_path), home + "kovra.bij");
  EXPECT_EQ(std::string(b->engine_path), home + "kovra");
  EXPECT_EQ(std::string(b->journal_dir), home);
  EXPECT_EQ(b->storage, int32_t(8 * kMB));
  EXPECT_EQ(b->routine_cache, int32_t(kMB));
  EXPECT_EQ(b->lock_area_size, int32_t(kMB));
  EXPECT_EQ(b->frame_count, 1024);
  EXPECT_EQ(b->db_cache_size, 20971520u);
  // The count follows from the cache size: 20971520 bytes / 2560 buffers = 8192 bytes for each
  // buffer.
  EXPECT_EQ(b->buffer_count, 2560);
  EXPECT_EQ(b->read_line_recall_count, 1);
  EXPECT_EQ(b->read_line_recall_buffer, 80);
  EXPECT_EQ(b->device_table_size, 16);
  EXPECT_EQ(b->device_name_size, 400);
  EXPECT_EQ(b->log_file_chunk, 100000u);
  EXPECT_EQ(b->process_limit, 200000);
  EXPECT_EQ(b->spin_timeout, 2);
  EXPECT_EQ(b->journal_cache, 4);
  EXPECT_EQ(b->journal_file_limit, 1024);
  EXPECT_EQ(b->transact_level_limit, 255);
  EXPECT_EQ(b->trap_on_eof, 1);
  EXPECT_EQ(b->on_halt, 0);
  EXPECT_EQ(b->telnet_start, 0);
  EXPECT_EQ(b->telnet_port, 23);
  EXPECT_EQ(b->listen_port, 5000);
  EXPECT_EQ(b->counter_frequency, 1000000000);
  // This value differs from run to run, so just its sign can be checked.
  EXPECT_GT(b->counter_at_creation, 0);
  EXPECT_EQ(b->namespace_length, 0);
  EXPECT_STRNE(b->short_day_names[0], "");
  EXPECT_STRNE(b->short_month_names[11], "");
  // Without a Locale key the collation is the identity: each byte weighs its own value, and the
  // inverse table is therefore the same.
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(b->weights[c], c);
    EXPECT_EQ(b->inverse_weights[c], c);
  }
  EXPECT_EQ(b->upper['q'], 'Q');
  EXPECT_EQ(b->lower['Q'], 'q');
  // The default case maps leave this byte beyond ASCII as it is.
  EXPECT_EQ(b->upper[0xE4], 0xE4);
  EXPECT_EQ(logged, "");
}

// Each row gets a block of its own, so no setting carries over from one row to the next and a key
// absent from the row's text shows its default.
TEST(KovraIni, SettingsTable) {
  using Check = std::function<void(const ServerBlock&)>;
  // An empty log_lines is a demand too: the build must then log nothing at all.
  struct Case {
    const char* name;
    std::string ini;
    Check check;
    std::vector<std::string> log_lines;  // each must be logged
  };
  const std::string home = test::test_installation().home;
  const Case cases[] = {
      {"spin timeout below and above its limits",
       "[Server]\nSpinTimeout=0\n",
       [](const ServerBlock& b) { EXPECT_EQ(b.spin_timeout, 1); },
       {limit_line("SpinTimeout", false, "0", 1)}},
      {"negative spin timeout counts as too large",
       "[Server]\nSpinTimeout=-5\n",
       [](const ServerBlock& b) { EXPECT_EQ(b.spin_timeout, 100); },
       {limit_line("SpinTimeout", true, "-5", 100)}},
      {"routine cache in MB, clamped",
       "[Process]\nRoutineCache=65\nStorage=0\n",
       [](const ServerBlock& b) {
         // The clamp works in the key's unit and the result is then scaled: 65 becomes 64, stored
         // as 64 * 1048576 = 67108864 bytes.
         EXPECT_EQ(b.routine_cache, int32_t(64 * kMB));
         EXPECT_EQ(b.storage, int32_t(kMB));
       },
       {limit_line("RoutineCache", true, "65", 64), limit_line("Storage", false, "0", 1)}},
      {"a number beyond 32 bits saturates, then clamps",
       "[Server]\nProcessLimit=99999999999\n[Journal]\nJournalCache=3x\nTransactLevelLimit=abc\n",
       [](const ServerBlock& b) {
         EXPECT_EQ(b.process_limit, int32_t(kProcessLimitMax));
         // The digits before the first other character count, so "3x" gives 3. "abc" has none and
         // ends up at the minimum of 1.
         EXPECT_EQ(b.journal_cache, 3);
         EXPECT_EQ(b.transact_level_limit, 1);
       },
       {limit_line("ProcessLimit", true, "99999999999", kProcessLimitMax),
        limit_line("TransactLevelLimit", false, "abc", 1)}},
      {"telnet port out of range leaves telnet off until a later Start",
       "[Telnet]\nStart=1\nPort=70000\n",
       [](const ServerBlock& b) {
         // Unlike ListenPort, an out-of-range telnet port is stored as given and not clamped. Its
         // effect is to switch telnet off, overriding the Start=1 read just before; the next row
         // swaps the two keys and telnet stays on, so keys act in file order.
         EXPECT_EQ(b.telnet_port, 70000);
         EXPECT_EQ(b.telnet_start, 0);
       },
       {}},
      {"Start after the port switches telnet on again",
       "[Telnet]\nPort=70000\nStart=1\n",
       [](const ServerBlock& b) { EXPECT_EQ(b.telnet_start, 1); },
       {}},
      {"Start=yes is not 1",
       "[Telnet]\nStart=yes\nPort=2323\n",
       [](const ServerBlock& b) {
         EXPECT_EQ(b.telnet_start, 0);
         EXPECT_EQ(b.telnet_port, 2323);
       },
       {}},
      {"the client protocol's port of section TCP, within 1 to 65535",
       "[TCP]\nListenPort=70000\n",
       [](const ServerBlock& b) { EXPECT_EQ(b.listen_port, 65535); },
       {limit_line("ListenPort", true, "70000", 65535)}},
      {"port 0 is none",
       "[tcp]\nListenPort=0\n",
       [](const ServerBlock& b) { EXPECT_EQ(b.listen_port, 1); },
       {limit_line("ListenPort", false, "0", 1)}},
      {"OnHalt in any case",
       "[Process]\nOnHalt=rollback\nTrapOnEof=0\nNullSubscripts=7\n",
       [](const ServerBlock& b) {
         // The default is 0, so 2 shows that the lower-case word was recognised. In the same way
         // TrapOnEof=0 differs from its default of 1, and NullSubscripts=7 is stored as 1.
         EXPECT_EQ(b.on_halt, 2);
         EXPECT_EQ(b.trap_on_eof, 0);
         EXPECT_EQ(b.null_subscripts, 1);
       },
       {}},
      {"OnHalt Abort is nothing",
       "[Process]\nOnHalt=Abort\n",
       [](const ServerBlock& b) { EXPECT_EQ(b.on_halt, 0); },
       {}},
      {"InstallName keeps letters and digits",
       "[Server]\nInstallName=my-db 1\n",
       [](const ServerBlock& b) { EXPECT_STREQ(b.install_name, "myMdbM1"); },
       {}},
      {"blanks inside the brackets make another section; keys before a section are ignored",
       "SpinTimeout=50\n[ Server ]\nSpinTimeout=60\n[SERVER]\nLogFileChunk=5000\n",
       [](const ServerBlock& b) {
         // Neither 50 (before any section) nor 60 (in "[ Server ]") arrives, which leaves the
         // default of 2. The chunk size proves that "[SERVER]" itself is matched regardless of
         // case.
         EXPECT_EQ(b.spin_timeout, 2);
         EXPECT_EQ(b.log_file_chunk, 5000u);
       },
       {}},
      {"duplicate keys: the last wins; comments are skipped",
       "[server]\r\nspintimeout=10\r\n; SpinTimeout=30\r\n# SpinTimeout=40\r\n  SPINTIMEOUT = 20  \r\n",
       [](const ServerBlock& b) { EXPECT_EQ(b.spin_timeout, 20); },
       {}},
      {"an over-long line is skipped with a log line and what follows is kept",
       "[Server]\nSpinTimeout=5\nLogFileChunk=" + std::string(1100, '7') + "\nSpinTimeout=9\n",
       [](const ServerBlock& b) {
         // The key and its 1100 digits make 1113 characters, above the 1024 limit. The whole line
         // is dropped, so the chunk keeps its default instead of a value from cut digits, and
         // reading resumes with the next line.
         EXPECT_EQ(b.spin_timeout, 9);
         EXPECT_EQ(b.log_file_chunk, 100000u);
       },
       {": kovra.ini check: Line 3 is longer than 1024 characters and was skipped.\r\n"}},
      {"namespace upper-cased and cut to 31",
       "[Process]\nNamespace=user\n",
       [](const ServerBlock& b) {
         EXPECT_EQ(b.namespace_length, 4);
         EXPECT_STREQ(b.namespace_name, "USER");
       },
       {}},
      {"long namespace",
       "[Process]\nNamespace=" + std::string(40, 'n') + "\n",
       [](const ServerBlock& b) {
         // The stored length is that of the cut name, not of the 40 characters given.
         EXPECT_EQ(b.namespace_length, 31);
         EXPECT_EQ(std::string(b.namespace_name), std::string(31, 'N'));
       },
       {}},
      {"journal folder gets its final slash; relative paths resolve against the installation",
       "[Journal]\nJournalDir=/jrn\n[Server]\nLogFileName=logs/k.log\nBIJFileName=/var/tmp/../b.bij\n",
       [home](const ServerBlock& b) {
         EXPECT_STREQ(b.journal_dir, "/jrn/");
         EXPECT_EQ(std::string(b.log_path), home + "logs/k.log");
         // An absolute path is not put below home, and its ".." is resolved: /var/tmp/../b.bij
         // becomes /var/b.bij.
         EXPECT_STREQ(b.bij_path, "/var/b.bij");
       },
       {}},
      {"an invalid log name keeps the default",
       "[Server]\nLogFileName=bad|name\n",
       [home](const ServerBlock& b) { EXPECT_EQ(std::string(b.log_path), home + "kovra.log"); },
       {": LogFileName has invalid name: 'bad|name'\r\n",
        ": LogFileName switched to default value: '" + home + "kovra.log'\r\n"}},
      {"a journal folder that does not fit keeps the default",
       "[Journal]\nJournalDir=/" + std::string(260, 'j') + "\n",
       [home](const ServerBlock& b) { EXPECT_EQ(std::string(b.journal_dir), home); },
       {": kovra.ini check: Value of \"JournalDir\" is too long, applied default value '" + home + "'.\r\n"}},
      {"an empty journal folder is told",
       "[Journal]\nJournalDir=\n",
       [home](const ServerBlock& b) { EXPECT_EQ(std::string(b.journal_dir), home); },
       {": Journal directory was not defined, will be used " + home + ".\r\n"}},
      {"mnemonics of more than 31 characters are ignored",
       "[Mnemonic]\nCON=" + std::string(31, 'c') + "\nTNT=" + std::string(32, 't') + "\n",
       [](const ServerBlock& b) {
         // 31 characters still fit. One more and the mnemonic is dropped whole, not shortened as a
         // namespace is.
         EXPECT_EQ(std::string(b.con_mnemonic), std::string(31, 'c'));
         EXPECT_STREQ(b.tnt_mnemonic, "");
       },
       {}},
      {"cache size in bytes sets the buffer count",
       "[Process]\nDBCacheSize=2097152\nFrameCount=131073\n[Server]\nAutoStartScript=start.m\n",
       [](const ServerBlock& b) {
         // 2097152 / 8192 bytes for each buffer = 256. FrameCount is given one above its maximum
         // to test the edge.
         EXPECT_EQ(b.buffer_count, 256);
         EXPECT_EQ(b.frame_count, 131072);
         EXPECT_STREQ(b.auto_start_script, "start.m");
       },
       {limit_line("FrameCount", true, "131073", 131072)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string logged;
    const auto block = build_from(c.ini, logged);
    c.check(*block);
    // Each line is searched for separately, so neither their order nor further log lines matter in
    // such a row.
    for (const std::string& line : c.log_lines) EXPECT_NE(logged.find(line), std::string::npos) << logged;
    if (c.log_lines.empty()) {
      EXPECT_EQ(logged, "");
    }
  }
}

// Writes a table file of `size` bytes. The first 256 are the weights in reverse order (0 gets 255,
// 255 gets 0); the two case maps follow. For 'a' (97) the first map's entry is byte 353, and 354 %
// 256 = 98, which is 'b'.
void write_collation(const std::string& file, size_t size, bool permutation) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = char(i < 256 ? 255 - i : (i + 1) % 256);  // case maps: c to c+1
  // Byte 7 changes from 248 to 247, which byte 8 holds already. Weight 248 is then missing, so no
  // inverse table exists although the size is right.
  if (!permutation) bytes[7] = bytes[8];
  test::write_home_file("nat/" + file, bytes);
}

TEST(KovraIni, CollationFileMustBeExactAndAPermutation) {
  struct Case {
    const char* file;
    size_t size;
    bool permutation;
    bool loads;
  };
  // The exact size is three tables of 256 bytes. The bad files miss it by one byte either way, or
  // have the right size with a repeated weight. An extension in lower case is found as well.
  const Case cases[] = {
      {"good.N", 768, true, true},   {"lower.n", 768, true, true},  {"short.N", 767, true, false},
      {"long.N", 769, true, false},  {"twice.N", 768, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_collation(c.file, c.size, c.permutation);
    // Cuts off the two characters of the extension, since the Locale key takes the bare name.
    const std::string locale = std::string(c.file).substr(0, std::string(c.file).size() - 2);
    std::string logged;
    if (c.loads) {
      const auto b = build_from("[Server]\nLocale=" + locale + "\n", logged);
      EXPECT_EQ(b->weights[0], 255);
      // Weight 255 belongs to byte 0, so the inverse leads back to 0.
      EXPECT_EQ(b->inverse_weights[255], 0);
      EXPECT_EQ(b->upper['a'], 'b');
      // The default map would give 'a' here; 'B' shows that the file's map replaced it.
      EXPECT_EQ(b->lower['A'], 'B');
      EXPECT_STREQ(b->locale, locale.c_str());
    } else {
      try {
        build_from("[Server]\nLocale=" + locale + "\n", logged);
        ADD_FAILURE() << "loaded a bad collation file";
      } catch (const exception& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to load file " + locale + ".N or file corrupted");
      }
      // build_from threw before assigning `logged`, so the whole log is searched. The locale in
      // the path tells this row's line from the others.
      EXPECT_NE(test::log_text().find("Failed to load file '" + test::test_installation().home + "nat/" + locale),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kovra
