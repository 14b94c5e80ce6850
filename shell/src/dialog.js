// The message-dialog service's page side: alert() and confirm() ask the shell for a native
// dialog through the bridge. alert() returns at once; confirm() returns the bridge's promise.
(function () {
  "use strict";
  var bridge = window.__shell_bridge;
  if (!bridge) return;

  function text(message) {
    return message === undefined ? "" : String(message);
  }

  window.alert = function (message) {
    bridge.invoke("dialog|message", { message: text(message), kind: "info" })
      .catch(function () {});
  };

  window.confirm = function (message) {
    return bridge.invoke("dialog|message", {
      message: text(message),
      kind: "info",
      buttons: { ok: "OK", cancel: "Cancel" }
    });
  };
})();
