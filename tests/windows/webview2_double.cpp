// A test double of WebView2Loader.dll for running the client under Wine.
//
// Its environment's "web views" are plain child windows that record what is asked of them.
// Everything goes to the log file named by TAVIMO_WV2_LOG, one line per event. The test drives
// the double through the command file named by TAVIMO_WV2_COMMANDS: the double reads it on its
// UI thread, deletes it and carries out each line (see run_command). TAVIMO_WV2_FAIL=environment
// makes environment creation fail; TAVIMO_WV2_FAIL=runtime reports no installed runtime.
//
// The double also watches the client's Shell_NotifyIconW and TrackPopupMenu calls (by patching
// the executable's import table), so the tray icon and its menu can be checked and driven.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "com.hpp"
#include "webview2.hpp"
#include "win32_text.hpp"

using shell::narrow;
using shell::widen;

namespace {

// Posted once for every task passed to later; queue_proc runs one queued task per message, so the
// number of messages matches the number of queued tasks.
constexpr UINT kRunQueued = WM_APP + 7;
// Id of the 100 ms timer on the queue window; each tick calls poll_commands.
constexpr UINT_PTR kCommandTimer = 1;

// Gives an empty string when the variable is unset, empty, or needs 1024 or more characters. In
// the last case GetEnvironmentVariableW returns the size it needs, which is at least the buffer
// size. For example, a 2000-character value returns 2001 and is treated as absent.
std::wstring environment_variable(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD size = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  return size > 0 && size < std::size(buffer) ? std::wstring(buffer, size) : std::wstring();
}

// Keeps each open, append and close in log_line whole, so lines written from different threads do
// not interleave.
std::mutex log_mutex;

// One line to the log, with line breaks flattened.
void log_line(std::string text) {
  // Keeps each event on exactly one log line, even when a script or title contains line breaks.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::lock_guard lock(log_mutex);
  // Read once, on the first call. If the variable is unset, nothing is logged for the rest of the
  // run.
  static const std::wstring path = environment_variable(L"TAVIMO_WV2_LOG");
  if (path.empty()) return;
  // The file is reopened for every line, with OPEN_ALWAYS so it is created if missing. The shared
  // read and write access lets the test read the log while the client runs. No handle stays open
  // between lines.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  text += '\n';
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

// Lowercase hex with no prefix; for example, a handle at 0x1A2B prints as "1a2b". window_at parses
// the same form, so handles copied from a dump can be used directly in commands.
std::string hex(const void* handle) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(handle)));
  return buffer;
}

// Copies the text with its terminating null into CoTaskMemAlloc memory, which is the allocator for
// COM out-strings that the caller frees. Returns null if the allocation fails.
LPWSTR co_string(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// ---- Work on the UI thread, a later turn of its loop --------------------------------------

HWND queue_window = nullptr;
// Tasks run first in, first out, one per kRunQueued message.
std::deque<std::function<void()>> queued;

// Defers a task to a later turn of the message loop, so a completion handler runs after the call
// that started it has returned, as the asynchronous API behaves. queue_window is created in
// CreateCoreWebView2EnvironmentWithOptions before that function's own first call here.
void later(std::function<void()> task) {
  queued.push_back(std::move(task));
  PostMessageW(queue_window, kRunQueued, 0, 0);
}

// ---- COM objects --------------------------------------------------------------------------

using shell::com::Object;
template <class T>
using Ref = shell::com::Ref<T>;

// Adds a reference to a pointer the caller keeps. Ref<T>::adopt instead takes over the single
// reference that a freshly new'd Object starts with; this is why objects created with new are
// released once after being handed out.
template <class T>
Ref<T> retained(T* p) {
  return Ref<T>::retain(p);
}

class View;
// The index is the view's id. Controller::Close sets its slot to nullptr rather than erasing it,
// so ids are never reused and view_at returns null for closed views.
std::vector<View*> views;  // by id; entries stay (nullptr once released)

// Runs its callback at most once. std::exchange clears done_ before the call, so any later
// Complete does nothing.
class Deferral final : public Object<wv2::ICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (done_) std::exchange(done_, nullptr)();
    return S_OK;
  }

 private:
  std::function<void()> done_;
};

