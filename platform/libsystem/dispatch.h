// The dispatch library's global queues, as far as an audio-server plug-in uses
// them: work handed to dispatch_async_f runs later on a worker thread, never on
// the caller's thread. All global queues share one serial worker here.
//
//   dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
//                    context, &work);
//
// Deterministic callers (tests, the audio server's stepped mode) hold the work
// and run it themselves at a point of their choosing:
//
//   orvena::platform::hold_dispatch_work(true);
//   ...                                  // work is queued, nothing runs
//   orvena::platform::run_held_dispatch_work();
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef void (*dispatch_function_t)(void* context);

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)

dispatch_queue_t dispatch_get_global_queue(std::intptr_t identifier, std::uintptr_t flags);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
}

namespace orvena::platform {

// While held, queued work waits for run_held_dispatch_work instead of the
// worker thread. Releasing the hold hands what waits to the worker.
void hold_dispatch_work(bool hold);
// Runs, on the calling thread, the held work and any work it queues in turn;
// returns how many items ran.
std::size_t run_held_dispatch_work();
// Waits until the worker has run everything queued so far (not held work).
// A host calls it before unloading code that may still have work queued.
void wait_for_dispatch_work();

}  // namespace orvena::platform
