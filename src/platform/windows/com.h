// The little of COM that the probes of the firewall, the network list and the security centre
// need: the apartment for one call, an owned interface pointer and an owned BSTR. An internal
// helper of the Windows platform layer; POSIX has no counterpart.
#pragma once

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <string>
#include <utility>

#include "platform/windows/wide.h"

namespace kelmot::platform::windows {

// COM for the calling thread while it lives: a multithreaded apartment, or the one the thread
// is already in. `ready()` says whether COM may be used.
class ComScope {
 public:
  ComScope() {
    const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // A thread already in another apartment may still use COM there; only its own
    // CoInitializeEx is then not to be undone.
    owned_ = SUCCEEDED(result);
    ready_ = owned_ || result == RPC_E_CHANGED_MODE;
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (owned_) CoUninitialize();
  }
  bool ready() const { return ready_; }

 private:
  bool owned_ = false;
  bool ready_ = false;
};

// An interface pointer released when its owner goes. Move-only.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the out-parameter of a call that makes the object; releases what was held.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// A BSTR freed when its owner goes.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::wstring& text)
      : b_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(b_); }
  BSTR* put() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  BSTR get() const { return b_; }
  // The text as UTF-8; empty for a null BSTR.
  std::string text() const {
    return b_ == nullptr ? std::string() : narrow(std::wstring_view(b_, SysStringLen(b_)));
  }

 private:
  BSTR b_ = nullptr;
};

}  // namespace kelmot::platform::windows
