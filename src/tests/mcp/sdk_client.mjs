// Drives the built program as a tool server through the assistants' own SDK.
// Arguments: the SDK folder, the program, the fixture data folder, a known
// meeting id. Exits 0 when every check held; prints the first failure else.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdk, exe, data, meetingId] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(join(sdk, 'dist/esm', p)).href);
const { Client } = await load('client/index.js');
const { StdioClientTransport } = await load('client/stdio.js');
const { McpError } = await load('types.js');

const check = (ok, what) => {
  if (!ok) throw new Error('check failed: ' + what);
};

// A transport that asks for `version` in the initialize request and keeps
// the version the server answered.
class VersionTransport {
  constructor(inner, version) {
    this.inner = inner;
    this.version = version;
    this.answered = undefined;
    inner.onmessage = (m) => {
      if (m.id === this.initId && m.result) this.answered = m.result.protocolVersion;
      this.onmessage?.(m);
    };
    inner.onclose = () => this.onclose?.();
    inner.onerror = (e) => this.onerror?.(e);
  }
  start() { return this.inner.start(); }
  close() { return this.inner.close(); }
  send(message, options) {
    if (message.method === 'initialize') this.initId = message.id;
    if (message.method === 'initialize' && this.version) {
      message = { ...message, params: { ...message.params, protocolVersion: this.version } };
    }
    return this.inner.send(message, options);
  }
  setProtocolVersion(v) { this.inner.setProtocolVersion?.(v); }
}

function transport(version) {
  const inner = new StdioClientTransport({
    command: exe,
    args: ['--mcp', '--mcp-data', data],
    env: { HOME: data, TZ: 'Europe/Oslo' },
    stderr: 'pipe',
  });
  return new VersionTransport(inner, version);
}

function exited(t) {
  const child = t.child;
  if (!child || child.exitCode !== null) return Promise.resolve(child?.exitCode);
  return new Promise((resolve) => child.once('exit', (code) => resolve(code)));
}

async function connect(version) {
  const t = transport(version);
  const client = new Client({ name: 'vokra-test', version: '1.0.0' });
  await client.connect(t);
  t.child = t.inner._process;  // the transport forgets it on close
  return { client, t };
}

for (const version of ['2025-11-25', '2025-06-18', '2025-03-26', '2024-11-05']) {
  const { client, t } = await connect(version);
  check(t.answered === version, `version ${version} echoed, got ${t.answered}`);
  check(client.getServerVersion()?.name === 'vokra', 'server name');
  await client.close();
}

const { client, t } = await connect();
check(t.answered === '2025-11-25', 'the SDK version');
const tools = await client.listTools();
check(JSON.stringify(tools.tools.map((x) => x.name)) ===
      JSON.stringify(['list_meetings', 'get_meeting', 'search_meetings', 'list_folders']), 'tool order');
check(tools.tools.every((x) => x.annotations.readOnlyHint === true), 'read-only tools');

const call = (name, args) => client.callTool({ name, arguments: args });
const text = (r) => r.content[0].text;

let r = await call('list_meetings', {});
check(!r.isError && r.structuredContent.meetings.length >= 1, 'list_meetings lists');
check(JSON.stringify(JSON.parse(text(r))) === JSON.stringify(r.structuredContent), 'text is the structured content');
r = await call('list_meetings', { limit: -1 });
check(r.isError && text(r).startsWith('bad arguments: '), 'list_meetings bad arguments');
r = await call('list_meetings', { from: '12.11.2025' });
check(r.isError && text(r) === 'bad date «12.11.2025»: use YYYY-MM-DD', 'bad date');

r = await call('get_meeting', { id: meetingId, include_transcript: true });
check(!r.isError && r.structuredContent.id === meetingId, 'get_meeting');
check(r.structuredContent.start.endsWith('+01:00'), 'Oslo time ' + r.structuredContent.start);
r = await call('get_meeting', { id: 'ingen-slik-id' });
check(r.isError && text(r) === 'no meeting with id «ingen-slik-id»', 'get_meeting missing');

r = await call('search_meetings', { query: 'budsjett' });
check(!r.isError && r.structuredContent.results.length === 1, 'search_meetings finds');
r = await call('search_meetings', { query: '   ' });
check(r.isError && text(r) === 'query is required', 'search_meetings without words');
r = await call('search_meetings', { query: 'x', in_transcript: 'ja' });
check(r.isError && text(r).startsWith('bad arguments: '), 'search_meetings bad arguments');

r = await call('list_folders', {});
check(!r.isError && Array.isArray(r.structuredContent.folders), 'list_folders');

try {
  await call('delete_meeting', {});
  check(false, 'an unknown tool is refused');
} catch (e) {
  check(e instanceof McpError && e.code === -32602, 'unknown tool code ' + e.code);
  check(e.message.includes('unknown tool: delete_meeting'), 'unknown tool message ' + e.message);
}
await client.close();
check((await exited(t)) === 0, 'exit 0 at the end of the input');

// Local access switched off: the next line ends the connection with status 0.
const last = await connect();
await last.client.ping();
writeFileSync(join(data, 'mcp', 'tilgang.json'), '{"lokal": false}');
const gone = exited(last.t);
let answered = true;
try {
  await last.client.ping({ timeout: 5000 });
} catch {
  answered = false;
}
check(!answered, 'no answer once local access is off');
check((await gone) === 0, 'exit 0 once local access is off');
console.log('ok');
process.exit(0);
