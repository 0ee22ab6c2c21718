/*
 * Keep-awake and sign-in requests pass through two separate queues whose callbacks act on `env`.
 * Order holds within a queue, not between the two. Saving settings uses neither: it runs on the
 * caller's thread.
 */
#include "app/program.h"

#include <utility>

#include "app/config.h"
#include "app/durable_file.h"
#include "app/log.h"
#include "platform/environment.h"
#include "platform/sign_in_entry.h"

namespace kelmot::app {

// The child records path is built from `values`, which is declared earlier and so already filled;
// `processValues` has been moved from by then.
Program::Program(Env& environment, ProcessValues processValues)
    : env(environment),
      values(std::move(processValues)),
      startedAt(std::chrono::steady_clock::now()),
      childRecords(environment, platform::joinPath({values.dataDir, "children.json"})),
      awakeRequests_(kQueueRoom, [this](const bool& on) { env.setKeepAwake(on); }),
      signInRequests_(
          kQueueRoom,
          [this](const bool& on) {
            platform::SignInOutcome outcome = env.writeSignInEntry(on);
            if (!outcome.status && on) {
              log("start at sign-in: " + outcome.status.error().message() + " " + outcome.output);
            }
          }),
      tasks([this](std::function<void()> body) { return env.makeThread(std::move(body)); }) {}

Program::~Program() {
  // Must come before the join: a task waiting on `ending` would otherwise never return.
  ending.set();
  tasks.joinAll();
}

void Program::keepAwake(bool on) { awakeRequests_.send(on); }

void Program::setStartAtLogin(bool on) { signInRequests_.send(on); }

void Program::awaitSignInEntry() { signInRequests_.drain(); }

void Program::drainWorkers() {
  awakeRequests_.drain();
  signInRequests_.drain();
}

Status saveConfig(Program& program) {
  // The settings are read inside the lock; read before it, a save that had to wait could overwrite
  // newer settings with its older copy.
  return program.operations.save([&program] {
    // Through config.json.new, flushed and renamed, so that a power cut leaves either the old
    // settings or the new ones, never an empty or partial file.
    return saveFile(program.env, configPath(program.values.dataDir),
                    encodeConfig(program.state.settings()));
  });
}

}  // namespace kelmot::app
