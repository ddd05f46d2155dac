import adapter from '@sveltejs/adapter-static';

// Each build folder gets its own output (CMake sets these), so two builds of
// one checkout never write over each other's tree.
const out = process.env.DRAVEL_WEB_OUT || 'dist';
const kitDir = process.env.DRAVEL_WEB_KIT || '.svelte-kit';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  kit: {
    // Client-only app: every address gets the same boot page (index.html),
    // which dravel-control serves for any path that is not a file of the build.
    adapter: adapter({
      pages: out,
      assets: out,
      fallback: 'index.html',
      precompress: false,
      strict: true
    }),
    outDir: kitDir,
    paths: { relative: false },
    output: { bundleStrategy: 'split' }
  }
};

export default config;
