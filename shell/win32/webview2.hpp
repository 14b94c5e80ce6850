// The WebView2 COM interfaces the Win32 backend uses, declared here so that the build needs
// no SDK. Interface ids and vtable layouts follow the published WebView2 Win32 API as of
// SDK release 1.0.622.22 (the first stable release); COM interfaces never change once
// published, so later runtimes keep these layouts. Methods the backend does not call are kept
// as placeholder slots (named after the published method) so every used method sits at its
// published vtable position; placeholders answer E_NOTIMPL when an implementation of our own
// (a test double) does not override them.
#pragma once

#include <windows.h>
// After windows.h:
#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

namespace wv2 {

// The interface id, as the constant `iid` of each interface.
#define TAVIMO_WV2_IID(l, w1, w2, ...) static constexpr IID iid = {l, w1, w2, {__VA_ARGS__}};
// Each expansion is one non-pure virtual method, so it takes exactly one vtable slot at its place
// in the declaration, and a test double derived from the interface compiles without overriding it.
// The unused_ prefix means code written against the published method name finds nothing to call.
#define TAVIMO_WV2_UNUSED(name)                       \
  virtual HRESULT STDMETHODCALLTYPE unused_##name() { \
    return E_NOTIMPL;                                 \
  }

// EventRegistrationToken.
struct EventToken {
  // Filled in by the add_ methods below. It has one 64-bit field, the same layout as
  // EventRegistrationToken, so the runtime can write straight through an EventToken pointer.
  std::int64_t value = 0;
};

// COREWEBVIEW2_MOVE_FOCUS_REASON.
enum MoveFocusReason : int { MoveFocusProgrammatic = 0, MoveFocusNext = 1, MoveFocusPrevious = 2 };
// COREWEBVIEW2_WEB_RESOURCE_CONTEXT.
enum WebResourceContext : int { WebResourceContextAll = 0 };

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;

// ---- Objects of the runtime -------------------------------------------------------------

struct ICoreWebView2Deferral : public IUnknown {
  // The id is a static member, so it adds neither data nor a vtable slot.
  // Object<Interface>::QueryInterface in com.hpp answers S_OK only for this id or IUnknown's.
  TAVIMO_WV2_IID(0xc10e7f7b, 0xb585, 0x46f0, 0xa6, 0x23, 0x8b, 0xef, 0xbf, 0x3e, 0x4e, 0xe0)
  virtual HRESULT STDMETHODCALLTYPE Complete() = 0;
};

