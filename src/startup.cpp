// Start-up: the shell builder with its services and hooks, the application context built on
// a thread of its own, and the hand-over of the main thread to the event loop.
#include <optional>

#include "app.hpp"

namespace tavimo {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace

int start(std::unique_ptr<shell::Backend> backend, std::string_view version) {
  shell::Backend& platform = *backend;
  shell::Builder builder(std::move(backend));
  builder.message_dialogs()
      .single_instance(on_second_instance)
      .on_window_event(on_window_event)
      .setup(setup);

  std::optional<shell::Context> context;
  auto created = shell::run_on_own_thread(
      "app-context-init", kContextStackBytes,
      [&context, &platform, version, assets = embedded_assets()]() mutable {
        context = create_context(std::move(assets), platform, version);
      });
  if (!created) {
    shell::fatal("unable to create thread with 8MiB stack: " + created.error().message);
  }
  if (!created.value() || !context) {
    shell::fatal("the generated application context failed during creation");
  }

  auto ran = builder.run(std::move(*context));
  if (!ran) shell::fatal("error while running the application: " + ran.error().message);
  return ran.value();
}

}  // namespace tavimo
