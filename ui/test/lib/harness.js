// Opens the page in Debian's chromium (headless, never a browser of its own),
// served from the source folder under the program's content-security policy,
// with the stub bridge in place of the program. One browser per test file,
// one fresh context (fresh storage) per test. After every test it checks that
// the page stayed clean: no console error, no uncaught exception, no
// policy violation, no request beyond its four files, no unknown command.
//
//   const { usePages } = require('./lib/harness');
//   const pages = usePages();
//   test('switching on', async () => {
//     const p = await pages.open({ answers: { start_engine: { err: 'boom' } } });
//     await p.click('#enable-btn');
//     assert.deepEqual(p.names(await p.calls()), [...]);
//   });
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, after, afterEach } = require('node:test');
const { chromium } = requireInstalled('playwright-core');
const { startServer } = require('./server');
const { DEFAULT_ANSWERS, installStubBridge } = require('./stub_bridge');

function requireInstalled(name) {
  try {
    return require(name);
  } catch (err) {
    throw new Error(`${name} is not installed in ui/test: run ./scripts/setup (${err.message})`);
  }
}

const UI_ROOT = path.resolve(__dirname, '..', '..');
const CHROMIUM = process.env.ORVENA_CHROMIUM || '/usr/bin/chromium';
// The machine has no network: keep chromium from trying to reach one.
const BROWSER_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const START_TIME = new Date('2025-05-06T09:30:00Z');
const PAUSE_AFTER_MS = 10 * 60 * 1000;
const WAIT_LIMIT_MS = 20000; // an upper bound for slow machines, never a verdict
// Commands the page sends in the background; most tests look past them.
const BACKGROUND = new Set(['get_metrics', 'tray_set_state', 'system_mic_status']);

function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run ./scripts/setup`);
  // Playwright gives every launch a fresh profile folder under the temp dir.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: BROWSER_ARGS, tmpdir: os.tmpdir() });
}

function usePages() {
  let browser = null;
  let server = null;
  let opened = [];

  before(async () => {
    server = await startServer(UI_ROOT);
    browser = await launchBrowser();
  });

  afterEach(async () => {
    const pages = opened;
    opened = [];
    try {
      for (const page of pages) await page.assertClean();
    } finally {
      for (const page of pages) await page.context.close().catch(() => {});
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });

  return {
    async open(options = {}) {
      const page = await openPage(browser, server, options);
      opened.push(page);
      return page;
    },
  };
}

async function openPage(browser, server, options) {
  const {
    answers = {},
    settings = null,
    storage = {},
    bridge = 'present',
    events = true,
    version = '0.3.4',
    colorScheme = 'light',
    reducedMotion = 'no-preference',
    permissions = [],
    init = null, // a function run in the page before its script, e.g. to pose as another platform
    waitReady = bridge === 'present',
    textScale = 1,
  } = options;

  // The desktop's text scaled (GDK_DPI_SCALE, GNOME's large text): the
  // program's web view zooms the whole page by that factor, so the 380 x 760
  // window holds a page laid out 292 CSS pixels wide at 1.3.
  const context = await browser.newContext({
    viewport: { width: Math.floor(380 / textScale), height: Math.floor(760 / textScale) },
    deviceScaleFactor: textScale,
    colorScheme,
    reducedMotion,
    permissions,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_LIMIT_MS);
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`uncaught: ${error.stack || error.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith('data:') && !server.assets.includes(url)) problems.push(`request: ${url}`);
  });

  // The page's timers only move when a test advances them. The clock runs
  // from its install until the pause: the pause lies far enough ahead that a
  // busy machine never passes it first.
  await page.clock.install({ time: START_TIME });
  await page.clock.pauseAt(new Date(START_TIME.getTime() + PAUSE_AFTER_MS));
  if (init) await page.addInitScript(init);
  const seeded = { ...storage };
  if (settings) seeded['orvena-settings'] = JSON.stringify(settings);
  await page.addInitScript(installStubBridge, {
    defaults: DEFAULT_ANSWERS,
    answers,
    storage: seeded,
    bridge,
    events,
    version,
  });
  await page.goto(`${server.origin}/index.html`);

  const handle = new PageHandle(context, page, problems);
  if (waitReady) await handle.ready();
  return handle;
}