// Reports no requested position or size, and asks for both the menu bar and the toolbar. Every
// getter returns E_POINTER for a null out-pointer.
class Features final : public Object<wv2::ICoreWebView2WindowFeatures> {
 public:
  HRESULT STDMETHODCALLTYPE get_HasPosition(BOOL* value) override { return set(value, FALSE); }
  HRESULT STDMETHODCALLTYPE get_HasSize(BOOL* value) override { return set(value, FALSE); }
  HRESULT STDMETHODCALLTYPE get_Left(UINT32* value) override { return set(value, 0u); }
  HRESULT STDMETHODCALLTYPE get_Top(UINT32* value) override { return set(value, 0u); }
  HRESULT STDMETHODCALLTYPE get_Height(UINT32* value) override { return set(value, 0u); }
  HRESULT STDMETHODCALLTYPE get_Width(UINT32* value) override { return set(value, 0u); }
  HRESULT STDMETHODCALLTYPE get_ShouldDisplayMenuBar(BOOL* value) override {
    return set(value, TRUE);
  }
  HRESULT STDMETHODCALLTYPE get_ShouldDisplayToolbar(BOOL* value) override {
    return set(value, TRUE);
  }

 private:
  template <class T>
  static HRESULT set(T* out, T value) {
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
  }
};

// Records what the client asks as log lines and keeps one handler per event. A second add_ call
// for the same event replaces the earlier handler.
class View final : public Object<wv2::ICoreWebView2> {
 public:
  View(int id, HWND window) : id_(id), window_(window) {}
  int id() const { return id_; }
  HWND window() const { return window_; }

