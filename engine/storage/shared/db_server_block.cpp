#include "engine/storage/shared/db_server_block.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/core/db_collation.h"
#include "engine/core/kvr_parser_chars.h"
#include "engine/core/kvr_scope_guard.h"
#include "engine/storage/base/db_catalogue.h"
#include "engine/core/db_exception.h"
#include "engine/storage/shared/db_instance.h"
#include "engine/storage/shared/db_instance_leftovers.h"
#include "engine/storage/base/db_log.h"
#include "engine/storage/base/db_settings.h"
#include "engine/storage/shared/db_server_config.h"
#include "engine/storage/shared/db_shm.h"
#include "engine/storage/base/db_util_time.h"
#include "platform/accounts.h"
#include "platform/exclusive_lock.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace kovra {

ServerBlock* g_held_server_block = nullptr;

namespace {

struct ServerBlockHolder {
  NamedSharedMemory memory;
};

ServerBlockHolder& holder() {
  static ServerBlockHolder h;
  return h;
}

std::string run_folder() {
  std::string folder, error;
  return platform_run_folder(util_instance_name(), folder, error) ? folder : std::string();
}

std::string instance_lock_path() {
  const std::string folder = run_folder();
  return folder.empty() ? folder : folder + "/instance.lock";
}

// What a dead instance's processes may need for their safe stop (the write daemon's
// final flush, a session's exit path): its shared state is theirs until they end.
constexpr int64_t kLeftoverGraceMs = 15000;

bool version_matches(const void* view) { return std::memcmp(view, kVersionTag, sizeof kVersionTag) == 0; }

// This installation's folder as a block records it (cut as a path field is cut).
std::string own_recorded_folder() { return platform_install_folder_canonical().substr(0, kPathField - 1); }

// Empty when the block belongs to this installation; else why it may not be used.
std::string foreign_installation(const ServerBlock& block) {
  const std::string recorded(block.install_folder, strnlen(block.install_folder, kPathField));
  if (recorded == own_recorded_folder()) return {};
  std::string shown = recorded;
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return "Instance " + util_instance_name() + " belongs to the installation in " + shown +
         "; give this installation another InstallName in " + platform_install_folder_canonical() + "kovra.ini";
}

// Why another user's block of this instance's name may not be attached: it is that
// user's instance, not a missing one.
std::string access_denied(const ShmOwner& owner, const char* name) {
  return "Access to Kovra server for " + util_instance_name() + " is denied: it is the instance of user " +
         platform_user_name(owner.uid) + " (uid " + std::to_string(owner.uid) + "; " + platform_shm_file(name) +
         " is theirs), and this program runs as " + platform_user_name(owner.our_uid) + " (uid " +
         std::to_string(owner.our_uid) + ")";
}

// What the existing block of this instance's name says about its installation: empty
// when there is no such block or it belongs here.
std::string foreign_installation_of(const char* name) {
  ShmRegion region;
  if (!platform_shm_open(name, kServerBlockSize, ShmOpen::attach_only, region)) return {};
  std::string text;
  if (region.view && version_matches(region.view)) text = foreign_installation(*static_cast<ServerBlock*>(region.view));
  platform_shm_close(region);
  return text;
}

// A block that could not be finished is removed: nobody may attach to half of one.
void discard_new_block(ServerBlockHolder& h) {
  shm_unmap(h.memory);
  platform_shm_unlink(h.memory.name);
}

void build_new_block(ServerBlockHolder& h) {
  if (!h.memory.view) {
    discard_new_block(h);
    catalogue_throw(11, {});
  }
  const std::string ini_path = platform_install_folder() + "kovra.ini";
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> ini(std::fopen(ini_path.c_str(), "re"), &std::fclose);
  if (!ini) {
    discard_new_block(h);
    throw exception(log_write_line("Cannot open kovra.ini file."));
  }
  {
    const OnError undo([&] { discard_new_block(h); });
    shm_server_block_build(*static_cast<ServerBlock*>(h.memory.view), ini.get());
  }
}

// The block this process holds from now on, null for none; its collation tables and its
// settings are the ones in force while it is held.
ServerBlock* hold_block(ServerBlock* block) {
  g_held_server_block = block;
  if (!block) {
    collation_set_active(nullptr);
    settings_use_shared(nullptr);
  } else {
    const ActiveCollation tables{block->weights, block->inverse_weights, block->upper, block->lower};
    collation_set_active(&tables);
    const SharedSettings settings{block->log_path,       sizeof block->log_path, &block->log_file_chunk,
                                  &block->spin_timeout,  block->day_names,       block->short_day_names,
                                  block->month_names,    block->short_month_names};
    settings_use_shared(&settings);
  }
  return block;
}

int& instance_lock_fd() {
  static int fd = -1;
  return fd;
}

}  // namespace

