import { defineConfig } from 'vitest/config';

// The page is built into out/, which the launcher embeds; it is served from the root of the
// launcher's loopback server.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'out',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2022',
    // Small files stay files: the page is served from memory either way.
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
