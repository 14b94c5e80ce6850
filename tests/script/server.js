'use strict';
// Small static server for the fixture pages. It serves a folder (and a few
// extra files by fixed path) on the loopback interface and collects the JSON
// reports that pages POST to /report. Usable by any runner that drives a
// browser or the client at the served pages.

const fs = require('fs');
const http = require('http');
const path = require('path');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
};
const MAX_REPORT = 1 << 20;

// options.root: folder served at "/"; options.files: { "/url/path": "/file/on/disk" }.
// Resolves to { url, port, reports, waitForReport(id, ms), close() }.
function startServer({ root, files = {}, host = '127.0.0.1', port = 0 }) {
  const base = path.resolve(root);
  const reports = [];
  const waiters = new Map();

  function deliver(report) {
    reports.push(report);
    const w = waiters.get(report.id);
    if (w) {
      waiters.delete(report.id);
      clearTimeout(w.timer);
      w.resolve(report);
    }
  }

  function serveFile(res, file) {
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found');
        return;
      }
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
      res.end(data);
    });
  }

  function receiveReport(req, res) {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_REPORT) req.destroy();
      else chunks.push(c);
    });
    req.on('end', () => {
      let report;
      try {
        report = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch (e) {
        res.writeHead(400, { 'Content-Type': 'text/plain' });
        res.end('bad json');
        return;
      }
      res.writeHead(204);
      res.end();
      deliver(report);
    });
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (req.method === 'POST' && url.pathname === '/report') return receiveReport(req, res);
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405);
      return res.end();
    }
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204);
      return res.end();
    }
    if (Object.prototype.hasOwnProperty.call(files, url.pathname)) {
      return serveFile(res, files[url.pathname]);
    }
    const rel = path.normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, '');
    const file = path.join(base, rel || 'index.html');
    if (!file.startsWith(base + path.sep)) {
      res.writeHead(403);
      return res.end();
    }
    serveFile(res, file);
  });
  // Keep-alive connections must not hold close() open.
  server.keepAliveTimeout = 1000;

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const actual = server.address().port;
      resolve({
        port: actual,
        url: `http://${host}:${actual}`,
        reports,
        // Resolves with the first report whose id matches, rejects after ms.
        waitForReport(id, ms) {
          const found = reports.find((r) => r.id === id);
          if (found) return Promise.resolve(found);
          return new Promise((ok, fail) => {
            const timer = setTimeout(() => {
              waiters.delete(id);
              fail(new Error(`no report from ${id} within ${ms} ms`));
            }, ms);
            waiters.set(id, { resolve: ok, timer });
          });
        },
        close() {
          for (const w of waiters.values()) clearTimeout(w.timer);
          waiters.clear();
          if (server.closeAllConnections) server.closeAllConnections();
          return new Promise((ok) => server.close(() => ok()));
        },
      });
    });
  });
}

module.exports = { startServer };