  // Only logged: no page loads and no events follow.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    log_line("navigate " + std::to_string(id_) + " " + narrow(uri ? uri : L""));
    return S_OK;
  }
  // Logs the first 60 characters of the script. The completion handler runs on a later loop turn
  // with S_OK and the id "script".
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      wv2::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    log_line("script " + std::to_string(id_) + " " + narrow(script ? script : L"").substr(0, 60));
    auto handler = retained(done);
    later([handler] {
      if (handler) handler->Invoke(S_OK, L"script");
    });
    return S_OK;
  }
  // Logs the first 300 characters. The script completes on a later turn with S_OK and the JSON
  // result "null".
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, wv2::ICoreWebView2ExecuteScriptCompletedHandler* done) override {
    log_line("eval " + std::to_string(id_) + " " + narrow(script ? script : L"").substr(0, 300));
    auto handler = retained(done);
    later([handler] {
      if (handler) handler->Invoke(S_OK, L"null");
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      wv2::ICoreWebView2WebMessageReceivedEventHandler* handler, wv2::EventToken* token) override {
    message_ = retained(handler);
    return subscribed("WebMessageReceived", token);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      wv2::ICoreWebView2NewWindowRequestedEventHandler* handler, wv2::EventToken* token) override {
    new_window_ = retained(handler);
    return subscribed("NewWindowRequested", token);
  }
  HRESULT STDMETHODCALLTYPE
  add_DocumentTitleChanged(wv2::ICoreWebView2DocumentTitleChangedEventHandler* handler,
                           wv2::EventToken* token) override {
    title_changed_ = retained(handler);
    return subscribed("DocumentTitleChanged", token);
  }
  // Returns the last title set through page_title, or an empty string before any title has been
  // set.
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
    *title = co_string(title_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(wv2::ICoreWebView2WebResourceRequestedEventHandler* handler,
                           wv2::EventToken* token) override {
    resource_ = retained(handler);
    return subscribed("WebResourceRequested", token);
  }
  // Only logged; the resource command dispatches any URI whether or not a matching filter was
  // added.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          wv2::WebResourceContext) override {
    log_line("filter " + std::to_string(id_) + " " + narrow(uri ? uri : L""));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WindowCloseRequested(wv2::ICoreWebView2WindowCloseRequestedEventHandler* handler,
                           wv2::EventToken* token) override {
    close_requested_ = retained(handler);
    return subscribed("WindowCloseRequested", token);
  }

  // Events the test asks for.
  void page_title(const std::wstring& title) {
    // The title is stored before the handler runs, so a handler that calls get_DocumentTitle sees
    // the new value. The event args passed are null.
    title_ = title;
    if (title_changed_) title_changed_->Invoke(this, nullptr);
  }
  // Does nothing when no close handler is subscribed.
  void page_close() {
    if (close_requested_) close_requested_->Invoke(this, nullptr);
  }
  void new_window(const std::wstring& uri);
  void page_message(const std::wstring& origin, const std::wstring& text);
  void resource(const std::wstring& uri);

 private:
  // Every subscription is logged and every token gets the value 1.
  HRESULT subscribed(const char* event, wv2::EventToken* token) {
    log_line("subscribe " + std::to_string(id_) + " " + event);
    if (token) token->value = 1;
    return S_OK;
  }

  int id_;
  HWND window_;
  std::wstring title_;
  Ref<wv2::ICoreWebView2WebMessageReceivedEventHandler> message_;
  Ref<wv2::ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Ref<wv2::ICoreWebView2DocumentTitleChangedEventHandler> title_changed_;
  Ref<wv2::ICoreWebView2WebResourceRequestedEventHandler> resource_;
  Ref<wv2::ICoreWebView2WindowCloseRequestedEventHandler> close_requested_;
};

class NewWindowArgs final : public Object<wv2::ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowArgs(int source, std::wstring uri) : source_(source), uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(wv2::ICoreWebView2* window) override {
    // Assumes the pointer is a View from this double. It is held without adding a reference, and
    // the log shows -1 when it is null.
    new_window_ = static_cast<View*>(window);
    log_line("new-window-set " + std::to_string(source_) + " " +
             std::to_string(new_window_ ? new_window_->id() : -1));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled != FALSE;
    return S_OK;
  }
  // The AddRef keeps these args alive past the Release in View::new_window. Deferral::Complete
  // then calls finish and drops that reference. Setting deferred_ stops new_window from calling
  // finish itself.
  HRESULT STDMETHODCALLTYPE GetDeferral(wv2::ICoreWebView2Deferral** deferral) override {
    deferred_ = true;
    AddRef();
    *deferral = new Deferral([this] {
      finish();
      Release();
    });
    return S_OK;
  }
  // A fresh Features object is created each call; its initial reference passes to the caller.
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(wv2::ICoreWebView2WindowFeatures** value) override {
    *value = new Features();
    return S_OK;
  }
  bool deferred() const { return deferred_; }

  // Outcome precedence: a set window beats Handled, and Handled beats the engine default. For
  // example, put_Handled(TRUE) plus put_NewWindow with view 3 logs "window 3", and view 3 then
  // logs a navigate to the requested URI.
  void finish() {
    std::string outcome = handled_ ? "handled" : "engine";
    if (new_window_) {
      outcome = "window " + std::to_string(new_window_->id());
      new_window_->Navigate(uri_.c_str());  // the engine loads the request into it
    }
    log_line("new-window-done " + std::to_string(source_) + " " + outcome);
  }

 private:
  int source_;
  std::wstring uri_;
  View* new_window_ = nullptr;
  bool handled_ = false;
  bool deferred_ = false;
};

// When the handler takes no deferral, finish runs right after Invoke, within this call. Otherwise
// it runs whenever the client completes the deferral. The Release drops the creation reference.
void View::new_window(const std::wstring& uri) {
  if (!new_window_) return log_line("new-window-unhandled " + std::to_string(id_));
  auto* args = new NewWindowArgs(id_, uri);
  new_window_->Invoke(this, args);
  if (!args->deferred()) args->finish();
  args->Release();
}

class MessageArgs final : public Object<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring text)
      : source_(std::move(source)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_string(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
    *message = co_string(text_);
    return S_OK;
  }

 private:
  std::wstring source_;
  std::wstring text_;
};

