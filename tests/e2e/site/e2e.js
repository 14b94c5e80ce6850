// Fixture side of the end-to-end harness; the first script of every fixture page.
// Each page load reports itself to POST /report and then long-polls GET /cmd for
// scripts that the harness wants run in it. The query parameter "w" names the
// window a page was opened for ("main" when absent), so that the harness can tell
// the main window's pages from the child window's.
(function () {
  "use strict";
  var STYLE_ID = "__hide_child_nav_css";
  var params = new URLSearchParams(location.search);
  var E = (window.E2E = {
    key: params.get("w") || "main",
    load: null,
    onAction: null,
    // Whether the clean-up style element existed before any page script ran.
    styleAtStart: !!document.getElementById(STYLE_ID),
  });

  E.post = function (obj) {
    obj.key = E.key;
    obj.load = E.load;
    obj.path = location.pathname + location.search;
    return fetch("/report", { method: "POST", body: JSON.stringify(obj), keepalive: true });
  };

  E.sleep = function (ms) {
    return new Promise(function (ok) { setTimeout(ok, ms); });
  };

  E.state = function () {
    var probes = {};
    document.querySelectorAll("[data-probe]").forEach(function (el) {
      var r = el.getBoundingClientRect();
      probes[el.dataset.probe] = {
        display: getComputedStyle(el).display,
        height: r.height,
        inline: el.style.getPropertyValue("display") + "/" + el.style.getPropertyPriority("display"),
      };
    });
    return {
      title: document.title,
      href: location.href,
      innerWidth: window.innerWidth,
      innerHeight: window.innerHeight,
      cookie: document.cookie,
      styleAtStart: E.styleAtStart,
      styleNow: document.querySelectorAll("#" + STYLE_ID).length,
      probes: probes,
      hasOpener: !!window.opener,
      historyLength: history.length,
    };
  };

  // The big action link: the harness clicks it (or presses Return on it) so
  // that pop-ups come from a real user gesture. arm() decides what it does.
  E.arm = function (opts) {
    var a = document.getElementById("e2e-action");
    E.onAction = opts.open === undefined ? null : function () {
      window.open(opts.open, "_blank", opts.features || "");
    };
    a.href = opts.href || "#";
    if (opts.target) a.target = opts.target;
    else a.removeAttribute("target");
    a.focus();
    return { x: 40 + 180, y: 40 + 60, innerHeight: window.innerHeight };
  };

  function addAction() {
    var a = document.createElement("a");
    a.id = "e2e-action";
    a.href = "#";
    a.textContent = "e2e action";
    a.style.cssText = "position:fixed;left:40px;top:40px;width:360px;height:120px;display:block;" +
      "background:#2a6;color:#fff;font:24px sans-serif;z-index:2147483647;outline:none";
    a.addEventListener("click", function (ev) {
      if (!E.onAction) return;
      ev.preventDefault();
      E.onAction();
    });
    document.body.appendChild(a);
  }

  function poll(load) {
    if (load !== E.load) return;
    fetch("/cmd?load=" + encodeURIComponent(load))
      .then(function (r) { return r.status === 200 ? r.json() : null; })
      .then(function (cmd) {
        if (!cmd) return;
        return Promise.resolve()
          .then(function () { return new Function("return (async function () {" + cmd.js + "\n})();")(); })
          .then(
            function (value) { return E.post({ type: "result", cmd: cmd.id, ok: true, value: value }); },
            function (e) { return E.post({ type: "result", cmd: cmd.id, ok: false, error: String(e && e.stack || e) }); }
          );
      })
      .then(function () { poll(load); }, function () { setTimeout(function () { poll(load); }, 300); });
  }

  document.addEventListener("DOMContentLoaded", addAction);
  // Every showing of the page (also one restored from the back-forward cache)
  // is a load of its own, reported once the clean-up script has settled.
  window.addEventListener("pageshow", function (ev) {
    var load = Math.random().toString(36).slice(2) + Date.now().toString(36);
    E.load = load;
    setTimeout(function () {
      var s = E.state();
      s.type = "load";
      s.persisted = !!ev.persisted;
      E.post(s).then(function () { poll(load); });
    }, 400);
  });
})();
