// The main thread tuMain of an instance (task 0, kiv_cnf): sets up the
// instance's messaging, packet rings, controller and encoder tasks, then
// waits on its message socket with a 1 s time-out, hands every message to
// the application task, drives the per-media state machine, issues the
// automatic start and decides when to end. Log tag MAIN.
//
// The 1 s time-out stays once the channels are up: the start limit and the
// stop decision (the 300 ms stop deadline) are taken at a wake-up, and the
// stop sets its flags without a message. An idle instance's tuMain wakes
// once a second for it.
#pragma once

#include <cstdint>

struct tulo_app_main_handle_t;

// Thread body; the context outlives it. 1 after an orderly end, -1 after a
// messaging failure, else the failing step's result. The start and the
// stop read ctx->failed.
int32_t lib_main_loop(tulo_app_main_handle_t* ctx);

// One wake-up's work after select(): every message waiting on the socket
// (at most a bounded batch), the state machine, the automatic start and
// the stop decision. 1 to go on, 0 when the loop must end.
[[nodiscard]] int32_t tulo_main_loop_wake(tulo_app_main_handle_t* ctx, int32_t readable);
