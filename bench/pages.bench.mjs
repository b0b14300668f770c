// Run by hand: node bench/pages.bench.mjs <build dir>
// From a Chromium page: the round trip of a call through the page shell and
// the delay from an emit to the page's handler, beside the same call to a
// bare echo server (cpp-httplib through bench_page_shell's helper is not
// used here: node's own http server stands in as the bare echo).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const build = process.argv[2] || 'build/release';
const pw = process.env.VOKRA_PLAYWRIGHT || path.join(os.homedir(), '.cache/vokra/npm/playwright-core-1.66.0');
const { chromium } = await import(path.join(pw, 'index.mjs'));
const N = Number(process.env.VOKRA_BENCH_N || 2000);

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vokra-bench-'));
fs.mkdirSync(path.join(root, 'run'), { mode: 0o700 });
const launch = path.join(root, 'launch.json');
const env = { ...process.env, HOME: root, XDG_DATA_HOME: path.join(root, 'data'), XDG_RUNTIME_DIR: path.join(root, 'run'),
  VOKRA_SHELL_LAUNCH_FILE: launch, SPDLOG_LEVEL: 'warn' };
delete env.DISPLAY;
const host = spawn(path.join(build, 'web/vokra_page_host'), [], { env, stdio: 'ignore' });
while (!fs.existsSync(launch)) await new Promise((r) => setTimeout(r, 10));
const urls = JSON.parse(fs.readFileSync(launch, 'utf8'));

const echo = http.createServer((req, res) => {
  if (req.method === 'GET') { res.setHeader('Content-Type', 'text/html'); return res.end('<!doctype html><title>echo</title>'); }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => { res.setHeader('Content-Type', 'application/json'); res.end(Buffer.concat(chunks)); });
});
await new Promise((r) => echo.listen(0, '127.0.0.1', r));

// Background pages have their timers and network work throttled: these flags
// keep the measured page at full speed.
const browser = await chromium.launch({ executablePath: process.env.VOKRA_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
    '--disable-backgrounding-occluded-windows'] });
const pct = (a) => { a.sort((x, y) => x - y); return { p50: a[Math.floor(a.length / 2)], p99: a[Math.floor(a.length * 0.99)] }; };
const page = await browser.newPage();
await page.goto(urls.windows.main);
await page.waitForSelector('body[data-ready="1"]');
const shellFigures = await page.evaluate(async (n) => {
  const v = window.__VOKRA__;
  await v.ready();
  const call = [];
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await v.invoke('echo', { text: 'hei', n: i });
    call.push((performance.now() - t) * 1000);
  }
  const emit = [];
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    const got = new Promise((res) => { const un = v.listen('bench-event', () => { un(); res(); }); });
    await v.invoke('emit', { event: 'bench-event', payload: { n: i } });
    await got;
    emit.push((performance.now() - t) * 1000);
  }
  return { call, emit };
}, N);
const bare = await browser.newPage();
await bare.goto(`http://127.0.0.1:${echo.address().port}/`);
const bareCall = await bare.evaluate(async (n) => {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    const r = await fetch('/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ text: 'hei', n: i }) });
    await r.json();
    out.push((performance.now() - t) * 1000);
  }
  return out;
}, N);
console.log(JSON.stringify({ page_shell_call_us: pct(shellFigures.call), emit_to_handler_us: pct(shellFigures.emit),
  bare_echo_call_us: pct(bareCall) }));
await browser.close();
echo.close();
host.kill('SIGTERM');
