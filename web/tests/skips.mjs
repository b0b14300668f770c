// Skips the test run lists at its end (tools/test_skips.py): each is written
// to the folder in VOKRA_TEST_SKIPS, which ctest gives every test, under the
// run's own ctest-<pid>-<start> of the nearest ctest above (runs of one
// build folder may overlap; each lists its own). A page
// test skips only for want of something the run provides itself (set-up's
// packages, the Debian programs, the build's programs), which a run with
// VOKRA_TEST_STRICT_SKIPS=1 fails on.
import fs from 'node:fs';
import path from 'node:path';

const script = path.resolve(process.argv[1] ?? 'node');

/** A process's name and the fields after it in /proc/<pid>/stat: [0] the
 * name, [1] its state, [2] its parent, ..., [20] its start time. */
function statFields(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return [];
  }
  const open = stat.indexOf('(');
  const close = stat.lastIndexOf(')');
  if (open < 0 || close < open) return [];
  return [stat.slice(open + 1, close), ...stat.slice(close + 1).trim().split(/\s+/)];
}

/** The folder of the run this process belongs to (tools/test_skips.py finds the same). */
function runFolder(dir) {
  for (let pid = process.ppid; pid > 1; ) {
    const f = statFields(pid);
    if (f.length < 21) break;
    if (f[0] === 'ctest') {
      const run = path.join(dir, `ctest-${pid}-${f[20]}`);
      fs.mkdirSync(run, { recursive: true });
      return run;
    }
    pid = Number(f[2]);
  }
  return dir;
}

/** Records a skipped part of this script, which runs on. */
export function noteSkip(what, reason) {
  console.log(`skipped ${what}: ${reason}`);
  const dir = process.env.VOKRA_TEST_SKIPS;
  if (!dir) return;
  const line = `${path.basename(script)}: ${what}\tmissing\t${script}\t${reason.replace(/[\t\n]/g, ' ')}\n`;
  try {
    fs.appendFileSync(path.join(runFolder(dir), `node-${process.pid}.tsv`), line);
  } catch {
    // a list without this line is all that is lost
  }
}

/** Records the whole script as skipped and exits with ctest's skip code (77). */
export function skipAll(reason) {
  noteSkip('every case', reason);
  process.exit(77);
}