void View::page_message(const std::wstring& origin, const std::wstring& text) {
  if (!message_) return;
  auto* args = new MessageArgs(origin + L"/", text);
  message_->Invoke(this, args);
  args->Release();
}

// Holds the data only; View::resource reads the fields directly for its log line.
class Response final : public Object<wv2::ICoreWebView2WebResourceResponse> {
 public:
  Response(int status, std::string body, std::wstring headers)
      : status_(status), body_(std::move(body)), headers_(std::move(headers)) {}
  int status_;
  std::string body_;
  std::wstring headers_;
};

// Every request reports the method GET.
class Request final : public Object<wv2::ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_string(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = co_string(L"GET");
    return S_OK;
  }

 private:
  std::wstring uri_;
};

class ResourceArgs final : public Object<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // The Ref adopts the new Request's initial reference.
  explicit ResourceArgs(std::wstring uri)
      : request_(Ref<Request>::adopt(new Request(std::move(uri)))) {}
  // Adds a reference for the caller, as COM out-pointers require.
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** request) override {
    request_->AddRef();
    *request = request_.get();
    return S_OK;
  }
  // Assumes the response was made by Environment::CreateWebResourceResponse, since the cast to
  // Response is unchecked.
  HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* response) override {
    response_ = retained(static_cast<Response*>(response));
    return S_OK;
  }
  Ref<Request> request_;
  Ref<Response> response_;
};

// The whole exchange happens during Invoke: no deferral is offered, so only a response set before
// the handler returns is logged. The log line carries the status, the headers and the first 80
// body bytes.
void View::resource(const std::wstring& uri) {
  if (!resource_) return log_line("resource-unhandled " + std::to_string(id_));
  auto* args = new ResourceArgs(uri);
  resource_->Invoke(this, args);
  if (args->response_) {
    log_line("resource-done " + std::to_string(id_) + " " +
             std::to_string(args->response_->status_) + " " + narrow(args->response_->headers_) +
             " body=" + args->response_->body_.substr(0, 80));
  } else {
    log_line("resource-done " + std::to_string(id_) + " none");
  }
  args->Release();
}

class Controller final : public Object<wv2::ICoreWebView2Controller> {
 public:
  // Adopts the creation reference that CreateCoreWebView2Controller left on the view.
  Controller(View* view, HWND parent) : view_(Ref<View>::adopt(view)), parent_(parent) {}
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    ShowWindow(view_->window(), visible ? SW_SHOW : SW_HIDE);
    return S_OK;
  }
  // The log gives left,top,right,bottom, while MoveWindow takes a width and height. For example,
  // {10,20,110,220} becomes a 100×200 window at 10,20.
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    log_line("bounds " + std::to_string(view_->id()) + " " + std::to_string(bounds.left) + "," +
             std::to_string(bounds.top) + "," + std::to_string(bounds.right) + "," +
             std::to_string(bounds.bottom));
    MoveWindow(view_->window(), bounds.left, bounds.top, bounds.right - bounds.left,
               bounds.bottom - bounds.top, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(wv2::MoveFocusReason) override {
    log_line("focus " + std::to_string(view_->id()));
    SetFocus(view_->window());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  // Destroys the child window and empties the view's slot in views. The View object itself lives
  // on while this controller holds its reference.
  HRESULT STDMETHODCALLTYPE Close() override {
    log_line("close " + std::to_string(view_->id()));
    DestroyWindow(view_->window());
    views[static_cast<std::size_t>(view_->id())] = nullptr;
    return S_OK;
  }
  // Adds a reference for the caller.
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv2::ICoreWebView2** web_view) override {
    view_->AddRef();
    *web_view = view_.get();
    return S_OK;
  }

 private:
  Ref<View> view_;
  HWND parent_;
};

