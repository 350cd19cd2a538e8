import vue from '@vitejs/plugin-vue';
import { defineConfig } from 'vitest/config';

// Compile-time switches of Vue and vue-i18n: composition API only, no devtools, messages
// compiled at run time without eval (the page's policy forbids it).
const flags = {
  __VUE_OPTIONS_API__: 'false',
  __VUE_PROD_DEVTOOLS__: 'false',
  __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
  __VUE_I18N_FULL_INSTALL__: 'false',
  __VUE_I18N_LEGACY_API__: 'false',
  __INTLIFY_JIT_COMPILATION__: 'true',
  __INTLIFY_DROP_MESSAGE_COMPILER__: 'false',
  __INTLIFY_PROD_DEVTOOLS__: 'false',
};

export default defineConfig({
  plugins: [vue()],
  define: flags,
  server: { port: 1420, strictPort: true },
  build: {
    target: 'safari13',
    // One main script: the embedded file table and its script hashes follow what is built here.
    modulePreload: false,
    reportCompressedSize: false,
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    // A test that imports the store afresh waits for its modules; a busy machine makes that slow.
    testTimeout: 20_000,
  },
});