// The placement and chrome a page asked for with its pop-up. The published order puts get_Height
// before get_Width, and the declarations keep that order.
struct ICoreWebView2WindowFeatures : public IUnknown {
  TAVIMO_WV2_IID(0x5eaf559f, 0xb46e, 0x4397, 0x88, 0x60, 0xe4, 0x22, 0xf2, 0x87, 0xff, 0x1e)
  virtual HRESULT STDMETHODCALLTYPE get_HasPosition(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_HasSize(BOOL* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Left(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Top(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Height(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Width(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ShouldDisplayMenuBar(BOOL* value) = 0;
  // Without this placeholder, get_ShouldDisplayToolbar would move up one slot, and a call to it
  // would reach the runtime's get_ShouldDisplayStatus.
  TAVIMO_WV2_UNUSED(get_ShouldDisplayStatus)
  virtual HRESULT STDMETHODCALLTYPE get_ShouldDisplayToolbar(BOOL* value) = 0;
  TAVIMO_WV2_UNUSED(get_ShouldDisplayScrollBars)
};

// Arguments of one new-window request. put_NewWindow hands the runtime a web view to show the
// pop-up in. put_Handled with TRUE stops the runtime opening a window of its own. GetDeferral lets
// that answer be given after the handler's Invoke has returned.
struct ICoreWebView2NewWindowRequestedEventArgs : public IUnknown {
  TAVIMO_WV2_IID(0x34acb11c, 0xfc37, 0x4418, 0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9)
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* new_window) = 0;
  TAVIMO_WV2_UNUSED(get_NewWindow)
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;
  TAVIMO_WV2_UNUSED(get_Handled)
  TAVIMO_WV2_UNUSED(get_IsUserInitiated)
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) = 0;
  // Answers a new reference the caller owns, suited to Ref::out in com.hpp.
  virtual HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** value) = 0;
};

// TryGetWebMessageAsString fails when the page posted something other than a string. The JSON form
// is a placeholder, so only string messages can be read through these declarations.
struct ICoreWebView2WebMessageReceivedEventArgs : public IUnknown {
  TAVIMO_WV2_IID(0x0f99a40c, 0xe962, 0x4207, 0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49)
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  TAVIMO_WV2_UNUSED(get_WebMessageAsJson)
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

// Only the address and the HTTP method of a request can be read here; the content and headers
// accessors are placeholders. Strings answered through LPWSTR* are allocated by the runtime and,
// by the COM rule, freed by the caller with CoTaskMemFree.
struct ICoreWebView2WebResourceRequest : public IUnknown {
  TAVIMO_WV2_IID(0x97055cd4, 0x512c, 0x4264, 0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5)
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  TAVIMO_WV2_UNUSED(put_Uri)
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  TAVIMO_WV2_UNUSED(put_Method)
  TAVIMO_WV2_UNUSED(get_Content)
  TAVIMO_WV2_UNUSED(put_Content)
  TAVIMO_WV2_UNUSED(get_Headers)
};

// No method of the response is called through these placeholders. A response is only made by
// CreateWebResourceResponse and handed back through put_Response, and the placeholders give a test
// double a complete vtable to stand in for it.
struct ICoreWebView2WebResourceResponse : public IUnknown {
  TAVIMO_WV2_IID(0xaafcc94f, 0xfa27, 0x48fd, 0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9)
  TAVIMO_WV2_UNUSED(get_Content)
  TAVIMO_WV2_UNUSED(put_Content)
  TAVIMO_WV2_UNUSED(get_Headers)
  TAVIMO_WV2_UNUSED(get_StatusCode)
  TAVIMO_WV2_UNUSED(put_StatusCode)
  TAVIMO_WV2_UNUSED(get_ReasonPhrase)
  TAVIMO_WV2_UNUSED(put_ReasonPhrase)
};

// get_Request reads the intercepted request and put_Response answers it. GetDeferral is a
// placeholder, so through these declarations the response has to be set before the handler's
// Invoke returns.
struct ICoreWebView2WebResourceRequestedEventArgs : public IUnknown {
  TAVIMO_WV2_IID(0x453e667f, 0x12c7, 0x49d4, 0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a)
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  TAVIMO_WV2_UNUSED(get_Response)
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  TAVIMO_WV2_UNUSED(GetDeferral)
  TAVIMO_WV2_UNUSED(get_ResourceContext)
};

// ---- Handlers, implemented by the backend -------------------------------------------------

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
  // Called by the loader when CreateCoreWebView2EnvironmentWithOptions finishes. env is only
  // meaningful when result is a success code, and the same holds for the controller handler below.
  TAVIMO_WV2_IID(0x4e8a3389, 0xc9d8, 0x4bd2, 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d)
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
  TAVIMO_WV2_IID(0x6c4819f3, 0xc9b7, 0x4260, 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c)
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2NewWindowRequestedEventHandler : public IUnknown {
  TAVIMO_WV2_IID(0xd4c185fe, 0xc81c, 0x4989, 0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51)
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NewWindowRequestedEventArgs* args) = 0;
};

// DocumentTitleChanged and WindowCloseRequested pass no arguments of their own.
struct ICoreWebView2DocumentTitleChangedEventHandler : public IUnknown {
  // The new title is not passed; a handler reads it from sender with get_DocumentTitle.
  TAVIMO_WV2_IID(0xf5f2b923, 0x953e, 0x4042, 0x9f, 0x95, 0xf3, 0xa1, 0x18, 0xe1, 0xaf, 0xd4)
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

struct ICoreWebView2WindowCloseRequestedEventHandler : public IUnknown {
  // Raised when the page calls window.close(); closing the host window is left to the handler.
  TAVIMO_WV2_IID(0x5c19e9e0, 0x092f, 0x486b, 0xaf, 0xfa, 0xca, 0x82, 0x31, 0x91, 0x30, 0x39)
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, IUnknown* args) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : public IUnknown {
  TAVIMO_WV2_IID(0x57213f19, 0x00e6, 0x49fa, 0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2)
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2WebResourceRequestedEventHandler : public IUnknown {
  TAVIMO_WV2_IID(0xab00b74c, 0x15f1, 0x4646, 0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71)
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
  // id names the added script for RemoveScriptToExecuteOnDocumentCreated, which is a placeholder
  // here, so an added script cannot be removed through these declarations.
  TAVIMO_WV2_IID(0xb99369f3, 0x9b11, 0x47b5, 0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17)
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR id) = 0;
};

struct ICoreWebView2ExecuteScriptCompletedHandler : public IUnknown {
  // json is the script's completion value serialised as JSON; result reports whether the script
  // could be run.
  TAVIMO_WV2_IID(0x49511172, 0xcc67, 0x4bca, 0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc)
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, LPCWSTR json) = 0;
};

// ---- Environment, controller, web view ---------------------------------------------------

struct ICoreWebView2Environment : public IUnknown {
  TAVIMO_WV2_IID(0xb96d755e, 0x0319, 0x4e92, 0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc)
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  // headers is one string of header lines. The new response is answered through the out-parameter
  // with a reference the caller owns, ready for Ref::adopt or Ref::out.
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status_code, LPCWSTR reason_phrase,
                            LPCWSTR headers, ICoreWebView2WebResourceResponse** response) = 0;
  TAVIMO_WV2_UNUSED(get_BrowserVersionString)
  TAVIMO_WV2_UNUSED(add_NewBrowserVersionAvailable)
  TAVIMO_WV2_UNUSED(remove_NewBrowserVersionAvailable)
};

// Hosts the web view inside a parent window. put_Bounds places it within the parent's client area
// and put_IsVisible shows or hides it. NotifyParentWindowPositionChanged must follow moves of the
// parent so that pop-ups the runtime draws stay aligned.
struct ICoreWebView2Controller : public IUnknown {
  TAVIMO_WV2_IID(0x4d00c0d1, 0x9434, 0x4eb6, 0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f)
  TAVIMO_WV2_UNUSED(get_IsVisible)
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  TAVIMO_WV2_UNUSED(get_Bounds)
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  TAVIMO_WV2_UNUSED(get_ZoomFactor)
  TAVIMO_WV2_UNUSED(put_ZoomFactor)
  TAVIMO_WV2_UNUSED(add_ZoomFactorChanged)
  TAVIMO_WV2_UNUSED(remove_ZoomFactorChanged)
  TAVIMO_WV2_UNUSED(SetBoundsAndZoomFactor)
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
  TAVIMO_WV2_UNUSED(add_MoveFocusRequested)
  TAVIMO_WV2_UNUSED(remove_MoveFocusRequested)
  TAVIMO_WV2_UNUSED(add_GotFocus)
  TAVIMO_WV2_UNUSED(remove_GotFocus)
  TAVIMO_WV2_UNUSED(add_LostFocus)
  TAVIMO_WV2_UNUSED(remove_LostFocus)
  TAVIMO_WV2_UNUSED(add_AcceleratorKeyPressed)
  TAVIMO_WV2_UNUSED(remove_AcceleratorKeyPressed)
  TAVIMO_WV2_UNUSED(get_ParentWindow)
  TAVIMO_WV2_UNUSED(put_ParentWindow)
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) = 0;
};

struct ICoreWebView2 : public IUnknown {
  TAVIMO_WV2_IID(0x76eceacb, 0x0462, 0x4d94, 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e)
  TAVIMO_WV2_UNUSED(get_Settings)
  TAVIMO_WV2_UNUSED(get_Source)
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  // These placeholders keep AddScriptToExecuteOnDocumentCreated at its published slot. The
  // navigation events they stand for cannot be subscribed to through these declarations.
  TAVIMO_WV2_UNUSED(NavigateToString)
  TAVIMO_WV2_UNUSED(add_NavigationStarting)
  TAVIMO_WV2_UNUSED(remove_NavigationStarting)
  TAVIMO_WV2_UNUSED(add_ContentLoading)
  TAVIMO_WV2_UNUSED(remove_ContentLoading)
  TAVIMO_WV2_UNUSED(add_SourceChanged)
  TAVIMO_WV2_UNUSED(remove_SourceChanged)
  TAVIMO_WV2_UNUSED(add_HistoryChanged)
  TAVIMO_WV2_UNUSED(remove_HistoryChanged)
  TAVIMO_WV2_UNUSED(add_NavigationCompleted)
  TAVIMO_WV2_UNUSED(remove_NavigationCompleted)
  TAVIMO_WV2_UNUSED(add_FrameNavigationStarting)
  TAVIMO_WV2_UNUSED(remove_FrameNavigationStarting)
  TAVIMO_WV2_UNUSED(add_FrameNavigationCompleted)
  TAVIMO_WV2_UNUSED(remove_FrameNavigationCompleted)
  TAVIMO_WV2_UNUSED(add_ScriptDialogOpening)
  TAVIMO_WV2_UNUSED(remove_ScriptDialogOpening)
  TAVIMO_WV2_UNUSED(add_PermissionRequested)
  TAVIMO_WV2_UNUSED(remove_PermissionRequested)
  TAVIMO_WV2_UNUSED(add_ProcessFailed)
  TAVIMO_WV2_UNUSED(remove_ProcessFailed)
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) = 0;
  TAVIMO_WV2_UNUSED(RemoveScriptToExecuteOnDocumentCreated)
  virtual HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* done) = 0;
  // CapturePreview through PostWebMessageAsString are placeholders, so the host cannot post
  // messages to the page through these declarations; messages flow only from the page, via
  // WebMessageReceived.
  TAVIMO_WV2_UNUSED(CapturePreview)
  TAVIMO_WV2_UNUSED(Reload)
  TAVIMO_WV2_UNUSED(PostWebMessageAsJson)
  TAVIMO_WV2_UNUSED(PostWebMessageAsString)
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventToken* token) = 0;
  // The remove_ methods are placeholders throughout this interface, so no handler added through
  // these declarations can be taken off again.
  TAVIMO_WV2_UNUSED(remove_WebMessageReceived)
  TAVIMO_WV2_UNUSED(CallDevToolsProtocolMethod)
  TAVIMO_WV2_UNUSED(get_BrowserProcessId)
  TAVIMO_WV2_UNUSED(get_CanGoBack)
  TAVIMO_WV2_UNUSED(get_CanGoForward)
  TAVIMO_WV2_UNUSED(GoBack)
  TAVIMO_WV2_UNUSED(GoForward)
  TAVIMO_WV2_UNUSED(GetDevToolsProtocolEventReceiver)
  TAVIMO_WV2_UNUSED(Stop)
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(
      ICoreWebView2NewWindowRequestedEventHandler* handler, EventToken* token) = 0;
  TAVIMO_WV2_UNUSED(remove_NewWindowRequested)
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(
      ICoreWebView2DocumentTitleChangedEventHandler* handler, EventToken* token) = 0;
  TAVIMO_WV2_UNUSED(remove_DocumentTitleChanged)
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
  TAVIMO_WV2_UNUSED(AddHostObjectToScript)
  TAVIMO_WV2_UNUSED(RemoveHostObjectFromScript)
  TAVIMO_WV2_UNUSED(OpenDevToolsWindow)
  TAVIMO_WV2_UNUSED(add_ContainsFullScreenElementChanged)
  TAVIMO_WV2_UNUSED(remove_ContainsFullScreenElementChanged)
  TAVIMO_WV2_UNUSED(get_ContainsFullScreenElement)
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* handler, EventToken* token) = 0;
  TAVIMO_WV2_UNUSED(remove_WebResourceRequested)
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                                  WebResourceContext context) = 0;
  TAVIMO_WV2_UNUSED(RemoveWebResourceRequestedFilter)
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(
      ICoreWebView2WindowCloseRequestedEventHandler* handler, EventToken* token) = 0;
  TAVIMO_WV2_UNUSED(remove_WindowCloseRequested)
};

#undef TAVIMO_WV2_UNUSED
#undef TAVIMO_WV2_IID

// The two functions of WebView2Loader.dll that the program imports (through the import
// library made from WebView2Loader.def).
extern "C" {
// Starts creating an environment and returns at once. The handler's Invoke is called later on the
// calling thread, which must keep pumping window messages for that to happen. A null
// browser_folder or user_data_folder selects the installed runtime and the default data folder.
HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// Answers the version of the runtime that would be used, through a string the caller frees with
// CoTaskMemFree. It lets a program find out whether a runtime is installed before creating an
// environment.
HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder,
                                                                    LPWSTR* version);
}

}  // namespace wv2
