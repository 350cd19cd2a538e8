// A screen's calls out: each action runs once at a time, and its control stays busy (disabled) until
// the answer; the message key of the last failure is kept for the screens that show it.
import { reactive, ref } from 'vue';
import { errorKey } from '../core/client';

export function useActions<Name extends string>(keyOf: (err: unknown) => string = errorKey) {
  const running = reactive(new Set<string>());
  const error = ref('');

  function busy(name?: Name): boolean {
    return name ? running.has(name) : running.size > 0;
  }

  // True when the call succeeded; false when it failed (failed is told why) or was already running.
  async function run(name: Name, call: () => Promise<unknown>, failed?: (err: unknown) => void): Promise<boolean> {
    if (running.has(name)) return false;
    running.add(name);
    error.value = '';
    try {
      await call();
      return true;
    } catch (err) {
      error.value = keyOf(err);
      failed?.(err);
      return false;
    } finally {
      running.delete(name);
    }
  }

  return { busy, error, run };
}
