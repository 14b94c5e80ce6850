// Shared by the fixture pages; must be the first script in <head>. Each page
// judges its own cases and POSTs one JSON report to /report of the server that
// served it, so the pages work the same under any browser or the client.
(function () {
  "use strict";
  var STYLE_ID = "__hide_child_nav_css";
  var byId = Document.prototype.getElementById;
  var params = new URLSearchParams(location.search);

  var T = (window.T = {
    // The clean-up script's first run adds the style element only when the
    // document already had a root element, and only then does it observe
    // changes. Seeing the element here, before any page script, tells which.
    rootAtStart: !!byId.call(document, STYLE_ID),
    // performance.now() of every run seen from here on: each run looks the
    // style element up by id exactly once.
    runs: [],
    results: [],
    done: false,
  });

  Document.prototype.getElementById = function (id) {
    if (id === STYLE_ID) T.runs.push(performance.now());
    return byId.apply(this, arguments);
  };

  window.addEventListener("error", function (e) {
    T.check("no script errors", false, String(e.message));
  });

  T.check = function (name, ok, detail) {
    T.results.push({ name: name, ok: !!ok, detail: detail === undefined ? "" : String(detail) });
  };

  // Checks actual == expected, showing both on failure.
  T.equal = function (name, actual, expected) {
    T.check(name, actual === expected, "got " + JSON.stringify(actual) + ", want " + JSON.stringify(expected));
  };

  T.hidden = function (el) {
    return getComputedStyle(el).display === "none";
  };

  T.inlineHidden = function (el) {
    return el.style.getPropertyValue("display") === "none" && el.style.getPropertyPriority("display") === "important";
  };

  T.styleCount = function () {
    return document.querySelectorAll("#" + STYLE_ID).length;
  };

  T.sleep = function (ms) {
    return new Promise(function (ok) {
      setTimeout(ok, ms);
    });
  };

  // Resolves once the page has loaded and no run has happened for `ms`.
  T.quiet = function (ms) {
    ms = ms || 300;
    return new Promise(function (ok) {
      (function poll() {
        var last = T.runs.length ? T.runs[T.runs.length - 1] : 0;
        if (document.readyState === "complete" && performance.now() - last >= ms) ok();
        else setTimeout(poll, 50);
      })();
    });
  };

  T.report = function () {
    if (T.done) return Promise.resolve();
    T.done = true;
    var ok = T.results.length > 0 && T.results.every(function (r) { return r.ok; });
    var report = {
      id: params.get("id") || location.pathname,
      page: location.pathname,
      rootAtStart: T.rootAtStart,
      userAgent: navigator.userAgent,
      ok: ok,
      results: T.results,
    };
    document.title = (ok ? "PASS " : "FAIL ") + document.title;
    var out = document.createElement("pre");
    out.id = "report";
    out.textContent = T.results.map(function (r) {
      return (r.ok ? "ok   " : "FAIL ") + r.name + (r.ok ? "" : "  (" + r.detail + ")");
    }).join("\n");
    document.body.appendChild(out);
    return fetch("/report", { method: "POST", body: JSON.stringify(report) });
  };

  // Runs the page's async checks once the page is loaded and quiet, then
  // reports; an exception fails the page instead of hanging it.
  T.main = function (fn) {
    window.addEventListener("load", function () {
      T.quiet()
        .then(fn)
        .catch(function (e) { T.check("page checks finish", false, e && e.stack || e); })
        .then(T.report);
    });
  };
})();