ServerBlock* shm_get_server_block() {
  kvr_parser_init_char_classes();
  ServerBlockHolder& h = holder();
  if (g_held_server_block) return g_held_server_block;
  shm_shared_mutex_open();  // a failure shows when the mutex is used
  shm_object_name(h.memory.name, kShmServerBlock);
  h.memory.size = kServerBlockSize;
  if (!shm_map(h.memory)) {
    log_write_line("Failed to open shared memory %s, reason: %s", h.memory.name,
                   shm_open_failure_reason(h.memory.name, errno).c_str());
    catalogue_throw(9, {});
  }
  if (h.memory.created) {
    // Owned for the block's life: a start of the same name from another run folder
    // sees it in use instead of clearing it as left by a dead instance.
    ShmRegion region;
    region.fd = h.memory.handle;
    if (!platform_shm_own(region)) {
      discard_new_block(h);
      catalogue_throw(11, {});
    }
    build_new_block(h);
  } else if (!h.memory.view) {
    shm_unmap(h.memory);
    catalogue_throw(10, {});
  } else if (!version_matches(h.memory.view)) {
    shm_unmap(h.memory);
    throw exception(log_write_line("Detected incompatible service version."));
  } else if (const std::string foreign = foreign_installation(*static_cast<ServerBlock*>(h.memory.view));
             !foreign.empty()) {
    shm_unmap(h.memory);
    throw exception(foreign);
  }
  return hold_block(static_cast<ServerBlock*>(h.memory.view));
}

bool shm_attach_server_block() {
  kvr_parser_init_char_classes();
  ServerBlockHolder& h = holder();
  if (g_held_server_block) return true;
  shm_shared_mutex_open();
  shm_object_name(h.memory.name, kShmServerBlock);
  h.memory.size = kServerBlockSize;
  ShmRegion region;
  if (!platform_shm_open(h.memory.name, kServerBlockSize, ShmOpen::attach_only, region)) {
    if (const ShmOwner owner = platform_shm_owner(h.memory.name); owner.exists && !owner.ours)
      throw exception(access_denied(owner, h.memory.name));
    return false;
  }
  if (!region.view || !version_matches(region.view)) {
    platform_shm_close(region);
    return false;
  }
  if (const std::string foreign = foreign_installation(*static_cast<ServerBlock*>(region.view)); !foreign.empty()) {
    platform_shm_close(region);
    throw exception(foreign);
  }
  // Shared memory without a service holding the instance lock was left by a dead instance.
  if (!platform_lock_file_held(instance_lock_path())) {
    platform_shm_close(region);
    return false;
  }
  h.memory.handle = region.fd;
  h.memory.view = region.view;
  h.memory.created = false;
  hold_block(static_cast<ServerBlock*>(region.view));
  return true;
}

void shm_server_block_close() {
  ServerBlockHolder& h = holder();
  shm_unmap(h.memory);
  hold_block(nullptr);
}

bool shm_instance_lock_hold() {
  int& lock_fd = instance_lock_fd();
  if (lock_fd >= 0) return true;
  const std::string path = instance_lock_path();
  if (path.empty()) return false;
  lock_fd = platform_lock_file_hold(path);
  return lock_fd >= 0;
}

void shm_clear_stale_objects() {
  char name[kObjectNameLimit];
  shm_object_name(name, kShmServerBlock);
  // This process's own (a block it made before) is its to clear.
  if (pid_t owner = 0; platform_shm_owned(name, owner) && owner != platform_process_id()) {
    if (const std::string foreign = foreign_installation_of(name); !foreign.empty())
      throw exception(log_write_line("%s", foreign.c_str()));
    throw exception(log_write_line("Kovra server for %s runs already as %s with another run folder: it owns %s",
                                   util_instance_name().c_str(), platform_process_label(owner).c_str(), name));
  }
  shm_remove_instance_objects(util_instance_name());
}

void shm_end_leftovers() { db_instance_end_leftovers(run_folder(), kLeftoverGraceMs); }

void shm_instance_lock_release() {
  int& lock_fd = instance_lock_fd();
  platform_lock_file_release(lock_fd);
  lock_fd = -1;
}

}  // namespace kovra
