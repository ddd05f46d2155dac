import adapter from '@sveltejs/adapter-static';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    // Client-only app: every address gets the same boot page (index.html),
    // which dravel-control serves for any path that is not a file of the build.
    adapter: adapter({
      pages: 'dist',
      assets: 'dist',
      fallback: 'index.html',
      precompress: false,
      strict: true
    }),
    paths: { relative: false },
    output: { bundleStrategy: 'split' }
  }
};

export default config;
