// Threads with a stack size of the caller's choosing, and the fatal exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "shell/shell.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace shell {
namespace {

// Carries the name and body into the new thread and the outcome back out. It lives on the caller's
// stack, which stays valid because the caller waits for the thread to end before returning.
struct ThreadCall {
  std::string name;
  const std::function<void()>* body;
  bool completed = false;
};

// Turns any exception from the body into completed == false, so nothing escapes the thread
// function.
void run_body(ThreadCall& call) {
  try {
    (*call.body)();
    call.completed = true;
  } catch (...) {
    call.completed = false;
  }
}

#ifdef _WIN32

std::string system_message(DWORD code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates text, which is freed with LocalFree.
  // When there is no message text, the bare code is reported instead, as in "error 5".
  std::string message = length ? std::string(text, length) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  // System messages end in a line break, which is cut off here.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  return message;
}

void set_thread_name(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up instead of importing it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto* set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  // With a length of -1 the count includes the terminating null, so wide holds the name plus its
  // terminator.
  int length = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  if (length <= 0) return;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), length);
  set(GetCurrentThread(), wide.c_str());
}

DWORD WINAPI thread_main(LPVOID argument) {
  auto& call = *static_cast<ThreadCall*>(argument);
  set_thread_name(call.name);
  run_body(call);
  return 0;
}

#else

// Linux limits thread names to 15 bytes; cut there without splitting a UTF-8 sequence.
std::string thread_name(const std::string& name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return name;
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

void* thread_main(void* argument) {
  auto& call = *static_cast<ThreadCall*>(argument);
#if defined(__APPLE__)
  pthread_setname_np(thread_name(call.name).c_str());
#else
  pthread_setname_np(pthread_self(), thread_name(call.name).c_str());
#endif
  run_body(call);
  return nullptr;
}

#endif

}  // namespace

// Runs body on a new thread and blocks until that thread ends. It returns true when body returned,
// false when it threw, and an Error when the thread could not be created.
Result<bool> run_on_own_thread(const std::string& name, std::size_t stack_size,
                               const std::function<void()>& body) {
  ThreadCall call{name, &body};
#ifdef _WIN32
  // STACK_SIZE_PARAM_IS_A_RESERVATION makes stack_size the reserved size; 0 takes the executable's
  // default.
  HANDLE thread = CreateThread(nullptr, stack_size, thread_main, &call,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return Error{system_message(GetLastError())};
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes)) return Error{std::strerror(error)};
  // When the system refuses the stack size, pthread_create is skipped, but the attributes are
  // still destroyed before the error is returned.
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  pthread_t thread{};
  if (!error) error = pthread_create(&thread, &attributes, thread_main, &call);
  pthread_attr_destroy(&attributes);
  if (error) return Error{std::strerror(error)};
  pthread_join(thread, nullptr);
#endif
  return call.completed;
}

// std::_Exit runs no atexit handlers or destructors, so the message is flushed before exiting.
void fatal(const std::string& message, int code) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace shell
