import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';

export default defineConfig({
  plugins: [sveltekit()],
  build: {
    // The app is carried inside the program; keep the output lean.
    sourcemap: false,
    reportCompressedSize: false
  },
  test: {
    include: ['src/**/*.test.js', 'static/**/*.test.js'],
    environment: 'jsdom',
    testTimeout: 20000
  },
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined
});
