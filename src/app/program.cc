#include "app/program.h"

#include "app/log.h"

namespace kelmot::app {

Program::Program(Env& environment)
    : env(environment),
      awakeRequests_(kQueueRoom, [this](const bool& on) { env.setKeepAwake(on); }),
      signInRequests_(kQueueRoom, [this](const bool& on) {
        platform::SignInOutcome outcome = env.writeSignInEntry(on);
        if (!outcome.status && on) {
          Log("start at sign-in: " + outcome.status.error().message() + " " + outcome.output);
        }
      }) {}

Program::~Program() {
  ending.Set();
  tasks.JoinAll();
}

void Program::keepAwake(bool on) { awakeRequests_.Send(on); }

void Program::setStartAtLogin(bool on) { signInRequests_.Send(on); }

void Program::drainWorkers() {
  awakeRequests_.Drain();
  signInRequests_.Drain();
}

}  // namespace kelmot::app
