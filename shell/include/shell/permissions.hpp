// The permission authority: which requests of pages the shell carries out.
//
// A request names either a service operation, written "<namespace>|<operation>"
// (for example "core:window|set_title" or "dialog|message"), or a bare application command
// (a name without '|'). Every service operation has an "allow-" and a "deny-" permission named
// after the operation with hyphens for underscores.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The services that pages could address, with their operations.
struct Catalogue {
  // namespace -> operation names ("set_title", "message", ...)
  std::map<std::string, std::vector<std::string>, std::less<>> operations;

  // The shell's own core namespaces plus the message-dialog service's "dialog" namespace.
  static Catalogue shell_default();

  // The permission ids of one namespace: "allow-x"/"deny-x" for each operation x, with the
  // dialog service's "allow-ask"/"allow-confirm"/"allow-message" all naming "message".
  std::vector<std::string> permissions(std::string_view ns) const;
};

// One allowed operation and where it applies. An empty list means "nowhere".
struct Grant {
  std::string request;  // "<namespace>|<operation>" or a bare command
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> origins;  // "local" for the application's own origin, or a URL pattern
};

struct Grants {
  std::vector<Grant> allowed;
  std::vector<Grant> denied;
  bool commands_from_local_checked = false;  // bare commands from the local origin go through
                                             // the grants only when this is on
};

// Who sent a request.
struct RequestOrigin {
  std::string window;   // window label
  std::string webview;  // web-view label (the window's own label in this shell)
  std::string origin;   // the sending page's origin, e.g. "https://example.com"
  bool local = false;   // true for the application's own origin
};

struct AccessDecision {
  bool allowed = false;
  std::string refusal;  // the text the page's call is rejected with, when refused
};

class Authority {
 public:
  Authority() = default;
  Authority(Catalogue catalogue, Grants grants)
      : catalogue_(std::move(catalogue)), grants_(std::move(grants)) {}

  // Decides one request. `has_command` says whether the application registered a handler for
  // a bare command of that name (this shell's applications register none).
  //  - service operation, not granted:              "Command <name> not allowed by ACL"
  //  - bare command from a remote page, not granted: "Command <name> not allowed by ACL"
  //  - bare command from the local origin, unchecked, no handler: "Command <name> not found"
  AccessDecision check(std::string_view request, const RequestOrigin& from,
                       bool has_command = false) const;

  const Catalogue& catalogue() const { return catalogue_; }
  const Grants& grants() const { return grants_; }

 private:
  Catalogue catalogue_;
  Grants grants_;
};

}  // namespace shell
