// The sign-in entry read back on Windows: the Run value and its StartupApproved mark, both of
// the current user, read with the registry's own calls (reading needs no `reg` and no rights).
#include <windows.h>

#include <string>
#include <vector>

#include "platform/sign_in_state.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr wchar_t kValueName[] = L"Kelmot Server";

// The value's data; no value when the key or the value is missing.
Result<std::optional<std::vector<BYTE>>> readValue(const wchar_t* key, DWORD types) {
  DWORD size = 0;
  LSTATUS result = RegGetValueW(HKEY_CURRENT_USER, key, kValueName, types, nullptr, nullptr, &size);
  std::vector<BYTE> data;
  // The value may grow between the call that sizes it and the one that reads it.
  for (int attempt = 0; attempt < 4 && (result == ERROR_SUCCESS || result == ERROR_MORE_DATA);
       ++attempt) {
    data.resize(size);
    result = RegGetValueW(HKEY_CURRENT_USER, key, kValueName, types, nullptr, data.data(), &size);
    if (result == ERROR_SUCCESS) {
      data.resize(size);
      return std::optional<std::vector<BYTE>>(std::move(data));
    }
  }
  if (result == ERROR_FILE_NOT_FOUND) return std::optional<std::vector<BYTE>>();
  return windows::systemError("read the sign-in entry", static_cast<DWORD>(result));
}

}  // namespace

std::optional<Result<SignInState>> readSignInState() {
  SignInState state;
  auto command = readValue(kRunKey, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND);
  if (!command) return Result<SignInState>(std::move(command).error());
  if (*command) {
    const auto& bytes = **command;
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                      bytes.size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    state.command = windows::narrow(text);
  }
  auto approval = readValue(kApprovedKey, RRF_RT_ANY);
  if (!approval) return Result<SignInState>(std::move(approval).error());
  if (*approval)
    state.approval = std::vector<std::uint8_t>((*approval)->begin(), (*approval)->end());
  return Result<SignInState>(std::move(state));
}

}  // namespace kelmot::platform
