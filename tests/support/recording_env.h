// An Env whose desktop is recorded instead of touched: keep-awake requests, sign-in entry
// changes, the browser and file manager launches, and the messages shown at the desktop. Clock,
// processes, files and the owners of connections are the system's.
#pragma once

#include <string>
#include <vector>

#include "app/env.h"
#include "base/mutex.h"
#include "platform/sign_in_entry.h"

namespace kelmot::testing {

class RecordingEnv : public app::SystemEnv {
 public:
  void setKeepAwake(bool on) override EXCLUDES(mu_);
  platform::SignInOutcome writeSignInEntry(bool on) override EXCLUDES(mu_);
  void openBrowser(const std::string& url) override EXCLUDES(mu_);
  void openFolder(const std::string& folder) override EXCLUDES(mu_);
  void showMessage(const std::string& text) override EXCLUDES(mu_);

  std::vector<bool> awake() EXCLUDES(mu_);
  std::vector<bool> signIn() EXCLUDES(mu_);
  std::vector<std::string> opened() EXCLUDES(mu_);
  std::vector<std::string> messages() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<bool> awake_ GUARDED_BY(mu_);
  std::vector<bool> signIn_ GUARDED_BY(mu_);
  std::vector<std::string> opened_ GUARDED_BY(mu_);
  std::vector<std::string> messages_ GUARDED_BY(mu_);
};

}  // namespace kelmot::testing
