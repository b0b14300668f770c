// Type-checks the pages' scripts against the generated command bindings
// (tsc --noEmit --checkJs --strict), and checks that a script calling a
// command with a wrong key, a wrong type and a missing argument fails.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { skipAll } from './skips.mjs';

const tsc = join(process.env.VOKRA_TYPESCRIPT ?? '', 'bin', 'tsc');
const bindings = process.env.VOKRA_BINDINGS ?? '';
const web = process.env.VOKRA_WEB ?? '';
if (!existsSync(tsc)) {
  skipAll(`typescript is not in the set-up's cache (${tsc})`);
}
if (!existsSync(join(bindings, 'commands.d.ts'))) {
  console.error(`no generated bindings in ${bindings}`);
  process.exit(1);
}

// The pages' scripts (every script under src/), checked strictly.
const scripts = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
  d.isDirectory() ? scripts(join(dir, d.name)) : d.name.endsWith('.js') ? [join(dir, d.name)] : []);
const pages = [...scripts(join(web, 'src')), join(web, 'tests/bindings_page.js')];

function check(files) {
  const dir = mkdtempSync(join(tmpdir(), 'vokra-tsc-'));
  try {
    writeFileSync(join(dir, 'tsconfig.json'), JSON.stringify({
      compilerOptions: {
        noEmit: true, allowJs: true, checkJs: true, strict: true, skipLibCheck: false,
        target: 'es2022', module: 'es2022', moduleResolution: 'bundler',
        lib: ['es2022', 'dom', 'dom.iterable'],
        paths: { '/src/bindings/commands.js': [join(bindings, 'commands.d.ts')] },
      },
      files: [join(bindings, 'commands.d.ts'), ...files],
    }));
    const r = spawnSync(process.execPath, [tsc, '-p', dir], { encoding: 'utf8' });
    return { status: r.status, out: `${r.stdout}${r.stderr}` };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

let failed = false;
const ok = check(pages);
if (ok.status !== 0) {
  console.error(`the pages do not type-check:\n${ok.out}`);
  failed = true;
}
const bad = check([join(web, 'tests/fixtures/bindings_misuse.js')]);
// An unknown key (TS2353, or TS2561 with a suggestion), a wrong type
// (TS2345) and a missing argument (TS2554), each on its own line.
const expected = [[5, ['TS2353', 'TS2561']], [6, ['TS2345']], [7, ['TS2554']]];
for (const [line, codes] of expected) {
  const hit = bad.out.split('\n').some((l) => l.includes('bindings_misuse.js(' + line + ',') && codes.some((c) => l.includes(c)));
  if (bad.status === 0 || !hit) {
    console.error(`the misuse fixture does not fail on line ${line} with ${codes.join(' or ')}:\n${bad.out}`);
    failed = true;
  }
}
process.exit(failed ? 1 : 0);
