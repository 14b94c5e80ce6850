// Clean-up script for pages shown in the child window. It runs at the start of
// every document, before the page's own scripts, and hides the site's header
// and navigation bar: by class name, and by a block near the top that shows
// several navigation captions. It only hides, never removes, and defines no
// global names.
(function () {
  "use strict";

  var SELECTORS = [
    ".container-fluid.container-header",
    ".container-header",
    ".navbar-header",
    ".navbar-collapse",
    ".navbar-nav",
    ".header-nav",
    ".main-menu",
    ".nav-menu",
    ".site-nav",
    ".navigation",
    ".top-nav",
    ".nav-bar"
  ];
  var QUERY = SELECTORS.join(",");
  var CSS = QUERY + "{display:none!important;}";
  var LABELS = ["每日福利", "新手推荐", "原创培训", "虚拟宝库", "全网项目", "消息订阅"];
  var STYLE_ID = "__hide_child_nav_css";
  var timer = null;

  function hide(el) {
    el.style.setProperty("display", "none", "important");
  }

  // Adds the hiding rule once. Before the root element exists there is nowhere
  // to put it; a later run adds it.
  function injectCss() {
    if (document.getElementById(STYLE_ID)) return;
    var parent = document.head || document.documentElement;
    if (!parent) return;
    var style = document.createElement("style");
    style.id = STYLE_ID;
    style.textContent = CSS;
    parent.appendChild(style);
  }

  // The inline declaration with priority beats any style sheet the page loads
  // later, which the rule alone would not.
  function hideByClass() {
    var list = document.querySelectorAll(QUERY);
    for (var i = 0; i < list.length; i++) hide(list[i]);
  }

  // A block with at least three captions whose box starts less than 320px from
  // the top of the viewport and is between 0 and 600px tall. Big containers are
  // spared by the height limit; anything already hidden, here or by an outer
  // block, has a height of 0 when its rectangle is read. Rectangles are only
  // read for blocks that pass the text test.
  function hideByText() {
    var list = document.querySelectorAll("div,ul,nav,header,section");
    for (var i = 0; i < list.length; i++) {
      var el = list[i];
      var text = el.textContent || "";
      var hits = 0;
      for (var j = 0; j < LABELS.length && hits < 3; j++) {
        if (text.indexOf(LABELS[j]) !== -1) hits++;
      }
      if (hits < 3) continue;
      var r = el.getBoundingClientRect();
      if (r.top < 320 && r.height > 0 && r.height < 600) hide(el);
    }
  }

  function run() {
    injectCss();
    hideByClass();
    hideByText();
  }

  // One run 120ms after the first change; changes during the wait are covered
  // by that run and do not postpone it.
  function schedule() {
    if (timer !== null) return;
    timer = setTimeout(function () {
      timer = null;
      run();
    }, 120);
  }

  run();
  if (document.documentElement) {
    new MutationObserver(schedule).observe(document.documentElement, {
      childList: true,
      subtree: true
    });
  }
  document.addEventListener("DOMContentLoaded", run);
})();