class Environment final : public Object<wv2::ICoreWebView2Environment> {
 public:
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    // The id equals the next index in views, so ids count up from 0 and line up with the command
    // arguments.
    const int id = static_cast<int>(views.size());
    // A zero-sized STATIC child without WS_VISIBLE, so it stays hidden until put_IsVisible shows
    // it.
    HWND child = CreateWindowExW(0, L"STATIC", (L"web view " + std::to_wstring(id)).c_str(),
                                 WS_CHILD, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
    auto* view = new View(id, child);
    // The view is registered at once, so commands can address it even before the controller
    // callback has run.
    views.push_back(view);
    log_line("controller " + std::to_string(id) + " " + hex(parent));
    auto handler = retained(done);
    // The handler runs on a later turn. The controller's creation reference is released
    // afterwards, so the client must AddRef it to keep it.
    later([handler, view, parent] {
      auto* controller = new Controller(view, parent);
      handler->Invoke(S_OK, controller);
      controller->Release();
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                            wv2::ICoreWebView2WebResourceResponse** response) override {
    std::string body;
    if (content) {
      char buffer[4096];
      ULONG read = 0;
      // Reads the whole stream in 4 KiB chunks, stopping when Read fails or returns zero bytes.
      while (SUCCEEDED(content->Read(buffer, sizeof buffer, &read)) && read > 0) {
        body.append(buffer, read);
      }
    }
    *response = new Response(status, body, headers ? headers : L"");
    return S_OK;
  }
};

// ---- Watching the tray ---------------------------------------------------------------------

using NotifyFn = BOOL(WINAPI*)(DWORD, PNOTIFYICONDATAW);
using TrackFn = BOOL(WINAPI*)(HMENU, UINT, int, int, int, HWND, const RECT*);
// Hold the import slots' previous values as saved by patch_import. While they are null,
// notify_icon returns TRUE and track_popup_menu returns FALSE without calling through.
NotifyFn real_notify = nullptr;
TrackFn real_track = nullptr;
// Captured on NIM_ADD; the tray commands post their callback messages to this window, using this
// message and icon id.
HWND tray_window = nullptr;
UINT tray_message = 0;
UINT tray_id = 0;
std::wstring menu_choice;  // the caption the next tray menu answers with

// Indexed by the NIM_ADD through NIM_SETVERSION values 0 to 4; any other action is logged as "?".
// The call is still passed on to the real function.
BOOL WINAPI notify_icon(DWORD action, PNOTIFYICONDATAW data) {
  static const char* const names[] = {"add", "modify", "delete", "focus", "setversion"};
  std::string line = "tray ";
  line += action < std::size(names) ? names[action] : "?";
  if (data) {
    line += " id=" + std::to_string(data->uID);
    if (data->uFlags & NIF_TIP) line += " tip=" + narrow(data->szTip);
    if (data->uFlags & NIF_ICON) line += std::string(" icon=") + (data->hIcon ? "yes" : "no");
    if (action == NIM_SETVERSION) line += " version=" + std::to_string(data->uVersion);
    if (action == NIM_ADD) {
      tray_window = data->hWnd;
      tray_message = data->uCallbackMessage;
      tray_id = data->uID;
    }
  }
  log_line(line);
  return real_notify ? real_notify(action, data) : TRUE;
}

// Captions are read by position. Items without text, such as separators, give empty strings, so
// positions still match GetMenuItemID. Captions longer than 255 characters are cut.
std::vector<std::wstring> menu_items(HMENU menu) {
  std::vector<std::wstring> items;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), text, static_cast<int>(std::size(text)),
                   MF_BYPOSITION);
    items.emplace_back(text);
  }
  return items;
}

std::string joined(const std::vector<std::wstring>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "|") + narrow(item);
  return out;
}

