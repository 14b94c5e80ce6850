/*
 * Keeps one running instance per user and identifier through a Unix domain socket in a folder of
 * the user's own under the runtime directory. InstanceGuard::start holds an exclusive flock on a
 * lock file beside the socket while it decides. If it can connect to a listener of the same user,
 * the launch is Secondary and sends its framed message. Otherwise it removes any leftover socket,
 * binds and listens, and gives the listener to a GSocketService. Each accepted connection from the
 * same user is read without blocking, first a fixed header and then the body, acknowledged with
 * one byte and passed to the stored handler; stop() cancels those reads through the shared
 * cancellable.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace shell::gtk {

namespace {

// Reads errno as it is now, so call it straight after the failing call, before anything else can
// change errno.
Error system_error(const std::string& what) {
  return Error{what + ": " + std::strerror(errno)};
}

// The user's own folder for the guard, created 0700 if missing.
Result<std::string> guard_folder(const std::string& identifier) {
  // The identifier must be a single path component, so the folder sits directly under the runtime
  // directory.
  if (!valid_identifier(identifier)) return Error{"invalid application identifier"};
  const std::string folder = std::string(g_get_user_runtime_dir()) + "/" + identifier;
  // EEXIST is accepted in both mkdir steps, so an earlier launch that already made the folders
  // does not fail this one.
  if (g_mkdir_with_parents(g_get_user_runtime_dir(), 0700) != 0 && errno != EEXIST)
    return system_error("cannot create the runtime folder");
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return system_error("cannot create " + folder);
  struct stat info {};
  // lstat does not follow links, so a symlink in the folder's place fails the S_ISDIR check below
  // and is refused.
  if (lstat(folder.c_str(), &info) != 0) return system_error("cannot inspect " + folder);
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid())
    return Error{folder + " is not a folder of this user"};
  // Tightens a folder that already existed with group or other bits. For example, 0755 & 077 =
  // 055, which is not zero, so chmod sets it to 0700.
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0)
    return system_error("cannot restrict " + folder);
  return folder;
}

// Owns one descriptor and closes it on scope exit unless release() hands it on; a negative value
// means there is none. Copying is deleted so that only one owner ever closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// SO_PEERCRED gives the credentials of the process at the other end; the check is false when the
// query fails or the uid differs.
bool peer_is_us(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof(peer);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

// Hands `outgoing` to the running instance on `fd` and waits up to a second for its answer.
void hand_over(int fd, const InstanceMessage& outgoing) {
  // The one-second timeouts bound each send and the wait for the acknowledgement, so a primary
  // that stops answering cannot hold this launch indefinitely.
  const timeval second{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof(second));
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof(second));
  const std::string framed = encode_instance_message(outgoing);
  std::size_t sent = 0;
  while (sent < framed.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; after a partial
    // send the loop goes on from `sent`.
    const ssize_t n = send(fd, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    // On an error or timeout it gives up quietly, and start() still answers Secondary.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  // The byte's value is never checked: recv only waits until the primary answers, closes, or the
  // timeout passes.
  char ack = 0;
  (void)recv(fd, &ack, 1, 0);
}

// One connection of a later launch, read without blocking the loop.
struct Incoming {
  // Points at the guard's handler_, so the guard must still exist when a read completes.
  InstanceGuard::Handler* handler;
  GSocketConnection* connection;
  GCancellable* cancellable;
  std::array<std::uint8_t, kInstanceHeaderBytes> header{};
  std::string body;

  // Closing the stream ends the connection, which also releases a sender that is still waiting in
  // recv.
  ~Incoming() {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    g_object_unref(cancellable);
  }
  GInputStream* input() { return g_io_stream_get_input_stream(G_IO_STREAM(connection)); }
};

// Only a full read counts: a peer that closes early gives fewer bytes than `expected` and is
// treated as a failure. Any error is freed and ignored.
bool read_done(GObject* stream, GAsyncResult* result, std::size_t expected) {
  gsize got = 0;
  GError* error = nullptr;
  const bool ok = g_input_stream_read_all_finish(G_INPUT_STREAM(stream), result, &got, &error);
  if (error) g_error_free(error);
  return ok && got == expected;
}

void on_body(GObject* stream, GAsyncResult* result, gpointer data) {
  // Takes back ownership, so every return below deletes the Incoming and closes the connection.
  std::unique_ptr<Incoming> incoming(static_cast<Incoming*>(data));
  if (!read_done(stream, result, incoming->body.size())) return;
  auto message = decode_instance_message(incoming->body);
  // After stop() has cancelled, a message that has already arrived is dropped with no
  // acknowledgement and no handler call.
  if (!message || g_cancellable_is_cancelled(incoming->cancellable)) return;
  GSocket* socket = g_socket_connection_get_socket(incoming->connection);
  // The acknowledgement goes out before the handler runs, so the sender does not wait for the
  // handler to finish. A failed send is ignored.
  g_socket_send_with_blocking(socket, &kInstanceAck, 1, FALSE, nullptr, nullptr);
  (*incoming->handler)(std::move(*message));
}

void on_header(GObject* stream, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Incoming> incoming(static_cast<Incoming*>(data));
  if (!read_done(stream, result, kInstanceHeaderBytes)) return;
  const auto length = instance_body_length(incoming->header);
  // instance_body_length refuses a length over the limit, and an empty body is refused here too,
  // so nothing is read for either.
  if (!length || *length == 0) return;
  incoming->body.resize(*length);
  // Ownership moves to the body read, and on_body takes it back.
  Incoming* next = incoming.release();
  g_input_stream_read_all_async(next->input(), next->body.data(), next->body.size(),
                                G_PRIORITY_DEFAULT, next->cancellable, on_body, next);
}

}  // namespace

// For example, "com.client.app" passes, "a/b" fails on '/', and "" fails at once.
bool valid_identifier(const std::string& identifier) {
  if (identifier.empty() || identifier == "." || identifier == "..") return false;
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

InstanceGuard::~InstanceGuard() {
  stop();
}

Result<InstanceRole> InstanceGuard::start(const std::string& identifier,
                                          const InstanceMessage& outgoing, Handler handler) {
  auto folder = guard_folder(identifier);
  if (!folder) return folder.error();
  const std::string path = folder.value() + "/instance.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path has a fixed size and must also hold the terminating NUL, so a path that exactly fills
  // it is already too long.
  if (path.size() >= sizeof(address.sun_path)) return Error{"socket path too long: " + path};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);

  // Launches decide one at a time, so that two of them never both take a stale socket over.
  Fd lock(open((folder.value() + "/instance.lock").c_str(),
               O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // flock blocks until any other launch has finished deciding. The lock is released when `lock`
  // closes as start() returns.
  if (lock.get() < 0 || flock(lock.get(), LOCK_EX) != 0)
    return system_error("cannot lock the single-instance guard");

  Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return system_error("cannot create a socket");
  // A successful connect means a live listener answered, not just that a socket file is present.
  if (connect(client.get(), raw, sizeof(address)) == 0) {
    if (!peer_is_us(client.get())) return Error{"the single-instance socket is not this user's"};
    // Unlocks before handing over, so other launches are not held up while this one waits up to a
    // second.
    flock(lock.get(), LOCK_UN);
    hand_over(client.get(), outgoing);
    return InstanceRole::Secondary;
  }
  // ECONNREFUSED means a socket file with no listener, and ENOENT means no file. Any other error
  // stops start() rather than replacing the socket.
  if (errno != ECONNREFUSED && errno != ENOENT)
    return system_error("cannot reach the running instance");
  unlink(path.c_str());  // left behind by an instance that ended without removing it

  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.get() < 0) return system_error("cannot create a socket");
  // With umask 0177 the socket file is created 0600. The old mask is restored straight after bind.
  const mode_t mask = umask(0177);
  const int bound = bind(listener.get(), raw, sizeof(address));
  umask(mask);
  if (bound != 0) return system_error("cannot bind " + path);
  // Set just after bind, so stop() also unlinks the socket when a later step fails.
  socket_path_ = path;
  if (listen(listener.get(), 8) != 0) return system_error("cannot listen on " + path);

  GError* error = nullptr;
  // If this fails, `listener` still owns the descriptor and closes it on return.
  GSocket* socket = g_socket_new_from_fd(listener.get(), &error);
  if (!socket) {
    Error failed{std::string("cannot listen: ") + error->message};
    g_error_free(error);
    return failed;
  }
  // From here the GSocket owns the descriptor.
  listener.release();
  handler_ = std::move(handler);
  cancellable_ = g_cancellable_new();
  service_ = g_socket_service_new();
  const gboolean added =
      g_socket_listener_add_socket(G_SOCKET_LISTENER(service_), socket, nullptr, &error);
  // The listener keeps its own reference once the socket is added, and this drops the local one on
  // both paths.
  g_object_unref(socket);
  if (!added) {
    Error failed{std::string("cannot listen: ") + error->message};
    g_error_free(error);
    return failed;
  }
  // `this` goes to the signal, so the guard must not move and must outlive the service; stop() and
  // the destructor end the service.
  g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), this);
  g_socket_service_start(service_);
  // The lock is still held here and is released only as `lock` closes, so a launch waiting in
  // flock finds the socket already listening.
  return InstanceRole::Primary;
}

gboolean InstanceGuard::on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                    gpointer data) {
  auto* self = static_cast<InstanceGuard*>(data);
  GSocket* socket = g_socket_connection_get_socket(connection);
  // Returning TRUE without keeping a reference leaves GIO to drop a connection from another user.
  if (!peer_is_us(g_socket_get_fd(socket))) return TRUE;  // closed when GIO drops it
  // Bounds the socket operations on this connection, including the blocking acknowledgement send
  // in on_body.
  g_socket_set_timeout(socket, 2);
  // Incoming takes its own references to the connection and to the guard's cancellable, so both
  // outlive a stop() that happens mid-read.
  auto* incoming = new Incoming{&self->handler_,
                                G_SOCKET_CONNECTION(g_object_ref(connection)),
                                G_CANCELLABLE(g_object_ref(self->cancellable_)),
                                {},
                                {}};
  g_input_stream_read_all_async(incoming->input(), incoming->header.data(), incoming->header.size(),
                                G_PRIORITY_DEFAULT, incoming->cancellable, on_header, incoming);
  return TRUE;
}

void InstanceGuard::stop() {
  if (cancellable_) {
    // Cancels before closing the service, so pending reads end and on_body sees the cancellation.
    g_cancellable_cancel(cancellable_);
    g_clear_object(&cancellable_);
  }
  if (service_) {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_clear_object(&service_);
  }
  if (!socket_path_.empty()) {
    unlink(socket_path_.c_str());
    // Clearing the path (like clearing both objects above) makes a second call do nothing.
    socket_path_.clear();
  }
}

}  // namespace shell::gtk
