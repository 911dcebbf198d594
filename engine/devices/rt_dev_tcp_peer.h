// Who the client protocol's listener serves: the peer of an accepted connection checked
// before any job is started for it.
#pragma once

#include "engine/core/rt_var.h"

namespace kovra {

// For $VIEW("DEV",11): 1 when the current TCP device's accepted connection may be
// served, else 0 with the refusal logged (the peer's address and the uid its socket
// belongs to). A loopback peer is served when the kernel's socket table names the
// owner of its socket: this process's own user (the instance's owner) or a user that
// AllowedUsers of section TCP lists (names or uids, read at each call). A peer of any
// other address only when ListenAddress opens the listener beyond loopback. 0 without
// an accepted connection; a current device that is not TCP raises FUNCTION.
const Value* rt_dev_tcp_peer_served();

}  // namespace kovra
