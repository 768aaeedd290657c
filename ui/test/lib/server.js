// Serves the page's folder on 127.0.0.1 (a port the system picks) the way the
// program serves its embedded assets: the documents carry the program's exact
// content-security policy, so a test page runs under the same rules as in the
// application window.
'use strict';

const fs = require('node:fs/promises');
const http = require('node:http');
const path = require('node:path');

const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "connect-src ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
};

// The four files the program embeds; nothing else is served.
const ASSETS = ['/index.html', '/style.css', '/app.js', '/img/orvena.png'];

async function startServer(root) {
  const server = http.createServer(async (request, response) => {
    const pathname = new URL(request.url, 'http://127.0.0.1').pathname;
    const asset = pathname === '/' ? '/index.html' : pathname;
    // Chromium asks for a site icon on its own; the program's web view does not,
    // and the page never names one. Answer it with nothing rather than an error.
    if (asset === '/favicon.ico') {
      response.writeHead(204).end();
      return;
    }
    if (!ASSETS.includes(asset)) {
      response.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    try {
      const body = await fs.readFile(path.join(root, asset));
      const headers = { 'Content-Type': TYPES[path.extname(asset)], 'Cache-Control': 'no-store' };
      if (asset.endsWith('.html')) headers['Content-Security-Policy'] = CONTENT_SECURITY_POLICY;
      response.writeHead(200, headers).end(body);
    } catch (err) {
      response.writeHead(500, { 'Content-Type': 'text/plain' }).end(String(err));
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    assets: ASSETS.map((asset) => origin + asset),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

module.exports = { startServer, CONTENT_SECURITY_POLICY, ASSETS };
