// The page side of the bindings test: calls through the generated bindings
// and reports each value or rejection text.
import { isPortable, getAvailableModels, setPostProcessProvider } from '/src/bindings/commands.js';

/** @param {Promise<unknown>} p */
async function settle(p) {
  try {
    return { ok: true, value: await p };
  } catch (e) {
    return { ok: false, error: typeof e === 'string' ? e : String(e) };
  }
}

/** The three calls: a synchronous command, an asynchronous one, and one that rejects. */
export async function run() {
  return {
    sync: await settle(isPortable()),
    async: await settle(getAvailableModels()),
    rejected: await settle(setPostProcessProvider('no-such-provider')),
  };
}
