'use strict';
// Benchmark of the child page script in headless Chromium: loads
// pages/perf.html at each size with the script injected and prints the median
// time of one run and the runs that a burst of 200 changes causes.
// Usage: node perf.js [--mode=start|root] [--json] [elements ...]
//   --mode=start  injected at document start, as the client hands it over
//                 (Chromium and WebView2 run it before the root element exists)
//   --mode=root   run as soon as the root element exists, as WebKit does
//   --json        one JSON report per size instead of the table

const fs = require('fs');
const path = require('path');
const { startServer } = require('./server');
const { launch, atRootElement } = require('./browser');

const SCRIPT = path.resolve(__dirname, '../../src/child_page.js');
const MODES = { start: (src) => src, root: atRootElement };

async function main() {
  const args = process.argv.slice(2);
  const json = args.includes('--json');
  const modeArg = args.find((a) => a.startsWith('--mode='));
  const mode = modeArg ? modeArg.slice(7) : 'start';
  if (!MODES[mode]) throw new Error(`unknown mode ${mode}`);
  const sizes = args.filter((a) => !a.startsWith('--')).map(Number).filter((n) => n > 0);
  if (!sizes.length) sizes.push(2000, 20000);
  const src = MODES[mode](fs.readFileSync(SCRIPT, 'utf8'));
  const server = await startServer({
    root: path.join(__dirname, 'pages'),
    files: { '/child_page.js': SCRIPT },
  });
  const { context, close } = await launch();
  const timer = setTimeout(() => {
    console.error('benchmark timed out');
    close().finally(() => process.exit(1));
  }, 300000);
  try {
    const widths = [8, 16, 14, 11, 17, 12, 12];
    if (!json) {
      console.log('elements  page layout ms  first run ms  steady ms  after-change ms  nav hidden  burst runs');
    }
    for (const n of sizes) {
      const id = `perf-${n}`;
      const page = await context.newPage();
      await page.addInitScript({ content: src });
      const report = server.waitForReport(id, 120000);
      await page.goto(`${server.url}/perf.html?n=${n}&id=${id}`, { waitUntil: 'commit' });
      const r = await report;
      await page.close();
      if (json) {
        console.log(JSON.stringify(r));
        continue;
      }
      const cols = [r.elements, r.layoutMs, r.firstMs, r.steadyMs, r.afterChangeMs, r.navHidden, r.burstRuns];
      console.log(cols.map((c, i) => String(c).padStart(widths[i])).join(''));
    }
  } finally {
    clearTimeout(timer);
    await close();
    await server.close();
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
