'use strict';
// Runs the fixture pages in headless Chromium with the child page script
// injected at document start, collects each page's report and prints the
// verdicts. Usage: node run-chromium.js [--script=FILE] [page.html ...]
// Exit code 0 when every page reported and every check passed.

const fs = require('fs');
const path = require('path');
const { startServer } = require('./server');
const { launch, atRootElement } = require('./browser');

const DEFAULT_SCRIPT = path.resolve(__dirname, '../../src/child_page.js');
const PAGE_TIMEOUT_MS = 20000;
const TOTAL_TIMEOUT_MS = 150000;

// Injection modes. "start": the script as an init script, as the client hands
// it over; Chromium (and so WebView2) runs it before the document has a root
// element. "root": the same text run as soon as the root element exists, as
// WebKit does with document-start scripts. "none": not injected (main window).
const MODES = {
  start: { rootAtStart: false, init: (src) => src },
  root: { rootAtStart: true, init: atRootElement },
  none: { rootAtStart: false, init: null },
};

const PAGES = [
  ['classes.html', ['start', 'root']],
  ['text.html', ['start', 'root']],
  ['scroll.html', ['start', 'root']],
  ['runs.html', ['start', 'root']],
  ['control.html', ['none']],
];

async function runPage(context, server, file, mode, src) {
  const id = `${file}~${mode}`;
  const errors = [];
  const page = await context.newPage();
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console error: ${m.text()}`);
  });
  const init = MODES[mode].init;
  if (init) await page.addInitScript({ content: init(src) });
  const reported = server.waitForReport(id, PAGE_TIMEOUT_MS);
  await page.goto(`${server.url}/${file}?id=${encodeURIComponent(id)}`, { waitUntil: 'commit' });
  let report;
  try {
    report = await reported;
  } catch (e) {
    report = { id, results: [] };
    errors.push(e.message);
  }
  await page.close();

  const results = report.results.slice();
  if (report.rootAtStart !== undefined) {
    results.unshift({
      name: `root element ${MODES[mode].rootAtStart ? 'present' : 'absent'} when the script starts`,
      ok: report.rootAtStart === MODES[mode].rootAtStart,
      detail: `rootAtStart=${report.rootAtStart}`,
    });
  }
  for (const e of errors) results.push({ name: 'page ran cleanly', ok: false, detail: e });
  return { id, results };
}

async function main() {
  const args = process.argv.slice(2);
  const opt = args.find((a) => a.startsWith('--script='));
  const only = args.filter((a) => !a.startsWith('--'));
  const src = fs.readFileSync(opt ? opt.slice(9) : DEFAULT_SCRIPT, 'utf8');
  const server = await startServer({ root: path.join(__dirname, 'pages') });
  const { context, close } = await launch();

  let passed = 0;
  let failed = 0;
  const finish = async () => {
    await close();
    await server.close();
  };
  const timer = setTimeout(() => {
    console.error(`timed out after ${TOTAL_TIMEOUT_MS} ms`);
    process.exitCode = 1;
    finish().finally(() => process.exit(1));
  }, TOTAL_TIMEOUT_MS);

  try {
    for (const [file, modes] of PAGES) {
      if (only.length && !only.includes(file)) continue;
      for (const mode of modes) {
        const { id, results } = await runPage(context, server, file, mode, src);
        for (const r of results) {
          if (r.ok) passed++;
          else failed++;
          if (!r.ok) console.log(`FAIL ${id}: ${r.name}${r.detail ? `  (${r.detail})` : ''}`);
        }
        const bad = results.filter((r) => !r.ok).length;
        console.log(`${bad ? 'FAIL' : 'ok  '} ${id}: ${results.length - bad}/${results.length} checks`);
      }
    }
  } finally {
    clearTimeout(timer);
    await finish();
  }
  console.log(`${passed} passed, ${failed} failed`);
  if (failed || !passed) process.exitCode = 1;
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(2);
});
