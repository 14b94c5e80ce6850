// The process entry: the client on the platform's backend.
#include "app.hpp"
#include "build_settings.hpp"
#include "shell/platform.hpp"

int main() {
  return tavimo::start(shell::make_platform_backend(), tavimo::APP_VERSION);
}