// When menu_choice matches a caption exactly, no menu is shown and that item's id is returned, as
// TrackPopupMenu does with TPM_RETURNCMD; the flags are not checked. The choice is cleared so it
// answers only one menu. With no match, the real menu is shown.
BOOL WINAPI track_popup_menu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner,
                             const RECT* rect) {
  const auto items = menu_items(menu);
  log_line("tray-menu " + joined(items));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!menu_choice.empty() && items[i] == menu_choice) {
      menu_choice.clear();
      return static_cast<BOOL>(GetMenuItemID(menu, static_cast<int>(i)));
    }
  }
  if (!real_track) return FALSE;
  return real_track(menu, flags, x, y, reserved, owner, rect);
}

// Points the executable's import of `function` from `dll` at `replacement`.
void patch_import(const char* dll, const char* function, void* replacement, void** original) {
  // GetModuleHandleW(nullptr) is the executable, so only its own import table changes, not those
  // of loaded DLLs.
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const auto& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!entry.VirtualAddress) return;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + entry.VirtualAddress);
       import->Name; ++import) {
    // Import descriptors end at one with a zero Name, and DLL names are compared without regard to
    // case.
    if (lstrcmpiA(reinterpret_cast<const char*>(base + import->Name), dll) != 0) continue;
    // OriginalFirstThunk lists the import names and FirstThunk holds the bound addresses, entry
    // for entry, so the two pointers advance together. Imports by ordinal have no name to compare
    // and are skipped.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD old = 0;
      // Makes the slot writable long enough to swap the address, then restores its old protection.
      // Every matching slot is patched, and original keeps the last address found.
      VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
      *original = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
    }
  }
}

// ---- Commands from the test -----------------------------------------------------------------

BOOL CALLBACK dump_control(HWND control, LPARAM) {
  wchar_t text[256] = {};
  wchar_t cls[64] = {};
  GetWindowTextW(control, text, static_cast<int>(std::size(text)));
  GetClassNameW(control, cls, static_cast<int>(std::size(cls)));
  log_line("control " + hex(GetParent(control)) + " id=" + std::to_string(GetDlgCtrlID(control)) +
           " class=" + narrow(cls) + " text=" + narrow(text));
  return TRUE;
}

BOOL CALLBACK dump_window(HWND window, LPARAM) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // EnumWindows lists every top-level window on the desktop; only this process's windows are
  // logged.
  if (process != GetCurrentProcessId()) return TRUE;
  wchar_t title[256] = {};
  wchar_t cls[128] = {};
  GetWindowTextW(window, title, static_cast<int>(std::size(title)));
  GetClassNameW(window, cls, static_cast<int>(std::size(cls)));
  RECT rect{};
  RECT client{};
  GetWindowRect(window, &rect);
  GetClientRect(window, &client);
  HMENU menu = GetMenu(window);
  std::ostringstream line;
  // The client rect always starts at 0,0, so its right and bottom are the client width and height.
  line << "window " << hex(window) << " class=" << narrow(cls)
       << " owner=" << hex(GetWindow(window, GW_OWNER))
       << " visible=" << (IsWindowVisible(window) ? 1 : 0)
       << " iconic=" << (IsIconic(window) ? 1 : 0) << " rect=" << rect.left << "," << rect.top
       << "," << rect.right << "," << rect.bottom << " client=" << client.right << ","
       << client.bottom << " menu=" << (menu ? joined(menu_items(menu)) : "")
       << " title=" << narrow(title);
  log_line(line.str());
  // "#32770" is the system dialog class, and controls are dumped only for dialogs.
  if (std::wstring(cls) == L"#32770") EnumChildWindows(window, dump_control, 0);
  return TRUE;
}

View* view_at(const std::string& id) {
  // The id is decimal, and std::stoul throws on text that is not a number. Ids out of range and
  // closed views give null.
  const auto index = static_cast<std::size_t>(std::stoul(id));
  return index < views.size() ? views[index] : nullptr;
}

HWND window_at(const std::string& text) {
  // Parses the lowercase hex form that hex() writes into dump lines.
  return reinterpret_cast<HWND>(static_cast<UINT_PTR>(std::stoull(text, nullptr, 16)));
}

