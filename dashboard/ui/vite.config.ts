import { defineConfig } from 'vite';

// Relative asset URLs: the dashboard serves the bundle from whatever
// directory --ui names, and the pages route by hash, so no server fallback
// is needed. Everything is bundled; nothing is fetched from outside at run
// time.
export default defineConfig({
  base: './',
  build: {
    outDir: process.env.VORLIX_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1024,
  },
  server: {
    proxy: {
      '/api': { target: process.env.VORLIX_DASHBOARD || 'http://127.0.0.1:8080', ws: true },
    },
  },
});
