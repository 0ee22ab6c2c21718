/*
 * Polls conditions against the steady clock, which wall-clock changes don't move, and ties scratch
 * folders to an object's life.
 */
#include "wait_for.h"

#include <filesystem>
#include <random>
#include <thread>

namespace kelmot::testing {

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    // Checks once more, as the condition may have come true since the loop's check.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("kelmot-test-" + std::to_string(rd()));
    std::error_code ec;
    // False for a folder that already exists, so a taken name draws another number.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // With the error_code, a failed removal doesn't throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::join(const std::string& name) const {
  return (std::filesystem::path(path_) / name).string();
}

}  // namespace kelmot::testing
