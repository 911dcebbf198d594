// The expand daemon program: its start, its wait for growth requests and its loop.
#pragma once

namespace kovra {

// The whole run of kovraed; returns the exit code (0: stopped on request, or another
// copy works already; 1: any failure, so that the supervisor starts it again).
int ed_main(int argc, const char* const* argv);

// Waits at most 2048 ms for a growth request or the stop, request slots first in
// database order, so that requests raised with the stop are served before it. Returns
// the database index, `database_count` for the stop, or -1.
int ed_wait_for_request(int database_count);

// Serves growth requests until the stop is asked for, then those raised up to then.
void ed_serve_until_stop();

}  // namespace kovra
