'use strict';
// Starts headless Chromium through playwright-core with a fresh profile folder
// that is removed again on close or when the process exits; wraps a script to
// run as WebKit runs document-start scripts.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const EXECUTABLE = process.env.CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Resolves to { context, close() }; the viewport is the child window's size.
async function launch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavimo-chromium-'));
  const cleanup = () => fs.rmSync(dir, { recursive: true, force: true });
  process.once('exit', cleanup);
  let context;
  try {
    context = await chromium.launchPersistentContext(dir, {
      executablePath: EXECUTABLE,
      headless: true,
      args: ARGS,
      viewport: { width: 1230, height: 740 },
    });
  } catch (e) {
    cleanup();
    throw e;
  }
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      cleanup();
    },
  };
}

// Wraps a script text so that it runs as soon as the root element exists, as
// WebKit runs document-start scripts. The observer's callback is a microtask,
// so it runs once the parser has inserted the root element and before the
// first page script.
function atRootElement(src) {
  return `(function () {
  var src = ${JSON.stringify(src)};
  if (document.documentElement) return (0, eval)(src);
  new MutationObserver(function (records, observer) {
    if (!document.documentElement) return;
    observer.disconnect();
    (0, eval)(src);
  }).observe(document, { childList: true });
})();`;
}

module.exports = { launch, atRootElement };
