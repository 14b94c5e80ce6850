'use strict';
// Benchmark of the child page script in headless Chromium: loads
// pages/perf.html at each size with the script injected at document start and
// prints the median time of one run. Usage: node perf.js [elements ...]

const fs = require('fs');
const path = require('path');
const { startServer } = require('./server');
const { launch } = require('./browser');

const SCRIPT = path.resolve(__dirname, '../../src/child_page.js');

async function main() {
  const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
  if (!sizes.length) sizes.push(2000, 20000);
  const src = fs.readFileSync(SCRIPT, 'utf8');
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
    console.log('elements  page layout ms  first run ms  steady ms  after-change ms  nav hidden');
    for (const n of sizes) {
      const id = `perf-${n}`;
      const page = await context.newPage();
      await page.addInitScript({ content: src });
      const report = server.waitForReport(id, 120000);
      await page.goto(`${server.url}/perf.html?n=${n}&id=${id}`, { waitUntil: 'commit' });
      const r = await report;
      await page.close();
      const cols = [r.elements, r.layoutMs, r.firstMs, r.steadyMs, r.afterChangeMs, r.navHidden];
      console.log(cols.map((c, i) => String(c).padStart([8, 16, 14, 11, 17, 12][i])).join(''));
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
