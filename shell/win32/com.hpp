// Small COM helpers shared by the Win32 backend and its WebView2 test double.
#pragma once

#include <windows.h>
// After windows.h:
#include <unknwn.h>

#include <atomic>
#include <utility>

namespace shell::com {

// IID_IUnknown, spelt out so that the program does not link the whole id library.
inline constexpr IID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// A counted reference to a COM object: copying adds a reference, destruction releases one.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns (a new object, an out-parameter's result).
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static Ref retain(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { reset(); }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // For an out-parameter: releases what is held and answers where the new pointer goes.
  T** out() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The IUnknown part of an object implementing `Interface` (which declares `iid`). Objects start
// with one reference, which their creator owns; the last Release deletes them.
template <class Interface>
class Object : public Interface {
 public:
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, Interface::iid) || IsEqualIID(riid, kIUnknown)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace shell::com
