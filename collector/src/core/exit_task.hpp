#pragma once
// Ending the process on request (quit, server mode, service install): every plant's writer
// first stores what it holds, then the process ends with status 0.
#include <chrono>
#include <memory>

#include "core/app.hpp"

namespace exit_task {

// How long the writers get, together, to store what they hold.
inline constexpr std::chrono::milliseconds kDrainLimit{2000};

// Stops every registered plant's capture (which hands over what it already received), closes
// the capture channels and waits until each writer has stored what it held, at most `limit` in
// all. True when every writer finished in time.
bool drain(const PlantRegistry& registry, std::chrono::milliseconds limit = kDrainLimit);

// drain, flush the log and standard streams, end the process with status 0.
[[noreturn]] void finish(const PlantRegistry& registry);

// SIGTERM and SIGINT (the service manager's stop, Ctrl-C) take the way of finish.
void on_stop_signals(std::shared_ptr<PlantRegistry> registry);

// finish after `delay`, on a thread of its own; nothing cancels it.
void start(std::shared_ptr<PlantRegistry> registry, std::chrono::milliseconds delay);

// The service itself after it changed its own installation: after `delay` (the answer leaves
// first) the writers store what they hold, then the service manager is asked to restart or stop
// the unit, which ends this process. Should the manager not end it within a few seconds, the
// process ends by itself with status 0.
void hand_over(std::shared_ptr<PlantRegistry> registry, std::chrono::milliseconds delay, bool restart);

}  // namespace exit_task
