'use strict';
// Starts headless Chromium through playwright-core with a fresh profile folder
// that is removed again on close or when the process exits.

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

module.exports = { launch };
