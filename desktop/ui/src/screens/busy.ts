// One call at a time from a screen, with the name of the running one so that its control is disabled.
import { ref } from 'vue';

export function useBusy<Name extends string>() {
  const busy = ref<Name | ''>('');
  // A failure is left to what the core reports next: these calls show nothing of their own.
  async function run(which: Name, call: () => Promise<void>): Promise<void> {
    if (busy.value) return;
    busy.value = which;
    try {
      await call();
    } catch {
      // nothing to show
    } finally {
      busy.value = '';
    }
  }
  return { busy, run };
}