// The line splits into the verb, one word a, and the rest of the line b with leading spaces
// removed, so b may contain spaces. For example, "title 2 My Page" gives a="2" and b="My Page". A
// verb that matches no case is only logged.
void run_command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  std::string a;
  std::string b;
  in >> verb >> a;
  std::getline(in >> std::ws, b);
  log_line("command " + line);
  if (verb == "dump") {
    EnumWindows(dump_window, 0);
    log_line("dump-end");
  } else if (verb == "new-window") {
    if (View* view = view_at(a)) view->new_window(widen(b));
  } else if (verb == "title") {
    if (View* view = view_at(a)) view->page_title(widen(b));
  } else if (verb == "page-close") {
    if (View* view = view_at(a)) view->page_close();
  } else if (verb == "message") {
    // b splits at its first space into the origin and the message text; a message with no space is
    // dropped.
    const auto space = b.find(' ');
    if (View* view = view_at(a); view && space != std::string::npos) {
      view->page_message(widen(b.substr(0, space)), widen(b.substr(space + 1)));
    }
  } else if (verb == "resource") {
    if (View* view = view_at(a)) view->resource(widen(b));
  } else if (verb == "close") {
    PostMessageW(window_at(a), WM_CLOSE, 0, 0);
  } else if (verb == "button") {  // a dialog's button, by control id
    // Posts WM_COMMAND with the BN_CLICKED notification and a null control handle in lParam.
    PostMessageW(window_at(a), WM_COMMAND, MAKEWPARAM(std::stoi(b), BN_CLICKED), 0);
  } else if (verb == "minimize") {
    ShowWindow(window_at(a), SW_MINIMIZE);
  } else if (verb == "move") {
    std::istringstream xy(b);
    int x = 0;
    int y = 0;
    xy >> x >> y;
    SetWindowPos(window_at(a), nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  } else if (verb == "size") {  // the outer size
    std::istringstream wh(b);
    int w = 0;
    int h = 0;
    wh >> w >> h;
    SetWindowPos(window_at(a), nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER);
  } else if (verb == "menu") {  // a menu bar item of a window, by caption
    HMENU menu = GetMenu(window_at(a));
    const auto items = menu_items(menu);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (narrow(items[i]) == b) {
        PostMessageW(window_at(a), WM_COMMAND, GetMenuItemID(menu, static_cast<int>(i)), 0);
      }
    }
  } else if (verb == "copydata" || verb == "copydata-long") {
    // A second launch's message to the first instance's message window: tag `a` (hex) and
    // the text `b`, or for copydata-long a well-formed message of about `b` bytes.
    std::string payload = b;
    if (verb == "copydata-long") {
      // The wrapper adds 26 bytes around the run of 'x' characters, so a size of 10 gives a
      // 36-byte payload.
      payload = "{\"args\":[\"" + std::string(std::stoul(b), 'x') + "\"],\"cwd\":\"C:\\\\\"}";
    }
    // Looks only among message-only windows for the given class and title.
    HWND target =
        FindWindowExW(HWND_MESSAGE, nullptr, L"com.client.app.shell", L"com.client.app.instance");
    // dwData is the hex tag from a. cbData counts the payload bytes without a terminating null,
    // and lpData points at the narrow text. The log shows -1 when no window was found, and
    // otherwise the result of SendMessageW.
    COPYDATASTRUCT data{static_cast<ULONG_PTR>(std::stoull(a, nullptr, 16)),
                        static_cast<DWORD>(payload.size()), payload.data()};
    const LRESULT accepted =
        target ? SendMessageW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)) : -1;
    log_line("copydata-result " + std::to_string(accepted));
  } else if (verb == "taskbar-created") {  // as when Explorer restarts
    // The TaskbarCreated message is posted only to the window captured on NIM_ADD.
    PostMessageW(tray_window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  } else if (verb == "tray-click") {
    // The low word of lParam is the mouse event and the high word is the icon id, as in version-4
    // tray callbacks; wParam is 0.
    PostMessageW(tray_window, tray_message, 0, MAKELPARAM(WM_LBUTTONDOWN, tray_id));
    PostMessageW(tray_window, tray_message, 0, MAKELPARAM(WM_LBUTTONUP, tray_id));
  } else if (verb == "tray-menu") {  // opens the tray menu and picks the item captioned `b`
    // Puts back together the caption that run_command split after its first word; an empty b
    // leaves a alone. It is set before posting, so track_popup_menu sees it when the client opens
    // the menu.
    menu_choice = widen(b.empty() ? a : a + " " + b);
    PostMessageW(tray_window, tray_message, 0, MAKELPARAM(WM_CONTEXTMENU, tray_id));
  }
}

