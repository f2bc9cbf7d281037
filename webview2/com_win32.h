#pragma once
// Small COM helpers for the WebView2 engine and its test stand-in: interface
// ids by type, a lambda as any one-method handler interface, reference
// counting. Plain C++ over the SDK's interfaces, so that every Windows
// compiler builds it (no compiler-specific __uuidof, no WRL runtime classes).

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vtl::win32::com {

using Microsoft::WRL::ComPtr;

// The interface id of `I`. Every interface used through these helpers is
// named once with VTL_COM_IID, which takes the id that the SDK's header
// defines (IID_<name>).
template <typename I>
struct Iid;

#define VTL_COM_IID(I)                          \
  template <>                                   \
  struct vtl::win32::com::Iid<I> {              \
    static const IID& get() { return IID_##I; } \
  }

template <typename I>
const IID& iid() {
  return Iid<I>::get();
}

// `from` as the interface I, or null when it is not one.
template <typename I, typename From>
ComPtr<I> query(From* from) {
  ComPtr<I> to;
  if (from == nullptr ||
      FAILED(from->QueryInterface(iid<I>(), reinterpret_cast<void**>(to.ReleaseAndGetAddressOf())))) {
    to.Reset();
  }
  return to;
}

// Reference counting for one COM object implementing `I`, IUnknown and the
// interfaces `Also` that I derives from (ICoreWebView2Settings3 is also an
// ICoreWebView2Settings). Counts atomically, since COM may release an object
// from any thread.
template <typename I, typename... Also>
class Object : public I {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (::IsEqualIID(id, IID_IUnknown) || ::IsEqualIID(id, iid<I>()) ||
        (::IsEqualIID(id, iid<Also>()) || ...)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }

 protected:
  virtual ~Object() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// `object`, which has one reference of its own, owned by the pointer
// returned. Not ComPtr::Attach: MinGW-w64's adds a reference, which would
// keep the object alive for good.
template <typename T>
ComPtr<T> adopt(T* object) {
  ComPtr<T> owner;
  *owner.ReleaseAndGetAddressOf() = object;
  return owner;
}

// A new object of type T (derived from Object<...>), owned by the pointer
// returned, or null when memory ran out.
template <typename T, typename... Args>
ComPtr<T> make(Args&&... args) {
  return adopt(new (std::nothrow) T(std::forward<Args>(args)...));  // starts with one reference
}

namespace detail {

// The arguments of a handler interface's one method, Invoke.
template <typename Method>
struct InvokeOf;
template <typename C, typename... Args>
struct InvokeOf<HRESULT (STDMETHODCALLTYPE C::*)(Args...)> {
  template <typename I, typename Fn>
  class Handler final : public Object<I> {
   public:
    explicit Handler(Fn fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

   private:
    Fn fn_;
  };
};

}  // namespace detail

// `fn` as the handler interface I (an ICoreWebView2...Handler: IUnknown and
// one Invoke method); fn takes Invoke's arguments and returns its HRESULT.
// Null when memory ran out.
template <typename I, typename Fn>
ComPtr<I> handler(Fn fn) {
  using Made = typename detail::InvokeOf<decltype(&I::Invoke)>::template Handler<I, std::decay_t<Fn>>;
  return adopt<I>(new (std::nothrow) Made(std::move(fn)));
}

// A copy of `text` in memory from the task allocator, as COM getters hand
// out strings; null when there is none to be had.
inline LPWSTR co_string(std::wstring_view text) {
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  text.copy(copy, text.size());
  copy[text.size()] = L'\0';
  return copy;
}

// A string that COM allocated, freed with the task allocator.
class CoString {
 public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { ::CoTaskMemFree(text_); }
  LPWSTR* out() { return &text_; }
  bool empty() const { return text_ == nullptr || *text_ == L'\0'; }
  std::wstring_view view() const { return text_ != nullptr ? std::wstring_view(text_) : std::wstring_view(); }

 private:
  LPWSTR text_ = nullptr;
};

}  // namespace vtl::win32::com
