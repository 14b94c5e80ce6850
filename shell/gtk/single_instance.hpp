// One running instance per user and identifier, over a Unix domain socket in the user's
// runtime directory: "<runtime dir>/<identifier>/instance.sock", the folder 0700, the socket
// 0600, both checked to be the user's own.
#pragma once

#include <functional>
#include <string>

#include <gio/gio.h>

#include "instance_message.hpp"
#include "shell/backend.hpp"

namespace shell::gtk {

// Whether `identifier` can name a folder of its own: [A-Za-z0-9._-], not "." or "..".
bool valid_identifier(const std::string& identifier);

class InstanceGuard {
 public:
  using Handler = std::function<void(InstanceMessage)>;

  InstanceGuard() = default;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

  // Secondary: an instance runs; `outgoing` was handed to it (or it did not take it within
  // about a second). Primary: this process now listens, and `handler` runs from the default
  // main context for each well-formed message of a later launch of the same user. A socket
  // left behind by an ended instance is replaced.
  Result<InstanceRole> start(const std::string& identifier, const InstanceMessage& outgoing,
                             Handler handler);
  // Stops listening and removes the socket. Safe to call more than once.
  void stop();

 private:
  static gboolean on_incoming(GSocketService* service, GSocketConnection* connection,
                              GObject* source, gpointer self);

  Handler handler_;
  std::string socket_path_;
  GSocketService* service_ = nullptr;
  GCancellable* cancellable_ = nullptr;
};

}  // namespace shell::gtk
