// The page side of the shell bridge. Runs at document start, before the page's own scripts,
// and keeps private references to what it uses so that a page cannot change its behaviour.
(function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__shell_bridge")) return;

  var stringify = JSON.stringify;
  var PromiseCtor = Promise;
  var pending = new Map();
  var next = 1;

  function post(text) {
    var webkit = window.webkit;
    if (webkit && webkit.messageHandlers && webkit.messageHandlers.shell) {
      webkit.messageHandlers.shell.postMessage(text);
    } else if (window.chrome && window.chrome.webview) {
      window.chrome.webview.postMessage(text);
    } else {
      throw new Error("the shell is not reachable from this page");
    }
  }

  var bridge = Object.freeze({
    invoke: function (request, payload) {
      return new PromiseCtor(function (resolve, reject) {
        var id = next++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(stringify({
            id: id,
            request: String(request),
            payload: payload === undefined ? null : payload
          }));
        } catch (error) {
          pending.delete(id);
          reject(error);
        }
      });
    },
    settle: function (id, ok, value) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    }
  });

  Object.defineProperty(window, "__shell_bridge", {
    value: bridge,
    enumerable: false,
    writable: false,
    configurable: false
  });
})();