// Opening with no sharing fails while the test still has the file open, so the file is picked up
// on a later tick. A missing file means there are no commands.
void poll_commands() {
  static const std::wstring path = environment_variable(L"TAVIMO_WV2_COMMANDS");
  if (path.empty()) return;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0)
    text.append(buffer, read);
  CloseHandle(file);
  // The file is read completely and deleted before any command runs, so commands written after
  // this point go into a new file.
  DeleteFileW(path.c_str());
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Strips CRLF endings and skips blank lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) run_command(line);
  }
}

LRESULT CALLBACK queue_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kRunQueued) {
    if (!queued.empty()) {
      // The task is moved out and popped before it runs, so any task it queues through later goes
      // behind the remaining ones.
      auto task = std::move(queued.front());
      queued.pop_front();
      task();
    }
    return 0;
  }
  if (msg == WM_TIMER && wparam == kCommandTimer) {
    poll_commands();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

bool fails(const wchar_t* what) {
  // Compares the whole value and rereads it on each call, so each check sees the current
  // environment.
  return environment_variable(L"TAVIMO_WV2_FAIL") == what;
}

}  // namespace

extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR,
                                                                               LPWSTR* version) {
  if (!version) return E_POINTER;
  log_line("runtime-version");
  // When the runtime is reported missing, the out-string is null and the result is the HRESULT
  // form of ERROR_FILE_NOT_FOUND.
  if (fails(L"runtime")) {
    *version = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  *version = co_string(L"0.0.0.0-double");
  return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown*,
    wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  log_line("environment browser=" + narrow(browser_folder ? browser_folder : L"") +
           " data=" + narrow(user_data_folder ? user_data_folder : L""));
  // The folders are logged even when done is null.
  if (!done) return E_POINTER;
  // The first call sets up the queue window, the command timer and both import patches. Later
  // calls reuse them.
  if (!queue_window) {
    WNDCLASSW queue_class{};
    queue_class.lpfnWndProc = queue_proc;
    queue_class.lpszClassName = L"WebView2DoubleQueue";
    RegisterClassW(&queue_class);
    queue_window = CreateWindowExW(0, L"WebView2DoubleQueue", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                   nullptr, nullptr, nullptr);
    // Timer messages arrive through this thread's message loop, so commands are read only while
    // that loop runs.
    SetTimer(queue_window, kCommandTimer, 100, nullptr);
    patch_import("shell32.dll", "Shell_NotifyIconW", reinterpret_cast<void*>(&notify_icon),
                 reinterpret_cast<void**>(&real_notify));
    patch_import("user32.dll", "TrackPopupMenu", reinterpret_cast<void*>(&track_popup_menu),
                 reinterpret_cast<void**>(&real_track));
  }
  auto handler = retained(done);
  later([handler] {
    // The failure switch is checked when the task runs, not when the call is made. On failure the
    // handler gets E_FAIL and a null environment.
    if (fails(L"environment")) {
      handler->Invoke(E_FAIL, nullptr);
      return;
    }
    auto* environment = new Environment();
    handler->Invoke(S_OK, environment);
    environment->Release();
  });
  return S_OK;
}
