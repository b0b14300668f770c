// Skips the test run lists at its end (tools/test_skips.py): each is written
// to the folder in VOKRA_TEST_SKIPS, which ctest gives every test. A page
// test skips only for want of something the run provides itself (set-up's
// packages, the Debian programs, the build's programs), which a run with
// VOKRA_TEST_STRICT_SKIPS=1 fails on.
import fs from 'node:fs';
import path from 'node:path';

const script = path.resolve(process.argv[1] ?? 'node');

/** Records a skipped part of this script, which runs on. */
export function noteSkip(what, reason) {
  console.log(`skipped ${what}: ${reason}`);
  const dir = process.env.VOKRA_TEST_SKIPS;
  if (!dir) return;
  const line = `${path.basename(script)}: ${what}\tmissing\t${script}\t${reason.replace(/[\t\n]/g, ' ')}\n`;
  try {
    fs.appendFileSync(path.join(dir, `node-${process.pid}.tsv`), line);
  } catch {
    // a list without this line is all that is lost
  }
}

/** Records the whole script as skipped and exits with ctest's skip code (77). */
export function skipAll(reason) {
  noteSkip('every case', reason);
  process.exit(77);
}
