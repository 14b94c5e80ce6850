// The page side of the shell bridge (shell/src/bridge.js) and of the message-dialog service
// (shell/src/dialog.js), run in a bare JavaScript context standing in for a page.
// Usage: node page_scripts_test.js <bridge.js> <dialog.js>
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const vm = require("node:vm");

const [bridgeSource, dialogSource] = process.argv.slice(2).map((p) => fs.readFileSync(p, "utf8"));

// A page with the given message channel ("webkit", "webview" or none) and the page scripts.
function page(channel) {
  const posted = [];
  const context = { JSON, Map, Promise, Object, String, Error };
  context.window = context;
  if (channel === "webkit") {
    context.webkit = { messageHandlers: { shell: { postMessage: (m) => posted.push(m) } } };
  } else if (channel === "webview") {
    context.chrome = { webview: { postMessage: (m) => posted.push(m) } };
  }
  vm.createContext(context);
  vm.runInContext(bridgeSource, context);
  vm.runInContext(dialogSource, context);
  return { context, posted, run: (code) => vm.runInContext(code, context) };
}

// What the shell evaluates to refuse call `id` (shell::bridge::reject_script).
function refuse(p, id, request) {
  p.run(`window.__shell_bridge&&window.__shell_bridge.settle(${id},false,` +
        `${JSON.stringify(`Command ${request} not allowed by ACL`)});`);
}

const tests = {
  async "invoke posts one JSON message per call and the refusal rejects it"() {
    for (const channel of ["webkit", "webview"]) {
      const p = page(channel);
      const first = p.run(`__shell_bridge.invoke("core:window|set_title", {title: "x"})`);
      const second = p.run(`__shell_bridge.invoke("core:app|version")`);
      assert.deepEqual(p.posted.map((m) => JSON.parse(m)), [
        { id: 1, request: "core:window|set_title", payload: { title: "x" } },
        { id: 2, request: "core:app|version", payload: null },
      ]);
      refuse(p, 2, "core:app|version");
      refuse(p, 1, "core:window|set_title");
      refuse(p, 1, "again");  // a settled call stays settled
      await assert.rejects(first, (e) => e === "Command core:window|set_title not allowed by ACL");
      await assert.rejects(second, (e) => e === "Command core:app|version not allowed by ACL");
    }
  },

  async "the bridge cannot be replaced, hidden from enumeration, and is set up once"() {
    const p = page("webkit");
    const bridge = p.run("window.__shell_bridge");
    p.run(`try { window.__shell_bridge = null; } catch (e) {}
           try { delete window.__shell_bridge; } catch (e) {}`);
    assert.equal(p.run("window.__shell_bridge"), bridge);
    assert.equal(p.run("Object.keys(window).includes('__shell_bridge')"), false);
    p.run(bridgeSource);
    assert.equal(p.run("window.__shell_bridge"), bridge);
  },

  async "without a channel, or with an unserialisable payload, invoke rejects"() {
    const p = page(null);
    await assert.rejects(p.run(`__shell_bridge.invoke("x")`));
    const q = page("webkit");
    await assert.rejects(q.run(`var o = {}; o.o = o; __shell_bridge.invoke("x", o)`));
    assert.deepEqual(q.posted, []);
  },

  async "alert asks for a dialog and returns at once"() {
    const p = page("webkit");
    assert.equal(p.run(`alert("你好")`), undefined);
    assert.deepEqual(JSON.parse(p.posted[0]),
                     { id: 1, request: "dialog|message", payload: { message: "你好", kind: "info" } });
    refuse(p, 1, "dialog|message");  // the refusal is swallowed
    await new Promise((resolve) => setImmediate(resolve));
  },

  async "confirm answers a pending promise that the refusal rejects"() {
    const p = page("webview");
    const answer = p.run(`confirm("确定？")`);
    assert.equal(typeof answer, "object");
    assert.ok(answer);
    assert.deepEqual(JSON.parse(p.posted[0]).payload,
                     { message: "确定？", kind: "info", buttons: { ok: "OK", cancel: "Cancel" } });
    refuse(p, 1, "dialog|message");
    await assert.rejects(answer, (e) => e === "Command dialog|message not allowed by ACL");
  },
};

(async () => {
  let failed = 0;
  for (const [name, test] of Object.entries(tests)) {
    try {
      await test();
      console.log(`ok - ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`not ok - ${name}\n${error.stack}`);
    }
  }
  process.exit(failed ? 1 : 0);
})();