class PageHandle {
  constructor(context, page, problems) {
    this.context = context;
    this.page = page;
    this.problems = problems;
  }

  // The start-up has run to its end once the first on/off display was reported.
  async ready() {
    await this.waitFor(() => window.__stub.calls.some((c) => c.cmd === 'tray_set_state'), null, 'start-up');
    await this.settle();
  }

  // Lets every promise chain that is already under way run out. The page's
  // own timers are fake; a message-channel turn is not one of them.
  async settle() {
    for (let i = 0; i < 3; i++) {
      await this.page.evaluate(
        () =>
          new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve();
            channel.port2.postMessage(null);
          })
      );
    }
  }

  // Advances the page's clock, firing its timers in order.
  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  async waitFor(fn, arg = null, what = String(fn)) {
    const deadline = Date.now() + WAIT_LIMIT_MS;
    for (;;) {
      if (await this.page.evaluate(fn, arg)) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  async click(selector) {
    await this.page.click(selector);
    await this.settle();
  }

  async press(selector, key) {
    await this.page.press(selector, key);
    await this.settle();
  }

  // Every command the page sent so far (or since `from`), with its arguments.
  async calls({ from = 0, all = false } = {}) {
    const calls = await this.page.evaluate((start) => window.__stub.calls.slice(start), from);
    return all ? calls : calls.filter((call) => !BACKGROUND.has(call.cmd));
  }

  async callCount() {
    return this.page.evaluate(() => window.__stub.calls.length);
  }

  names(calls) {
    return calls.map((call) => call.cmd);
  }

  async countOf(command) {
    return this.page.evaluate((name) => window.__stub.calls.filter((c) => c.cmd === name).length, command);
  }

  async answer(command, answer) {
    await this.page.evaluate(([name, value]) => {
      window.__stub.answers[name] = value;
    }, [command, answer]);
  }

  async release(command, answer) {
    await this.page.evaluate(([name, value]) => window.__stub.release(name, value), [command, answer]);
    await this.settle();
  }

  async heldCount(command) {
    return this.page.evaluate((name) => window.__stub.heldCount(name), command);
  }

  async fire(event, payload = null) {
    await this.page.evaluate(([name, value]) => window.__stub.fire(name, value), [event, payload]);
    await this.settle();
  }

  async windowShown() {
    return this.page.evaluate(() => window.__stub.shown);
  }

  async text(selector) {
    return this.page.$eval(selector, (node) => node.textContent);
  }

  async value(selector) {
    return this.page.$eval(selector, (node) => node.value);
  }

  async hidden(selector) {
    return this.page.$eval(selector, (node) => node.classList.contains('hidden'));
  }

  async classes(selector) {
    return this.page.$eval(selector, (node) => Array.from(node.classList).sort());
  }

  async attr(selector, name) {
    return this.page.$eval(selector, (node, attribute) => node.getAttribute(attribute), name);
  }

  async disabled(selector) {
    return this.page.$eval(selector, (node) => node.disabled);
  }

  async focused() {
    return this.page.evaluate(() => document.activeElement && document.activeElement.id);
  }

  async settings() {
    return this.page.evaluate(() => JSON.parse(localStorage.getItem('orvena-settings') || '{}'));
  }

  async storageItem(key) {
    return this.page.evaluate((name) => localStorage.getItem(name), key);
  }

  async assertClean() {
    const stub = await this.page
      .evaluate(() =>
        window.__stub
          ? {
              unknown: window.__stub.unknown,
              handlerErrors: window.__stub.handlerErrors,
              cspViolations: window.__stub.cspViolations,
            }
          : { unknown: [], handlerErrors: [], cspViolations: [] }
      )
      .catch((err) => ({ unknown: [], handlerErrors: [`page unreachable: ${err.message}`], cspViolations: [] }));
    assert.deepEqual(
      {
        problems: this.problems,
        unknownCommands: stub.unknown,
        eventHandlerErrors: stub.handlerErrors,
        policyViolations: stub.cspViolations,
      },
      { problems: [], unknownCommands: [], eventHandlerErrors: [], policyViolations: [] },
      'the page must run without console errors, policy violations or unknown commands'
    );
  }
}

module.exports = { usePages, launchBrowser, openPage, startServer, UI_ROOT };
