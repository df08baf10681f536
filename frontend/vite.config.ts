import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

// One page, one script and one style sheet with fixed names: the application embeds exactly
// these three files and serves them from its own URI scheme.
export default defineConfig({
  // Every component is written with <script setup>: the Options API is left out of the bundle.
  plugins: [vue({ features: { optionsAPI: false } })],
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 100000000,
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        // A classic script: the application puts it inline at the end of the page's body.
        format: 'iife',
        entryFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // Fake timers move the page's monotonic clock too; setSystemTime moves only the wall clock.
    fakeTimers: {
      toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'setImmediate', 'clearImmediate', 'Date', 'performance'],
    },
  },
});
