/*
 * Turns the answer about the console port's holder into a log line, a message or a browser page,
 * and an exit status. leaveAsSecondCopy chooses the branch; otherAccountMessage only builds text.
 */
#include "app/second_copy.h"

#include "app/log.h"

namespace kelmot::app {

std::string otherAccountMessage(const std::string& userName, const std::string& adminPort) {
  // For the name guest the text gets " (guest)" and "the account guest"; without a name the
  // brackets vanish and the sentence still reads.
  const std::string who = userName.empty() ? "" : " (" + userName + ")";
  const std::string signIn =
      userName.empty() ? "the account that runs it" : "the account " + userName;
  return "Kelmot Server already runs for another account of this computer" + who +
         ", and only one account at a time can run the family's server. To see its console, "
         "sign in as " +
         signIn +
         ", or stop Kelmot Server there first.\n\nIf Kelmot Server is not running "
         "there, another program of that account uses the console's port " +
         adminPort + ".";
}

int leaveAsSecondCopy(Env& env, const std::string& adminPort, bool background,
                      const Result<platform::PortUse>& holder) {
  // A failed lookup must be ruled out before `holder->` is used; it takes the path below, like a
  // free port.
  if (holder && holder->holder == platform::PortHolder::kOther) {
    log("console port " + adminPort + " is held by another account's program (" +
        holder->otherAccount + "); Kelmot Server is not started");
    if (!background) env.showMessage(otherAccountMessage(holder->otherUserName, adminPort));
    return 1;
  }
  // Another copy of ours holds the port: show its console and leave quietly.
  if (!background) env.openBrowser("http://127.0.0.1:" + adminPort + "/");
  return 0;
}

}  // namespace kelmot::app
