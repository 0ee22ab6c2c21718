// Keep-awake: a queue of requests (true holds the computer awake, false releases it) with room
// for 4, and the one worker thread that applies them in order. The power request belongs to the
// thread that made it, so the worker is one thread for the life of the process.
#pragma once

namespace kelmot::supervise {

// Starts the worker; called once at initialisation, before main's other steps.
void StartAwakeWorker();

// Queues a request; waits while 4 are pending. Returns once queued, not applied.
void keepAwake(bool on);

}  // namespace kelmot::supervise
